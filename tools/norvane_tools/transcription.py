"""The offline transcription engine's contract that the designed and the trained models share.

The front end: 229 bands spaced half a semitone apart from A0 up (triangular on a log-frequency axis,
never narrower than the FFT's bin spacing) over six windows of one 4096-sample frame every 1024 samples
at 44.1 kHz, log-scaled. The core: T frames in, interval scores for CLASSES classes (the two pedals, then
the 88 keys) and context vectors of CTX values out. The note heads of transkun_aux.safetensors read the
context vectors; write_safetensors writes that file.
"""
import json
import os
import struct

import numpy as np

SR = 44100
HOP = 1024
N_FFT = 4096
BINS = N_FFT // 2 + 1
BANDS = 229
WINDOWS = 6
T = 691
CLASSES = 90
CTX = 256
KEYS = 88
LOG_OFFSET = 11.512925
BAND_STEP = 0.5          # semitones between band centres
FIRST_BAND_MIDI = 21.0   # A0


def band_centres_midi():
    return FIRST_BAND_MIDI + BAND_STEP * np.arange(BANDS)


def midi_to_hz(m):
    return 440.0 * 2.0 ** ((np.asarray(m, dtype=np.float64) - 69.0) / 12.0)


def make_windows():
    w = np.zeros((WINDOWS, N_FFT), dtype=np.float64)
    lengths = [4096, 2048, 1024, 512, 3072, 256]
    for i, L in enumerate(lengths):
        start = (N_FFT - L) // 2
        w[i, start:start + L] = np.hanning(L + 2)[1:-1]
    return w.astype(np.float32)


def make_filterbank(sr=SR, n_fft=N_FFT):
    """[n_fft // 2 + 1, BANDS]: per band a triangle over the DFT bins, summing to one; a band past half
    the rate is left empty."""
    bins = n_fft // 2 + 1
    freqs = np.arange(bins) * sr / n_fft
    with np.errstate(divide="ignore"):
        bin_midi = 69.0 + 12.0 * np.log2(np.maximum(freqs, 1e-3) / 440.0)
    fb = np.zeros((bins, BANDS), dtype=np.float64)
    centres = band_centres_midi()
    for m, c in enumerate(centres):
        f = midi_to_hz(c)
        if f >= sr / 2:
            continue
        # Half-width in semitones: half a semitone, or one FFT bin where bins are wider than that.
        bin_semitones = 12.0 * np.log2((f + sr / n_fft) / f)
        width = max(BAND_STEP, bin_semitones)
        wts = np.maximum(0.0, 1.0 - np.abs(bin_midi - c) / width)
        wts[0] = 0.0
        if wts.sum() == 0:
            nearest = int(round(f * n_fft / sr))
            wts[min(max(nearest, 1), bins - 1)] = 1.0
        fb[:, m] = wts / wts.sum()
    return fb.astype(np.float32)


# Head layout: the context vector's first values are [onset strength, frame evidence, next frame's
# evidence, loudness]; the heads read them from the begin frame's (b) and end frame's (e) copies.
HIDDEN = 8
GELU_LIFT = 10.0  # hidden units work where GELU is the identity


def make_heads(p):
    vw1 = np.zeros((HIDDEN, 3 * CTX), dtype=np.float32)
    vb1 = np.zeros(HIDDEN, dtype=np.float32)
    vw1[0, 3] = 1.0      # loudness at the begin frame
    vb1[0] = GELU_LIFT
    i = np.arange(128, dtype=np.float32)
    vw2 = np.zeros((128, HIDDEN), dtype=np.float32)
    vw2[:, 0] = 2.0 * i * 127.0
    vb2 = (-2.0 * i * 127.0 * GELU_LIFT - i * i).astype(np.float32)  # -(i - 127 v)^2 up to a constant

    ow1 = np.zeros((HIDDEN, 3 * CTX), dtype=np.float32)
    ob1 = np.zeros(HIDDEN, dtype=np.float32)
    ow1[0, 0] = 1.0                  # onset strength at b
    ob1[0] = GELU_LIFT
    ow1[1, CTX + 2] = 1.0            # evidence just after e
    ob1[1] = GELU_LIFT
    ow2 = np.zeros((4, HIDDEN), dtype=np.float32)
    ob2 = np.zeros(4, dtype=np.float32)
    ow2[2, 0] = 1.0
    ob2[2] = -GELU_LIFT - p["onset_real_threshold"]
    ow2[3, 1] = -1.0                 # the key is silent after e: the end is real
    ob2[3] = GELU_LIFT
    return {"velocity.w1": vw1, "velocity.b1": vb1, "velocity.w2": vw2, "velocity.b2": vb2,
            "of.w1": ow1, "of.b1": ob1, "of.w2": ow2, "of.b2": ob2}


def write_safetensors(path, tensors, metadata=None):
    header, blobs, pos = {}, [], 0
    if metadata:
        header["__metadata__"] = metadata
    for name, arr in tensors.items():
        data = np.ascontiguousarray(arr, dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(arr.shape), "data_offsets": [pos, pos + len(data)]}
        blobs.append(data)
        pos += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)
    os.replace(tmp, path)
