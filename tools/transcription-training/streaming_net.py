"""The streaming network: its front end, its layers and its export with the listener's ten inputs.

Every 512 samples (32 ms at 16 kHz) the newest 2048 samples of the carried audio go through a window that
rises slowly and falls in its last 256 samples (so a new attack is seen at once), a DFT, a mel filterbank
of 229 bands (30 Hz to 8 kHz) and a log. The last 7 such frames (224 ms, carried in mel_buffer) go
through two dense layers; per key two logits: onset (an attack in this step) and sounding. Nothing later
than the step is seen. (A recurrent layer was tried: on the CPU it trained many times slower for the
minutes there were.)

Per key the exported network reports 3 while the onset logit is above its threshold, else 2 while the
sounding logit is above its threshold (lower by HOLD_MARGIN for a key that already sounds), else 0; signal_active is the step's mean square above SIGNAL_POWER. The cnn caches and the
LSTM states are carried but unused.
"""
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

RATE, STEP, BUF, WIN = 16000, 512, 5120, 2048
FALL = 256
SPLIT = 32  # the DFT's first stage
BANDS, FRAMES, KEYS = 229, 7, 88
HIDDEN, DENSE = 512, 256
SIGNAL_POWER = 1e-8
LOG_FLOOR = 1e-10
HOLD_MARGIN = 1.0  # logits


def window():
    rise = np.sin(0.5 * np.pi * (np.arange(WIN - FALL) + 0.5) / (WIN - FALL)) ** 2
    fall = np.cos(0.5 * np.pi * (np.arange(FALL) + 0.5) / FALL) ** 2
    return np.concatenate([rise, fall]).astype(np.float32)


def mel_filterbank():
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(30.0), mel(8000.0), BANDS + 2))
    freqs = np.arange(WIN // 2 + 1) * RATE / WIN
    fb = np.zeros((WIN // 2 + 1, BANDS), np.float32)
    for b in range(BANDS):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        fb[:, b] = np.maximum(0.0, np.minimum(up, down))
        if fb[:, b].sum() == 0:  # a band narrower than a bin takes its nearest bin
            fb[int(round(mid * WIN / RATE)), b] = 1.0
    return fb


class FrontEnd(nn.Module):
    """Log-mel of one 2048-sample window per step. The DFT is done in two small stages (2048 = 32 x 64:
    32-point transforms, twiddle factors, then 64-point transforms for the bins up to half the rate), as
    MatMul and Mul, so that a step reads small matrices rather than a full 2048 x 1025 pair."""

    def __init__(self):
        super().__init__()
        n1, n2 = SPLIT, WIN // SPLIT
        k2s = WIN // 2 // n1 + 1  # enough second-stage bins to reach half the rate
        a1 = 2 * np.pi * np.outer(np.arange(n1), np.arange(n1)) / n1          # [k1, n1]
        tw = 2 * np.pi * np.outer(np.arange(n1), np.arange(n2)) / WIN          # [k1, n2]
        a2 = 2 * np.pi * np.outer(np.arange(n2), np.arange(k2s)) / n2          # [n2, k2]
        # Bin k1 + n1 * k2 of the DFT sits at [k1, k2] of the second stage's output; bins past half
        # the rate get no weight.
        bins = (np.arange(n1)[:, None] + n1 * np.arange(k2s)[None, :]).reshape(-1)
        fb = mel_filterbank()
        fbp = np.where((bins <= WIN // 2)[:, None], fb[np.minimum(bins, WIN // 2)], 0.0)
        buffers = {"win": window().reshape(n1, n2), "c1": np.cos(a1), "s1": np.sin(a1), "tc": np.cos(tw),
                   "ts": np.sin(tw), "c2": np.cos(a2), "s2": np.sin(a2), "fb": fbp}
        for name, value in buffers.items():
            self.register_buffer(name, torch.from_numpy(np.asarray(value, np.float32)))

    def forward(self, frames):  # [..., WIN] -> [..., BANDS]
        x = frames.reshape(frames.shape[:-1] + (SPLIT, WIN // SPLIT)) * self.win  # [.., n1, n2]: sample n2 + 64 n1
        br, bi = self.c1 @ x, -(self.s1 @ x)                                      # [.., k1, n2]
        tr, ti = br * self.tc + bi * self.ts, bi * self.tc - br * self.ts        # times exp(-2 pi i k1 n2 / WIN)
        xr, xi = tr @ self.c2 + ti @ self.s2, ti @ self.c2 - tr @ self.s2          # [.., k1, k2]
        power = (xr * xr + xi * xi).reshape(frames.shape[:-1] + (-1,))
        return torch.log(power @ self.fb + LOG_FLOOR)


def audio_frames(x):
    """[N] samples -> [N // STEP, WIN] windows ending at each step's end, zeros before the start."""
    steps = len(x) // STEP
    pad = np.concatenate([np.zeros(WIN - STEP, np.float32), x[: steps * STEP]])
    idx = np.arange(steps)[:, None] * STEP + np.arange(WIN)[None, :]
    return pad[idx]


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("mean", torch.zeros(BANDS))
        self.register_buffer("std", torch.ones(BANDS))
        self.l1 = nn.Linear(FRAMES * BANDS, HIDDEN)
        self.l2 = nn.Linear(HIDDEN, DENSE)
        self.onset = nn.Linear(DENSE, KEYS)
        self.sounding = nn.Linear(DENSE, KEYS)

    def normalise(self, logmel):
        return (logmel - self.mean) / self.std

    def forward(self, frames):
        """frames [N, FRAMES, BANDS] normalised, the oldest first -> onset and sounding logits [N, KEYS]."""
        z = F.relu(self.l2(F.relu(self.l1(frames.reshape(frames.shape[0], -1)))))
        return self.onset(z), self.sounding(z)


class Step(nn.Module):
    """One 512-sample step with the listener's ten inputs and nine outputs."""

    def __init__(self, net, onset_threshold, sounding_threshold):
        super().__init__()
        self.net = net
        self.front = FrontEnd()
        self.on_t = float(onset_threshold)
        self.fr_t = float(sounding_threshold)

    def forward(self, audio_chunk, reset, audio_buffer, mel_buffer, cnn_cache_1, cnn_cache_2, lstm_h, lstm_c,
                previous_output, silence_count):
        keep = 1.0 - reset.float()  # [1]
        buf = torch.cat([audio_buffer[:, STEP:] * keep, audio_chunk], 1)
        frame = self.front(buf[:, BUF - WIN:])  # [1, BANDS]
        mel = torch.cat([mel_buffer[:, :, 1:] * keep, self.net.normalise(frame).unsqueeze(2)], 2)  # [1, BANDS, 7]
        lo, lf = self.net(mel.transpose(1, 2))
        onset = lo.unsqueeze(0) > self.on_t
        # A sounding key stays on down to a lower logit than a silent one needs to come on.
        held = previous_output >= 2
        sounding = lf.unsqueeze(0) > torch.where(held, torch.full_like(lo, self.fr_t - HOLD_MARGIN).unsqueeze(0),
                                                 torch.full_like(lo, self.fr_t).unsqueeze(0))
        three, two, zero = torch.full_like(previous_output, 3), torch.full_like(previous_output, 2), torch.zeros_like(previous_output)
        state = torch.where(onset, three, torch.where(sounding, two, zero))
        active = (audio_chunk * audio_chunk).mean(1) > SIGNAL_POWER  # [1]
        quiet = (silence_count * keep.long() + 1) * (~active).long()
        return (buf, mel, cnn_cache_1 * keep, cnn_cache_2 * keep, lstm_h * keep, lstm_c * keep, state, quiet, active)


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
