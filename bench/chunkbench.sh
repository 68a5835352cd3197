#!/usr/bin/env bash
# CPU cost of the chunk writer's audio path against the ffmpeg command line doing the same transcode, on an
# hour of 48 kHz stereo speech, for both AAC coders; then the quality of the chunks decoded back.
#
# usage: bench/chunkbench.sh [BUILD_DIR]
#   BUILD_DIR       where chunkbench and chunkquality were built (default: build)
#   MINUTES=60      length of the test audio
#   RUNS=1          timings per variant; the median is reported
#   QUALITY_SECONDS=600  how much of the audio chunkquality compares
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
chunkbench=$build/bench/chunkbench
chunkquality=$build/bench/chunkquality
minutes=${MINUTES:-60}
runs=${RUNS:-1}
quality_seconds=${QUALITY_SECONDS:-600}
for tool in espeak-ng sox ffmpeg /usr/bin/time "$chunkbench" "$chunkquality"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One minute of two people talking over a faint noise floor, each mostly on one side, then repeated.
sentences=(
  "Bom dia a todos, vamos começar a reunião de planejamento do trimestre."
  "O primeiro ponto da pauta é o orçamento de marketing para o próximo ano."
  "As vendas cresceram doze por cento em relação ao mesmo período do ano passado."
  "Precisamos decidir hoje quem fica responsável pela integração com o novo sistema."
  "Eu acho que a equipe de produto deveria apresentar o cronograma na sexta-feira."
  "Alguém tem alguma dúvida sobre os números que eu mostrei na apresentação?"
  "Vamos marcar uma conversa com o cliente para entender melhor as necessidades dele."
  "A entrega da primeira versão está prevista para o final de março."
  "Concordo, mas temos que revisar os custos de infraestrutura antes de aprovar."
  "Obrigado pela participação de todos, vou enviar a ata por e-mail ainda hoje."
)
make_track() { # voice speed order... -> track.wav (48 kHz mono, exactly 60 s)
  local name=$1 voice=$2 speed=$3; shift 3
  local parts=()
  for i in "$@"; do
    espeak-ng -v "$voice" -s "$speed" -w "$work/$name-$i.wav" "${sentences[$i]}"
    sox "$work/$name-$i.wav" -r 48000 "$work/$name-$i-48k.wav" pad 0 "0.$(( (i * 37) % 7 + 2 ))"
    parts+=("$work/$name-$i-48k.wav")
  done
  sox -V1 "${parts[@]}" "$work/$name.wav" pad 0 60 trim 0 60
}
make_track a pt-br+m3 160 0 2 4 6 8 1 3
make_track b pt-br+f2 175 9 7 5 3 1 0 2
sox -M "$work/a.wav" "$work/b.wav" -e floating-point -b 32 "$work/talk.wav" remix 1v0.8,2v0.3 1v0.3,2v0.8
sox -n -r 48000 -c 2 -e floating-point -b 32 "$work/noise.wav" synth 60 pinknoise vol 0.004
sox -m -v 1 "$work/talk.wav" -v 1 "$work/noise.wav" "$work/minute.wav"
sox "$work/minute.wav" -t raw -e floating-point -b 32 -r 48000 -c 2 "$work/in.raw" repeat $((minutes - 1))
seconds=$((minutes * 60))
echo "input: $seconds s of 48 kHz stereo float ($(du -h "$work/in.raw" | cut -f1))"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# CPU seconds (user + system) of one command, as the kernel accounts them.
cpu_of() {
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ print $1 + $2 }' "$work/time"
}
field() { sed -n "s/^$1=//p" "$work/out" | tr -d '%'; }

declare -A cpu resampling encoding
for coder in fast twoloop; do
  for variant in chunked padded single cli; do
    : >"$work/runs" && : >"$work/resampling" && : >"$work/encoding"
    for ((r = 0; r < runs; r++)); do
      rm -rf "$work/$variant-$coder" && mkdir "$work/$variant-$coder"
      case $variant in
        chunked|padded|single)
          extra=(); [[ $variant == single ]] && extra=(--single)
          # padded: glibc keeps 8 MiB at the top of the heap instead of giving it back after every file,
          # which the encoder's per-file allocations otherwise fault in again (mallopt M_TOP_PAD does the same)
          tunables=; [[ $variant == padded ]] && tunables=glibc.malloc.top_pad=8388608
          GLIBC_TUNABLES=$tunables cpu_of "$chunkbench" --in "$work/in.raw" --rate 48000 --channels 2 --format f32 --frames 4800 \
            --out "$work/$variant-$coder" --coder "$coder" "${extra[@]}" >>"$work/runs"
          field resampling_s >>"$work/resampling"
          field encoding_s >>"$work/encoding"
          ;;
        cli)
          cpu_of ffmpeg -nostdin -v error -y -f f32le -ar 48000 -ac 2 -i "$work/in.raw" -ar 16000 -ac 1 \
            -c:a aac -aac_coder "$coder" -b:a 32k "$work/cli-$coder/out.m4a" >>"$work/runs"
          ;;
      esac
    done
    cpu[$variant-$coder]=$(median <"$work/runs")
    if [[ $variant != cli ]]; then
      resampling[$variant-$coder]=$(median <"$work/resampling")
      encoding[$variant-$coder]=$(median <"$work/encoding")
    fi
    echo "  $variant $coder: ${cpu[$variant-$coder]} s CPU (runs: $(tr '\n' ' ' <"$work/runs"))"
  done
done

echo
echo "CPU seconds for $seconds s of audio (median of $runs):"
printf "%-34s %8s %8s\n" "" fast twoloop
printf "%-34s %8.2f %8.2f\n" "chunked (6 s + 12 s files)" "${cpu[chunked-fast]}" "${cpu[chunked-twoloop]}"
printf "%-34s %8.2f %8.2f\n" "  of which resampling" "${resampling[chunked-fast]}" "${resampling[chunked-twoloop]}"
printf "%-34s %8.2f %8.2f\n" "  of which encoding + muxing" "${encoding[chunked-fast]}" "${encoding[chunked-twoloop]}"
printf "%-34s %8.2f %8.2f\n" "chunked, heap top kept (8 MiB)" "${cpu[padded-fast]}" "${cpu[padded-twoloop]}"
printf "%-34s %8.2f %8.2f\n" "one file, same code" "${cpu[single-fast]}" "${cpu[single-twoloop]}"
printf "%-34s %8.2f %8.2f\n" "ffmpeg command line" "${cpu[cli-fast]}" "${cpu[cli-twoloop]}"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
share() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f %%", 100 * a / b }'; }
echo
core() { awk -v c="$1" -v s="$seconds" 'BEGIN { printf "%.3f %%", 100 * c / s }'; }
for coder in fast twoloop; do
  echo "$coder:"
  echo "  chunked / command line = $(ratio "${cpu[chunked-$coder]}" "${cpu[cli-$coder]}") (target <= 1.0)," \
    "heap top kept: $(ratio "${cpu[padded-$coder]}" "${cpu[cli-$coder]}")," \
    "chunked / one file = $(ratio "${cpu[chunked-$coder]}" "${cpu[single-$coder]}")"
  echo "  CPU share: resampling $(share "${resampling[chunked-$coder]}" "${cpu[chunked-$coder]}")," \
    "encoding + muxing $(share "${encoding[chunked-$coder]}" "${cpu[chunked-$coder]}")"
  echo "  one core per source: $(core "${cpu[chunked-$coder]}"), heap top kept: $(core "${cpu[padded-$coder]}")" \
    "(target < 0.5 %)"
done
echo "fast / twoloop (chunked) = $(ratio "${cpu[chunked-fast]}" "${cpu[chunked-twoloop]}")"

echo
echo "Quality of the chunks decoded back against the encoder's input (first $quality_seconds s):"
mkdir "$work/reference"
"$chunkbench" --in "$work/in.raw" --rate 48000 --channels 2 --format f32 --frames 4800 \
  --out "$work/reference" --reference "$work/reference.f32" >/dev/null
"$chunkquality" --reference "$work/reference.f32" --seconds "$quality_seconds" \
  "$work/chunked-fast" "$work/chunked-twoloop"
