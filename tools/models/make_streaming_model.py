#!/usr/bin/python3
"""Writes the designed streaming network (signal processing, not trained) with the streaming model's
ten inputs and outputs: the last 2048 samples of the carried audio buffer go through a windowed DFT; each
key's log energy sums its first harmonics; a key whose log energy rises by more than RISE since the
previous step, while within SPAN of the loudest key and above both neighbouring keys, reports state 3 (onset); a key above FLOOR reports 2
(held), else 0. The previous step's log energies are carried in lstm_h. Deterministic; no data.

usage: make_streaming_model.py OUT.onnx"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

RATE, STEP, BUF, WIN = 16000, 512, 5120, 2048
BINS = 640                     # up to 5 kHz
HARMONICS = (1.0, 0.5, 0.33)   # weights of the first harmonics
RISE, SPAN, FLOOR = 1.0, 5.0, 0.5  # natural-log units of the DFT magnitude
SIGNAL_POWER = 1e-7            # mean square of a step with signal


def dft_mats():
    n = np.arange(WIN)[:, None]
    k = np.arange(BINS)[None, :]
    win = np.hanning(WIN)[:, None]
    ang = 2 * np.pi * n * k / WIN
    return (win * np.cos(ang)).astype(np.float32), (win * np.sin(ang)).astype(np.float32)


def key_mat():
    w = np.zeros((BINS, 88), np.float32)
    for key in range(88):
        f0 = 440.0 * 2 ** ((key + 21 - 69) / 12)
        for h, weight in enumerate(HARMONICS, start=1):
            b = h * f0 * WIN / RATE
            lo, hi = int(np.floor(b * 2 ** (-0.5 / 12))), int(np.ceil(b * 2 ** (0.5 / 12)))
            for j in range(max(lo, 1), min(hi, BINS - 1) + 1):
                w[j, key] += weight
    return w


def c(name, value, dtype):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def build():
    states = [("audio_buffer", TensorProto.FLOAT, [1, BUF]), ("mel_buffer", TensorProto.FLOAT, [1, 229, 7]),
              ("cnn_cache_1", TensorProto.FLOAT, [1, 64, 5, 229]), ("cnn_cache_2", TensorProto.FLOAT, [1, 64, 3, 114]),
              ("lstm_h", TensorProto.FLOAT, [2, 1, 512]), ("lstm_c", TensorProto.FLOAT, [2, 1, 512]),
              ("previous_output", TensorProto.INT64, [1, 1, 88]), ("silence_count", TensorProto.INT64, [1])]
    inputs = [helper.make_tensor_value_info("audio_chunk", TensorProto.FLOAT, [1, STEP]),
              helper.make_tensor_value_info("reset", TensorProto.BOOL, [1])]
    inputs += [helper.make_tensor_value_info(n, t, s) for n, t, s in states]
    outputs = [helper.make_tensor_value_info(n + "_out", t, s) for n, t, s in states]
    outputs.append(helper.make_tensor_value_info("signal_active", TensorProto.BOOL, [1]))
    cos, sin = dft_mats()
    inits = [numpy_helper.from_array(cos, "dft_cos"), numpy_helper.from_array(sin, "dft_sin"),
             numpy_helper.from_array(key_mat(), "keys"),
             c("buf_s", [0, STEP], np.int64), c("buf_e", [1, BUF], np.int64), c("ax01", [0, 1], np.int64),
             c("win_s", [0, BUF - WIN], np.int64), c("win_e", [1, BUF], np.int64),
             c("eps", 1e-9, np.float32), c("keps", 1e-2, np.float32),
             c("h0_s", [0, 0, 0], np.int64), c("h0_e", [1, 1, 88], np.int64), c("ax012", [0, 1, 2], np.int64),
             c("h1_s", [1, 0, 0], np.int64), c("h1_e", [2, 1, 512], np.int64),
             c("pad", [0, 0, 0, 0, 0, 424], np.int64), c("shape_h", [1, 1, 512], np.int64),
             c("shape_k", [1, 1, 88], np.int64), c("shape_1", [1], np.int64),
             c("rise", RISE, np.float32), c("span", SPAN, np.float32), c("floor", FLOOR, np.float32),
             c("three", 3, np.int64), c("two", 2, np.int64), c("zero", 0, np.int64), c("one", [1], np.int64),
             c("zero1", [0], np.int64), c("pad_lr", [0, 0, 1, 0, 0, 1], np.int64),
             c("lo_s", [0], np.int64), c("lo_e", [88], np.int64), c("hi_s", [2], np.int64), c("hi_e", [90], np.int64),
             c("ax2", [2], np.int64), c("sig", SIGNAL_POWER, np.float32)]
    n = helper.make_node
    nodes = [
        n("Slice", ["audio_buffer", "buf_s", "buf_e", "ax01"], ["kept"]),
        n("Concat", ["kept", "audio_chunk"], ["audio_buffer_out"], axis=1),
        n("Slice", ["audio_buffer_out", "win_s", "win_e", "ax01"], ["frame"]),
        n("MatMul", ["frame", "dft_cos"], ["re"]), n("MatMul", ["frame", "dft_sin"], ["im"]),
        n("Mul", ["re", "re"], ["re2"]), n("Mul", ["im", "im"], ["im2"]), n("Add", ["re2", "im2"], ["pw"]),
        n("Add", ["pw", "eps"], ["pw_e"]), n("Sqrt", ["pw_e"], ["mag"]),
        n("MatMul", ["mag", "keys"], ["ke"]), n("Add", ["ke", "keps"], ["ke_e"]), n("Log", ["ke_e"], ["level"]),
        # the previous step's levels
        n("Slice", ["lstm_h", "h0_s", "h0_e", "ax012"], ["prev3"]), n("Reshape", ["prev3", "shape_k"], ["prev"]),
        n("Reshape", ["level", "shape_k"], ["level3"]),
        n("Sub", ["level3", "prev"], ["delta"]), n("Greater", ["delta", "rise"], ["rising"]),
        n("ReduceMax", ["level3"], ["loudest"], keepdims=1), n("Sub", ["loudest", "span"], ["near"]),
        n("Greater", ["level3", "near"], ["strong"]), n("Greater", ["level3", "floor"], ["held"]),
        # a peak across pitch: above both neighbouring keys (an attack's broadband click is not)
        n("Pad", ["level3", "pad_lr"], ["level_lr"], mode="edge"),
        n("Slice", ["level_lr", "lo_s", "lo_e", "ax2"], ["below"]),
        n("Slice", ["level_lr", "hi_s", "hi_e", "ax2"], ["above"]),
        n("Greater", ["level3", "below"], ["over_below"]), n("Greater", ["level3", "above"], ["over_above"]),
        n("And", ["over_below", "over_above"], ["peak"]),
        n("And", ["rising", "strong"], ["onset0"]), n("And", ["onset0", "held"], ["onset1"]),
        n("And", ["onset1", "peak"], ["onset"]),
        n("Where", ["held", "two", "zero"], ["held_state"]),
        n("Where", ["onset", "three", "held_state"], ["previous_output_out"]),
        # levels carried in the first row of lstm_h
        n("Pad", ["level3", "pad"], ["level_pad"]),
        n("Slice", ["lstm_h", "h1_s", "h1_e", "ax012"], ["h1"]),
        n("Concat", ["level_pad", "h1"], ["lstm_h_out"], axis=0),
        n("Identity", ["mel_buffer"], ["mel_buffer_out"]), n("Identity", ["cnn_cache_1"], ["cnn_cache_1_out"]),
        n("Identity", ["cnn_cache_2"], ["cnn_cache_2_out"]), n("Identity", ["lstm_c"], ["lstm_c_out"]),
        # signal: the step's mean square
        n("Mul", ["audio_chunk", "audio_chunk"], ["sq"]), n("ReduceMean", ["sq"], ["ms"], keepdims=0),
        n("Greater", ["ms", "sig"], ["active0"]), n("Reshape", ["active0", "shape_1"], ["signal_active"]),
        n("Add", ["silence_count", "one"], ["quiet_more"]),
        n("Where", ["signal_active", "zero1", "quiet_more"], ["silence_count_out"]),
    ]
    g = helper.make_graph(nodes, "designed_streaming", inputs, outputs, inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)], producer_name="norvane-designed")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


if __name__ == "__main__":
    onnx.save(build(), sys.argv[1])
