#!/usr/bin/python3
"""Streaming transcription benchmark: the transcription benchmark's generated pieces (its fixed seed), rendered
with fluidsynth in each sound font, go through nv-listen (the microphone listener's path over a file).
Prints per sound font the onset precision, recall and F1 at 50 ms (pitch and onset only), the onset
latency (report time minus true onset: median and 95th percentile) and the cost of one 512-sample step
on one core (taskset -c 0) as a share of its 32 ms of audio; exits non-zero when a goal is missed.
Beside them, where the misses lie: the recall below key BASS_BELOW and from it up, and how many onsets are
first reported more than 50 ms after their time (each such one is a miss and a false report).
Then, per sound font, what a learner in wait mode meets: the share of the demo pieces' chords (grouped per
hand as the player groups them) whose every key is reported from HEARD_BEFORE before to HEARD_AFTER after
the chord's onset, and the number of reports against the number of notes.

A report comes some time after the attack: the converter's delay, the rest of the 512-sample step the
attack fell in and the rest of the device buffer being fed. The onset time a report stands for is
therefore its time less the path's fixed delay (PATH_DELAY: the converter's delay, half a step and half
a buffer); F1 is scored on that time. The F1 of the raw report times is printed beside it. The latency
pairs each true onset with the first report of its key from 50 ms before to LATE after it, so that late
reports count in it.

usage: run_bench.py [--build build/bench] [--work DIR] [--count N] [--seconds S] [--model FILE]
                    [--soundfont FILE ...]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from norvane_tools import pieces  # noqa: E402

FONTS = ["/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"]
TOLERANCE = 0.05  # s
STEP_SECONDS = 512 / 16000
BUFFER_SECONDS = 1024 / 44100       # what nv-listen feeds at a time
CONVERTER_DELAY = 80 / 16000        # the converter's output delay from 44.1 kHz
PATH_DELAY = CONVERTER_DELAY + STEP_SECONDS / 2 + BUFFER_SECONDS / 2
LATE = 0.25
BASS_BELOW = 45  # MIDI note: the register whose recall is printed apart (its pitch needs the longest to show)
CHORD_SNAP_MS = 31  # the player's chord grouping: onsets less than this after a group's first share it
HEARD_BEFORE, HEARD_AFTER = 150, 300  # ms
DEMOS = ["bach-prelude-c", "fur-elise", "gymnopedie-1", "minuet-g"]
# Goals: onset F1 in a training timbre (FluidR3_GM) and in an unseen one; latency median and 95th
# percentile; one step's share of its audio.
F1_GOAL = {"FluidR3_GM": 0.90, "TimGM6mb": 0.85}
LATENCY_MEDIAN_GOAL, LATENCY_P95_GOAL, STEP_GOAL = 60.0, 100.0, 3.0  # ms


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


def latency_pairs(ref, est):
    """Each true onset, in time order, with the earliest unused report of its key from TOLERANCE before
    to LATE after it."""
    pairs, used = [], set()
    for r_time, r_pitch in sorted(ref):
        for i, (e_time, e_pitch) in sorted(enumerate(est), key=lambda x: x[1][0]):
            if i not in used and e_pitch == r_pitch and -TOLERANCE <= e_time - r_time <= LATE:
                used.add(i)
                pairs.append((r_time, e_time))
                break
    return pairs


def f1_of(tp, n_est, n_ref):
    prec = tp / n_est if n_est else 0.0
    rec = tp / n_ref if n_ref else 0.0
    return prec, rec, (2 * prec * rec / (prec + rec) if prec + rec else 0.0)


def demo_chords(notes):
    """The player's chords of a notes document: [(time ms, {keys})], both hands' onsets snapped together
    to the first of each group, then split by hand."""
    chords, anchor = {}, None
    for n in sorted(notes, key=lambda n: n["time"]):
        if anchor is None or n["time"] - anchor >= CHORD_SNAP_MS:
            anchor = n["time"]
        chords.setdefault((anchor, n["left"]), set()).add(n["note"])
    return [(t, keys) for (t, _), keys in sorted(chords.items())]


def heard_chords(tool, model, work, font, tag, library):
    """(chords heard, chords, reports, notes) over the demo pieces in one sound font."""
    heard = total = reports = count = 0
    folder = os.path.join(work, "demo")  # apart from the generated pieces
    os.makedirs(folder, exist_ok=True)
    for name in DEMOS:
        with open(os.path.join(library, name + ".json")) as f:
            doc = json.load(f)
        base = os.path.join(folder, name)
        wav, out = f"{base}.{tag}.wav", f"{base}.{tag}.listen.json"
        if not os.path.exists(wav):
            pieces.write_midi(base + ".mid", pieces.piece_from_notes_document(doc), 0)
            subprocess.run(["fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100", font, base + ".mid"], check=True)
        r = subprocess.run([tool] + (["--model", model] if model else []) + [wav, out], capture_output=True)
        if r.returncode:
            raise SystemExit(r.stderr.decode())
        with open(out) as f:
            onsets = json.load(f)["onsets"]
        for t, keys in demo_chords(doc["notes"]):
            heard += all(any(o["note"] == k and t - HEARD_BEFORE <= o["time"] <= t + HEARD_AFTER for o in onsets)
                         for k in keys)
            total += 1
        reports, count = reports + len(onsets), count + len(doc["notes"])
    return heard, total, reports, count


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
    missed = []
    for font in args.soundfont or FONTS:
        tag = os.path.splitext(os.path.basename(font))[0]
        tp = raw_tp = n_est = n_ref = 0
        bass_tp = bass_ref = late = 0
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
            placed = [(t - PATH_DELAY, k) for t, k in est]
            tp += len(match(ref, placed))
            # match pairs equal keys only, so the bass's pairs are those of the bass alone.
            bass = [r for r in ref if r[1] < BASS_BELOW]
            bass_tp += len(match(bass, [e for e in placed if e[1] < BASS_BELOW]))
            bass_ref += len(bass)
            late += sum(1 for r, e in latency_pairs(ref, placed) if e - r > TOLERANCE)
            raw_tp += len(match(ref, est))
            n_est += len(est)
            n_ref += len(ref)
            latencies += [1000.0 * (e - r) for r, e in latency_pairs(ref, est)]
            audio += max((t for t, _ in ref), default=0) + 2
        prec, rec, f1 = f1_of(tp, n_est, n_ref)
        raw_f1 = f1_of(raw_tp, n_est, n_ref)[2]
        step_ms = 1000.0 * cpu / (audio / STEP_SECONDS)
        lat = np.asarray(latencies) if latencies else np.asarray([float("inf")])
        median, p95 = float(np.median(lat)), float(np.percentile(lat, 95))
        print(f"{tag}: onset P {prec:.3f} R {rec:.3f} F1@50ms {f1:.3f} (raw report times {raw_f1:.3f}, "
              f"path delay {1000 * PATH_DELAY:.1f} ms) | latency median {median:.1f} ms p95 {p95:.1f} ms "
              f"({len(latencies)}/{n_ref} onsets reported) | {step_ms:.3f} ms per step "
              f"({100.0 * step_ms / 1000 / STEP_SECONDS:.1f}% of its audio, whole tool incl. decoding)")
        above = (tp - bass_tp) / max(1, n_ref - bass_ref)
        print(f"{tag}: recall below key {BASS_BELOW} {bass_tp / max(1, bass_ref):.3f} ({bass_ref} notes), from it up "
              f"{above:.3f}; {late} onsets first reported more than {1000 * TOLERANCE:.0f} ms after the placed time")
        heard, chords, reports, count = heard_chords(tool, args.model, args.work, font, tag,
                                                     os.path.join(args.build, "share", "norvane", "library"))
        print(f"{tag}: demo pieces: {heard}/{chords} chords heard ({100.0 * heard / chords:.1f}%), "
              f"{reports} reports for {count} notes")
        goal = F1_GOAL.get(tag)
        if goal is not None and f1 < goal:
            missed.append(f"{tag} F1 {f1:.3f} < {goal}")
        if median >= LATENCY_MEDIAN_GOAL or p95 >= LATENCY_P95_GOAL:
            missed.append(f"{tag} latency median {median:.1f} / p95 {p95:.1f} ms")
        if step_ms >= STEP_GOAL:
            missed.append(f"{tag} {step_ms:.3f} ms per step")
    if missed:
        print("missed goals: " + "; ".join(missed))
        raise SystemExit(1)
    print(f"goals met: F1 >= {F1_GOAL}, latency median < {LATENCY_MEDIAN_GOAL:.0f} ms, "
          f"p95 < {LATENCY_P95_GOAL:.0f} ms, step < {STEP_GOAL:.0f} ms")


if __name__ == "__main__":
    main()
