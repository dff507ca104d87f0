#!/usr/bin/python3
"""Trains the streaming network (streaming_net.py) from scratch and writes online_amt_streaming.onnx.

Steps, each cached in the work folder (delete it to start over):
  1. pieces: the offline model's generated training pieces with their own fixed seeds (train.py, pieces.py);
  2. audio: rendered with the training timbres and varied for rooms, microphones and noise like the offline
     model's (data.py), mixed to mono and resampled to 16 kHz;
  3. training, once per member of the ensemble (streaming_net.MEMBERS: width and steps), each from the same seed:
     chunks of consecutive steps, each at a random gain and in a random smooth tone colour; per
     512-sample step and key, onset (the first step that ends at least 8 ms after the attack and the step
     after it: an attack late in a step shows in the next, and the listener takes two steps at 3 as one
     onset) and sounding; the weights that score best on the validation pieces are kept;
  4. with --refine-steps: more steps going on from those weights (or from --init) with a warm-up and a
     cosine decay;
  5. the onset and sounding thresholds that give the members' averaged logits the best onset F1 at 50 ms
     (each report placed half a step before its step's end) on validation pieces, then the export.

usage: train_streaming.py WORK_DIR OUT.onnx [--pieces N] [--steps N] [--refine-steps N] [--threads T]
Everything is seeded and the number of steps is fixed, so the same command gives the same data and, up to
the order of floating-point sums across threads, the same network.
"""
import argparse
import os
import random
import sys
import tempfile
import time
from multiprocessing import Pool

import numpy as np
import scipy.signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import data  # noqa: E402
import train  # noqa: E402

SEED = 3131
BATCH_PIECES = 12
BATCH = 8         # chunks per training batch
CHUNK = 96        # steps per chunk
ONSET_DELAY = 0.008
TOLERANCE = 0.05
VALID_EVERY = 500  # training steps between validation scores
# The tone colours: cosines across the bands, up to 0.6 in the log domain for the broadest
# (a tilt of about 5 dB each way) and less for the narrower ones.
EQ_SHAPES = np.stack([0.6 / c * np.cos(np.pi * c * (np.arange(229) + 0.5) / 229) for c in range(1, 5)]).astype(np.float32)


def render_batch(job):
    """job: (batch seed, [(name, ref)], timbre index, out_dir, augment). One .npz per piece: the 16 kHz mono
    audio and the sounding notes (onset, offset, key) in seconds."""
    seed, items, timbre, out_dir, do_augment = job
    rng = random.Random(seed)
    sf, program = data.TIMBRES[timbre]
    with tempfile.TemporaryDirectory() as tmp:
        midi, wav = os.path.join(tmp, "batch.mid"), os.path.join(tmp, "batch.wav")
        starts = data.write_batch_midi(midi, [r for _, r in items], program)
        data.render(midi, sf, rng.random() < 0.5, wav)
        audio = data.read_wav(wav)
        for (name, ref), t0 in zip(items, starts):
            a = int((t0 - data.LEAD_S) * data.SR)
            b = int((t0 + data.piece_end(ref) + data.GAP_S - 0.3) * data.SR)
            x = audio[:, a:b]
            if x.shape[1] < b - a:
                x = np.pad(x, ((0, 0), (0, b - a - x.shape[1])))
            if do_augment:
                x = data.augment(x, rng, tmp)
            mono = scipy.signal.resample_poly(x.mean(0), 160, 441).astype(np.float32)
            notes = np.array([n[:3] for n in data.sounding_notes(data.shifted(ref, data.LEAD_S))], np.float32)
            np.savez(os.path.join(out_dir, name + ".npz"), audio=mono.astype(np.float16), notes=notes)
    return len(items)


def build_data(work, count, seed, augment, workers):
    os.makedirs(work, exist_ok=True)
    refs = train.make_references(count, seed, (20, 50))
    jobs = []
    for k in range(0, len(refs), BATCH_PIECES):
        batch = refs[k:k + BATCH_PIECES]
        if all(os.path.exists(os.path.join(work, name + ".npz")) for name, _ in batch):
            continue
        timbre = random.Random(seed * 1000 + k).randrange(len(data.TIMBRES))
        jobs.append((seed * 1000 + k, batch, timbre, work, augment))
    start, done = time.time(), 0
    with Pool(workers) as pool:
        for n in pool.imap_unordered(render_batch, jobs):
            done += n
            print(f"  data {work}: {done}/{len(jobs) * BATCH_PIECES} pieces, {time.time() - start:.0f} s", flush=True)


def step_labels(notes, steps):
    import streaming_net as sn
    dt = sn.STEP / sn.RATE
    onset = np.zeros((steps, sn.KEYS), np.float32)
    sounding = np.zeros((steps, sn.KEYS), np.float32)
    for on, off, key in notes:
        k, key = int(np.ceil((on + ONSET_DELAY) / dt)) - 1, int(key)
        if k >= steps:
            continue
        onset[k:k + 2, key] = 1
        sounding[k:max(k + 1, min(steps, int(np.ceil(off / dt)))), key] = 1
    return onset, sounding


def load(folder, front, short, mid):
    """Per piece: name, the three features [T, CHANNELS, BANDS], the notes and the labels."""
    import torch
    import streaming_net as sn
    pieces = []
    for f in sorted(os.listdir(folder)):
        z = np.load(os.path.join(folder, f))
        audio = z["audio"].astype(np.float32)
        frames = sn.audio_frames(audio)
        with torch.no_grad():
            mel = torch.cat([front(torch.from_numpy(frames[i:i + 4096])) for i in range(0, len(frames), 4096)])
            own = short(torch.from_numpy(audio[: len(frames) * sn.STEP].reshape(-1, sn.STEP)))
            middle = mid(torch.from_numpy(sn.audio_frames(audio, sn.MID)))
            mel = torch.stack([mel, own, middle], 1)
        pieces.append((f[:-4], mel, z["notes"]) + tuple(torch.from_numpy(a) for a in step_labels(z["notes"], len(frames))))
    return pieces


def padded(net, mel):
    """[T, CHANNELS, BANDS] features -> [CHANNELS, T + FRAMES - 1, BANDS] normalised, with what a fresh state
    gives before the start (zeros in mel_buffer and cnn_cache_1, silence in audio_buffer), so that step t sees
    rows t to t + FRAMES - 1."""
    import torch
    import streaming_net as sn
    carried = torch.zeros(sn.FRAMES - 1, sn.BANDS)  # what mel_buffer and cnn_cache_1 hold after a reset
    silence = torch.full((sn.FRAMES - 1, sn.BANDS), float(np.log(np.float32(sn.LOG_FLOOR))))
    return torch.stack([torch.cat([carried, net.normalise(mel[:, 0], 0)]),
                        torch.cat([net.normalise(silence, 1), net.normalise(mel[:, 1], 1)]),
                        torch.cat([carried, net.normalise(mel[:, 2], 2)])])


def fit(pieces, net, minutes, steps, seed, checkpoint, batch=BATCH, lr=2e-3, refine=False, valid=None):
    """Random chunks of CHUNK steps from all pieces; each chunk at its own microphone gain and in a smooth
    random tone colour across the bands, for pianos never heard. From scratch: the normalisation from the
    pieces and a one-cycle schedule. A refinement (refine) goes on from net's weights with a short warm-up
    and a cosine decay. With valid pieces, the onset F1 is measured every VALID_EVERY steps and the best
    weights are what is returned (and left in the checkpoint)."""
    import torch
    import torch.nn.functional as F
    import streaming_net as sn
    torch.manual_seed(seed)
    net.train()
    if not refine:
        allmel = torch.cat([p[1] for p in pieces])
        net.mean.copy_(allmel.mean(0))
        net.std.copy_(allmel.std(0) + 1e-3)
        del allmel
    # A gain or a tone colour moves only the bands that carry sound; the bands past half the rate stay at
    # the log floor whatever is played.
    live = (net.std > 1e-2).float()[:, None] / net.std[:, None]  # [CHANNELS, 1, BANDS]
    pad = sn.FRAMES - 1
    # Filled piece by piece rather than joined from a list: the features are the largest thing held, and a
    # second whole copy of them at once would double the memory the training needs.
    x = torch.empty(sn.CHANNELS, sum(len(p[1]) + pad for p in pieces), sn.BANDS)
    x0 = 0
    for p in pieces:
        x[:, x0:x0 + len(p[1]) + pad] = padded(net, p[1])
        x0 += len(p[1]) + pad
    on, fr = (torch.cat([p[i] for p in pieces]) for i in (3, 4))
    # A chunk starting at step s of a piece reads its frames from x_start + s and its labels from y_start + s.
    starts, x0, y0 = [], 0, 0
    for p in pieces:
        n = len(p[1])
        if n >= CHUNK:
            starts.append(torch.stack([torch.arange(n - CHUNK + 1) + x0, torch.arange(n - CHUNK + 1) + y0], 1))
        x0, y0 = x0 + n + pad, y0 + n
    starts = torch.cat(starts)
    print(f"  {len(on)} steps of audio", flush=True)
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    if refine:
        warm = min(200, steps // 10)
        sched = torch.optim.lr_scheduler.LambdaLR(opt, lambda i: (i + 1) / warm if i < warm else
                                                  0.01 + 0.99 * 0.5 * (1 + np.cos(np.pi * (i - warm) / max(1, steps - warm))))
    else:
        sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=lr, total_steps=steps, pct_start=0.1)
    g = torch.Generator().manual_seed(seed)
    eq = torch.from_numpy(EQ_SHAPES)
    xr, yr = torch.arange(CHUNK + pad), torch.arange(CHUNK)
    start, avg, best = time.time(), None, None
    for it in range(steps):
        pick = starts[torch.randint(len(starts), (batch,), generator=g)]
        xb = x[:, pick[:, :1] + xr].transpose(0, 1)  # [batch, CHANNELS, CHUNK + pad, BANDS]
        yi = pick[:, 1:] + yr
        gain = torch.rand(batch, 1, 1, 1, generator=g) * 4.5 - 3.0  # a constant in the log domain
        colour = (torch.rand(batch, 1, 1, len(EQ_SHAPES), generator=g) * 2 - 1) @ eq
        lo, lf = net(xb + (gain + colour) * live)
        loss = (F.binary_cross_entropy_with_logits(lo, on[yi], weight=1 + 4 * on[yi])
                + F.binary_cross_entropy_with_logits(lf, fr[yi]))
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        last = it == steps - 1 or time.time() - start > minutes * 60
        if it % 100 == 0 or last:
            print(f"  step {it}/{steps} loss {avg:.4f} lr {sched.get_last_lr()[0]:.2e} {time.time() - start:.0f} s",
                  flush=True)
        if valid is not None and (it % VALID_EVERY == VALID_EVERY - 1 or last):
            score = best_onset_f1(net.eval(), valid)[0]
            net.train()
            print(f"  step {it} validation onset F1 {score:.3f}", flush=True)
            if best is None or score > best[0]:
                best = (score, {k: v.clone() for k, v in net.state_dict().items()})
                torch.save(best[1], checkpoint)
        elif valid is None and it % 100 == 0:
            torch.save(net.state_dict(), checkpoint)
        if last:
            if it < steps - 1:
                print(f"  stopped at the time limit after {it + 1} steps", flush=True)
            break
    if best is not None:
        net.load_state_dict(best[1])
    else:
        torch.save(net.state_dict(), checkpoint)
    return net.eval()


def onsets_of(lo, lf, on_t, fr_t):
    """The listener's key rule on the exported states: an onset where a key first reports 3."""
    import streaming_net as sn
    state = np.where(lo > on_t, 3, np.where(lf > fr_t, 2, 0))
    prev = np.vstack([np.zeros((1, sn.KEYS), int), state[:-1]])
    k, key = np.nonzero((state == 3) & (prev != 3))
    return (k + 1) * sn.STEP / sn.RATE, key


def f1(ref, est):
    """Greedy one-to-one matching per key within the tolerance (the benchmark's rule)."""
    tp = 0
    for key in set(ref[1].tolist()) | set(est[1].tolist()):
        r = sorted(ref[0][ref[1] == key].tolist())
        used = [False] * len(r)
        for t in sorted(est[0][est[1] == key].tolist()):
            best = None
            for i, rt in enumerate(r):
                if not used[i] and abs(t - rt) <= TOLERANCE and (best is None or abs(t - rt) < abs(t - r[best])):
                    best = i
            if best is not None:
                used[best] = True
                tp += 1
    n_ref, n_est = len(ref[0]), len(est[0])
    return tp, n_ref, n_est


def best_onset_f1(net, pieces, thresholds=(-1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0), verbose=False, placed=0.0):
    """(F1, onset threshold) of the best onset threshold on the pieces, each report scored at its step's end
    less placed seconds."""
    import torch
    outs = []
    with torch.no_grad():
        for name, mel, notes, *_ in pieces:
            lo, lf = net(padded(net, mel).unsqueeze(0))
            outs.append((lo[0].numpy(), lf[0].numpy(), (notes[:, 0], notes[:, 2].astype(int))))
    best = None
    for on_t in thresholds:
        tp = nr = ne = 0
        for lo, lf, ref in outs:
            t, key = onsets_of(lo, lf, on_t, 0.0)
            a, b, c = f1(ref, (t - placed, key))
            tp, nr, ne = tp + a, nr + b, ne + c
        p, r = tp / max(ne, 1), tp / max(nr, 1)
        score = 2 * p * r / max(p + r, 1e-9)
        if verbose:
            print(f"  onset threshold {on_t:+.2f}: P {p:.3f} R {r:.3f} F1 {score:.3f}", flush=True)
        if best is None or score > best[0]:
            best = (score, on_t)
    return best


def tune(net, pieces):
    """The onset threshold, with each report placed half a step before its step's end, where its attack
    lies on average (the benchmark places reports so too, less the listening path's delay): scored at the
    step's end, reports in time would count as misses and the threshold would be chosen for that."""
    import streaming_net as sn
    return best_onset_f1(net, pieces, tuple(np.arange(-2.0, 3.01, 0.25)), verbose=True,
                         placed=sn.STEP / sn.RATE / 2)[1], 0.0


def main():
    train.keep_freed_memory()
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("work")
    ap.add_argument("out")
    ap.add_argument("--pieces", type=int, default=900)
    ap.add_argument("--valid-pieces", type=int, default=24)
    ap.add_argument("--minutes", type=float, default=150.0)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--steps", type=int, help="every member's training steps instead of its own (for trials)")
    ap.add_argument("--refine-steps", type=int, default=0,
                    help="then this many steps of small batches going on from the weights")
    ap.add_argument("--refine-batch", type=int, default=BATCH)
    ap.add_argument("--refine-lr", type=float, default=1e-3)
    ap.add_argument("--refine-minutes", type=float, default=60.0)
    ap.add_argument("--init", help="a folder with the members' checkpoints (checkpoint0.pt, ...) to refine instead "
                    "of training first")
    ap.add_argument("--export-checkpoint", action="store_true",
                    help="no training: tunes and exports the work folder's last checkpoints")
    args = ap.parse_args()
    build_data(os.path.join(args.work, "train"), args.pieces, SEED, True, args.threads)
    build_data(os.path.join(args.work, "valid"), args.valid_pieces, SEED + 7, False, args.threads)
    import torch
    import streaming_net as sn
    torch.set_num_threads(args.threads)
    front, short, mid = sn.FrontEnd(), sn.ShortFront(), sn.FrontEnd(sn.MID, sn.MID_SPLIT)
    valid = load(os.path.join(args.work, "valid"), front, short, mid)
    pieces = None if args.export_checkpoint else load(os.path.join(args.work, "train"), front, short, mid)
    nets = []
    for i, (width, steps) in enumerate(sn.MEMBERS):
        # Each member from the same seed and pieces, as if it were the only one.
        checkpoint = os.path.join(args.work, f"checkpoint{i}.pt")
        torch.manual_seed(SEED)  # the initial weights
        net = sn.Net(width)
        if args.export_checkpoint:
            net.load_state_dict(torch.load(checkpoint))
        else:
            print(f"member {i}: width {width}", flush=True)
            steps = args.steps or steps
            if args.init:
                net.load_state_dict(torch.load(os.path.join(args.init, f"checkpoint{i}.pt")))
            else:
                net = fit(pieces, net, args.minutes, steps, SEED, checkpoint, valid=valid)
            if args.refine_steps:
                net = fit(pieces, net, args.refine_minutes, args.refine_steps, SEED + 1, checkpoint,
                          args.refine_batch, args.refine_lr, True, valid)
        nets.append(net.eval())
    net = sn.Ensemble(nets)
    on_t, fr_t = tune(net.eval(), valid)
    sn.export(net, on_t, fr_t, args.out)


if __name__ == "__main__":
    main()
