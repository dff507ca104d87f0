#!/usr/bin/python3
"""Chooses the interval-score weights of export.py on validation pieces in the training timbres.

Renders validation pieces (a seed of their own, no variation of the sound) with each training timbre,
writes the trained network with every candidate weighting, transcribes the pieces with nv-transcribe and
prints onset F1 and onset-offset F1 (mir_eval, as the benchmark counts them). The best weighting goes into
export.SCORING by hand. No other sound font is used here, so measurements on unseen timbres stay honest.

usage: tune.py CHECKPOINT NV_TRANSCRIBE HANDS_ONNX WORK_DIR [--pieces N] [--grid NAME=V1,V2 ...]
--grid replaces the candidate values of one weight (the others keep export.SCORING's value).
"""
import argparse
import itertools
import json
import os
import random
import subprocess
import sys

import mir_eval

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import data  # noqa: E402
import export  # noqa: E402
import model  # noqa: E402
import pieces  # noqa: E402
import train  # noqa: E402
from norvane_tools import evaluation  # noqa: E402

GRID = {
    "sounding_weight": [0.1, 0.3],
    "offset_weight": [0.3, 1.0],
    "onset_bias": [0.0, 1.0, 2.0],
}


def make_pieces(work, count):
    rng = random.Random(4242)
    names = []
    for i in range(count):
        style, piece = pieces.make_training_piece(rng, i, 30.0)
        name = f"valid_{i:02d}_{style}"
        base = os.path.join(work, name)
        names.append(base)
        if os.path.exists(base + ".wav"):
            continue
        ref = pieces.mp.reference(piece, 0.0)
        sf, program = data.TIMBRES[i % len(data.TIMBRES)]
        data.write_batch_midi(base + ".mid", [ref], program)
        data.render(base + ".mid", sf, False, base + ".full.wav")
        # write_batch_midi starts the piece 1 s in; the reference is shifted to match.
        ref = data.shifted(ref, 1.0)
        with open(base + ".json", "w") as f:
            json.dump(ref, f)
        os.replace(base + ".full.wav", base + ".wav")
    return names


def score(tool, models, names):
    cmd = [tool, "--models", models]
    for base in names:
        cmd += [base + ".wav", base + ".out.json"]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    n_ref = n_est = on = onoff = 0
    for base in names:
        ref_i, ref_p = evaluation.load_reference(base + ".json")
        est_i, est_p = evaluation.load_estimate(base + ".out.json")[:2]
        m_on = mir_eval.transcription.match_notes(ref_i, evaluation.midi_hz(ref_p), est_i, evaluation.midi_hz(est_p),
                                                  offset_ratio=None)
        m_onoff = mir_eval.transcription.match_notes(ref_i, evaluation.midi_hz(ref_p), est_i, evaluation.midi_hz(est_p))
        n_ref, n_est, on, onoff = n_ref + len(ref_p), n_est + len(est_p), on + len(m_on), onoff + len(m_onoff)
    return evaluation.prf(on, n_est, n_ref), evaluation.prf(onoff, n_est, n_ref)[2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("checkpoint")
    ap.add_argument("tool")
    ap.add_argument("hands")
    ap.add_argument("work")
    ap.add_argument("--pieces", type=int, default=16)
    ap.add_argument("--grid", action="append", default=[], help="NAME=V1,V2,...: only these weights are tried")
    args = ap.parse_args()
    grid = GRID
    if args.grid:
        grid = {}
        for item in args.grid:
            name, _, values = item.partition("=")
            if name not in export.SCORING or not values:
                ap.error(f"--grid {item}: expected NAME=V1,V2 with NAME one of {', '.join(export.SCORING)}")
            grid[name] = [float(v) for v in values.split(",")]
    os.makedirs(args.work, exist_ok=True)
    names = make_pieces(args.work, args.pieces)
    net = model.load_checkpoint(args.checkpoint)
    net.eval()
    tables = train.front_end_tables()
    keys = list(grid)
    for values in itertools.product(*(grid[k] for k in keys)):
        scoring = dict(export.SCORING, **dict(zip(keys, values)))
        out = os.path.join(args.work, "models")
        export.write_models(net, out, tables, scoring)
        link = os.path.join(out, "hands.onnx")
        if not os.path.exists(link):
            os.symlink(os.path.abspath(args.hands), link)
        f_on, f_onoff = score(args.tool, out, names)
        print(" ".join(f"{k} {v}" for k, v in zip(keys, values)) + f": onset F1 {f_on[2]:.4f} (P {f_on[0]:.4f} R {f_on[1]:.4f}), onset-offset F1 {f_onoff:.4f}",
              flush=True)


if __name__ == "__main__":
    main()
