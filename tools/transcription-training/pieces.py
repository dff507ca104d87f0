"""Piano-like two-hand pieces for training the transcription network.

The benchmark's styles (melody over an Alberti bass, block chords, scales, waltz, broken chords, two
voices) are joined by repeated notes, octaves, wide pedalled chords, trills and free polyphony over the
whole keyboard. Every piece is then varied: transposed by octaves, its tempo, dynamics and articulation
changed, and the sustain pedal added to some. A piece keeps the hand of every note.
"""
from norvane_tools import pieces as mp


def style_repeated(rng, p, key, mode, bars):
    prog = rng.choice(mp.PROGRESSIONS)
    step = rng.choice([0.25, 0.5])
    for bar in range(bars):
        root = prog[bar % len(prog)]
        top = mp.scale_degree(key, mode, root + rng.choice([0, 2, 4]), 5)
        for i in range(int(4 / step)):
            p.add(bar * 4 + i * step, step * rng.uniform(0.5, 0.95), top, rng.randint(50, 100), "right")
        for beat in range(4):
            for pitch in mp.triad(key, mode, root, 3)[: rng.randint(1, 3)]:
                p.add(bar * 4 + beat, rng.uniform(0.4, 0.95), pitch, rng.randint(40, 75), "left")


def style_octaves(rng, p, key, mode, bars):
    for t, length, pitch in mp.melody_line(rng, key, mode, bars * 4, 4, (0.5, 1, 1, 2)):
        v = rng.randint(60, 110)
        p.add(t, length * 0.9, pitch, v, "right")
        p.add(t, length * 0.9, pitch + 12, v, "right")
    prog = rng.choice(mp.PROGRESSIONS)
    for bar in range(bars):
        bass = mp.scale_degree(key, mode, prog[bar % len(prog)], 1)
        for beat in (0, 2):
            v = rng.randint(55, 100)
            p.add(bar * 4 + beat, 1.8, bass, v, "left")
            p.add(bar * 4 + beat, 1.8, bass + 12, v, "left")


def style_wide_chords(rng, p, key, mode, bars):
    prog = rng.choice(mp.PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        for half in (0, 2):
            t = bar * 4 + half
            left = [mp.scale_degree(key, mode, root, 1), mp.scale_degree(key, mode, root + 4, 2),
                    mp.scale_degree(key, mode, root + 9, 2)]
            right = [mp.scale_degree(key, mode, root + k, 4) for k in (0, 2, 4, 7)]
            spread = rng.choice([0.0, 0.0, 0.03])
            for i, pitch in enumerate(left):
                p.add(t + i * spread, 1.9, pitch, rng.randint(45, 90), "left")
            for i, pitch in enumerate(right[: rng.randint(2, 4)]):
                p.add(t + i * spread, 1.9, pitch, rng.randint(50, 100), "right")
            p.pedals.append((t + 0.05, 1.9))


def style_trills(rng, p, key, mode, bars):
    t = 0.0
    while t < bars * 4:
        d = rng.randint(0, 6)
        a, b = mp.scale_degree(key, mode, d, 5), mp.scale_degree(key, mode, d + 1, 5)
        step = rng.choice([0.125, 0.25])
        for i in range(int(2 / step)):
            p.add(t + i * step, step * 0.9, a if i % 2 == 0 else b, rng.randint(50, 90), "right")
        p.add(t, 1.9, mp.scale_degree(key, mode, d - 7, 3), rng.randint(45, 75), "left")
        t += 2.0


def style_free(rng, p, key, mode, bars):
    """Random notes anywhere on the keyboard, one to five at a time, so every key is heard."""
    t = 0.0
    while t < bars * 4:
        for _ in range(rng.randint(1, 5)):
            pitch = rng.randint(21, 108)
            p.add(t + rng.choice([0.0, 0.0, 0.1]), rng.uniform(0.15, 3.0), pitch, rng.randint(20, 120),
                  "left" if pitch < 60 else "right")
        t += rng.choice([0.25, 0.5, 0.5, 1.0, 1.5])


STYLES = mp.STYLES + [("repeated", style_repeated), ("octaves", style_octaves),
                      ("wide_chords", style_wide_chords), ("trills", style_trills), ("free", style_free)]


def vary(rng, p):
    """Transposes by octaves, scales the dynamics, changes articulation and adds pedal to some pieces."""
    shift = rng.choice([-12, 0, 0, 0, 12])
    if any(not 21 <= n[2] + shift <= 108 for n in p.notes):
        shift = 0
    loud = rng.uniform(-35, 25)
    spread = rng.uniform(0.6, 1.4)
    legato = rng.uniform(0.6, 1.15)
    notes = []
    for start, length, pitch, vel, hand in p.notes:
        v = int(round(64 + (vel - 64) * spread + loud + rng.gauss(0, 6)))
        notes.append((start + rng.gauss(0, 0.01), max(0.05, length * legato), pitch + shift, max(1, min(127, v)), hand))
    p.notes = [n for n in notes if 21 <= n[2] <= 108]
    p.notes = [(max(0.0, s), l, pitch, v, h) for s, l, pitch, v, h in p.notes]
    if not p.pedals and rng.random() < 0.35:
        beats = max((s + l for s, l, *_ in p.notes), default=0)
        bar = rng.choice([2.0, 4.0])
        t = 0.0
        while t < beats:
            p.pedals.append((t + 0.05, bar - 0.15))
            t += bar
    p.tempo = max(40, min(200, int(p.tempo * rng.uniform(0.75, 1.35))))


def make_training_piece(rng, index, seconds):
    name, style = STYLES[index % len(STYLES)]
    piece = mp.make_piece(rng, style, seconds)
    vary(rng, piece)
    return name, piece
