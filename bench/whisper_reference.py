#!/usr/bin/env python3
"""Reference outputs of the PyTorch Whisper model, to check our C++ engine against.

Usage:
    whisper_reference.py MODEL_DIR WAV OUT_DIR

MODEL_DIR  a local hub snapshot folder, e.g. the path printed by
           `scripts/fetch-model openai/whisper-tiny`
WAV        16 kHz mono 16-bit PCM wav (at most 30 s: one window)
OUT_DIR    created if missing; receives
    mel.f32      log-mel features [80, 3000]
    encoder.f32  encoder last hidden state [1500, d_model]
    logits.f32   decoder logits at the last position of the prompt
                 50258 50267 50359 (<|startoftranscript|> <|pt|> <|transcribe|>) [51865]
    tokens.json  {"tokens": [...], "text": "..."} from greedy generate()
                 for language pt, task transcribe, with timestamps; also
                 "sequence": the decoder's whole sequence, prompt and end of text included
    steps.f32    the scores each generated token was picked from [len(sequence) - 3, 51865]:
                 the raw logits, with -inf where the reference suppresses a token
    meta.json    shapes, versions, prompt, timings
All .f32 files are raw little-endian float32, row-major.

Needs numpy, torch and transformers (PyPI). Uses 4 threads unless
OMP_NUM_THREADS is set. Runs offline: the model is read from MODEL_DIR only.
Example:
    python3 -m venv /tmp/refvenv && /tmp/refvenv/bin/pip install torch transformers numpy
    /tmp/refvenv/bin/python bench/whisper_reference.py \\
        "$(scripts/fetch-model openai/whisper-tiny)" speech.wav /tmp/ref-tiny
"""

import json
import os
import sys
import time
import wave

import numpy as np

PROMPT = [50258, 50267, 50359]
SAMPLE_RATE = 16000


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != SAMPLE_RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            sys.exit(
                f"{path}: need 16 kHz mono 16-bit PCM, got {w.getframerate()} Hz, "
                f"{w.getnchannels()} channel(s), {8 * w.getsampwidth()}-bit "
                "(convert with: ffmpeg -i IN -ar 16000 -ac 1 -sample_fmt s16 OUT.wav)"
            )
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    # Same scaling as the reference loader: int16 full scale maps to [-1, 1).
    return pcm.astype(np.float32) / 32768.0


def write_f32(path, array):
    np.ascontiguousarray(array, dtype="<f4").tofile(path)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    model_dir, wav_path, out_dir = sys.argv[1:]
    # Nothing may come from the network: the snapshot folder is the model.
    os.environ.setdefault("HF_HUB_OFFLINE", "1")

    import torch
    import transformers
    from transformers import WhisperFeatureExtractor, WhisperForConditionalGeneration, WhisperTokenizerFast

    torch.set_grad_enabled(False)
    # All cores at once made generate() 30x slower here (16 s against 0.5 s on
    # tiny with 15 threads): small decoder steps drown in thread overhead.
    if "OMP_NUM_THREADS" not in os.environ:
        torch.set_num_threads(4)
    os.makedirs(out_dir, exist_ok=True)
    timings = {}

    audio = read_wav(wav_path)
    if len(audio) > 30 * SAMPLE_RATE:
        sys.exit(f"{wav_path}: longer than 30 s; give one window")

    t = time.perf_counter()
    extractor = WhisperFeatureExtractor.from_pretrained(model_dir, local_files_only=True)
    tokenizer = WhisperTokenizerFast.from_pretrained(model_dir, local_files_only=True)
    model = WhisperForConditionalGeneration.from_pretrained(
        model_dir, local_files_only=True, dtype=torch.float32
    ).eval()
    timings["load_s"] = time.perf_counter() - t

    t = time.perf_counter()
    features = extractor(audio, sampling_rate=SAMPLE_RATE, return_tensors="pt").input_features
    timings["mel_s"] = time.perf_counter() - t
    mel = features[0].numpy()

    t = time.perf_counter()
    encoder_out = model.model.encoder(features).last_hidden_state
    timings["encoder_s"] = time.perf_counter() - t
    encoder = encoder_out[0].numpy()

    t = time.perf_counter()
    prompt = torch.tensor([PROMPT])
    out = model.model.decoder(input_ids=prompt, encoder_hidden_states=encoder_out)
    # The output projection is tied to the token embedding.
    logits = model.proj_out(out.last_hidden_state)[0, -1].numpy()
    timings["prompt_logits_s"] = time.perf_counter() - t

    t = time.perf_counter()
    generated = model.generate(
        features,
        language="pt",
        task="transcribe",
        return_timestamps=True,
        do_sample=False,
        num_beams=1,
        return_dict_in_generate=True,
        return_segments=True,
        output_scores=True,
    )
    timings["generate_s"] = time.perf_counter() - t
    tokens = [int(x) for x in generated["sequences"][0].tolist()]
    # generate() strips the prompt and the end of text; the segment keeps the
    # decoder's whole sequence and the scores it chose each token from.
    sequence, steps = None, None
    segments = generated.get("segments") or [[]]
    if len(segments[0]) == 1 and isinstance(segments[0][0].get("result"), dict):
        result = segments[0][0]["result"]
        sequence = [int(x) for x in result["sequences"].reshape(-1).tolist()]
        if result.get("scores") is not None:
            steps = np.stack([x.reshape(-1).float().numpy() for x in result["scores"]])
    write_f32(os.path.join(out_dir, "mel.f32"), mel)
    write_f32(os.path.join(out_dir, "encoder.f32"), encoder)
    write_f32(os.path.join(out_dir, "logits.f32"), logits)
    if steps is not None:
        write_f32(os.path.join(out_dir, "steps.f32"), steps)
    text = tokenizer.decode(tokens, skip_special_tokens=True).strip()
    with open(os.path.join(out_dir, "tokens.json"), "w", encoding="utf-8") as f:
        json.dump(
            {
                "tokens": tokens,
                "text": text,
                "sequence": sequence,
                "text_with_timestamps": tokenizer.decode(tokens, decode_with_timestamps=True),
            },
            f,
            ensure_ascii=False,
            indent=1,
        )

    top = np.argsort(-logits)[:5]
    meta = {
        "model_dir": os.path.abspath(model_dir),
        "wav": os.path.abspath(wav_path),
        "samples": int(len(audio)),
        "dtype": "float32 little-endian, row-major",
        "mel": list(mel.shape),
        "encoder": list(encoder.shape),
        "logits": list(logits.shape),
        "steps": list(steps.shape) if steps is not None else None,
        "prompt": PROMPT,
        "logits_top5": [[int(i), float(logits[i])] for i in top],
        "mel_min_max": [float(mel.min()), float(mel.max())],
        "versions": {
            "torch": torch.__version__,
            "transformers": transformers.__version__,
            "numpy": np.__version__,
        },
        "torch_threads": torch.get_num_threads(),
        "timings": timings,
    }
    with open(os.path.join(out_dir, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    print(json.dumps({"tokens": tokens, "text": text}, ensure_ascii=False))


if __name__ == "__main__":
    main()
