#!/usr/bin/python3
"""Writes generated piano-like pieces with a fixed seed, for the transcription and hand benchmarks.

Each piece is written as NAME.mid and NAME.json with its reference notes (norvane_tools.pieces has the
styles and both formats).

usage: make_pieces.py OUT_DIR [--seed N] [--count N] [--seconds S] [--studies N] [--demo LIBRARY_DIR]
With --studies, N studies of re-struck keys (study_NN_repeated) follow, from a seed of their own.
With --demo, the demo library's notes documents (LIBRARY_DIR/*.json but the manifest) are written the
same way as demo_ID.mid and demo_ID.json.
"""
import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from norvane_tools.pieces import STUDIES, STYLES, make_piece, piece_from_notes_document, reference, write_midi  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--seed", type=int, default=20261217)
    ap.add_argument("--count", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--demo", default=None)
    ap.add_argument("--studies", type=int, default=0, help="also write N studies (re-struck keys)")
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    rng = random.Random(args.seed)
    for i in range(args.count):
        name, style = STYLES[i % len(STYLES)]
        piece = make_piece(rng, style, args.seconds)
        lead_beats = 1.0
        base = os.path.join(args.out_dir, f"piece_{i:02d}_{name}")
        write_midi(base + ".mid", piece, lead_beats)
        with open(base + ".json", "w") as f:
            json.dump(reference(piece, lead_beats), f, indent=1)
    study_rng = random.Random(args.seed + 1)
    for i in range(args.studies):
        name, style = STUDIES[i % len(STUDIES)]
        piece = make_piece(study_rng, style, args.seconds)
        base = os.path.join(args.out_dir, f"study_{i:02d}_{name}")
        write_midi(base + ".mid", piece, 1.0)
        with open(base + ".json", "w") as f:
            json.dump(reference(piece, 1.0), f, indent=1)
    if args.demo:
        for name in sorted(os.listdir(args.demo)):
            if not name.endswith(".json") or name == "manifest.json":
                continue
            with open(os.path.join(args.demo, name)) as f:
                piece = piece_from_notes_document(json.load(f))
            base = os.path.join(args.out_dir, "demo_" + name[:-5])
            write_midi(base + ".mid", piece, 0.0)
            with open(base + ".json", "w") as f:
                json.dump(reference(piece, 0.0), f, indent=1)


if __name__ == "__main__":
    main()
