"""Writes a trained network as the engine's two model files.

transkun_core.onnx takes "feats" [1, 691, 229, 6] and gives "S" [691, 691, 90] and "ctx" [90, 691, 256].
The interval score of class c from begin frame b to end frame e is built from the network's logits, which
are log-likelihood ratios of note against no note:

    S[e][b][c] = onset(b) + offset(e) + sum of sounding(t) for t = b ... e - 1

through cumulative sums, with a strongly negative diagonal so that one-frame intervals never win. A note
therefore needs an onset (a peak of the onset logit in time), lasts while its key sounds and ends where the offset fits best; the weights
below balance the three (chosen with tune.py on validation pieces in the training timbres). The sustain
pedal class can be scored from the pedal logits, but it is off ("pedals" 0): on validation pieces the
pedal logits were right on fewer frames than "never pressed" would be, and a wrong pedal would blur what
the learner hears. The soft pedal is never predicted.

The context vectors carry, per class and frame, [onset logit, sounding logit, next frame's sounding
logit, velocity in 0..1]; the note heads in transkun_aux.safetensors read them (the heads of the designed
model, which expect this layout), so velocity comes from the network and an interval at a segment's edge
really begins where the onset logit is positive and really ends where the key is silent in the next frame.
"""
import os

import torch
import torch.nn as nn
import torch.nn.functional as F

from norvane_tools.transcription import BANDS, CTX, T, WINDOWS, make_heads, write_safetensors

SCORING = {
    "onset_weight": 1.0,
    "onset_bias": 1.0,
    "sounding_weight": 0.1,
    "sounding_clip": 6.0,
    "offset_weight": 0.3,
    "offset_clip": 6.0,
    "pedal_weight": 0.3,
    "pedal_edge": -4.0,   # begin and end scores of a pedal interval, so short blips are ignored
    "pedals": 0.0,        # 1 scores sustain pedal intervals from the pedal logits
}


class Core(nn.Module):
    def __init__(self, net, scoring):
        super().__init__()
        self.net = net
        self.s = dict(scoring)
        diag = torch.zeros(T, T, 1)
        idx = torch.arange(T)
        diag[idx, idx, 0] = -100.0
        self.register_buffer("diag", diag)

    def forward(self, feats):
        s = self.s
        keys, pedals = self.net(feats)
        on, fr, off, vel = keys[0, 0], keys[0, 1], keys[0, 2], keys[0, 3]  # [T, 88]
        ped = pedals[0, 0].unsqueeze(1)  # [T, 1]
        # Only a peak of the onset logit in time may begin a note, so one attack never begins two.
        low = torch.full_like(on[:1], -1e4)
        peak = (on >= torch.cat([low, on[:-1]], 0)) & (on > torch.cat([on[1:], low], 0))
        onset = torch.where(peak, s["onset_weight"] * on.clamp(-12.0, 12.0) + s["onset_bias"],
                            torch.full_like(on, -20.0))
        sounding = s["sounding_weight"] * fr.clamp(-s["sounding_clip"], s["sounding_clip"])
        offset = s["offset_weight"] * off.clamp(-s["offset_clip"], s["offset_clip"])
        edge = torch.full_like(ped, s["pedal_edge"] if s["pedals"] > 0 else -100.0)
        never = torch.full_like(ped, -100.0)
        zero = torch.zeros_like(ped)
        c_onset = torch.cat([edge, never, onset], 1)  # [T, 90]
        # Off, the sustain pedal's sounding score is zero too: a long run of positive pedal logits would
        # otherwise outweigh the begin and end scores and a pedal would still come out.
        ped_sounding = s["pedal_weight"] * ped.clamp(-6.0, 6.0) if s["pedals"] > 0 else zero
        c_sounding = torch.cat([ped_sounding, zero, sounding], 1)
        c_offset = torch.cat([edge, zero, offset], 1)
        before = torch.cumsum(c_sounding, 0) - c_sounding
        q = c_onset - before
        p = c_offset + before
        S = p.unsqueeze(1) + q.unsqueeze(0) + self.diag
        # Context vectors.
        fr_all = torch.cat([ped, never, fr], 1).clamp(-9.0, 9.0)
        fr_next = torch.cat([fr_all[1:], fr_all[-1:]], 0)
        on_all = torch.cat([zero - 1.0, never, on], 1).clamp(-9.0, 9.0)
        vel_all = torch.cat([zero + 1.0, zero + 1.0, torch.sigmoid(vel)], 1)
        ctx = torch.stack([on_all, fr_all, fr_next, vel_all], 2)  # [T, 90, 4]
        ctx = F.pad(ctx, (0, CTX - 4)).transpose(0, 1)
        return S, ctx


def write_models(net, out_dir, tables, scoring=None):
    os.makedirs(out_dir, exist_ok=True)
    net.eval()
    core = Core(net, scoring or SCORING)
    dummy = torch.zeros(1, T, BANDS, WINDOWS)
    tmp = os.path.join(out_dir, "transkun_core.onnx.tmp")
    with torch.no_grad():
        torch.onnx.export(core, dummy, tmp, input_names=["feats"], output_names=["S", "ctx"], opset_version=17,
                          do_constant_folding=True)
    os.replace(tmp, os.path.join(out_dir, "transkun_core.onnx"))
    windows, fbank = tables
    tensors = {"windows": windows, "mel_fbank": fbank}
    tensors.update(make_heads({"onset_real_threshold": 0.0}))
    write_safetensors(os.path.join(out_dir, "transkun_aux.safetensors"), tensors,
                      {"generator": "norvane tools/transcription-training"})
