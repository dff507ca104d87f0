#!/usr/bin/python3
"""Trains the offline transcription model from scratch and writes transkun_core.onnx and
transkun_aux.safetensors.

Steps, each cached in the work folder (delete it to start over):
  1. pieces: generated two-hand pieces with fixed seeds (pieces.py), four sets: the usual styles; pieces
     aimed at the hard cases (keys struck again within 160 ms, soft inner voices, top-octave runs, chords
     over a held bass); as many more of the usual styles; and more again rendered with every piano of the
     two fonts;
  2. audio and features: rendered with the training timbres, varied (all but the first set with the harder
     variation: 22.05 kHz sources, more rooms, lossy codecs), run through the front end (data.py);
  3. training: a small convolutional network on the features predicts, per frame and key, onset,
     sounding and offset, and the note's velocity at its onset; per frame the two pedals (model.py);
  4. export: the network with the interval scores and context vectors built in the graph, plus the
     note heads and the front end's tables (export.py).

usage: train.py WORK_DIR OUT_DIR [--pieces N] [--steps N] [--batch N] [--width C] [--blocks B]
                [--threads T]
Everything is seeded and the number of steps is fixed, so the same command gives the same data and, up to
the order of floating-point sums across threads, the same network.
"""
import argparse
import ctypes
import os
import random
import sys
import time
from multiprocessing import Pool

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import data  # noqa: E402
import pieces  # noqa: E402
from norvane_tools import transcription  # noqa: E402

SEED = 1300
TARGETED_SEED = 2600  # the pieces aimed at the hard cases, and as many more of the usual styles (finetune.py's too)
TARGETED_GENERAL = 192
MORE_SEED = 3900
BATCH_PIECES = 12


def front_end_tables():
    return transcription.make_windows(), transcription.make_filterbank()


def make_references(count, seed, seconds_range, styles=None):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        style, piece = pieces.make_training_piece(rng, i, rng.uniform(*seconds_range), styles)
        ref = pieces.mp.reference(piece, 0.0)
        out.append((f"{i:04d}_{style}", ref))
    return out


def build_data(work, count, seed, timbres, augment, workers, styles=None):
    """Renders the pieces in batches (one timbre each) and writes their features and labels."""
    os.makedirs(work, exist_ok=True)
    refs = make_references(count, seed, (20, 50), styles)
    tables = front_end_tables()
    jobs = []
    for k in range(0, len(refs), BATCH_PIECES):
        batch = refs[k:k + BATCH_PIECES]
        if all(os.path.exists(os.path.join(work, name + ".npz")) for name, _ in batch):
            continue
        timbre = random.Random(seed * 1000 + k).choice(timbres)
        jobs.append((seed * 1000 + k, batch, timbre, work, tables, augment))
    start = time.time()
    done = 0
    with Pool(workers) as pool:
        for n in pool.imap_unordered(data.render_batch, jobs):
            done += n
            print(f"  data {work}: {done}/{len(jobs) * BATCH_PIECES} pieces, {time.time() - start:.0f} s", flush=True)


def keep_freed_memory():
    """Large tensors are freed and allocated again at every step; glibc would hand them back to the system
    and fault them in again each time, which made training several times slower."""
    libc = ctypes.CDLL("libc.so.6")
    libc.mallopt(-1, 1 << 40)   # M_TRIM_THRESHOLD
    libc.mallopt(-2, 1 << 30)   # M_TOP_PAD
    libc.mallopt(-3, 1 << 25)   # M_MMAP_THRESHOLD (the largest glibc allows)


def main():
    keep_freed_memory()
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("work")
    ap.add_argument("out")
    ap.add_argument("--pieces", type=int, default=480)
    ap.add_argument("--more-pieces", type=int, default=480,
                    help="pieces with the harder variation, rendered with every piano of the two fonts")
    ap.add_argument("--targeted", type=int, default=240, help="pieces of the styles aimed at the hard cases")
    ap.add_argument("--valid-pieces", type=int, default=24)
    ap.add_argument("--minutes", type=float, default=45.0)
    ap.add_argument("--threads", type=int, default=7)
    ap.add_argument("--data-only", action="store_true")
    ap.add_argument("--steps", type=int, default=16000, help="training steps (0: as many as --minutes allow)")
    ap.add_argument("--batch", type=int, default=5, help="excerpts of 256 frames a step")
    ap.add_argument("--width", type=int, default=64, help="channels per key")
    ap.add_argument("--blocks", type=int, default=5, help="residual blocks, dilated in time by 1, 2, 4 ...")
    args = ap.parse_args()
    first = list(range(len(data.TIMBRES)))
    pianos = list(range(len(data.PIANOS)))
    sets = [  # (folder, pieces, seed, timbres, variation, styles)
        ("train", args.pieces, SEED, first, True, None),
        ("targeted", args.targeted, TARGETED_SEED, first, 2, pieces.TARGETED_STYLES),
        ("general", TARGETED_GENERAL, TARGETED_SEED + 1, first, 2, None),
        ("more", args.more_pieces, MORE_SEED, pianos, 2, None),
    ]
    folders = []
    for name, count, seed, timbres, variation, styles in sets:
        if count > 0:
            folders.append(os.path.join(args.work, name))
            build_data(folders[-1], count, seed, timbres, variation, args.threads, styles)
    build_data(os.path.join(args.work, "valid"), args.valid_pieces, SEED + 7, first, False, args.threads)
    if args.data_only:
        return
    import model  # torch is loaded only for training
    import export
    shape = model.shape_of(args.width, args.blocks)
    net = model.train(folders, os.path.join(args.work, "valid"), args.minutes, args.threads,
                      os.path.join(args.work, "checkpoint.pt"), SEED, args.steps or None, batch=args.batch, shape=shape)
    export.write_models(net, args.out, front_end_tables())


if __name__ == "__main__":
    main()
