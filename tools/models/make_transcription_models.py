#!/usr/bin/python3
"""Writes the offline transcription model: transkun_core.onnx and transkun_aux.safetensors.

The network is designed from signal processing, not trained:
  - the filterbank has 229 bands spaced half a semitone apart from A0 up (triangular on a log-frequency
    axis, never narrower than the FFT's bin spacing), so each piano key's partials fall on known bands;
  - pitch evidence comes from a non-negative factorisation of the long window's band magnitudes with
    fixed harmonic templates (one per key, partials slightly stretched like piano strings) plus a few
    broad noise templates, run as unrolled multiplicative updates;
  - onset evidence is the rise of a key's log activation from the frames before to the frames after,
    and only the rise's peaks in time may begin a note;
  - interval scores are built from cumulative sums, S[e][b] = onset(b) + offset(e) + sum of the frame
    evidence from b to e - 1, with a strongly negative diagonal so that one-frame intervals never win;
  - the context vectors carry onset strength, frame evidence and loudness so that the small dense heads
    give velocity, sub-frame refinements and whether an interval's ends are real.
The pedal classes score negative everywhere. Inputs and outputs follow the engine's contract, so a
trained model can replace both files without a code change.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from norvane_tools.transcription import (BANDS, CLASSES, CTX, KEYS, LOG_OFFSET, N_FFT, SR, T, WINDOWS,  # noqa: E402
                                         make_filterbank, make_heads, make_windows, midi_to_hz, write_safetensors)

# Tunable constants of the network (overridable with --param name=value for experiments).
PARAMS = {
    "nmf_iters": 40,
    "noise_templates": 10,
    "partial_decay": 0.9,       # partial h has magnitude h^-decay
    "inharmonicity": 2e-4,      # f_h = h f0 sqrt(1 + B h^2)
    "sparsity": 0.0,            # L1 weight on the activations
    "env_radius": 43,           # frames (1 s) of the local loudness envelope, each side
    "global_floor": 0.02,       # activations are measured against at least this share of the segment's peak
    "absolute_floor": 0.05,     # activations of a normalised segment below this are silence
    "threshold": 0.03,          # share of the envelope where a key counts as sounding
    "frame_clip_lo": -1.0,
    "frame_clip_hi": 0.005,     # a sounding key earns little per frame, so weak onsets never ride on long notes
    "rise_floor": 0.05,         # log activations are taken above this share of the segment's peak
    "rise_threshold": 1.0,      # rise of the log activation that makes an onset
    "rise_weight": 10.0,
    "no_onset_penalty": 20.0,   # a note never begins where the rise has no peak
    "offset_bias": 0.0,
    "onset_real_threshold": 1.0,
}


def band_magnitudes(signal, window, fb):
    x = signal * window
    bins = np.fft.rfft(x)
    power = (bins.real ** 2 + bins.imag ** 2) / N_FFT
    return np.sqrt(power @ fb)


def make_templates(window, fb, p):
    rng = np.random.default_rng(7)
    t = np.arange(N_FFT) / SR
    cols = []
    for key in range(KEYS):
        f0 = midi_to_hz(21 + key)
        sig = np.zeros(N_FFT)
        h = 1
        while True:
            fh = h * f0 * np.sqrt(1.0 + p["inharmonicity"] * h * h)
            if fh > 18000 or h > 30:
                break
            amp = h ** -p["partial_decay"]
            if f0 < 100:  # the lowest strings carry little energy in their fundamental
                amp *= min(1.0, (h * f0 / 100.0))
            sig += amp * np.cos(2 * np.pi * fh * t + rng.uniform(0, 2 * np.pi))
            h += 1
        col = band_magnitudes(sig, window, fb)
        cols.append(col / col.sum())
    idx = np.arange(BANDS)
    n_noise = int(p["noise_templates"])
    for k in range(n_noise):
        c = (k + 0.5) * BANDS / n_noise
        col = np.exp(-0.5 * ((idx - c) / (BANDS / n_noise)) ** 2)
        cols.append(col / col.sum())
    return np.stack(cols, axis=1).astype(np.float32)  # [BANDS, KEYS + noise]


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def const(self, arr, dtype=np.float32):
        self.n += 1
        name = f"c{self.n}"
        self.inits.append(numpy_helper.from_array(np.asarray(arr, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, **attrs):
        self.n += 1
        name = f"t{self.n}"
        self.nodes.append(helper.make_node(op_type, inputs, [name], **attrs))
        return name

    def named(self, op_type, inputs, output, **attrs):
        self.nodes.append(helper.make_node(op_type, inputs, [output], **attrs))
        return output


def shift_time(g, x, k, width):
    """x[t + k] along axis 0 of a [T, width] tensor, edges repeated."""
    if k == 0:
        return x
    if k > 0:
        body = g.op("Slice", [x, g.const([k], np.int64), g.const([T], np.int64), g.const([0], np.int64)])
        edge = g.op("Slice", [x, g.const([T - 1], np.int64), g.const([T], np.int64), g.const([0], np.int64)])
        pad = g.op("Tile", [edge, g.const([k, 1], np.int64)])
        return g.op("Concat", [body, pad], axis=0)
    k = -k
    body = g.op("Slice", [x, g.const([0], np.int64), g.const([T - k], np.int64), g.const([0], np.int64)])
    edge = g.op("Slice", [x, g.const([0], np.int64), g.const([1], np.int64), g.const([0], np.int64)])
    pad = g.op("Tile", [edge, g.const([k, 1], np.int64)])
    return g.op("Concat", [pad, body], axis=0)


def build_core(W, p):
    g = Graph()
    K = W.shape[1]

    def window_features(w):
        x = g.op("Gather", ["feats", g.const(w, np.int64)], axis=3)  # [1, T, 229]
        return g.op("Reshape", [x, g.const([T, BANDS], np.int64)])

    x0 = window_features(0)
    # Band magnitudes of the long window: undo the log scaling.
    lnp = g.op("Sub", [g.op("Mul", [x0, g.const(LOG_OFFSET)]), g.const(LOG_OFFSET)])
    power = g.op("Relu", [g.op("Sub", [g.op("Exp", [lnp]), g.const(1e-5)])])
    mag = g.op("Sqrt", [power])

    # Non-negative factorisation with fixed templates (KL divergence, multiplicative updates).
    Wc = g.const(W)
    WcT = g.const(W.T.copy())
    h = g.op("Add", [g.op("MatMul", [mag, Wc]), g.const(1e-9)])
    denom = g.const(np.float32(1.0 + p["sparsity"]))
    for _ in range(int(p["nmf_iters"])):
        approx = g.op("Add", [g.op("MatMul", [h, WcT]), g.const(1e-9)])
        ratio = g.op("Div", [mag, approx])
        h = g.op("Div", [g.op("Mul", [h, g.op("MatMul", [ratio, Wc])]), denom])
    act = g.op("Slice", [h, g.const([0], np.int64), g.const([KEYS], np.int64), g.const([1], np.int64)])  # [T, 88]

    # Loudness envelope: the loudest key per frame, its maximum over about a second each side, and at
    # least a share of the segment's peak plus an absolute floor, so quiet noise never counts as notes.
    frame_max = g.op("ReduceMax", [act], axes=[1], keepdims=1)  # [T, 1]
    r = int(p["env_radius"])
    fm3 = g.op("Reshape", [frame_max, g.const([1, 1, T], np.int64)])
    env = g.op("MaxPool", [fm3], kernel_shape=[2 * r + 1], pads=[r, r], strides=[1])
    env = g.op("Reshape", [env, g.const([T, 1], np.int64)])
    peak = g.op("ReduceMax", [act], keepdims=1)
    floor = g.op("Add", [g.op("Mul", [peak, g.const(np.float32(p["global_floor"]))]),
                         g.const(np.float32(p["absolute_floor"]))])
    env = g.op("Max", [env, floor])
    rel = g.op("Div", [act, env])  # [T, 88]
    lrel = g.op("Log", [g.op("Add", [rel, g.const(1e-4)])])
    frame = g.op("Clip", [g.op("Sub", [lrel, g.const(np.float32(np.log(p["threshold"])))]),
                          g.const(np.float32(p["frame_clip_lo"])), g.const(np.float32(p["frame_clip_hi"]))])

    # Onset strength: the rise of the key's log activation (floored at a share of the segment's peak)
    # from the two frames before to the two frames after; only its peaks in time may begin a note.
    rise_floor = g.op("Add", [g.op("Mul", [peak, g.const(np.float32(p["rise_floor"]))]),
                              g.const(np.float32(p["absolute_floor"]))])
    la = g.op("Log", [g.op("Add", [act, rise_floor])])
    ahead = g.op("Max", [shift_time(g, la, 1, KEYS), shift_time(g, la, 2, KEYS)])
    behind = g.op("Max", [shift_time(g, la, -1, KEYS), shift_time(g, la, -2, KEYS)])
    rise = g.op("Sub", [ahead, behind])
    is_peak = g.op("And", [g.op("Not", [g.op("Less", [rise, shift_time(g, rise, -1, KEYS)])]),
                           g.op("Greater", [rise, shift_time(g, rise, 1, KEYS)])])
    # A key whose neighbours a semitone away sound louder just after the onset only sees their leakage.
    soon = g.op("Max", [shift_time(g, act, 1, KEYS), shift_time(g, act, 2, KEYS)])
    zero_col = g.const(np.zeros((T, 1)))
    below = g.op("Concat", [zero_col, g.op("Slice", [soon, g.const([0], np.int64), g.const([KEYS - 1], np.int64),
                                                      g.const([1], np.int64)])], axis=1)
    above = g.op("Concat", [g.op("Slice", [soon, g.const([1], np.int64), g.const([KEYS], np.int64),
                                           g.const([1], np.int64)]), zero_col], axis=1)
    loudest = g.op("Not", [g.op("Less", [soon, g.op("Max", [below, above])])])
    is_peak = g.op("And", [is_peak, loudest])
    # A rise above the threshold always outweighs the most negative frame evidence of its first frame.
    strength = g.op("Add", [g.op("Mul", [g.op("Sub", [rise, g.const(np.float32(p["rise_threshold"]))]),
                                         g.const(np.float32(p["rise_weight"]))]),
                            g.const(np.float32(-p["frame_clip_lo"]))])
    onset = g.op("Where", [is_peak, strength, g.const(np.float32(-p["no_onset_penalty"]))])
    offset = g.op("Add", [g.op("Mul", [frame, g.const(np.float32(0.0))]), g.const(np.float32(p["offset_bias"]))])

    # Interval scores from cumulative sums of the frame evidence over the frames b ... e - 1, so two
    # intervals sharing a frame never count it twice: S[e][b] = onset(b) + offset(e) + C[e-1] - C[b-1].
    csum = g.op("CumSum", [frame, g.const(0, np.int64)])
    before = g.op("Sub", [csum, frame])
    q = g.op("Sub", [onset, before])    # begin part
    pe = g.op("Add", [offset, before])  # end part
    q90 = g.op("Concat", [g.const(np.full((T, 2), -100.0)), q], axis=1)
    p90 = g.op("Concat", [g.const(np.zeros((T, 2))), pe], axis=1)
    diag = np.zeros((T, T, 1), dtype=np.float32)
    diag[np.arange(T), np.arange(T), 0] = -100.0
    pq = g.op("Add", [g.op("Unsqueeze", [p90, g.const([1], np.int64)]), g.op("Unsqueeze", [q90, g.const([0], np.int64)])])
    g.named("Add", [pq, g.const(diag)], "S")

    # Context vectors: onset strength, frame evidence now and next, loudness for the velocity.
    vel = g.op("Clip", [g.op("Add", [g.op("Mul", [g.op("Sqrt", [g.op("Clip", [shift_time(g, rel, 2, KEYS), g.const(np.float32(0)), g.const(np.float32(1))])]), g.const(np.float32(0.6))]), g.const(np.float32(0.3))]), g.const(np.float32(0)), g.const(np.float32(1))])
    feats = [g.op("Clip", [strength, g.const(np.float32(-5)), g.const(np.float32(20))]),
             frame, shift_time(g, frame, 1, KEYS), vel]
    stacked = g.op("Concat", [g.op("Unsqueeze", [f, g.const([2], np.int64)]) for f in feats], axis=2)  # [T, 88, 4]
    nf = len(feats)
    with_pedals = g.op("Concat", [g.const(np.zeros((T, 2, nf))), stacked], axis=1)  # [T, 90, nf]
    padded = g.op("Pad", [with_pedals, g.const([0, 0, 0, 0, 0, CTX - nf], np.int64)])
    g.named("Transpose", [padded], "ctx", perm=[1, 0, 2])

    graph = helper.make_graph(
        g.nodes, "norvane_transcription_core",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, T, BANDS, WINDOWS])],
        [helper.make_tensor_value_info("S", TensorProto.FLOAT, [T, T, CLASSES]),
         helper.make_tensor_value_info("ctx", TensorProto.FLOAT, [CLASSES, T, CTX])],
        g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="norvane")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def save_model(model, path):
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir")
    ap.add_argument("--param", action="append", default=[], help="name=value, overrides a tunable constant")
    args = ap.parse_args()
    p = dict(PARAMS)
    for kv in args.param:
        k, v = kv.split("=", 1)
        if k not in p:
            sys.exit(f"unknown parameter {k}")
        p[k] = float(v)
    os.makedirs(args.out_dir, exist_ok=True)
    windows = make_windows()
    fb = make_filterbank()
    W = make_templates(windows[0].astype(np.float64), fb.astype(np.float64), p)
    tensors = {"windows": windows, "mel_fbank": fb}
    tensors.update(make_heads(p))
    write_safetensors(os.path.join(args.out_dir, "transkun_aux.safetensors"), tensors,
                      {"generator": "norvane make_transcription_models.py"})
    save_model(build_core(W, p), os.path.join(args.out_dir, "transkun_core.onnx"))


if __name__ == "__main__":
    main()
