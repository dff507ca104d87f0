"""The transcription network and its training loop (PyTorch, CPU).

The network reads the front end's features [T, 229 bands, 6 windows]. Two small convolutions work on the
half-semitone bands; the result is then stacked at the bands of the harmonics 1/2, 1, 2 ... 7 of every key
(24 bands per octave) and taken at each key's own band, so the following convolutions see, per key, its
partials side by side and share their weights across the keyboard. Dilated convolutions over time and
neighbouring keys follow. Per frame and key it gives four logits: onset, sounding, offset and velocity;
per frame two pedal logits from the keys' pooled features.
"""
import glob
import math
import os
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from norvane_tools.transcription import KEYS

HARMONIC_SHIFTS = [-24, 0, 24, 38, 48, 56, 62, 67]  # bands from a key to its harmonics 1/2, 1, 2 ... 7
PAD_LO, PAD_HI = 24, 72


def harmonic_stack(h):
    """[B, C, T, bands] -> [B, C * 8, T, KEYS]: at each key, the bands of its harmonics side by side."""
    hp = F.pad(h, (PAD_LO, PAD_HI))
    return torch.cat([hp[..., PAD_LO + s: PAD_LO + s + 2 * KEYS: 2] for s in HARMONIC_SHIFTS], 1)


class Net(nn.Module):
    def __init__(self, c1=16, ck=48, dilations=(1, 2, 4, 8)):
        super().__init__()
        self.inp = nn.BatchNorm2d(6)
        self.c1 = nn.Conv2d(6, c1, 3, padding=1)
        self.c2 = nn.Conv2d(c1, c1, 3, padding=1)
        self.mix = nn.Conv2d(c1 * len(HARMONIC_SHIFTS), ck, 1)
        self.blocks = nn.ModuleList(nn.Conv2d(ck, ck, 3, padding=(d, 1), dilation=(d, 1)) for d in dilations)
        self.norms = nn.ModuleList(nn.BatchNorm2d(ck) for _ in dilations)
        self.head = nn.Conv2d(ck, 4, 1)
        self.pedal1 = nn.Conv1d(ck, 32, 9, padding=4)
        self.pedal2 = nn.Conv1d(32, 2, 1)

    def forward(self, x):
        """x [B, T, 229, 6] -> keys [B, 4, T, 88] (onset, sounding, offset, velocity), pedals [B, 2, T]."""
        h = self.inp(x.permute(0, 3, 1, 2))
        h = F.relu(self.c1(h))
        h = F.relu(self.c2(h))
        h = F.relu(self.mix(harmonic_stack(h)))
        for conv, norm in zip(self.blocks, self.norms):
            h = h + F.relu(norm(conv(h)))
        keys = self.head(h)
        pedals = self.pedal2(F.relu(self.pedal1(h.mean(dim=3))))
        return keys, pedals


def shape_of(ck, blocks):
    """A network's arguments from its channels per key and its residual blocks, whose dilations double from 1."""
    return {"ck": ck, "dilations": tuple(2 ** k for k in range(blocks))}


def load_checkpoint(path):
    """A network of the shape its saved weights have, with those weights."""
    state = torch.load(path)
    blocks = len({k.split(".")[1] for k in state if k.startswith("blocks.")})
    net = Net(**shape_of(state["mix.weight"].shape[0], blocks))
    net.load_state_dict(state)
    return net


class Data:
    def __init__(self, folder):
        """folder: one folder of .npz pieces, or a list of them."""
        self.items = []
        folders = [folder] if isinstance(folder, str) else folder
        for path in sorted(p for f in folders for p in glob.glob(os.path.join(f, "*.npz"))):
            z = np.load(path)
            self.items.append({k: z[k] for k in z.files})
        self.lengths = np.array([it["feats"].shape[0] for it in self.items])
        self.frames = int(self.lengths.sum())

    def batch(self, rng, size, frames):
        xs, ys = [], {k: [] for k in ("onset", "frame", "offset", "velocity", "pedal")}
        p = self.lengths / self.lengths.sum()
        for i in rng.choice(len(self.items), size=size, p=p):
            it = self.items[i]
            n = it["feats"].shape[0]
            a = int(rng.integers(0, max(1, n - frames)))
            sl = slice(a, a + frames)
            pad = frames - (min(n, a + frames) - a)
            xs.append(np.pad(it["feats"][sl].astype(np.float32), ((0, pad), (0, 0), (0, 0))))
            for k in ys:
                ys[k].append(np.pad(it[k][sl], ((0, pad), (0, 0))))
        return torch.from_numpy(np.stack(xs)), {k: torch.from_numpy(np.stack(v)) for k, v in ys.items()}


def losses(net, x, y):
    keys, pedals = net(x)
    on, fr, off, vel = keys[:, 0], keys[:, 1], keys[:, 2], keys[:, 3]
    t_on, t_fr, t_off = y["onset"].float(), y["frame"].float(), y["offset"].float()
    l_on = F.binary_cross_entropy_with_logits(on, t_on, pos_weight=torch.tensor(2.0))
    l_fr = F.binary_cross_entropy_with_logits(fr, t_fr)
    l_off = F.binary_cross_entropy_with_logits(off, t_off, pos_weight=torch.tensor(2.0))
    mask = t_on > 0
    l_vel = ((torch.sigmoid(vel) - y["velocity"].float() / 127.0)[mask] ** 2).mean() if mask.any() else vel.sum() * 0
    l_ped = F.binary_cross_entropy_with_logits(pedals[:, 0], y["pedal"][..., 0].float())
    return {"onset": l_on, "frame": l_fr, "offset": l_off, "velocity": l_vel, "pedal": l_ped}


WEIGHTS = {"onset": 1.0, "frame": 1.0, "offset": 0.5, "velocity": 1.0, "pedal": 0.2}


@torch.no_grad()
def evaluate(net, valid):
    """Frame-level figures on the validation pieces: onset F1 (a peak within one frame), sounding F1,
    velocity error, pedal accuracy."""
    net.eval()
    tp = fp = fn = ftp = ffp = ffn = 0
    verr, vn, pacc, pn = 0.0, 0, 0.0, 0
    for it in valid.items:
        x = torch.from_numpy(it["feats"].astype(np.float32))[None]
        keys, pedals = net(x)
        on = keys[0, 0].numpy()
        peak = (on > 0) & (on >= np.roll(on, 1, 0)) & (on > np.roll(on, -1, 0))
        ref = it["onset"] > 0
        near = ref | np.roll(ref, 1, 0) | np.roll(ref, -1, 0)
        tp_ = int((peak & near).sum())
        tp += min(tp_, int(ref.sum()))
        fp += int(peak.sum()) - tp_
        fn += max(0, int(ref.sum()) - tp_)
        fr = keys[0, 1].numpy() > 0
        rf = it["frame"] > 0
        ftp += int((fr & rf).sum())
        ffp += int((fr & ~rf).sum())
        ffn += int((~fr & rf).sum())
        v = 1 / (1 + np.exp(-keys[0, 3].numpy()))
        verr += float(np.abs(v[ref] * 127 - it["velocity"][ref]).sum())
        vn += int(ref.sum())
        pacc += float(((pedals[0, 0].numpy() > 0) == (it["pedal"][:, 0] > 0)).sum())
        pn += it["pedal"].shape[0]
    net.train()
    f1 = lambda a, b, c: 2 * a / max(2 * a + b + c, 1)
    return {"onset_f1": f1(tp, fp, fn), "frame_f1": f1(ftp, ffp, ffn), "velocity_mae": verr / max(vn, 1),
            "pedal_acc": pacc / max(pn, 1)}


def frozen_norms(net):
    """Training mode with the batch norms' statistics kept (for fine-tuning a network whose norms were folded)."""
    net.train()
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.eval()


def train(train_dir, valid_dir, minutes, threads, checkpoint, seed, steps=None, net=None, lr=2e-3, stop_after=None,
          batch=7, shape=None):
    """Trains a new network, or goes on training net (its batch norms' statistics kept) from its weights.
    stop_after: ends at that step, the learning rate still following the schedule of all the steps (a run
    cut short, repeated exactly). shape: a new network's arguments."""
    torch.manual_seed(seed)
    torch.set_num_threads(threads)
    rng = np.random.default_rng(seed)
    tr, va = Data(train_dir), Data(valid_dir)
    fine_tune = net is not None
    print(f"{'fine-tuning' if fine_tune else 'training'} on {tr.frames} frames ({tr.frames * 1024 / 44100 / 3600:.2f} h) of {len(tr.items)} pieces; "
          f"validating on {len(va.items)}", flush=True)
    net = net or Net(**(shape or {}))
    set_mode = (lambda: frozen_norms(net)) if fine_tune else net.train
    set_mode()
    print(f"parameters: {sum(p.numel() for p in net.parameters())}", flush=True)
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    # An activation of batch x width x 256 frames x 88 keys of 32-bit floats should stay below glibc's largest
    # mmap threshold (32 MiB), batch 7 at width 48 and 5 at width 64: above it every activation is mapped and
    # faulted in anew, and a step takes about twice as long.
    frames = 256
    start = time.time()
    budget = minutes * 60.0
    step = 0
    while True:
        elapsed = time.time() - start
        progress = step / steps if steps else elapsed / budget
        if progress >= 1.0 or (stop_after and step >= stop_after):
            break
        for g in opt.param_groups:
            g["lr"] = lr * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * progress)))
        x, y = tr.batch(rng, batch, frames)
        parts = losses(net, x, y)
        loss = sum(WEIGHTS[k] * v for k, v in parts.items())
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        if step % 100 == 0:
            print(f"step {step} {elapsed:.0f} s loss {loss.item():.4f} " +
                  " ".join(f"{k} {v.item():.4f}" for k, v in parts.items()), flush=True)
            torch.save(net.state_dict(), checkpoint)  # a run stopped early still leaves recent weights
        if step % 1000 == 0:
            print(f"  valid {evaluate(net, va)}", flush=True)
            set_mode()
    print(f"finished after {step} steps, {time.time() - start:.0f} s; valid {evaluate(net, va)}", flush=True)
    torch.save(net.state_dict(), checkpoint)
    net.eval()
    return net
