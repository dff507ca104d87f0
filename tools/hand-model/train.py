#!/usr/bin/python3
"""Trains hands.onnx, the hand-separation model, on generated two-hand pieces whose hands are known.

The pieces come from tools/bench-pieces/make_pieces.py (its styles give every note a hand) and from the
further styles below (the tune in the left hand, hands crossing the middle, wide chords in both hands,
broken chords handed from one hand to the other, bass and chord under a tune, hands taking turns, a bass
line under a tune, one hand alone, octaves, both hands close to middle C), mixed in sections, transposed, with varied tempo and some timing jitter. Every window of
notes gets the 11 features the application computes (app/score/hands.cpp, ported below), and a small
network (pitch embedding, dilated convolutions over the notes) learns the probability that a note is the left
hand's.

The exported file keeps the designed model's finger preferences (tools/hand-model/generate.py): the trained
log-odds z of the left hand is added as +z/2 to the left hand's five finger scores and -z/2 to the right
hand's, whose within-hand shapes mirror each other. So the log-sum-exp difference of the two hands is
exactly z, and the fingering search, which reads only each hand's scores relative to each other, sees
the same finger likelihoods as before.

Reproducible: fixed seeds throughout; the benchmark's seed (20261217) is never used for training.

usage: train.py OUTPUT.onnx [--steps N] [--pieces N] [--threads T]   (about 12 minutes on 3 busy threads)
"""
import argparse
import bisect
import math
import os
import random
import sys
import time

import numpy as np
import torch
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import generate  # noqa: E402  (the designed model's finger constants)
from norvane_tools import pieces as mp  # noqa: E402

TRAIN_SEED = 4211
VALID_SEED = 9377
WINDOW_NOTES = 256
WINDOW_HOP = 128
CHORD_SPREAD_MS = 30
FEATURES = 11

# ---------------------------------------------------------------------------------------------------------
# More two-hand material, in the generator's terms (start and length in beats, MIDI pitch, hand).


def style_melody_left(rng, p, key, mode, bars):
    prog = rng.choice(mp.PROGRESSIONS)
    octave = rng.choice([4, 4, 5])
    for bar in range(bars):
        root = prog[bar % len(prog)]
        beats = (0, 1, 2, 3) if rng.random() < 0.5 else (0, 2)
        for beat in beats:
            for pitch in mp.triad(key, mode, root, octave):
                p.add(bar * 4 + beat, 0.9 * (4 / len(beats)) * 0.95, pitch, rng.randint(45, 70), "right")
    for t, length, pitch in mp.melody_line(rng, key, mode, bars * 4, 3):
        p.add(t, length * 0.95, pitch, rng.randint(65, 95), "left")


def style_crossing(rng, p, key, mode, bars):
    """A tune that wanders below middle C over a low left hand, and a left hand that climbs above it."""
    prog = rng.choice(mp.PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        if rng.random() < 0.5:
            p.add(bar * 4, 1.9, mp.scale_degree(key, mode, root, 2), rng.randint(55, 75), "left")
            p.add(bar * 4 + 2, 1.9, mp.scale_degree(key, mode, root + 4, 2), rng.randint(55, 75), "left")
        else:
            c = mp.triad(key, mode, root, rng.choice([2, 3])) + [mp.scale_degree(key, mode, root + 7, rng.choice([2, 3]))]
            for i in range(8):
                p.add(bar * 4 + i * 0.5, 0.45, c[i % 4], rng.randint(45, 65), "left")
    t, degree = 0.0, rng.randint(-2, 4)
    while t < bars * 4:
        length = rng.choice([0.5, 0.5, 1, 1, 2])
        degree = max(-6, min(9, degree + rng.choice([-2, -1, -1, 1, 1, 2, 0])))
        p.add(t, min(length, bars * 4 - t) * 0.95, mp.scale_degree(key, mode, degree, 4), rng.randint(65, 95), "right")
        t += length


def style_wide_chords(rng, p, key, mode, bars):
    prog = rng.choice(mp.PROGRESSIONS)
    roll = rng.random() < 0.3
    for bar in range(bars):
        root = prog[bar % len(prog)]
        for beat in ((0, 2) if rng.random() < 0.6 else (0, 1, 2, 3)):
            bass = mp.scale_degree(key, mode, root, rng.choice([1, 2, 2]))
            left = [bass, bass + 7, bass + 12] if rng.random() < 0.5 else [bass, bass + 12]
            right = mp.triad(key, mode, root, rng.choice([4, 4, 5]))
            if rng.random() < 0.5:
                right.append(right[0] + 12)
            for i, pitch in enumerate(sorted(left) + sorted(right)):
                hand = "left" if i < len(left) else "right"
                at = bar * 4 + beat + (i * 0.015 if roll else 0.0)
                p.add(at, 0.9, pitch, rng.randint(55, 85), hand)


def style_broken_across(rng, p, key, mode, bars):
    """Two held left-hand notes, then the right hand's figure over them, twice per bar."""
    prog = rng.choice(mp.PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        low = mp.scale_degree(key, mode, root, rng.choice([2, 3]))
        second = low + rng.choice([4, 3, 7])
        upper = mp.triad(key, mode, root + rng.choice([0, 2]), 4)
        for half in (0, 2):
            t0 = bar * 4 + half
            p.add(t0, 2.0, low, rng.randint(50, 70), "left")
            p.add(t0 + 0.25, 1.75, second, rng.randint(50, 70), "left")
            for i, k in enumerate([0, 1, 2, 0, 1, 2]):
                p.add(t0 + 0.5 + i * 0.25, 0.25, upper[k], rng.randint(55, 80), "right")


def style_bass_chord_tune(rng, p, key, mode, bars):
    """Three beats: a low bass note, then a chord in the middle register, under a slow tune."""
    prog = rng.choice(mp.PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        t0 = bar * 3
        p.add(t0, 1.0, mp.scale_degree(key, mode, root, 2), rng.randint(50, 70), "left")
        chord = [mp.scale_degree(key, mode, root + k, 3) for k in (2, 4, 7)]
        if rng.random() < 0.5:
            chord = [x + 12 if x < 52 else x for x in chord]
        for pitch in chord:
            p.add(t0 + 1, 2.0, pitch, rng.randint(40, 60), "left")
    for t, length, pitch in mp.melody_line(rng, key, mode, bars * 3, rng.choice([4, 5]), (1, 2, 3, 3, 1.5)):
        p.add(t, length * 0.95, pitch, rng.randint(60, 85), "right")


def style_turns(rng, p, key, mode, bars):
    """The hands take turns: a right-hand figure, or a rising left-hand arpeggio that the right hand carries
    on upwards, never together."""
    prog = rng.choice(mp.PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        t0 = bar * 4
        if rng.random() < 0.5:
            top = mp.scale_degree(key, mode, root + 7, 4)
            for i in range(8):
                p.add(t0 + i * 0.5, 0.45, top + (0 if i % 2 == 0 else rng.choice([-1, -2, 1])), rng.randint(60, 85), "right")
        else:
            bass = mp.scale_degree(key, mode, root, rng.choice([1, 2, 2]))
            steps = rng.choice([[0, 7, 12], [0, 4, 7, 12], [0, 7, 12, 16]])
            for i, step in enumerate(steps):
                p.add(t0 + i * 0.5, 0.45, bass + step, rng.randint(45, 65), "left")
            upper = [x for x in mp.triad(key, mode, root, 3) + mp.triad(key, mode, root, 4) + mp.triad(key, mode, root, 5)
                     if x > bass + steps[-1] + 2][:3]
            for i, d in enumerate(upper + [upper[-1]] * (5 - len(upper)) if upper else []):
                p.add(t0 + len(steps) * 0.5 + i * 0.5, 0.45, d, rng.randint(60, 85), "right")


def style_two_lines(rng, p, key, mode, bars):
    """A single bass line, low or just under middle C, under a tune, now and then in thirds."""
    octave = rng.choice([2, 3])
    t, degree = 0.0, 0
    while t < bars * 4:
        length = rng.choice([0.5, 1, 1, 2])
        degree = max(-3, min(6, degree + rng.choice([-1, 1, 1, -1, 2, -2, 0])))
        p.add(t, min(length, bars * 4 - t) * 0.9, mp.scale_degree(key, mode, degree, octave), rng.randint(50, 72), "left")
        t += length
    thirds = rng.random() < 0.4
    for t, length, pitch in mp.melody_line(rng, key, mode, bars * 4, octave + 2, (0.5, 1, 1, 2)):
        p.add(t, length * 0.95, pitch, rng.randint(65, 92), "right")
        if thirds and rng.random() < 0.4:
            p.add(t, length * 0.95, pitch - rng.choice([3, 4]), rng.randint(55, 75), "right")


def style_alone(rng, p, key, mode, bars):
    """One hand alone: a tune high up for the right, a bass line with chords low down for the left."""
    if rng.random() < 0.5:
        for t, length, pitch in mp.melody_line(rng, key, mode, bars * 4, rng.choice([4, 5])):
            p.add(t, length * 0.95, pitch, rng.randint(60, 90), "right")
    else:
        prog = rng.choice(mp.PROGRESSIONS)
        for bar in range(bars):
            root = prog[bar % len(prog)]
            c = mp.triad(key, mode, root, 2)
            for i, k in enumerate([0, 1, 2, 1]):
                p.add(bar * 4 + i, 0.9, c[k], rng.randint(50, 70), "left")


def style_octaves(rng, p, key, mode, bars):
    t = 0.0
    while t < bars * 4:
        p.add(t, 0.9, mp.scale_degree(key, mode, rng.randint(0, 6), 1), rng.randint(60, 80), "left")
        p.add(t, 0.9, mp.scale_degree(key, mode, rng.randint(0, 6), 1) + 12, rng.randint(60, 80), "left")
        t += 1.0
    for t, length, pitch in mp.melody_line(rng, key, mode, bars * 4, 4):
        p.add(t, length * 0.95, pitch, rng.randint(70, 95), "right")
        p.add(t, length * 0.95, pitch + 12, rng.randint(70, 95), "right")


def style_close(rng, p, key, mode, bars):
    """Both hands around middle C: left-hand chords just below, a tune from just above."""
    prog = rng.choice(mp.PROGRESSIONS)
    for bar in range(bars):
        root = prog[bar % len(prog)]
        chord = mp.triad(key, mode, root, 3)
        for beat in (0, 1, 2, 3):
            for pitch in chord[rng.randint(0, 1):]:
                p.add(bar * 4 + beat + 0.0, 0.45, pitch + (12 if chord[0] < 50 else 0), rng.randint(40, 60), "left")
    for t, length, pitch in mp.melody_line(rng, key, mode, bars * 4, 4, (0.5, 0.5, 1, 1)):
        p.add(t, length * 0.95, pitch, rng.randint(65, 90), "right")


EXTRA_STYLES = [style_melody_left, style_crossing, style_wide_chords, style_broken_across, style_bass_chord_tune,
                style_turns, style_two_lines, style_alone, style_octaves, style_close]
THREE_BEAT = {mp.style_waltz, style_bass_chord_tune}
ALL_STYLES = [s for _, s in mp.STYLES] + EXTRA_STYLES


def make_mixed_piece(rng, seconds):
    """Sections of one to three styles, each a few bars, in one key and tempo."""
    tempo = rng.randint(60, 140)
    key = rng.randint(0, 11)
    mode = mp.MAJOR if rng.random() < 0.7 else mp.MINOR
    out = mp.Piece(tempo)
    at = 0.0
    total_beats = seconds * tempo / 60.0
    while at < total_beats:
        style = rng.choice(ALL_STYLES)
        per_bar = 3 if style in THREE_BEAT else 4
        bars = rng.randint(2, 10)
        sec = mp.Piece(tempo)
        style(rng, sec, key, mode, bars)
        for s, length, pitch, vel, hand in sec.notes:
            out.add(s + at, length, pitch, vel, hand)
        at += bars * per_bar
    return out


def piece_notes(piece, rng, augment):
    """(times ms, durations ms, pitches, left) sorted by time then pitch, as the application holds them."""
    shift = 0
    if augment:
        lo = min(n[2] for n in piece.notes)
        hi = max(n[2] for n in piece.notes)
        shift = rng.randint(max(-7, 21 - lo), min(7, 108 - hi)) if lo - 7 <= 108 and hi + 7 >= 21 else 0
    sec = 60.0 / piece.tempo * (rng.uniform(0.7, 1.4) if augment else 1.0)
    jitter = rng.choice([0.0, 0.0, 4.0, 10.0]) if augment else 0.0
    rows = []
    for s, length, pitch, _, hand in piece.notes:
        t = (s + 1.0) * sec * 1000.0 + (rng.gauss(0.0, jitter) if jitter else 0.0)
        d = length * sec * 1000.0 * (rng.uniform(0.6, 1.1) if jitter else 1.0)
        rows.append((int(round(t)), max(1, int(round(d))), min(108, max(21, pitch + shift)), hand == "left"))
    rows.sort(key=lambda r: (r[0], r[2]))
    a = np.array(rows, dtype=np.int64)
    return a[:, 0], a[:, 1], a[:, 2], a[:, 3].astype(np.float32)


# ---------------------------------------------------------------------------------------------------------
# The application's features of one window (app/score/hands.cpp).


def window_features(t, d, p):
    n = len(t)
    feat = np.zeros((n, FEATURES), dtype=np.float64)
    tf = t.astype(np.float64)
    t_prev = np.concatenate([tf[:1], tf[:-1]])
    t_next = np.concatenate([tf[1:], tf[-1:]])
    feat[:, 0] = (tf - tf[0]) / 1000.0
    feat[:, 1] = np.log1p(np.maximum(tf - t_prev, 0.0)) / 6.0
    feat[:, 2] = np.log1p(np.maximum(t_next - tf, 0.0)) / 6.0
    feat[:, 3] = np.log1p(np.maximum(d.astype(np.float64), 0.0)) * 0.125
    feat[:, 4] = (tf - t_prev <= 30.0)
    feat[:, 5] = (t_next - tf <= 30.0)
    i = 0
    tl = t.tolist()
    pl = p.tolist()
    while i < n:
        end = i + 1
        while end < n and tl[end] - tl[i] <= CHORD_SPREAD_MS:
            end += 1
        ps = sorted(pl[i:end])
        s = end - i
        lo, hi = ps[0], ps[-1]
        for k in range(i, end):
            r = bisect.bisect_left(ps, pl[k])
            feat[k, 6] = math.log(s) / 3.0
            feat[k, 7] = (hi - lo) / 24.0
            feat[k, 8] = 0.5 if s == 1 else r / (s - 1)
            feat[k, 9] = (pl[k] - lo) / 24.0
            feat[k, 10] = (hi - pl[k]) / 24.0
        i = end
    return np.clip(p - 21, 0, 87).astype(np.int64), feat.astype(np.float32)


# ---------------------------------------------------------------------------------------------------------
# The network.


class Block(nn.Module):
    """A residual dilated convolution over the window's notes."""

    def __init__(self, width, dilation):
        super().__init__()
        self.conv = nn.Conv1d(width, width, 3, padding=dilation, dilation=dilation)
        self.act = nn.GELU()
        self.mix = nn.Conv1d(width, width, 1)

    def forward(self, x):
        return x + self.mix(self.act(self.conv(x)))


class HandNet(nn.Module):
    """Log-odds that each note of a window is played by the left hand; it sees about 60 notes either side."""

    def __init__(self, emb=16, width=64, dilations=(1, 2, 4, 8, 16, 1, 2, 4, 8, 16)):
        super().__init__()
        self.emb = nn.Embedding(88, emb)
        # Feature 0 (time since the window's start) says nothing about hands and is left out.
        self.inp = nn.Linear(emb + FEATURES - 1 + 1, width)
        self.blocks = nn.Sequential(*[Block(width, d) for d in dilations])
        self.out = nn.Conv1d(width, 1, 1)

    def forward(self, pitch, feat):
        x = torch.cat([self.emb(pitch), feat[:, :, 1:], (pitch.unsqueeze(-1).float() - 39.0) / 24.0], dim=-1)
        x = self.inp(x).transpose(1, 2)
        return self.out(self.blocks(x)).squeeze(1)


class Exported(nn.Module):
    """The file's network: trained hand log-odds around the designed model's finger shapes."""

    def __init__(self, net):
        super().__init__()
        self.net = net
        self.register_buffer("right_pos", torch.arange(5, dtype=torch.float32) / 4.0)
        self.register_buffer("left_pos", (4 - torch.arange(5, dtype=torch.float32)) / 4.0)

    def forward(self, pitch, feat):
        z = self.net(pitch, feat).unsqueeze(-1)                    # [1, L, 1]
        rank = feat[:, :, generate.RANK_FEATURE:generate.RANK_FEATURE + 1]
        left = -generate.FINGER_SHARPNESS * (rank - self.left_pos) ** 2 + 0.5 * z
        right = -generate.FINGER_SHARPNESS * (rank - self.right_pos) ** 2 - 0.5 * z
        return torch.cat([left, right], dim=-1)


# ---------------------------------------------------------------------------------------------------------
# The application's hand decision (windows averaged, then the best prefix of each chord), for validation.


def infer_scores(net, t, d, p):
    n = len(t)
    total = np.zeros(n)
    seen = np.zeros(n)
    start = 0
    with torch.no_grad():
        while True:
            end = min(start + WINDOW_NOTES, n)
            pi, fe = window_features(t[start:end], d[start:end], p[start:end])
            z = net(torch.from_numpy(pi)[None], torch.from_numpy(fe)[None])[0].numpy()
            total[start:end] += z
            seen[start:end] += 1
            if end == n:
                break
            start += WINDOW_HOP
    return total / seen


def split_hands(t, p, scores):
    left = np.zeros(len(t), dtype=bool)
    i, n = 0, len(t)
    while i < n:
        end = i + 1
        while end < n and t[end] - t[i] <= CHORD_SPREAD_MS:
            end += 1
        order = sorted(range(i, end), key=lambda k: p[k])
        s = best = 0.0
        best_k = 0
        for k, idx in enumerate(order):
            s += scores[idx]
            if s > best:
                best, best_k = s, k + 1
        for k, idx in enumerate(order):
            left[idx] = k < best_k
        i = end
    return left


def agreement(net, pieces):
    agree = total = 0
    for t, d, p, y in pieces:
        left = split_hands(t, p, infer_scores(net, t, d, p))
        agree += int((left == (y > 0.5)).sum())
        total += len(t)
    return agree / max(total, 1)


# ---------------------------------------------------------------------------------------------------------


def make_set(seed, count, augment, mixed_share):
    rng = random.Random(seed)
    pieces = []
    for i in range(count):
        if rng.random() < mixed_share:
            piece = make_mixed_piece(rng, rng.uniform(20, 60))
        else:
            name, style = mp.STYLES[i % len(mp.STYLES)]
            piece = mp.make_piece(rng, style, rng.uniform(20, 50))
        if piece.notes:
            pieces.append(piece_notes(piece, rng, augment))
    return pieces


def batch(rng, pieces, size):
    length = WINDOW_NOTES if rng.random() < 0.6 else rng.randint(8, WINDOW_NOTES)
    pitches, feats, ys = [], [], []
    while len(ys) < size:
        t, d, p, y = pieces[rng.randrange(len(pieces))]
        if len(t) < length:
            continue
        # The application's first window starts at a song's first note and its last ends at the last note:
        # windows at both ends of a piece come up more often than by chance.
        u = rng.random()
        s = 0 if u < 0.2 else len(t) - length if u < 0.4 else rng.randint(0, len(t) - length)
        pi, fe = window_features(t[s:s + length], d[s:s + length], p[s:s + length])
        pitches.append(pi)
        feats.append(fe)
        ys.append(y[s:s + length])
    return torch.from_numpy(np.stack(pitches)), torch.from_numpy(np.stack(feats)), torch.from_numpy(np.stack(ys))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--steps", type=int, default=1800)
    ap.add_argument("--pieces", type=int, default=1500)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--batch", type=int, default=24)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(TRAIN_SEED)
    np.random.seed(TRAIN_SEED)
    rng = random.Random(TRAIN_SEED)

    began = time.time()
    train = make_set(TRAIN_SEED, args.pieces, augment=True, mixed_share=0.6)
    valid_plain = make_set(VALID_SEED, 24, augment=False, mixed_share=0.0)
    valid_mixed = make_set(VALID_SEED + 1, 24, augment=True, mixed_share=1.0)
    notes = sum(len(x[0]) for x in train)
    print(f"{len(train)} training pieces, {notes} notes, made in {time.time() - began:.0f} s", flush=True)

    net = HandNet()
    print(f"{sum(p.numel() for p in net.parameters())} parameters", flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=3e-3, weight_decay=1e-4)
    loss_fn = nn.BCEWithLogitsLoss()
    train_began = time.time()
    smooth = None
    best_state, best_score = None, -1.0
    for step in range(1, args.steps + 1):
        frac = (step - 1) / args.steps
        for g in opt.param_groups:
            g["lr"] = 3e-3 * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * frac)))
        net.train()
        pitch, feat, y = batch(rng, train, args.batch)
        loss = loss_fn(net(pitch, feat), y)
        opt.zero_grad()
        loss.backward()
        nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        smooth = loss.item() if smooth is None else 0.98 * smooth + 0.02 * loss.item()
        if step % 150 == 0 or step == args.steps:
            elapsed = time.time() - train_began
            net.eval()
            a, b = agreement(net, valid_plain), agreement(net, valid_mixed)
            print(f"{elapsed / 60:5.1f} min  step {step:6d}  loss {smooth:.4f}  valid agreement "
                  f"generator {a:.4f}  mixed {b:.4f}", flush=True)
            if a + b > best_score:
                best_score = a + b
                best_state = {k: v.clone() for k, v in net.state_dict().items()}
    net.load_state_dict(best_state)
    net.eval()
    print(f"kept the best check: mean validation agreement {best_score / 2:.4f}", flush=True)

    model = Exported(net).eval()
    t, d, p = (a[:WINDOW_NOTES] for a in train[0][:3])
    pi, fe = window_features(t, d, p)
    example = (torch.from_numpy(pi)[None], torch.from_numpy(fe)[None])
    torch.onnx.export(model, example, args.output, input_names=["pitch", "feat"], output_names=["logits"],
                      dynamic_axes={"pitch": {1: "L"}, "feat": {1: "L"}, "logits": {1: "L"}}, opset_version=17,
                      do_constant_folding=True)
    import onnx
    m = onnx.load(args.output)
    m.producer_name = "norvane"
    onnx.checker.check_model(m)
    onnx.save(m, args.output)
    print(f"wrote {args.output} ({os.path.getsize(args.output)} bytes) after {(time.time() - began) / 60:.1f} min")


if __name__ == "__main__":
    main()
