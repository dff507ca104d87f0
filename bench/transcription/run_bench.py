#!/usr/bin/python3
"""Transcription benchmark: renders generated piano pieces (fixed seed) to WAV with fluidsynth and the
GM soundfont, transcribes each with nv-transcribe, and prints note-onset precision, recall and F1 at
50 ms (mir_eval), onset-offset F1, hand agreement (the share of onset-matched notes given the hand the
piece gives them), the speed as x realtime and the peak memory of one transcription. nv-transcribe runs
an import's whole audio stage (hands, fingers, lead-in). Last, a 3-minute stereo 48 kHz piece goes
through the stage on two cores (taskset -c 0,1): x realtime and peak memory, alone and two at once in
one process sharing the models as concurrent imports do.

usage: run_bench.py [--build build/bench] [--work DIR] [--count N] [--seconds S] [--studies N] [--no-demo]
                    [--models NAME=DIR ...] [--soundfont FILE ...] [--long-seconds S (0 skips the long piece)]
                    [--peer DIR | --no-peer]
Several models and sound fonts are measured side by side in one run, on the same pieces: for example an
old and a new model, by default on the two sound fonts of the training and on two training never heard.
Studies of re-struck keys and the demo library's pieces (build/<preset>/share/norvane/library) join the
generated ones. Per class: precision and recall on chord notes and on keys struck again within 150 ms; the
sustain pedal's event F1 (onsets within 100 ms, offsets within 200 ms) where a model emits pedals.
A public peer, Basic Pitch on Node (bench/transcription/peer, installed there on the first run), transcribes
the same audio in the same run; it is measured, never shipped.
Reference offsets are held on by the sustain pedal, as the sound is.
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
# Measured by default: the two timbres of the training and two it never heard.
SOUNDFONTS = [SOUNDFONT, "/usr/share/sounds/sf3/MuseScore_General.sf3", "/usr/share/sounds/sf2/TimGM6mb.sf2",
              "/usr/share/sounds/sf2/sf_GMbank.sf2"]
TRAINING_TIMBRES = ("FluidR3_GM", "MuseScore_General")
PEER = "basicpitch"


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


def classes(onsets, pitches, chords):
    """Per note: in a chord (an onset within 50 ms of a reference chord's: three or more notes begun within
    30 ms) and re-struck (its key struck less than 150 ms before)."""
    chord = np.array([bool(len(chords)) and np.abs(chords - t).min() <= 0.05 for t in onsets], bool)
    restruck = np.zeros(len(onsets), bool)
    last = {}
    for i in np.argsort(onsets, kind="stable"):
        k = int(pitches[i])
        restruck[i] = k in last and onsets[i] - last[k] < 0.15
        last[k] = onsets[i]
    return chord, restruck


def chord_onsets(onsets):
    order = np.sort(onsets)
    return np.array([t for t in order if np.sum(np.abs(order - t) <= 0.03) >= 3])


def pedal_events(doc):
    """The sustain pedal's presses in a notes document, as [onset, offset] in seconds."""
    offset_ms = doc.get("offsetMs", 0)
    return np.array([[(p["time"] - offset_ms) / 1000.0, (p["time"] + p["duration"] - offset_ms) / 1000.0]
                     for p in doc["pedals"] if p.get("controller", 64) == 64 and p.get("value", 127) >= 64]
                    ).reshape(-1, 2)


COUNTS = ("ref", "est", "onset", "onset_offset", "hand", "vel_err", "chord_ref", "chord_ref_hit", "chord_est",
          "chord_est_hit", "rep_ref", "rep_ref_hit", "rep_est", "rep_est_hit", "ped_ref", "ped_est", "ped_hit",
          "audio_s", "run_s", "peak_mb")


def score_piece(base, est_i, est_p, est_left, est_v, est_pedals, totals):
    """Adds one piece's counts to totals; returns (P, R, F1, onset-offset F1, hand agreement)."""
    with open(base + ".json") as f:
        ref_doc = json.load(f)
    ref_i, ref_p = load_reference(base + ".json")
    ref_left, ref_v = reference_hands_velocities(base + ".json")
    m_on = mir_eval.transcription.match_notes(ref_i, midi_hz(ref_p), est_i, midi_hz(est_p), offset_ratio=None)
    m_onoff = mir_eval.transcription.match_notes(ref_i, midi_hz(ref_p), est_i, midi_hz(est_p))
    hands_ok = sum(1 for r_i, e_i in m_on if est_left is not None and ref_left[r_i] == est_left[e_i])
    if est_v is not None:
        totals["vel_err"] += sum(abs(float(ref_v[r_i]) - float(est_v[e_i])) for r_i, e_i in m_on)
    chords = chord_onsets(ref_i[:, 0])
    ref_chord, ref_rep = classes(ref_i[:, 0], ref_p, chords)
    est_chord, est_rep = classes(est_i[:, 0], est_p, chords)
    ref_hit = np.zeros(len(ref_p), bool)
    est_hit = np.zeros(len(est_p), bool)
    for r_i, e_i in m_on:
        ref_hit[r_i] = est_hit[e_i] = True
    for key, value in (("ref", len(ref_p)), ("est", len(est_p)), ("onset", len(m_on)), ("onset_offset", len(m_onoff)),
                       ("hand", hands_ok), ("chord_ref", ref_chord.sum()), ("chord_ref_hit", (ref_chord & ref_hit).sum()),
                       ("chord_est", est_chord.sum()), ("chord_est_hit", (est_chord & est_hit).sum()),
                       ("rep_ref", ref_rep.sum()), ("rep_ref_hit", (ref_rep & ref_hit).sum()),
                       ("rep_est", est_rep.sum()), ("rep_est_hit", (est_rep & est_hit).sum())):
        totals[key] += int(value)
    ref_ped = np.array([[p["onset"], p["offset"]] for p in ref_doc["pedals"]]).reshape(-1, 2)
    hits = mir_eval.transcription.match_notes(ref_ped, np.full(len(ref_ped), 100.0), est_pedals,
                                              np.full(len(est_pedals), 100.0), onset_tolerance=0.1, offset_ratio=1e-9,
                                              offset_min_tolerance=0.2) if len(ref_ped) and len(est_pedals) else []
    totals["ped_ref"] += len(ref_ped)
    totals["ped_est"] += len(est_pedals)
    totals["ped_hit"] += len(hits)
    p, r, f = prf(len(m_on), len(est_p), len(ref_p))
    return p, r, f, prf(len(m_onoff), len(est_p), len(ref_p))[2], hands_ok / len(m_on) if m_on else 0.0


def render(work, name, soundfont):
    base = os.path.join(work, name)
    wav = f"{base}.{timbre_tag(soundfont)}.wav"
    if not os.path.exists(wav):
        subprocess.run(["fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100", soundfont, base + ".mid"],
                       check=True, stdout=subprocess.DEVNULL)
    return wav


def timbre_tag(soundfont):
    return os.path.splitext(os.path.basename(soundfont))[0]


def print_piece(args, name, tag, piece, figures, speed, mb):
    if not args.quiet:
        p, r, f, fo, h = figures
        hands, rt = ("     -", "     -") if name == PEER else (f"{h:6.3f}", f"{speed:6.1f}")
        print(f"{name:10s} {tag:24s} {piece:28s} {p:6.3f} {r:6.3f} {f:6.3f} {fo:9.3f} {hands} {rt} {mb:6.0f}")


def new_totals():
    totals = dict.fromkeys(COUNTS, 0)
    totals["vel_err"] = totals["audio_s"] = totals["run_s"] = totals["peak_mb"] = 0.0
    return totals


def transcribe_pieces(args, work, tool, models, soundfont, pieces):
    """Transcribes every piece rendered with one sound font by one model; returns the summed counts."""
    tag = timbre_tag(soundfont)
    totals = new_totals()
    for name in pieces:
        base = os.path.join(work, name)
        wav = render(work, name, soundfont)
        out = f"{base}.{tag}.{models[0]}.out.json"
        cmd = [tool, wav, out]
        if models[1]:
            cmd[1:1] = ["--models", models[1]]
        seconds, mb = run_measured(cmd)
        est_i, est_p, est_left, est_v = load_estimate(out)
        with open(out) as f:
            est_pedals = pedal_events(json.load(f))
        dur = os.path.getsize(wav) / (44100 * 2 * 2)
        figures = score_piece(base, est_i, est_p, est_left, est_v, est_pedals, totals)
        totals["audio_s"] += dur
        totals["run_s"] += seconds
        totals["peak_mb"] = max(totals["peak_mb"], mb)
        print_piece(args, models[0], tag, name, figures, dur / seconds, mb)
    return totals


def peer_pieces(args, work, soundfont, pieces):
    """The public peer (Basic Pitch on Node, bench/transcription/peer) on the same audio, at 22.05 kHz mono
    with its default thresholds; all pieces in one Node process. Returns the summed counts."""
    tag = timbre_tag(soundfont)
    totals = new_totals()
    cmd = ["node", os.path.join(args.peer, "basic_pitch.cjs")]
    outs = []
    for name in pieces:
        wav = render(work, name, soundfont)
        low = f"{os.path.join(work, name)}.{tag}.22k.wav"
        if not os.path.exists(low):
            subprocess.run(["sox", wav, "-r", "22050", "-c", "1", "-b", "16", low], check=True)
        outs.append(f"{os.path.join(work, name)}.{tag}.basicpitch.out.json")
        cmd += [low, outs[-1]]
        totals["audio_s"] += os.path.getsize(wav) / (44100 * 2 * 2)
    totals["run_s"], totals["peak_mb"] = run_measured(cmd)
    for name, out in zip(pieces, outs):
        with open(out) as f:
            notes = json.load(f)["notes"]
        est_i = np.array([[n["onset"], max(n["offset"], n["onset"] + 0.01)] for n in notes]).reshape(-1, 2)
        est_p = np.array([n["pitch"] for n in notes])
        figures = score_piece(os.path.join(work, name), est_i, est_p, None, None, np.zeros((0, 2)), totals)
        print_piece(args, PEER, tag, name, figures, 0.0, 0.0)
    totals["vel_err"] = None
    return totals


def print_summary(rows, pieces):
    print(f"\n{len(pieces)} pieces; onsets within 50 ms (mir_eval); velocity error over onset-matched notes; "
          f"hands: share of onset-matched notes given the piece's hand; speed: whole tool")
    print(f"{'model':10s} {'timbre':24s} {'notes':>6s} {'P':>6s} {'R':>6s} {'onset F1':>8s} {'on+off F1':>9s} "
          f"{'vel err':>7s} {'hands':>6s} {'x rt':>6s} {'MB':>6s}")
    for name, tag, t in rows:
        P, R, F = prf(t["onset"], t["est"], t["ref"])
        Fo = prf(t["onset_offset"], t["est"], t["ref"])[2]
        V = "-" if t["vel_err"] is None else f"{t['vel_err'] / max(t['onset'], 1):.1f}"
        H = "-" if name == PEER else f"{t['hand'] / max(t['onset'], 1):.3f}"
        print(f"{name:10s} {tag:24s} {t['ref']:6d} {P:6.3f} {R:6.3f} {F:8.3f} {Fo:9.3f} {V:>7s} {H:>6s} "
              f"{t['audio_s'] / t['run_s']:6.1f} {t['peak_mb']:6.0f}")
    print("\nper class: chords (notes within 50 ms of three or more reference onsets within 30 ms), re-struck keys "
          "(the key struck again within 150 ms); sustain pedal events: onsets within 100 ms, offsets within 200 ms")
    print(f"{'model':10s} {'timbre':24s} {'chord n':>7s} {'chord P':>7s} {'chord R':>7s} {'rep n':>6s} {'rep P':>6s} "
          f"{'rep R':>6s} {'pedal F1':>11s}")
    for name, tag, t in rows:
        cp = t["chord_est_hit"] / t["chord_est"] if t["chord_est"] else 0.0
        cr = t["chord_ref_hit"] / t["chord_ref"] if t["chord_ref"] else 0.0
        rp = t["rep_est_hit"] / t["rep_est"] if t["rep_est"] else 0.0
        rr = t["rep_ref_hit"] / t["rep_ref"] if t["rep_ref"] else 0.0
        ped = "not emitted" if not t["ped_est"] else f"{prf(t['ped_hit'], t['ped_est'], t['ped_ref'])[2]:.3f}"
        print(f"{name:10s} {tag:24s} {t['chord_ref']:7d} {cp:7.3f} {cr:7.3f} {t['rep_ref']:6d} {rp:6.3f} {rr:6.3f} "
              f"{ped:>11s}")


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
    ap.add_argument("--studies", type=int, default=2, help="studies of re-struck keys joining the pieces")
    ap.add_argument("--peer", default=os.path.join(HERE, "peer"), help="the public peer's folder")
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()
    work = args.work or os.path.join(args.build, "transcription-bench")
    os.makedirs(work, exist_ok=True)
    tool = os.path.join(args.build, "bin", "nv-transcribe")
    models = [tuple(m.split("=", 1)) if "=" in m else (os.path.basename(m.rstrip("/")), m) for m in args.models]
    models = models or [("build", None)]
    soundfonts = args.soundfont or [f for f in SOUNDFONTS if os.path.exists(f)]
    gen = ["/usr/bin/python3", os.path.join(ROOT, "tools", "bench-pieces", "make_pieces.py"), work,
           "--count", str(args.count), "--seconds", str(args.seconds), "--studies", str(args.studies)]
    library = os.path.join(args.build, "share", "norvane", "library")
    use_demo = not args.no_demo and os.path.exists(os.path.join(library, "manifest.json"))
    if use_demo:
        gen += ["--demo", library]
    subprocess.run(gen, check=True)
    pieces = sorted(f[:-4] for f in os.listdir(work) if f.endswith(".mid") and f.startswith("piece_"))[: args.count]
    pieces += sorted(f[:-4] for f in os.listdir(work) if f.endswith(".mid") and f.startswith("study_"))[: args.studies]
    if use_demo:
        pieces += sorted(f[:-4] for f in os.listdir(work) if f.endswith(".mid") and f.startswith("demo_"))
    if not args.quiet:
        print(f"{'model':10s} {'timbre':24s} {'piece':28s} {'P':>6s} {'R':>6s} {'F1':>6s} {'F1 on+off':>9s} "
              f"{'hands':>6s} {'x rt':>6s} {'MB':>6s}")
    installed = lambda: os.path.isdir(os.path.join(args.peer, "node_modules", "@spotify", "basic-pitch"))  # noqa: E731
    if not args.no_peer and not installed():
        # About 300 MB from the npm registry, pinned by the lock file; fetched on the first run only.
        print(f"installing the peer in {args.peer} (npm ci --ignore-scripts)")
        subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--silent"], cwd=args.peer)
    peer = not args.no_peer and installed()
    if not args.no_peer and not peer:
        print(f"the peer could not be installed: (cd {args.peer} && npm ci --ignore-scripts); measuring without it")
    rows = []
    for soundfont in soundfonts:
        tag = timbre_tag(soundfont) + (" (trained)" if timbre_tag(soundfont) in TRAINING_TIMBRES else " (unseen)")
        for m in models:
            rows.append((m[0], tag, transcribe_pieces(args, work, tool, m, soundfont, pieces)))
        if peer:
            rows.append((PEER, tag, peer_pieces(args, work, soundfont, pieces)))
    print_summary(rows, pieces)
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
