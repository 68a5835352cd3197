#!/usr/bin/env bash
# bench/whisperbench.sh [BUILD] [MODEL…]: the speech engine's figures (whisperbench) for each model (default
# tiny, base and small, fetched from the hub if missing) with 1 and 2 threads, pinned to two cores as on the
# project's machines. BUILD is a Release build configured with -DNUVRA_BUILD_BENCH=ON (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
shift || true
models=("$@")
[ ${#models[@]} -gt 0 ] || models=(tiny base small)
if [ ! -x "$build/bench/whisperbench" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNUVRA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target whisperbench >/dev/null
fi
corpus=$build/speech-corpus
for model in "${models[@]}"; do
  folder=$("$root/scripts/fetch-model" "openai/whisper-$model")
  for threads in 1 2; do
    echo "== whisper-$model, $threads thread(s)"
    taskset -c 0,1 stdbuf -oL "$build/bench/whisperbench" "$folder" "$threads" "$corpus"
  done
done
