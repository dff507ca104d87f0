#!/usr/bin/python3
"""Streaming transcription benchmark: the transcription benchmark's generated pieces (its fixed seed), rendered
with fluidsynth in each sound font, go through nv-listen (the microphone listener's path over a file).
Prints per sound font the onset precision, recall and F1 at 50 ms (pitch and onset only), the onset
latency (report time minus true onset over the matched notes: median and 95th percentile) and the cost
of one 512-sample step on one core (taskset -c 0) as a share of its 32 ms of audio.

usage: run_bench.py [--build build/bench] [--work DIR] [--count N] [--seconds S] [--model FILE]
                    [--soundfont FILE ...]
"""
import argparse
import json
import os
import subprocess

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FONTS = ["/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"]
TOLERANCE = 0.05  # s
STEP_SECONDS = 512 / 16000


def match(ref, est):
    """Greedy one-to-one matching per pitch of reference onsets and reported onsets (both seconds):
    every report is paired with the earliest unmatched reference onset within the tolerance, and the
    tolerance applies to the report time itself, so a late report is a miss."""
    pairs = []
    used = set()
    for e_time, e_pitch in sorted(est):
        best = None
        for i, (r_time, r_pitch) in enumerate(ref):
            if i in used or r_pitch != e_pitch:
                continue
            if abs(e_time - r_time) <= TOLERANCE and (best is None or abs(e_time - r_time) < abs(e_time - ref[best][0])):
                best = i
        if best is not None:
            used.add(best)
            pairs.append((ref[best][0], e_time))
    return pairs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--work", default="/tmp/nv-streaming-bench")
    ap.add_argument("--count", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--model", default=None)
    ap.add_argument("--soundfont", action="append", default=None)
    args = ap.parse_args()
    tool = os.path.join(args.build, "bin", "nv-listen")
    os.makedirs(args.work, exist_ok=True)
    # The transcription benchmark's pieces (its seed, count and length), so the two compare.
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "bench-pieces", "make_pieces.py"), args.work,
                    "--count", str(args.count), "--seconds", str(args.seconds)], check=True)
    pieces = sorted(f[:-4] for f in os.listdir(args.work) if f.endswith(".mid"))[: args.count]
    for font in args.soundfont or FONTS:
        tag = os.path.splitext(os.path.basename(font))[0]
        tp = n_est = n_ref = 0
        latencies, cpu, audio = [], 0.0, 0.0
        for p in pieces:
            base = os.path.join(args.work, p)
            wav = f"{base}.{tag}.wav"
            if not os.path.exists(wav):
                subprocess.run(["fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100", font, base + ".mid"], check=True)
            out = f"{base}.{tag}.listen.json"
            cmd = ["taskset", "-c", "0", tool] + (["--model", args.model] if args.model else []) + [wav, out]
            before = os.times()
            r = subprocess.run(cmd, capture_output=True)
            if r.returncode:
                raise SystemExit(r.stderr.decode())
            after = os.times()
            cpu += (after.children_user + after.children_system) - (before.children_user + before.children_system)
            with open(base + ".json") as f:
                ref = [(n["onset"], n["pitch"]) for n in json.load(f)["notes"]]
            with open(out) as f:
                est = [(o["time"] / 1000.0, o["note"]) for o in json.load(f)["onsets"]]
            pairs = match(ref, est)
            tp += len(pairs)
            n_est += len(est)
            n_ref += len(ref)
            latencies += [1000.0 * (e - r) for r, e in pairs]
            audio += max((t for t, _ in ref), default=0) + 2
        prec = tp / n_est if n_est else 0.0
        rec = tp / n_ref if n_ref else 0.0
        f1 = 2 * prec * rec / (prec + rec) if prec + rec else 0.0
        steps = audio / STEP_SECONDS
        lat = np.asarray(latencies) if latencies else np.asarray([float("nan")])
        print(f"{tag}: onset P {prec:.3f} R {rec:.3f} F1@50ms {f1:.3f} | latency median {np.median(lat):.1f} ms "
              f"p95 {np.percentile(lat, 95):.1f} ms | {1000.0 * cpu / steps:.3f} ms per step "
              f"({100.0 * cpu / steps / STEP_SECONDS:.1f}% of its audio, whole tool incl. decoding)")


if __name__ == "__main__":
    main()
