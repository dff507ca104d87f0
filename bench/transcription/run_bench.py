#!/usr/bin/python3
"""Transcription benchmark: renders generated piano pieces (fixed seed) to WAV with fluidsynth and the
GM soundfont, transcribes each with nv-transcribe, and prints note-onset precision, recall and F1 at
50 ms (mir_eval), onset-offset F1, hand agreement (the share of onset-matched notes given the hand the
piece gives them), the speed as x realtime and the peak memory of one transcription. nv-transcribe runs
an import's whole audio stage (hands, fingers, lead-in). Last, a 3-minute stereo 48 kHz piece goes
through the stage on two cores (taskset -c 0,1): x realtime and peak memory, alone and two at once in
one process sharing the models as concurrent imports do.

usage: run_bench.py [--build build/bench] [--work DIR] [--count N] [--seconds S] [--models DIR] [--no-demo]
                    [--long-seconds S (0 skips the long piece)]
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
    with open(path) as f:
        ref = json.load(f)
    on = np.array([n["onset"] for n in ref["notes"]])
    off = np.array(sounding_offsets(ref))
    pitch = np.array([n["pitch"] for n in ref["notes"]])
    return np.stack([on, np.maximum(off, on + 0.01)], axis=1), pitch


def load_estimate(path):
    with open(path) as f:
        doc = json.load(f)
    offset_ms = doc.get("offsetMs", 0)
    notes = doc["notes"]
    if not notes:
        return np.zeros((0, 2)), np.zeros(0), np.zeros(0, dtype=bool)
    on = np.array([(n["time"] - offset_ms) / 1000.0 for n in notes])
    off = np.array([(n["time"] + n["duration"] - offset_ms) / 1000.0 for n in notes])
    return np.stack([on, off], axis=1), np.array([n["note"] for n in notes]), np.array([n["left"] for n in notes])


def reference_left(path):
    with open(path) as f:
        return np.array([n["hand"] == "left" for n in json.load(f)["notes"]])


def midi_hz(p):
    return 440.0 * 2.0 ** ((np.asarray(p, dtype=float) - 69.0) / 12.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--count", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--models", default=None)
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--long-seconds", type=float, default=180.0)
    ap.add_argument("--no-demo", action="store_true")
    args = ap.parse_args()
    work = args.work or os.path.join(args.build, "transcription-bench")
    os.makedirs(work, exist_ok=True)
    tool = os.path.join(args.build, "bin", "nv-transcribe")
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
    totals = {"ref": 0, "est": 0, "onset": 0, "onset_offset": 0, "hand": 0}
    audio_s = run_s = peak_mb = 0.0
    print(f"{'piece':28s} {'P':>6s} {'R':>6s} {'F1':>6s} {'F1 on+off':>9s} {'hands':>6s} {'x rt':>6s} {'MB':>6s}")
    for name in pieces:
        base = os.path.join(work, name)
        if not os.path.exists(base + ".wav"):
            subprocess.run(["fluidsynth", "-ni", "-q", "-F", base + ".wav", "-r", "44100", SOUNDFONT, base + ".mid"],
                           check=True, stdout=subprocess.DEVNULL)
        cmd = [tool, base + ".wav", base + ".out.json"]
        if args.models:
            cmd[1:1] = ["--models", args.models]
        seconds, mb = run_measured(cmd)
        ref_i, ref_p = load_reference(base + ".json")
        est_i, est_p, est_left = load_estimate(base + ".out.json")
        ref_left = reference_left(base + ".json")
        dur = os.path.getsize(base + ".wav") / (44100 * 2 * 2)
        m_on = mir_eval.transcription.match_notes(ref_i, midi_hz(ref_p), est_i, midi_hz(est_p), offset_ratio=None)
        m_onoff = mir_eval.transcription.match_notes(ref_i, midi_hz(ref_p), est_i, midi_hz(est_p))
        hands_ok = sum(1 for r_i, e_i in m_on if ref_left[r_i] == est_left[e_i])
        h = hands_ok / len(m_on) if m_on else 0.0
        totals["hand"] += hands_ok
        n_ref, n_est = len(ref_p), len(est_p)
        p = len(m_on) / n_est if n_est else 0.0
        r = len(m_on) / n_ref if n_ref else 0.0
        f = 2 * p * r / (p + r) if p + r else 0.0
        po = len(m_onoff) / n_est if n_est else 0.0
        ro = len(m_onoff) / n_ref if n_ref else 0.0
        fo = 2 * po * ro / (po + ro) if po + ro else 0.0
        totals["ref"] += n_ref
        totals["est"] += n_est
        totals["onset"] += len(m_on)
        totals["onset_offset"] += len(m_onoff)
        audio_s += dur
        run_s += seconds
        peak_mb = max(peak_mb, mb)
        if not args.quiet:
            print(f"{name:28s} {p:6.3f} {r:6.3f} {f:6.3f} {fo:9.3f} {h:6.3f} {dur / seconds:6.1f} {mb:6.0f}")
    P = totals["onset"] / max(totals["est"], 1)
    R = totals["onset"] / max(totals["ref"], 1)
    F = 2 * P * R / (P + R) if P + R else 0.0
    Po = totals["onset_offset"] / max(totals["est"], 1)
    Ro = totals["onset_offset"] / max(totals["ref"], 1)
    Fo = 2 * Po * Ro / (Po + Ro) if Po + Ro else 0.0
    H = totals["hand"] / max(totals["onset"], 1)
    print(f"{'all (' + str(len(pieces)) + ' pieces, ' + str(totals['ref']) + ' notes)':28s} {P:6.3f} {R:6.3f} {F:6.3f} {Fo:9.3f} "
          f"{H:6.3f} {audio_s / run_s:6.1f} {peak_mb:6.0f}")
    print(f"onset F1 at 50 ms: {F:.3f} (precision {P:.3f}, recall {R:.3f}); onset-offset F1: {Fo:.3f}")
    print(f"speed: {audio_s / run_s:.1f}x realtime over {audio_s:.0f} s of audio (whole tool: loading, decoding, writing)")
    print(f"peak memory of one transcription: {peak_mb:.0f} MB")
    print(f"hand agreement: {H:.3f} of {totals['onset']} onset-matched notes")
    if args.long_seconds > 0:
        long_piece(args, work, tool)


def long_piece(args, work, tool):
    """One long stereo 48 kHz piece through the whole stage on two cores, alone and two at once."""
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
    models = ["--models", args.models] if args.models else []
    one_s, one_mb = run_measured(pin + [tool] + models + [wav, os.path.join(folder, "one.json")])
    two_s, two_mb = run_measured(pin + [tool] + models + [wav, os.path.join(folder, "a.json"), wav,
                                                          os.path.join(folder, "b.json")])
    print(f"long piece: {dur:.0f} s stereo 48 kHz, 2 cores (taskset -c 0,1), whole tool (loading, decoding, "
          f"resampling, stage, writing)")
    print(f"  alone:       {dur / one_s:5.1f}x realtime, peak memory {one_mb:6.0f} MB   (goal >= 10x, < 1536 MB)")
    print(f"  two at once: {2 * dur / two_s:5.1f}x realtime together, peak memory {two_mb:6.0f} MB   (goal < 2560 MB)")


if __name__ == "__main__":
    main()
