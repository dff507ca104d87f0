"""Renders training pieces to audio, varies the sound, and computes features and frame labels.

Pieces are rendered in batches: one MIDI file holds a batch's pieces one after another, with silence and
an all-sound-off between them, so that fluidsynth loads a sound font once per batch. Only the pianos of
fluid-soundfont-gm and musescore-general-soundfont are used. Each piece's audio is then cut out and
varied with sox (gain, equalisation, treble and bass balance, low-pass, slight overdrive that changes the
overtone balance, room reverb) and noise. The features are the engine's front end (the same windows,
filterbank, normalisation and log scaling) on the piece's whole audio, with the normalisation scaled by a
random factor because the engine normalises 16-second segments, not pieces.
"""
import os
import random
import struct
import subprocess
import tempfile
import wave

import numpy as np
import scipy.fft
import scipy.signal
import scipy.sparse

from norvane_tools import pieces as mp
from norvane_tools.evaluation import sounding_offsets  # the benchmark's pedal rule for how long a note sounds
from norvane_tools.transcription import BANDS, HOP, KEYS, LOG_OFFSET, N_FFT, SR, WINDOWS

# The training timbres: (sound font, program). Program 0 is the grand piano, 1 the bright piano.
TIMBRES = [("/usr/share/sounds/sf2/FluidR3_GM.sf2", 0), ("/usr/share/sounds/sf2/FluidR3_GM.sf2", 1),
           ("/usr/share/sounds/sf3/MuseScore_General.sf3", 0), ("/usr/share/sounds/sf3/MuseScore_General.sf3", 1)]
# Every piano of the two fonts: the two above, then the electric grand (2) and the honky-tonk (3) of each. A
# timbre index counts in this list, so the first four indices stay those of TIMBRES.
PIANOS = TIMBRES + [(sf, program) for sf in ("/usr/share/sounds/sf2/FluidR3_GM.sf2",
                                              "/usr/share/sounds/sf3/MuseScore_General.sf3") for program in (2, 3)]
GAP_S = 3.0      # silence after a piece's last sound
LEAD_S = 0.5     # audio kept before a piece's first note
TICKS_PER_S = 960  # 480 ticks per quarter at 120 beats per minute


def piece_end(ref):
    ends = [n["offset"] for n in ref["notes"]] + [p["offset"] for p in ref["pedals"]]
    return max(ends, default=0.0)


def write_batch_midi(path, refs, program):
    """One format-0 file with the pieces one after another; returns each piece's start in seconds."""
    events, starts, t0 = [], [], 1.0
    tick = lambda s: int(round(s * TICKS_PER_S))
    for ch in (0, 1):
        events.append((0, 0, bytes([0xC0 | ch, program])))
    for ref in refs:
        starts.append(t0)
        for n in ref["notes"]:
            ch = 1 if n["hand"] == "left" else 0
            events.append((tick(t0 + n["onset"]), 2, bytes([0x90 | ch, n["pitch"], n["velocity"]])))
            events.append((tick(t0 + n["offset"]), 1, bytes([0x80 | ch, n["pitch"], 0])))
        for p in ref["pedals"]:
            for ch in (0, 1):
                events.append((tick(t0 + p["onset"]), 3, bytes([0xB0 | ch, 64, 127])))
                events.append((tick(t0 + p["offset"]), 0, bytes([0xB0 | ch, 64, 0])))
        end = t0 + piece_end(ref) + GAP_S - 0.3
        for ch in (0, 1):
            events.append((tick(end), 0, bytes([0xB0 | ch, 64, 0])))
            events.append((tick(end), 0, bytes([0xB0 | ch, 120, 0])))
        t0 = t0 + piece_end(ref) + GAP_S
    events.sort(key=lambda e: (e[0], e[1]))
    data, last = bytearray(b"\x00\xff\x51\x03" + (500000).to_bytes(3, "big")), 0
    for t, _, msg in events:
        data += mp.vlq(t - last) + msg
        last = t
    data += mp.vlq(0) + b"\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(data)) + bytes(data))
    return starts


def read_wav(path):
    with wave.open(path) as w:
        ch, n = w.getnchannels(), w.getnframes()
        data = np.frombuffer(w.readframes(n), dtype="<i2").astype(np.float32) / 32768.0
    return data.reshape(-1, ch).T.copy()


def write_wav(path, x):
    pcm = (np.clip(x.T, -1, 1) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(x.shape[0])
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(pcm.tobytes())


def render(midi, sf, reverb, out):
    subprocess.run(["fluidsynth", "-ni", "-q", "-R", "1" if reverb else "0", "-C", "0", "-g", "0.5",
                    "-r", str(SR), "-F", out, sf, midi], check=True, stdout=subprocess.DEVNULL)


def sox_effects(rng):
    fx = []
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        fx += ["equalizer", f"{rng.uniform(60, 8000):.0f}", f"{rng.uniform(0.5, 2.0):.2f}q",
               f"{rng.uniform(-10, 10):.1f}"]
    if rng.random() < 0.5:
        fx += ["treble", f"{rng.uniform(-12, 8):.1f}", "bass", f"{rng.uniform(-8, 8):.1f}"]
    if rng.random() < 0.15:
        fx += ["lowpass", f"{rng.uniform(2500, 8000):.0f}"]
    if rng.random() < 0.12:
        fx += ["overdrive", f"{rng.uniform(2, 12):.1f}", "0"]
    if rng.random() < 0.4:
        fx += ["reverb", f"{rng.uniform(15, 85):.0f}", "50", f"{rng.uniform(20, 100):.0f}"]
    return fx


CODECS = [("libmp3lame", "mp3", (64, 192)), ("aac", "m4a", (80, 160)), ("libopus", "opus", (40, 128)),
          ("libvorbis", "ogg", (64, 160))]


def lossy(x, rng, tmpdir):
    """Through a lossy codec users import (MP3, AAC, Opus, Vorbis) at a random bit rate, and back."""
    codec, ext, (lo, hi) = rng.choice(CODECS)
    src, enc, dst = (os.path.join(tmpdir, n) for n in ("codec_in.wav", "codec." + ext, "codec_out.wav"))
    peak = max(float(np.abs(x).max()), 1e-6)
    write_wav(src, x * (0.5 / peak))
    quiet = ["ffmpeg", "-v", "error", "-y", "-threads", "1"]
    subprocess.run(quiet + ["-i", src, "-c:a", codec, "-b:a", f"{rng.randint(lo, hi)}k", enc], check=True)
    subprocess.run(quiet + ["-i", enc, "-ar", str(SR), "-ac", str(x.shape[0]), dst], check=True)
    y = read_wav(dst)
    # Encoders add a little delay at the start; it is found by correlation and taken out.
    n = min(SR, x.shape[1], y.shape[1])
    lag = int(np.argmax(np.correlate(y[0, : n + 4096], x[0, :n], "valid")[:4096])) if y.shape[1] >= n + 4096 else 0
    y = y[:, lag: lag + x.shape[1]] * (peak / 0.5)
    return np.pad(y, ((0, 0), (0, x.shape[1] - y.shape[1])))


def band_limited(x, tmpdir):
    """A 22.05 kHz source: resampled down and back up."""
    return scipy.signal.resample_poly(scipy.signal.resample_poly(x, 1, 2, axis=1), 2, 1, axis=1)[:, : x.shape[1]]


def augment(x, rng, tmpdir, harder=False):
    """harder: also 22.05 kHz sources, more rooms and lossy codecs (the second round's data)."""
    if harder and rng.random() < 0.3:
        x = band_limited(x, tmpdir).astype(np.float32)
    fx = sox_effects(rng)
    if harder and rng.random() < 0.3 and "reverb" not in fx:
        fx += ["reverb", f"{rng.uniform(20, 90):.0f}", "50", f"{rng.uniform(30, 100):.0f}"]
    if fx:
        src, dst = os.path.join(tmpdir, "in.wav"), os.path.join(tmpdir, "out.wav")
        peak = max(float(np.abs(x).max()), 1e-6)
        write_wav(src, x * (0.25 / peak))
        subprocess.run(["sox", "-q", "-R", src, dst] + fx, check=True)  # -R: seeded dither, repeatable
        y = read_wav(dst)[:, : x.shape[1]]
        x = np.pad(y, ((0, 0), (0, x.shape[1] - y.shape[1])))
    if harder and rng.random() < 0.4:
        x = lossy(x, rng, tmpdir)
    if rng.random() < 0.3:
        noise = np.random.default_rng(rng.randrange(1 << 30)).standard_normal(x.shape).astype(np.float32)
        if rng.random() < 0.5:  # a darker noise
            noise = scipy.signal.lfilter([1.0], [1.0, -0.95], noise, axis=1).astype(np.float32) * 0.3
        rms = np.sqrt(np.mean(x ** 2)) + 1e-9
        nrms = np.sqrt(np.mean(noise ** 2)) + 1e-9
        snr_db = rng.uniform(25, 55)
        x = x + noise * (rms / nrms) * 10 ** (-snr_db / 20)
    return x * rng.uniform(0.1, 1.0)


class FrontEnd:
    """The engine's front end in numpy, on a whole piece."""

    def __init__(self, windows, fbank):
        self.windows = windows.reshape(WINDOWS, N_FFT).astype(np.float32)
        self.fb = scipy.sparse.csr_matrix(fbank.reshape(N_FFT // 2 + 1, BANDS).astype(np.float32))

    def __call__(self, x, inv_scale=1.0):
        C, n = x.shape
        frames = n // HOP + 1
        pad = np.pad(x, ((0, 0), (N_FFT // 2, N_FFT)))
        mean = float(x.astype(np.float64).mean())
        std = float(x.astype(np.float64).std())
        inv = np.float32(inv_scale / (std + 1e-8))
        idx = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)[None, :]
        out = np.zeros((frames, BANDS, WINDOWS), dtype=np.float32)
        for w in range(WINDOWS):
            power = np.zeros((frames, N_FFT // 2 + 1), dtype=np.float32)
            for c in range(C):
                f = (pad[c][idx] - np.float32(mean)) * inv * self.windows[w]
                bins = scipy.fft.rfft(f, axis=1)
                power += (bins.real ** 2 + bins.imag ** 2) * np.float32(1.0 / (C * N_FFT))
            mel = (self.fb.T @ power.T).T
            out[:, :, w] = (np.log(mel + 1e-5) + LOG_OFFSET) / LOG_OFFSET
        return out


def sounding_notes(ref):
    """(onset, offset, key, velocity): offsets held on by the sustain pedal, cut at the key's next onset."""
    notes = sorted([n["onset"], off, n["pitch"] - 21, n["velocity"]]
                   for n, off in zip(ref["notes"], sounding_offsets(ref)))
    last = {}
    for n in notes:
        k = n[2]
        if k in last and last[k][1] > n[0]:
            last[k][1] = n[0]
        last[k] = n
    return notes


def labels(ref, frames):
    onset = np.zeros((frames, KEYS), dtype=np.uint8)
    frame = np.zeros((frames, KEYS), dtype=np.uint8)
    offset = np.zeros((frames, KEYS), dtype=np.uint8)
    velocity = np.zeros((frames, KEYS), dtype=np.uint8)
    pedal = np.zeros((frames, 2), dtype=np.uint8)
    fr = lambda s: int(round(s * SR / HOP))
    for on, off, k, v in sounding_notes(ref):
        b, e = fr(on), max(fr(off), fr(on) + 1)
        if b >= frames:
            continue
        onset[b, k] = 1
        velocity[b, k] = v
        frame[b:min(e, frames), k] = 1
        if e < frames:
            offset[e, k] = 1
    for p in ref["pedals"]:
        pedal[fr(p["onset"]):fr(p["offset"]), 0] = 1
    return dict(onset=onset, frame=frame, offset=offset, velocity=velocity, pedal=pedal)


def shifted(ref, dt):
    return {"notes": [dict(n, onset=n["onset"] + dt, offset=n["offset"] + dt) for n in ref["notes"]],
            "pedals": [dict(p, onset=p["onset"] + dt, offset=p["offset"] + dt) for p in ref["pedals"]]}


def render_batch(job):
    """job: (batch seed, [(name, ref)], timbre index in PIANOS, out_dir, front end tables, augment: 0, 1 or 2
    for harder).
    Writes one .npz per piece: float16 features [frames, 229, 6] and the labels."""
    seed, items, timbre, out_dir, tables, do_augment = job
    rng = random.Random(seed)
    fe = FrontEnd(*tables)
    sf, program = PIANOS[timbre]
    with tempfile.TemporaryDirectory() as tmp:
        midi, wav = os.path.join(tmp, "batch.mid"), os.path.join(tmp, "batch.wav")
        starts = write_batch_midi(midi, [r for _, r in items], program)
        render(midi, sf, rng.random() < 0.5, wav)
        audio = read_wav(wav)
        for (name, ref), t0 in zip(items, starts):
            a = int((t0 - LEAD_S) * SR)
            b = int((t0 + piece_end(ref) + GAP_S - 0.3) * SR)
            x = audio[:, a:b]
            if x.shape[1] < b - a:
                x = np.pad(x, ((0, 0), (0, b - a - x.shape[1])))
            if do_augment:
                x = augment(x, rng, tmp, do_augment == 2)
            inv_scale = float(np.exp(rng.uniform(np.log(0.6), np.log(3.0)))) if do_augment else 1.0
            feats = fe(x, inv_scale)
            lab = labels(shifted(ref, LEAD_S), feats.shape[0])
            np.savez(os.path.join(out_dir, name + ".npz"), feats=feats.astype(np.float16), **lab)
    return len(items)

