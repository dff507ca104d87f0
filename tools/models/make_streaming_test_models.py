#!/usr/bin/python3
"""Writes small streaming networks for the streaming model's tests. Each has the ten inputs; the probe's
key states are read straight from the audio: key k (k < 87) takes round(audio_chunk[k]), the last key is 3
on a step that starts from reset and 0 otherwise, and signal_active is audio_chunk[88] > 0.5."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

STATES = [
    ("audio_buffer", TensorProto.FLOAT, [1, 5120]),
    ("mel_buffer", TensorProto.FLOAT, [1, 229, 7]),
    ("cnn_cache_1", TensorProto.FLOAT, [1, 64, 5, 229]),
    ("cnn_cache_2", TensorProto.FLOAT, [1, 64, 3, 114]),
    ("lstm_h", TensorProto.FLOAT, [2, 1, 512]),
    ("lstm_c", TensorProto.FLOAT, [2, 1, 512]),
    ("previous_output", TensorProto.INT64, [1, 1, 88]),
    ("silence_count", TensorProto.INT64, [1]),
]


def c(name, value, dtype):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def probe(keys=88, with_signal=True):
    inputs = [helper.make_tensor_value_info("audio_chunk", TensorProto.FLOAT, [1, 512]),
              helper.make_tensor_value_info("reset", TensorProto.BOOL, [1])]
    inputs += [helper.make_tensor_value_info(n, t, s) for n, t, s in STATES]
    nodes, inits, outputs = [], [], []
    for n, t, s in STATES:
        if n in ("previous_output", "silence_count"):
            continue
        nodes.append(helper.make_node("Identity", [n], [n + "_out"]))
        outputs.append(helper.make_tensor_value_info(n + "_out", t, s))
    inits += [c("starts", [0, 0], np.int64), c("ends", [1, 87], np.int64), c("sig_starts", [0, 88], np.int64),
              c("sig_ends", [1, 89], np.int64), c("axes", [0, 1], np.int64), c("half", 0.5, np.float32),
              c("three", [3], np.int64), c("zero", [0], np.int64), c("one", [1], np.int64),
              c("shape", [1, 1, keys], np.int64), c("flat", [1], np.int64)]
    nodes += [
        helper.make_node("Slice", ["audio_chunk", "starts", "ends", "axes"], ["keys_f"]),
        helper.make_node("Round", ["keys_f"], ["keys_r"]),
        helper.make_node("Cast", ["keys_r"], ["keys_i"], to=TensorProto.INT64),
        helper.make_node("Where", ["reset", "three", "zero"], ["last"]),
        helper.make_node("Reshape", ["last", "flat"], ["last_f"]),
        helper.make_node("Unsqueeze", ["last_f", "zero"], ["last_2"]),
        helper.make_node("Concat", ["keys_i", "last_2"], ["all_keys"], axis=1),
    ]
    if keys == 88:
        nodes.append(helper.make_node("Reshape", ["all_keys", "shape"], ["previous_output_out"]))
    else:
        inits.append(c("kend", [1, keys], np.int64))
        nodes += [helper.make_node("Slice", ["all_keys", "starts", "kend", "axes"], ["some_keys"]),
                  helper.make_node("Reshape", ["some_keys", "shape"], ["previous_output_out"])]
    outputs.append(helper.make_tensor_value_info("previous_output_out", TensorProto.INT64, [1, 1, keys]))
    nodes.append(helper.make_node("Add", ["silence_count", "one"], ["silence_count_out"]))
    outputs.append(helper.make_tensor_value_info("silence_count_out", TensorProto.INT64, [1]))
    if with_signal:
        nodes += [helper.make_node("Slice", ["audio_chunk", "sig_starts", "sig_ends", "axes"], ["sig"]),
                  helper.make_node("Greater", ["sig", "half"], ["sig_b"]),
                  helper.make_node("Reshape", ["sig_b", "flat"], ["signal_active"])]
        outputs.append(helper.make_tensor_value_info("signal_active", TensorProto.BOOL, [1]))
    g = helper.make_graph(nodes, "probe", inputs, outputs, inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)], producer_name="norvane-tests")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    onnx.save(probe(), os.path.join(out_dir, "streaming_probe.onnx"))
    onnx.save(probe(keys=87), os.path.join(out_dir, "streaming_87_keys.onnx"))
    onnx.save(probe(with_signal=False), os.path.join(out_dir, "streaming_no_signal.onnx"))


if __name__ == "__main__":
    main()
