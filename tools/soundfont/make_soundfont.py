#!/usr/bin/env python3
"""Builds the sampled grand piano's sound bank: manifest.json and one Ogg file per region.

Usage: make_soundfont.py SAMPLES_DIR LAYERS_FILE OUT_DIR

SAMPLES_DIR holds one folder per velocity layer (v4/, v7/, ...) with the recordings as tools/setup.sh
fetched them (A0v4.ogg ... C8v4.ogg: 30 keys, a minor third apart, 48 kHz stereo). LAYERS_FILE lists
the layers used, one number per line. Long tails are cut where they have decayed far below the note's
peak, or at kMaxSeconds, with a fade over the last stretch, so the bank fits in memory.
"""
import concurrent.futures
import json
import os
import subprocess
import sys

import numpy as np

RATE = 48000  # Hz, every recording's rate
MAX_SECONDS = 8.0  # no sample is kept longer; a note sounds 6.6 s at most with the pedal at speed 1
TAIL_DB = -60.0  # below the sample's peak, the tail is inaudible under anything else playing
FADE_SECONDS = 1.0  # cosine fade before a cut
WINDOW = 2400  # frames of the level measurement (50 ms)
VORBIS_QUALITY = "6"
LAYERS_IN_SET = 16  # velocity layers of the full recording set, v1 the softest

# The sampled keys: A0, C1, D#1, ... C8 (MIDI 21 to 108, every third key).
NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
KEYS = list(range(21, 109, 3))


def key_name(key):
    return f"{NAMES[key % 12]}{key // 12 - 1}"


def decode(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-ac", "2", "-ar", str(RATE), "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).reshape(-1, 2)


def encode(frames, path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", str(RATE), "-ac", "2", "-i", "-",
                    "-c:a", "libvorbis", "-q:a", VORBIS_QUALITY, "-fflags", "+bitexact", "-map_metadata", "-1",
                    path], input=np.ascontiguousarray(frames, dtype=np.float32).tobytes(), check=True)


def cut_point(frames):
    """Frame count to keep: up to the last window louder than TAIL_DB below the peak, at most MAX_SECONDS."""
    mono = np.abs(frames).max(axis=1)
    peak = float(mono.max()) if len(mono) else 0.0
    if peak <= 0.0:
        return len(frames)
    n = len(mono) // WINDOW
    levels = mono[: n * WINDOW].reshape(n, WINDOW).max(axis=1)
    loud = np.nonzero(levels > peak * 10 ** (TAIL_DB / 20))[0]
    end = (int(loud[-1]) + 1) * WINDOW if len(loud) else len(frames)
    return min(end, len(frames), int(MAX_SECONDS * RATE))


def build_one(job):
    src, dst = job
    frames = decode(src)
    keep = cut_point(frames)
    if keep >= len(frames):
        # Nothing to save: the recording goes in as it is.
        with open(src, "rb") as f, open(dst, "wb") as g:
            g.write(f.read())
        return len(frames)
    out = frames[:keep].copy()
    fade = min(int(FADE_SECONDS * RATE), keep)
    out[keep - fade:] *= (0.5 + 0.5 * np.cos(np.linspace(0, np.pi, fade)))[:, None].astype(np.float32)
    encode(out, dst)
    return keep


def velocity_ranges(layers):
    """Splits 1..127 between the layers at the midpoints of their centres."""
    centres = [(layer - 0.5) * 127 / LAYERS_IN_SET for layer in layers]
    bounds = [1] + [int(round((a + b) / 2)) for a, b in zip(centres, centres[1:])] + [128]
    return [(bounds[i], bounds[i + 1] - 1) for i in range(len(layers))]


def main():
    samples_dir, layers_file, out_dir = sys.argv[1:4]
    layers = sorted(int(line) for line in open(layers_file) if line.strip())
    os.makedirs(out_dir, exist_ok=True)
    regions, jobs = [], []
    for i, key in enumerate(KEYS):
        lokey = 0 if i == 0 else key - 1
        hikey = 127 if i == len(KEYS) - 1 else key + 1
        for layer, (lovel, hivel) in zip(layers, velocity_ranges(layers)):
            name = f"{key_name(key)}v{layer}"
            file = name.replace("#", "s") + ".ogg"
            jobs.append((os.path.join(samples_dir, f"v{layer}", name + ".ogg"), os.path.join(out_dir, file)))
            regions.append({"file": file, "pitch": key, "lokey": lokey, "hikey": hikey, "lovel": lovel, "hivel": hivel})
    workers = min(4, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        kept = list(pool.map(build_one, jobs))
    with open(os.path.join(out_dir, "manifest.json"), "w") as f:
        json.dump({"samples": regions, "rate": RATE}, f, indent=1)
    seconds = sum(kept) / RATE
    print(f"soundfont: {len(regions)} regions, {seconds:.0f} s of audio, "
          f"{sum(kept) * 4 / 1e6:.0f} MB as 16-bit stereo")


if __name__ == "__main__":
    main()
