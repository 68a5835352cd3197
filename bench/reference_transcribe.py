#!/usr/bin/env python3
"""What a user would run instead of nuvra-transcribe: the model's reference code (transformers, on CPU).

Usage:
    reference_transcribe.py MODEL_DIR FILE...

Prints one line per file: its text, decoded greedily in Portuguese with timestamps. Threads follow
OMP_NUM_THREADS (set it to the count nuvra-transcribe is given). Needs torch, transformers and numpy (see
whisper_reference.py for the set-up); reads 16-bit PCM WAV files with the standard library and resamples
nothing, so give it 16 kHz mono files (ffmpeg -i in.wav -ar 16000 -ac 1 -sample_fmt s16 out.wav).
"""

import os
import sys
import wave

import numpy as np
import torch
from transformers import WhisperForConditionalGeneration, WhisperProcessor


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "2")))
    folder = sys.argv[1]
    processor = WhisperProcessor.from_pretrained(folder)
    model = WhisperForConditionalGeneration.from_pretrained(folder).eval()
    for path in sys.argv[2:]:
        with wave.open(path) as f:
            if f.getframerate() != 16000 or f.getnchannels() != 1 or f.getsampwidth() != 2:
                sys.exit(f"{path}: not 16 kHz mono 16-bit")
            audio = np.frombuffer(f.readframes(f.getnframes()), dtype="<i2").astype(np.float32) / 32768
        features = processor(audio, sampling_rate=16000, return_tensors="pt").input_features
        with torch.inference_mode():
            tokens = model.generate(features, language="pt", task="transcribe", return_timestamps=True)
        print(processor.batch_decode(tokens, skip_special_tokens=True)[0].strip(), flush=True)


if __name__ == "__main__":
    main()
