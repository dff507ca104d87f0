#!/usr/bin/python3
"""Hand agreement of two hand models side by side, on the same held-out pieces.

The pieces are the benchmark's generated ones (tools/bench-pieces/make_pieces.py with its default seed)
and the demo library's pieces; the hands are hidden and decided by the application's own code
(hand_split_bench: the model over windows, then the best prefix of each chord), then compared note by note
with the pieces' known hands.

The designed model is written by tools/hand-model/generate.py; the trained one ships as
resources/models/hands.onnx.

usage: run_bench.py DESIGNED.onnx TRAINED.onnx [--build build/bench] [--count 16] [--pieces DIR]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(bench, pieces, model):
    out = subprocess.run([bench, pieces, model], check=True, capture_output=True, text=True).stdout
    per_piece = {}
    for line in out.splitlines():
        m = re.match(r"(\S+)\s+notes\s+(\d+)\s+hand agreement ([0-9.]+)", line)
        if m:
            per_piece[m.group(1)] = (int(m.group(2)), float(m.group(3)))
    return per_piece, out


def pooled(per_piece, names):
    notes = sum(per_piece[n][0] for n in names)
    # The per-piece figures have three decimals, so below 1000 notes a piece's count of agreeing notes is exact.
    agree = sum(round(per_piece[n][0] * per_piece[n][1]) for n in names)
    return notes, agree / max(notes, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("designed")
    ap.add_argument("trained")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--count", type=int, default=16)
    ap.add_argument("--pieces", help="reuse this folder of pieces instead of generating them")
    args = ap.parse_args()
    bench = os.path.join(args.build, "bench", "hand_split_bench")
    library = os.path.join(args.build, "share", "norvane", "library")
    if not os.path.exists(bench):
        sys.exit(f"{bench} is missing: cmake --preset bench && cmake --build build/bench -j 3")
    with tempfile.TemporaryDirectory() as tmp:
        pieces = args.pieces or tmp
        if not args.pieces:
            cmd = [sys.executable, os.path.join(ROOT, "tools", "bench-pieces", "make_pieces.py"), pieces,
                   "--count", str(args.count)]
            if os.path.isdir(library):
                cmd += ["--demo", library]
            subprocess.run(cmd, check=True)
        designed, _ = run(bench, pieces, args.designed)
        trained, _ = run(bench, pieces, args.trained)
    names = sorted(designed)
    print(f"{'piece':28s} {'notes':>6s} {'designed':>9s} {'trained':>9s}")
    for n in names:
        print(f"{n:28s} {designed[n][0]:6d} {designed[n][1]:9.3f} {trained[n][1]:9.3f}")
    groups = [("generated", [n for n in names if n.startswith("piece_")]),
              ("demo", [n for n in names if n.startswith("demo_")]), ("all", names)]
    for label, members in groups:
        if not members:
            continue
        notes, d = pooled(designed, members)
        _, t = pooled(trained, members)
        print(f"{label:12s} pieces {len(members):3d} notes {notes:6d}  hand agreement designed {d:.4f}  trained {t:.4f}")


if __name__ == "__main__":
    main()
