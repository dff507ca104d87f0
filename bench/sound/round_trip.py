#!/usr/bin/env python3
"""The sampled piano's round trip: every demo piece played by nv-play into a PulseAudio null sink,
recorded from its monitor with parec, transcribed back with nv-transcribe and scored against the
piece (onset and pitch F1, 50 ms tolerance, mir_eval).

Usage: bench/sound/round_trip.py BUILD_DIR   (for instance build/bench or build/asan)
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import mir_eval
import numpy as np


def notes_of(doc):
    notes = sorted(doc["notes"], key=lambda n: (n["time"], n["note"]))
    times = np.array([[n["time"] / 1000, (n["time"] + max(n["duration"], 1)) / 1000] for n in notes])
    pitches = np.array([mir_eval.util.midi_to_hz(n["note"]) for n in notes])
    return times, pitches, [n["note"] for n in notes]


def f1(ref, est):
    """Best onset F1 over the shifts that put an early reference note on a heard note of its key."""
    (rt, rp, rk), (et, ep, ek) = ref, est
    def score(shift):
        # Move whichever side is earlier, so no time becomes negative.
        ref_t, est_t = (rt + shift, et) if shift >= 0 else (rt, et - shift)
        return mir_eval.transcription.precision_recall_f1_overlap(
            ref_t, rp, est_t, ep, onset_tolerance=0.05, offset_ratio=None)[2]

    shifts = [et[j][0] - rt[i][0] for i in range(min(8, len(rk))) for j in range(len(ek)) if ek[j] == rk[i]]
    if not shifts:
        return 0.0
    coarse = max(shifts, key=score)
    # One note's onset places the rest only as well as it was heard: refine around it.
    return max(score(coarse + d / 1000) for d in range(-40, 45, 5))


def main():
    build = os.path.abspath(sys.argv[1])
    library = os.path.join(build, "share", "norvane", "library")
    pieces = [p["id"] for p in json.load(open(os.path.join(library, "manifest.json")))]
    runtime = tempfile.mkdtemp(prefix="norvane-round-trip-")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, PULSE_SERVER="unix:" + os.path.join(runtime, "pulse", "native"))
    # A deeper device buffer than the program's own, so a slow (instrumented) build on a busy machine
    # plays without gaps.
    env.setdefault("PULSE_LATENCY_MSEC", "200")
    # An instrumented build: libpulse's own allocations are not ours.
    env.setdefault("LSAN_OPTIONS", "suppressions=" + os.path.join(os.path.dirname(__file__), "..", "..", "tools",
                                                                  "lsan-suppressions.txt"))
    subprocess.run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                    "--load=module-null-sink sink_name=out", "--load=module-native-protocol-unix"],
                   env=env, check=True, stderr=subprocess.DEVNULL)
    scores = []
    missed = []
    try:
        for piece in pieces:
            doc = os.path.join(library, piece + ".json")
            wav = os.path.join(runtime, piece + ".wav")
            heard = os.path.join(runtime, piece + ".heard.json")
            rec = subprocess.Popen(["parec", "-d", "out.monitor", "--file-format=wav", "--format=s16le",
                                    "--rate=48000", "--channels=2", wav], env=env)
            time.sleep(0.3)
            played = subprocess.run([os.path.join(build, "bin", "nv-play"), doc], env=env,
                                    stderr=subprocess.PIPE, text=True)
            if played.returncode != 0:
                sys.exit(f"nv-play {piece}: {played.stderr}")
            rec.send_signal(signal.SIGINT)
            rec.wait()
            subprocess.run([os.path.join(build, "bin", "nv-transcribe"), wav, heard], check=True, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            score = f1(notes_of(json.load(open(doc))), notes_of(json.load(open(heard))))
            scores.append(score)
            if score < 0.90:
                missed.append(f"{piece}: onset F1 at least 0.90")
            print(f"{piece}: onset F1 {score:.3f}", flush=True)
    finally:
        subprocess.run(["pulseaudio", "--kill"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(runtime, ignore_errors=True)
    print(f"mean onset F1 over {len(scores)} pieces: {np.mean(scores):.3f} (goal: at least 0.90 each)")
    for goal in missed:
        print(f"goal NOT met: {goal}")
    if missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
