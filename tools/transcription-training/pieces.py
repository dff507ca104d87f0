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


def style_restruck(rng, p, key, mode, bars):
    """Keys struck again 90 to 160 ms apart, alone, in octaves or as fast trills, over soft chords."""
    p.tempo = 120  # a beat is 500 ms
    prog = rng.choice(mp.PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        step = rng.uniform(0.18, 0.32)
        top = mp.scale_degree(key, mode, root + rng.choice([0, 2, 4, 7]), rng.choice([3, 4, 5, 5, 6]))
        other = top + rng.choice([0, 0, 12, 1, 2]) if top + 12 <= 108 else top
        t, i = bar * 4.0, 0
        while t + step <= bar * 4 + 4:
            pitch = top if other in (top, top + 12) or i % 2 == 0 else other
            v = rng.randint(40, 100)
            p.add(t, step * rng.uniform(0.5, 0.9), pitch, v, "right")
            if other == top + 12:
                p.add(t, step * 0.8, other, v, "right")
            t, i = t + step, i + 1
        for half in (0, 2):
            for pitch in mp.triad(key, mode, root, rng.choice([2, 3])):
                p.add(bar * 4 + half, 1.9, pitch, rng.randint(25, 55), "left")


def style_soft_chords(rng, p, key, mode, bars):
    """Slow chorales: four to six voices whose inner ones are soft, and waltz accompaniment at velocity 30-50."""
    prog = rng.choice(mp.PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        for beat in range(0, 4, rng.choice([1, 2, 2, 4])):
            t = bar * 4 + beat
            bass = mp.scale_degree(key, mode, root, rng.choice([1, 2]))
            p.add(t, 0.95 * 2, bass, rng.randint(45, 80), "left")
            for pitch in mp.triad(key, mode, root, 3)[: rng.randint(2, 3)]:
                p.add(t + rng.uniform(0, 0.01), 1.8, pitch, rng.randint(25, 50), "left")
            for pitch in mp.triad(key, mode, root + rng.choice([0, 2, 4]), 4)[: rng.randint(1, 3)]:
                p.add(t, 1.8, pitch, rng.randint(30, 60), "right")
            p.add(t, 1.9, mp.scale_degree(key, mode, root + rng.choice([0, 2, 4, 7]), 5), rng.randint(60, 100), "right")
        if rng.random() < 0.5:
            p.pedals.append((bar * 4 + 0.05, 3.8))


def style_top_runs(rng, p, key, mode, bars):
    """Fast runs and octaves in the top two octaves."""
    t = 0.0
    while t < bars * 4:
        degree = rng.randint(0, 6)
        step = rng.choice([0.125, 0.25])
        direction = rng.choice([-1, 1])
        octave_doubled = rng.random() < 0.4
        for i in range(int(2 / step)):
            pitch = mp.scale_degree(key, mode, degree + direction * i, 6)
            if pitch > 108:
                pitch -= 12
            v = rng.randint(50, 110)
            p.add(t + i * step, step * 0.9, pitch, v, "right")
            if octave_doubled and pitch - 12 >= 21:
                p.add(t + i * step, step * 0.9, pitch - 12, v, "right")
        p.add(t, 1.9, mp.scale_degree(key, mode, degree, 2), rng.randint(40, 80), "left")
        t += 2.0


# The second round's material, aimed at what the first model missed most.
ROUND2_STYLES = [("restruck", style_restruck), ("soft_chords", style_soft_chords), ("top_runs", style_top_runs)]


def style_held_bass(rng, p, key, mode, bars):
    """Slow accompaniment: a bass held through the bar, then a chord on its partials (the octave, twelfth, two
    octaves and more above it) while it still sounds, so a partial's new attack is not taken for the bass
    struck again; in some bars the bass is struck again with the chord, and a slow melody may sing above."""
    p.tempo = rng.randint(60, 110)
    prog = rng.choice(mp.PROGRESSIONS)
    pedal = rng.random() < 0.6
    for bar in range(bars):
        t0 = bar * 3
        root = prog[bar % len(prog)]
        bass = mp.scale_degree(key, mode, root, rng.choice([2, 3, 3]))
        partials = [bass + d for d in (12, 19, 24, 28, 31)]
        tones = mp.triad(key, mode, root + rng.choice([0, 2, 4]), 4)
        chord = sorted(set(rng.sample(partials, rng.randint(1, 2)) + rng.sample(tones, rng.randint(1, 2))))
        at = rng.choice([1.0, 1.0, 0.5, 1.5])
        p.add(t0, rng.uniform(2.6, 2.95), bass, rng.randint(40, 85), "left")
        if rng.random() < 0.25:
            p.add(t0 + at, 2.9 - at, bass, rng.randint(40, 80), "left")
        for pitch in chord:
            hand = "left" if pitch < 60 else "right"
            p.add(t0 + at + rng.uniform(0, 0.02), 2.95 - at, pitch, rng.randint(30, 70), hand)
        if pedal:
            p.pedals.append((t0 + 0.05, 2.85))
    for t, length, pitch in mp.melody_line(rng, key, mode, bars * 3, 5, (1, 2, 3, 0.5)):
        if rng.random() < 0.7:
            p.add(t, length * 0.95, pitch, rng.randint(45, 90), "right")


# The hard cases for a model trained from scratch: the second round's, and chords over a held bass.
TARGETED_STYLES = ROUND2_STYLES + [("held_bass", style_held_bass)]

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


def make_training_piece(rng, index, seconds, styles=None):
    styles = styles or STYLES
    name, style = styles[index % len(styles)]
    piece = mp.make_piece(rng, style, seconds)
    vary(rng, piece)
    return name, piece
