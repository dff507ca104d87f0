#!/usr/bin/python3
"""Transcription benchmark: renders generated piano pieces (fixed seed) to WAV with fluidsynth and the
GM soundfont, transcribes each with nv-transcribe, and prints note-onset precision, recall and F1 at
50 ms (mir_eval), onset-offset F1, hand agreement (the share of onset-matched notes given the hand the
piece gives them), the speed as x realtime and the peak memory of one transcription. nv-transcribe runs
an import's whole audio stage (hands, fingers, lead-in). Last, a 3-minute stereo 48 kHz piece goes
through the stage on two cores (taskset -c 0,1): x realtime and peak memory, alone and two at once in
one process sharing the models as concurrent imports do.

usage: run_bench.py [--build build/bench] [--work DIR] [--count N] [--seconds S] [--no-demo]
                    [--models NAME=DIR ...] [--soundfont FILE ...] [--long-seconds S (0 skips the long piece)]
Several models and sound fonts are measured side by side in one run, on the same pieces: for example the
designed and the trained model, on a sound font of the training and on one training never heard.
The demo library's pieces (build/<preset>/share/norvane/library) join the generated ones.
Reference offsets are held on by the sustain pedal, as the sound is; the engine reports no pedals yet.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
import mir_eval

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from norvane_tools.evaluation import load_estimate, load_reference, midi_hz, prf  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"


def run_measured(cmd):
    """Runs a command; returns (seconds, peak resident memory in MB)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{err}")
    return time.monotonic() - start, usage.ru_maxrss / 1024.0


def reference_hands_velocities(path):
    with open(path) as f:
        notes = json.load(f)["notes"]
    return np.array([n["hand"] == "left" for n in notes]), np.array([n["velocity"] for n in notes])


def transcribe_pieces(args, work, tool, models, soundfont, pieces):
    """Transcribes every piece rendered with one sound font by one model; returns the summed counts."""
    tag = os.path.splitext(os.path.basename(soundfont))[0]
    totals = {"ref": 0, "est": 0, "onset": 0, "onset_offset": 0, "hand": 0, "vel_err": 0.0,
              "audio_s": 0.0, "run_s": 0.0, "peak_mb": 0.0}
    for name in pieces:
        base = os.path.join(work, name)
        wav = f"{base}.{tag}.wav"
        if not os.path.exists(wav):
            subprocess.run(["fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100", soundfont, base + ".mid"],
                           check=True, stdout=subprocess.DEVNULL)
        out = f"{base}.{tag}.{models[0]}.out.json"
        cmd = [tool, wav, out]
        if models[1]:
            cmd[1:1] = ["--models", models[1]]
        seconds, mb = run_measured(cmd)
        ref_i, ref_p = load_reference(base + ".json")
        est_i, est_p, est_left, est_v = load_estimate(out)
        ref_left, ref_v = reference_hands_velocities(base + ".json")
        dur = os.path.getsize(wav) / (44100 * 2 * 2)
        m_on = mir_eval.transcription.match_notes(ref_i, midi_hz(ref_p), est_i, midi_hz(est_p), offset_ratio=None)
        m_onoff = mir_eval.transcription.match_notes(ref_i, midi_hz(ref_p), est_i, midi_hz(est_p))
        hands_ok = sum(1 for r_i, e_i in m_on if ref_left[r_i] == est_left[e_i])
        totals["vel_err"] += sum(abs(float(ref_v[r_i]) - float(est_v[e_i])) for r_i, e_i in m_on)
        totals["hand"] += hands_ok
        totals["ref"] += len(ref_p)
        totals["est"] += len(est_p)
        totals["onset"] += len(m_on)
        totals["onset_offset"] += len(m_onoff)
        totals["audio_s"] += dur
        totals["run_s"] += seconds
        totals["peak_mb"] = max(totals["peak_mb"], mb)
        if not args.quiet:
            p, r, f = prf(len(m_on), len(est_p), len(ref_p))
            fo = prf(len(m_onoff), len(est_p), len(ref_p))[2]
            h = hands_ok / len(m_on) if m_on else 0.0
            print(f"{models[0]:10s} {tag:18s} {name:28s} {p:6.3f} {r:6.3f} {f:6.3f} {fo:9.3f} {h:6.3f} "
                  f"{dur / seconds:6.1f} {mb:6.0f}")
    return totals


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--count", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--models", action="append", default=[],
                    help="NAME=DIR, a models folder to measure (repeatable); default: the build's own models")
    ap.add_argument("--soundfont", action="append", default=[],
                    help="a sound font to render the pieces with (repeatable); default: the GM sound font")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--long-seconds", type=float, default=180.0)
    ap.add_argument("--no-demo", action="store_true")
    args = ap.parse_args()
    work = args.work or os.path.join(args.build, "transcription-bench")
    os.makedirs(work, exist_ok=True)
    tool = os.path.join(args.build, "bin", "nv-transcribe")
    models = [tuple(m.split("=", 1)) if "=" in m else (os.path.basename(m.rstrip("/")), m) for m in args.models]
    models = models or [("build", None)]
    soundfonts = args.soundfont or [SOUNDFONT]
    gen = ["/usr/bin/python3", os.path.join(ROOT, "tools", "bench-pieces", "make_pieces.py"), work,
           "--count", str(args.count), "--seconds", str(args.seconds)]
    library = os.path.join(args.build, "share", "norvane", "library")
    use_demo = not args.no_demo and os.path.exists(os.path.join(library, "manifest.json"))
    if use_demo:
        gen += ["--demo", library]
    subprocess.run(gen, check=True)
    pieces = sorted(f[:-4] for f in os.listdir(work) if f.endswith(".mid") and f.startswith("piece_"))[: args.count]
    if use_demo:
        pieces += sorted(f[:-4] for f in os.listdir(work) if f.endswith(".mid") and f.startswith("demo_"))
    if not args.quiet:
        print(f"{'model':10s} {'timbre':18s} {'piece':28s} {'P':>6s} {'R':>6s} {'F1':>6s} {'F1 on+off':>9s} "
              f"{'hands':>6s} {'x rt':>6s} {'MB':>6s}")
    rows = []
    for soundfont in soundfonts:
        for m in models:
            rows.append((m[0], os.path.splitext(os.path.basename(soundfont))[0],
                         transcribe_pieces(args, work, tool, m, soundfont, pieces)))
    print(f"\n{len(pieces)} pieces; onsets within 50 ms (mir_eval); velocity error over onset-matched notes; "
          f"hands: share of onset-matched notes given the piece's hand; speed: whole tool")
    print(f"{'model':10s} {'timbre':18s} {'notes':>6s} {'P':>6s} {'R':>6s} {'onset F1':>8s} {'on+off F1':>9s} "
          f"{'vel err':>7s} {'hands':>6s} {'x rt':>6s} {'MB':>6s}")
    for name, tag, t in rows:
        P, R, F = prf(t["onset"], t["est"], t["ref"])
        Fo = prf(t["onset_offset"], t["est"], t["ref"])[2]
        V = t["vel_err"] / max(t["onset"], 1)
        H = t["hand"] / max(t["onset"], 1)
        print(f"{name:10s} {tag:18s} {t['ref']:6d} {P:6.3f} {R:6.3f} {F:8.3f} {Fo:9.3f} {V:7.1f} {H:6.3f} "
              f"{t['audio_s'] / t['run_s']:6.1f} {t['peak_mb']:6.0f}")
    if args.long_seconds > 0:
        missed = [goal for m in models for goal in long_piece(args, work, tool, m)]
        for goal in missed:
            print(f"goal NOT met: {goal}")
        if missed:
            sys.exit(1)


def long_piece(args, work, tool, model):
    """One long stereo 48 kHz piece through the whole stage on two cores, alone and two at once; returns the
    goals missed."""
    folder = os.path.join(work, "long")
    os.makedirs(folder, exist_ok=True)
    wav = os.path.join(folder, "long.wav")
    if not os.path.exists(wav):
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "bench-pieces", "make_pieces.py"), folder,
                        "--count", "1", "--seconds", str(args.long_seconds)], check=True)
        mid = [f for f in os.listdir(folder) if f.endswith(".mid")][0]
        subprocess.run(["fluidsynth", "-ni", "-q", "-F", wav, "-r", "48000", SOUNDFONT, os.path.join(folder, mid)],
                       check=True, stdout=subprocess.DEVNULL)
    dur = (os.path.getsize(wav) - 44) / (48000 * 2 * 2)
    pin = ["taskset", "-c", "0,1"]
    models = ["--models", model[1]] if model[1] else []
    one_s, one_mb = run_measured(pin + [tool] + models + [wav, os.path.join(folder, "one.json")])
    two_s, two_mb = run_measured(pin + [tool] + models + [wav, os.path.join(folder, "a.json"), wav,
                                                          os.path.join(folder, "b.json")])
    print(f"{model[0]}: long piece: {dur:.0f} s stereo 48 kHz, 2 cores (taskset -c 0,1), whole tool (loading, decoding, "
          f"resampling, stage, writing)")
    print(f"  alone:       {dur / one_s:5.1f}x realtime, peak memory {one_mb:6.0f} MB   (goal >= 10x, < 1536 MB)")
    print(f"  two at once: {2 * dur / two_s:5.1f}x realtime together, peak memory {two_mb:6.0f} MB   (goal < 2560 MB)")
    goals = [(dur / one_s >= 10, "alone >= 10x realtime"), (one_mb < 1536, "alone < 1536 MB"),
             (two_mb < 2560, "two at once < 2560 MB")]
    return [f"{model[0]}: {what}" for met, what in goals if not met]


if __name__ == "__main__":
    main()
