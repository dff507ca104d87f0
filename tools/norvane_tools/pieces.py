"""Generated piano-like pieces and their MIDI files.

A piece is a tempo, notes (start and length in beats, pitch, velocity, hand) and sustain pedal presses.
Its styles give every note a hand: melody over an Alberti bass, block chords, scales in both hands, a waltz
with pedal, broken chords across the keyboard with pedal, a two-voice melody with a walking bass. A piece
is written as a format-1 MIDI file (right hand, left hand, the sustain pedal on the right hand's track)
and as reference notes: {"notes": [{"onset", "offset", "pitch", "velocity", "hand"}],
"pedals": [{"onset", "offset"}]}, times in seconds.
"""
import struct

TICKS = 480  # per quarter note

MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]
PROGRESSIONS = [[0, 3, 4, 0], [0, 5, 3, 4], [0, 4, 5, 3], [5, 3, 0, 4], [0, 3, 1, 4]]


class Piece:
    def __init__(self, tempo_bpm):
        self.tempo = tempo_bpm
        self.notes = []   # (start_beats, length_beats, pitch, velocity, hand)
        self.pedals = []  # (start_beats, length_beats)

    def add(self, start, length, pitch, velocity, hand):
        if 21 <= pitch <= 108 and length > 0:
            self.notes.append((start, length, pitch, max(1, min(127, velocity)), hand))


def scale_degree(key, mode, degree, octave):
    steps = mode[degree % 7]
    return key + 12 * (octave + degree // 7) + steps


def triad(key, mode, root_degree, octave):
    return [scale_degree(key, mode, root_degree + k, octave) for k in (0, 2, 4)]


def melody_line(rng, key, mode, beats, octave, step_choices=(0.5, 0.5, 1, 1, 1, 2)):
    t, degree, out = 0.0, rng.randint(0, 6), []
    while t < beats:
        length = rng.choice(step_choices)
        length = min(length, beats - t)
        degree = max(-3, min(11, degree + rng.choice([-2, -1, -1, 1, 1, 2, 0, 3, -3])))
        out.append((t, length, scale_degree(key, mode, degree, octave)))
        t += length
    return out


def style_alberti(rng, p, key, mode, bars):
    prog = rng.choice(PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        c = triad(key, mode, root, 3)
        for i, k in enumerate([0, 2, 1, 2] * 2):
            p.add(bar * 4 + i * 0.5, 0.5, c[k], rng.randint(45, 65), "left")
    for t, length, pitch in melody_line(rng, key, mode, bars * 4, 5):
        p.add(t, length * 0.95, pitch, rng.randint(65, 95), "right")


def style_chords(rng, p, key, mode, bars):
    prog = rng.choice(PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        bass = scale_degree(key, mode, root, 2)
        for beat in (0, 2):
            p.add(bar * 4 + beat, 1.9, bass, rng.randint(55, 75), "left")
            p.add(bar * 4 + beat, 1.9, bass + 12, rng.randint(50, 70), "left")
        for beat in range(4):
            for pitch in triad(key, mode, root, 4):
                p.add(bar * 4 + beat, 0.9, pitch, rng.randint(55, 80), "right")


def style_scales(rng, p, key, mode, bars):
    t = 0.0
    while t < bars * 4:
        start = rng.randint(-2, 4)
        up = rng.random() < 0.5
        run = range(15) if up else range(14, -1, -1)
        for i, k in enumerate(run):
            d = start + k
            p.add(t + i * 0.25, 0.24, scale_degree(key, mode, d, 4), rng.randint(55, 85), "right")
            p.add(t + i * 0.25, 0.24, scale_degree(key, mode, d, 3), rng.randint(50, 75), "left")
        t += 4.0


def style_waltz(rng, p, key, mode, bars):
    p.tempo = rng.randint(100, 150)
    prog = rng.choice(PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        t0 = bar * 3
        p.add(t0, 0.95, scale_degree(key, mode, root, 2), rng.randint(60, 78), "left")
        for beat in (1, 2):
            for pitch in triad(key, mode, root, 3)[1:]:
                p.add(t0 + beat, 0.8, pitch, rng.randint(40, 60), "left")
        p.pedals.append((t0 + 0.05, 2.85))
    for t, length, pitch in melody_line(rng, key, mode, bars * 3, 5, (1, 1, 2, 0.5, 0.5, 3)):
        p.add(t, length * 0.95, pitch, rng.randint(65, 95), "right")


def style_arpeggios(rng, p, key, mode, bars):
    prog = rng.choice(PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        low = triad(key, mode, root, 2) + triad(key, mode, root, 3)
        high = triad(key, mode, root, 4) + triad(key, mode, root, 5)
        for i, pitch in enumerate(low):
            p.add(bar * 4 + i * 0.333, 0.3, pitch, rng.randint(45, 70), "left")
        for i, pitch in enumerate(high):
            p.add(bar * 4 + 2 + i * 0.333, 0.3, pitch, rng.randint(55, 85), "right")
        p.pedals.append((bar * 4 + 0.05, 3.85))


def style_two_voices(rng, p, key, mode, bars):
    t = 0.0
    degree = 0
    while t < bars * 4:  # walking bass in quarters
        degree = max(-4, min(6, degree + rng.choice([-1, 1, 1, -1, 2, -2])))
        p.add(t, 0.9, scale_degree(key, mode, degree, 2), rng.randint(55, 75), "left")
        t += 1.0
    for t, length, pitch in melody_line(rng, key, mode, bars * 4, 5, (1, 1, 2)):
        p.add(t, length * 0.95, pitch, rng.randint(70, 95), "right")
        p.add(t, length * 0.95, pitch - rng.choice([3, 4, 5, 8, 9]), rng.randint(50, 70), "right")


def style_repeated_study(rng, p, key, mode, bars):
    """A key struck again and again 100 to 150 ms apart (re-struck before it is released), over soft chords."""
    p.tempo = 120  # a beat is 500 ms
    prog = rng.choice(PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        step = rng.choice([0.2, 0.24, 0.24, 0.28, 0.3])
        top = scale_degree(key, mode, root + rng.choice([0, 2, 4, 7]), rng.choice([4, 5, 5, 6]))
        t = bar * 4.0
        while t + step <= bar * 4 + 4:
            p.add(t, step * 0.8, top, rng.randint(55, 95), "right")
            t += step
        for half in (0, 2):
            for pitch in triad(key, mode, root, 3):
                p.add(bar * 4 + half, 1.9, pitch, rng.randint(35, 55), "left")


STUDIES = [("repeated", style_repeated_study)]

STYLES = [("alberti", style_alberti), ("chords", style_chords), ("scales", style_scales),
          ("waltz", style_waltz), ("arpeggios", style_arpeggios), ("two_voices", style_two_voices)]


def make_piece(rng, style, seconds):
    p = Piece(rng.randint(72, 112))
    key = 60 - 12 + rng.randint(-5, 6) - 36 + 36  # tonic of octave 0 around C-1..
    key = rng.randint(0, 11)
    mode = MAJOR if rng.random() < 0.7 else MINOR
    beats_per_bar = 3 if style is style_waltz else 4
    style(rng, p, key, mode, 1)  # sets the waltz tempo
    p.notes.clear(), p.pedals.clear()
    bars = max(2, int(seconds * p.tempo / 60.0 / beats_per_bar))
    style(rng, p, key, mode, bars)
    return p


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def track(events):
    """events: (tick, order, bytes); returns an MTrk chunk."""
    events = sorted(events, key=lambda e: (e[0], e[1]))
    data, last = bytearray(), 0
    for tick, _, msg in events:
        data += vlq(tick - last) + msg
        last = tick
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + bytes(data)


def write_midi(path, piece, lead_beats):
    tempo_us = int(60_000_000 / piece.tempo)
    conductor = [(0, 0, b"\xff\x51\x03" + tempo_us.to_bytes(3, "big"))]
    tracks = {"right": [(0, 0, b"\xc0\x00")], "left": [(0, 0, b"\xc1\x00")]}
    channel = {"right": 0, "left": 1}
    tick = lambda beats: int(round((beats + lead_beats) * TICKS))
    for start, length, pitch, vel, hand in piece.notes:
        ch = channel[hand]
        tracks[hand].append((tick(start), 1, bytes([0x90 | ch, pitch, vel])))
        tracks[hand].append((tick(start + length), 0, bytes([0x80 | ch, pitch, 0])))
    for start, length in piece.pedals:
        for ch in (0, 1):
            tracks["right"].append((tick(start), 2, bytes([0xB0 | ch, 64, 127])))
            tracks["right"].append((tick(start + length), 0, bytes([0xB0 | ch, 64, 0])))
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 1, 3, TICKS))
        f.write(track(conductor) + track(tracks["right"]) + track(tracks["left"]))


def reference(piece, lead_beats):
    sec = 60.0 / piece.tempo
    notes = [{"onset": (s + lead_beats) * sec, "offset": (s + l + lead_beats) * sec, "pitch": pitch,
              "velocity": vel, "hand": hand} for s, l, pitch, vel, hand in piece.notes]
    notes.sort(key=lambda n: (n["onset"], n["pitch"]))
    pedals = [{"onset": (s + lead_beats) * sec, "offset": (s + l + lead_beats) * sec} for s, l in piece.pedals]
    return {"notes": notes, "pedals": pedals}


def piece_from_notes_document(doc):
    """A piece at 120 beats per minute (a beat is 0.5 s) from a notes document (times in ms)."""
    p = Piece(120)
    for n in doc.get("notes", []):
        p.add(n["time"] / 500.0, max(n["duration"], 1) / 500.0, n["note"], n.get("velocity", 64) or 64,
              "left" if n.get("left") else "right")
    for ped in doc.get("pedals", []):
        if ped.get("controller", 64) == 64 and ped.get("value", 127) >= 64:
            p.pedals.append((ped["time"] / 500.0, max(ped["duration"], 1) / 500.0))
    return p
