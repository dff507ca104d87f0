"""Scoring a transcription against a piece's reference notes (the JSON that norvane_tools.pieces writes).

Reference offsets are held on while the sustain pedal is down, as the sound is. Notes are matched by the
benchmarks with mir_eval, which wants intervals in seconds and pitches in Hz.
"""
import json

import numpy as np


def sounding_offsets(ref):
    """Note offsets held on while the sustain pedal is down."""
    out = []
    for n in ref["notes"]:
        off = n["offset"]
        for p in ref["pedals"]:
            if p["onset"] <= off < p["offset"]:
                off = max(off, p["offset"])
        out.append(off)
    return out


def load_reference(path):
    """(intervals [n, 2] in seconds with pedal-held offsets, pitches) of a reference notes file."""
    with open(path) as f:
        ref = json.load(f)
    on = np.array([n["onset"] for n in ref["notes"]])
    off = np.array(sounding_offsets(ref))
    pitch = np.array([n["pitch"] for n in ref["notes"]])
    return np.stack([on, np.maximum(off, on + 0.01)], axis=1), pitch


def load_estimate(path):
    """(intervals [n, 2] in seconds, pitches, left-hand flags, velocities) of a notes document."""
    with open(path) as f:
        doc = json.load(f)
    offset_ms = doc.get("offsetMs", 0)
    notes = doc["notes"]
    if not notes:
        return np.zeros((0, 2)), np.zeros(0), np.zeros(0, dtype=bool), np.zeros(0)
    on = np.array([(n["time"] - offset_ms) / 1000.0 for n in notes])
    off = np.array([(n["time"] + n["duration"] - offset_ms) / 1000.0 for n in notes])
    return (np.stack([on, off], axis=1), np.array([n["note"] for n in notes]), np.array([n["left"] for n in notes]),
            np.array([n["velocity"] for n in notes]))


def midi_hz(p):
    return 440.0 * 2.0 ** ((np.asarray(p, dtype=float) - 69.0) / 12.0)


def prf(matched, n_est, n_ref):
    """Precision, recall and F1 of matched notes out of n_est reported and n_ref reference notes."""
    p = matched / n_est if n_est else 0.0
    r = matched / n_ref if n_ref else 0.0
    return p, r, (2 * p * r / (p + r) if p + r else 0.0)
