"""The streaming network: its front end, its layers and its export with the listener's ten inputs.

Every 512 samples (32 ms at 16 kHz) the network reads three pictures of the carried audio, all in 229
half-semitone bands from A0 (the offline model's layout; the bands past half the rate stay empty), as logs:
- the newest 4096 samples under a window that rises slowly and falls in its last 128 samples (fine in
  pitch, and a new attack is seen at once); the last 7 of these (224 ms) are carried in mel_buffer;
- each of the last 7 steps' own 512 samples under a window that falls in its last 64 (the attacks'
  timing), taken again from the carried audio at every step;
- the newest MID samples under a window of the first kind: what sounded before a new attack weighs less
  in it than in the long window, while its bands are still far finer than the step's own; the last 6 of
  these are carried at the start of cnn_cache_1.
Small convolutions over time and bands follow; their result is stacked at the bands of each key's
harmonics and taken at the key's own band, so the layers after it see, per key, its partials side by side
and share their weights across the keyboard. Every convolution over time is valid, so the 7 frames give
exactly one step, and nothing later than the step is seen. Per key two logits: onset (an attack in this
step or the one before) and sounding. Networks of three widths, trained apart, are read as one (Ensemble):
their logits are averaged.

Per key the exported network reports 3 while the onset logit is above its threshold, else 2 while the
sounding logit is above its threshold (lower by HOLD_MARGIN for a key that already sounds), else 0;
signal_active is the step's mean square above SIGNAL_POWER. The rest of cnn_cache_1, cnn_cache_2 and the
LSTM states are carried but unused.
"""
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from model import HARMONIC_SHIFTS, harmonic_stack
from norvane_tools import transcription

RATE, STEP, BUF, WIN = 16000, 512, 5120, 4096
MID = 2048        # samples: the middle window
FALL = 128        # samples: the long and middle windows' fall
SHORT_FALL = 64   # samples: the step window's fall
SPLIT = 64  # the DFT's first stage
MID_SPLIT = 32    # the middle window's first stage
BANDS, FRAMES, KEYS = 229, 7, 88
C1 = 16
MEMBERS = ((64, 32000), (96, 32000), (80, 16000))  # the networks whose logits are averaged: width, steps
CHANNELS = 3  # the long windows, the steps' own, the middle windows
KEY_LAYERS = 3  # residual layers per key after the harmonic stack
SIGNAL_POWER = 1e-8
LOG_FLOOR = 1e-10
HOLD_MARGIN = 1.0  # logits
MID_CARRIED = (FRAMES - 1) * BANDS


def window(size=WIN, fall=FALL):
    """A window that rises slowly and falls in its last fall samples, so that an attack a few ms before
    the step's end already counts nearly in full."""
    rise = np.sin(0.5 * np.pi * (np.arange(size - fall) + 0.5) / (size - fall)) ** 2
    down = np.cos(0.5 * np.pi * (np.arange(fall) + 0.5) / fall) ** 2
    return np.concatenate([rise, down]).astype(np.float32)


class FrontEnd(nn.Module):
    """Log band powers of one window of size samples per step. The DFT is done in two small stages (for
    4096 = 64 x 64: 64-point transforms, twiddle factors, then 64-point transforms for the bins up to half
    the rate), as MatMul and Mul, so that a step reads small matrices rather than a full 4096 x 2049 pair."""

    def __init__(self, size=WIN, split=SPLIT):
        super().__init__()
        self.size, self.split = size, split
        n1, n2 = split, size // split
        k2s = size // 2 // n1 + 1  # enough second-stage bins to reach half the rate
        a1 = 2 * np.pi * np.outer(np.arange(n1), np.arange(n1)) / n1          # [k1, n1]
        tw = 2 * np.pi * np.outer(np.arange(n1), np.arange(n2)) / size         # [k1, n2]
        a2 = 2 * np.pi * np.outer(np.arange(n2), np.arange(k2s)) / n2          # [n2, k2]
        # Bin k1 + n1 * k2 of the DFT sits at [k1, k2] of the second stage's output; bins past half
        # the rate get no weight.
        bins = (np.arange(n1)[:, None] + n1 * np.arange(k2s)[None, :]).reshape(-1)
        fb = transcription.make_filterbank(RATE, size)
        fbp = np.where((bins <= size // 2)[:, None], fb[np.minimum(bins, size // 2)], 0.0)
        buffers = {"win": window(size).reshape(n1, n2), "c1": np.cos(a1), "s1": np.sin(a1), "tc": np.cos(tw),
                   "ts": np.sin(tw), "c2": np.cos(a2), "s2": np.sin(a2), "fb": fbp}
        for name, value in buffers.items():
            self.register_buffer(name, torch.from_numpy(np.asarray(value, np.float32)))

    def forward(self, frames):  # [..., size] -> [..., BANDS]
        n1, n2 = self.split, self.size // self.split
        x = frames.reshape(frames.shape[:-1] + (n1, n2)) * self.win              # [.., n1, n2]: sample n2 + (size / split) n1
        br, bi = self.c1 @ x, -(self.s1 @ x)                                      # [.., k1, n2]
        tr, ti = br * self.tc + bi * self.ts, bi * self.tc - br * self.ts        # times exp(-2 pi i k1 n2 / size)
        xr, xi = tr @ self.c2 + ti @ self.s2, ti @ self.c2 - tr @ self.s2          # [.., k1, k2]
        power = (xr * xr + xi * xi).reshape(frames.shape[:-1] + (-1,))
        return torch.log(power @ self.fb + LOG_FLOOR)


class ShortFront(nn.Module):
    """Log band powers of each step's own 512 samples under a window that falls in its last SHORT_FALL
    samples: the attacks' timing, where the long window gives the pitch."""

    def __init__(self):
        super().__init__()
        a = 2 * np.pi * np.outer(np.arange(STEP), np.arange(STEP // 2 + 1)) / STEP
        w = window(STEP, SHORT_FALL)[:, None]
        self.register_buffer("c", torch.from_numpy((w * np.cos(a)).astype(np.float32)))
        self.register_buffer("s", torch.from_numpy((w * np.sin(a)).astype(np.float32)))
        self.register_buffer("fb", torch.from_numpy(transcription.make_filterbank(RATE, STEP)))

    def forward(self, steps):  # [..., STEP] -> [..., BANDS]
        xr, xi = steps @ self.c, steps @ self.s
        return torch.log((xr * xr + xi * xi) @ self.fb + LOG_FLOOR)


def audio_frames(x, size=WIN):
    """[N] samples -> [N // STEP, size] windows ending at each step's end, zeros before the start."""
    steps = len(x) // STEP
    pad = np.concatenate([np.zeros(size - STEP, np.float32), x[: steps * STEP]])
    idx = np.arange(steps)[:, None] * STEP + np.arange(size)[None, :]
    return pad[idx]


class Net(nn.Module):
    def __init__(self, ck):
        super().__init__()
        self.register_buffer("mean", torch.zeros(CHANNELS, BANDS))
        self.register_buffer("std", torch.ones(CHANNELS, BANDS))
        self.c1 = nn.Conv2d(CHANNELS, C1, (5, 5), padding=(0, 2))
        self.c2 = nn.Conv2d(C1, C1, (1, 3), padding=(0, 1))
        self.mix = nn.Conv2d(C1 * len(HARMONIC_SHIFTS), ck, 1)
        self.n1 = nn.BatchNorm2d(ck)
        self.time = nn.Conv2d(ck, ck, (3, 1))
        self.n2 = nn.BatchNorm2d(ck)
        self.keys = nn.ModuleList(nn.Conv2d(ck, ck, (1, 3), padding=(0, 1)) for _ in range(KEY_LAYERS))
        self.n3 = nn.ModuleList(nn.BatchNorm2d(ck) for _ in range(KEY_LAYERS))
        self.head = nn.Conv2d(ck, 2, 1)

    def normalise(self, logmel, channel):
        return (logmel - self.mean[channel]) / self.std[channel]

    def forward(self, frames):
        """frames [N, CHANNELS, T + FRAMES - 1, BANDS] normalised (the long windows, the steps' own, the middle
        windows), the oldest first -> onset and sounding logits [N, T, KEYS]: step t sees frames t to
        t + FRAMES - 1."""
        h = F.relu(self.c1(frames))
        h = F.relu(self.c2(h))
        h = F.relu(self.n1(self.mix(harmonic_stack(h))))
        h = F.relu(self.n2(self.time(h)))
        for conv, norm in zip(self.keys, self.n3):
            h = h + F.relu(norm(conv(h)))
        out = self.head(h)
        return out[:, 0], out[:, 1]


class Ensemble(nn.Module):
    """The MEMBERS' networks, each trained on its own from the same seed and pieces, read as one:
    their logits are averaged. Their normalisation comes from the same pieces, so it is one."""

    def __init__(self, nets):
        super().__init__()
        if any(not (torch.equal(n.mean, nets[0].mean) and torch.equal(n.std, nets[0].std)) for n in nets):
            raise ValueError("the members were normalised from different pieces")
        self.nets = nn.ModuleList(nets)

    def normalise(self, logmel, channel):
        return self.nets[0].normalise(logmel, channel)

    def forward(self, frames):
        outs = [net(frames) for net in self.nets]
        return tuple(sum(o[i] for o in outs) / len(outs) for i in range(2))


class Step(nn.Module):
    """One 512-sample step with the listener's ten inputs and nine outputs."""

    def __init__(self, net, onset_threshold, sounding_threshold):
        super().__init__()
        self.net = net
        self.front = FrontEnd()
        self.short = ShortFront()
        self.mid = FrontEnd(MID, MID_SPLIT)
        self.on_t = float(onset_threshold)
        self.fr_t = float(sounding_threshold)

    def forward(self, audio_chunk, reset, audio_buffer, mel_buffer, cnn_cache_1, cnn_cache_2, lstm_h, lstm_c,
                previous_output, silence_count):
        keep = 1.0 - reset.float()  # [1]
        buf = torch.cat([audio_buffer[:, STEP:] * keep, audio_chunk], 1)
        frame = self.front(buf[:, BUF - WIN:])  # [1, BANDS]
        mel = torch.cat([mel_buffer[:, :, 1:] * keep, self.net.normalise(frame, 0).unsqueeze(2)], 2)  # [1, BANDS, 7]
        steps = self.net.normalise(self.short(buf.reshape(1, BUF // STEP, STEP)[:, -FRAMES:]), 1)  # [1, 7, BANDS]
        # The last FRAMES - 1 middle windows, normalised, are carried at the start of cnn_cache_1.
        cache = cnn_cache_1.reshape(1, -1) * keep
        mids = torch.cat([cache[:, :MID_CARRIED].reshape(1, FRAMES - 1, BANDS),
                          self.net.normalise(self.mid(buf[:, BUF - MID:]), 2).unsqueeze(1)], 1)  # [1, 7, BANDS]
        cache_out = torch.cat([mids[:, 1:].reshape(1, -1), cache[:, MID_CARRIED:]], 1).reshape(cnn_cache_1.shape)
        lo, lf = self.net(torch.stack([mel.transpose(1, 2), steps, mids], 1))
        lo, lf = lo[:, 0], lf[:, 0]
        onset = lo.unsqueeze(0) > self.on_t
        # A sounding key stays on down to a lower logit than a silent one needs to come on.
        held = previous_output >= 2
        sounding = lf.unsqueeze(0) > torch.where(held, torch.full_like(lo, self.fr_t - HOLD_MARGIN).unsqueeze(0),
                                                 torch.full_like(lo, self.fr_t).unsqueeze(0))
        three, two, zero = torch.full_like(previous_output, 3), torch.full_like(previous_output, 2), torch.zeros_like(previous_output)
        state = torch.where(onset, three, torch.where(sounding, two, zero))
        active = (audio_chunk * audio_chunk).mean(1) > SIGNAL_POWER  # [1]
        quiet = (silence_count * keep.long() + 1) * (~active).long()
        return (buf, mel, cache_out, cnn_cache_2 * keep, lstm_h * keep, lstm_c * keep, state, quiet, active)


INPUTS = ["audio_chunk", "reset", "audio_buffer", "mel_buffer", "cnn_cache_1", "cnn_cache_2", "lstm_h", "lstm_c",
          "previous_output", "silence_count"]
SHAPES = [([1, STEP], torch.float32), ([1], torch.bool), ([1, BUF], torch.float32), ([1, BANDS, FRAMES], torch.float32),
          ([1, 64, 5, 229], torch.float32), ([1, 64, 3, 114], torch.float32), ([2, 1, 512], torch.float32),
          ([2, 1, 512], torch.float32), ([1, 1, KEYS], torch.int64), ([1], torch.int64)]
OUTPUTS = [n + "_out" for n in INPUTS[2:]] + ["signal_active"]


def export(net, onset_threshold, sounding_threshold, path):
    step = Step(net.eval(), onset_threshold, sounding_threshold).eval()
    args = tuple(torch.zeros(s, dtype=t) for s, t in SHAPES)
    with torch.no_grad():
        torch.onnx.export(step, args, path, input_names=INPUTS, output_names=OUTPUTS, opset_version=17,
                          do_constant_folding=True)
