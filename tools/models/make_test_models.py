#!/usr/bin/python3
"""Writes small, deliberately wrong core networks for the loader's and the runner's tests."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

T, BANDS, WINDOWS, CLASSES, CTX = 691, 229, 6, 90, 256


def model(inputs, outputs, nodes, inits=()):
    g = helper.make_graph(nodes, "test", inputs, outputs, list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)], producer_name="norvane-tests")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def feats(name="feats", dtype=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, dtype, [1, T, BANDS, WINDOWS])


def filled(out, shape, value=0.0, dtype=np.float32):
    """A node filling `out` with `value` in the given shape (taken from the input so it is not folded away)."""
    return [
        helper.make_node("ReduceSum", ["feats"], [out + "_sum"], keepdims=0),
        helper.make_node("Mul", [out + "_sum", out + "_zero"], [out + "_z"]),
        helper.make_node("Cast", [out + "_z"], [out + "_zc"], to=onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(dtype)]),
        helper.make_node("Add", [out + "_zc", out + "_value"], [out + "_v"]),
        helper.make_node("Expand", [out + "_v", out + "_shape"], [out]),
    ], [
        numpy_helper.from_array(np.float32(0.0), out + "_zero"),
        numpy_helper.from_array(np.asarray(value, dtype=dtype), out + "_value"),
        numpy_helper.from_array(np.asarray(shape, dtype=np.int64), out + "_shape"),
    ]


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    s_out = helper.make_tensor_value_info("S", TensorProto.FLOAT, [T, T, CLASSES])
    ctx_out = helper.make_tensor_value_info("ctx", TensorProto.FLOAT, [CLASSES, T, CTX])
    s_nodes, s_inits = filled("S", [T, T, CLASSES], -1.0)
    c_nodes, c_inits = filled("ctx", [CLASSES, T, CTX], 0.0)

    # The input under another name.
    renamed = model([feats("features")], [s_out, ctx_out],
                    [helper.make_node("Identity", ["features"], ["feats"])] + s_nodes + c_nodes, s_inits + c_inits)
    # "S" as 64-bit integers.
    si_nodes, si_inits = filled("S", [T, T, CLASSES], -1, np.int64)
    int_scores = model([feats()], [helper.make_tensor_value_info("S", TensorProto.INT64, [T, T, CLASSES]), ctx_out],
                       si_nodes + c_nodes, si_inits + c_inits)
    # No "ctx".
    no_ctx = model([feats()], [s_out], s_nodes, s_inits)
    # Shapes left open in the file (the size depends on the input's values), but "S" far smaller than the
    # decoder reads.
    ss_nodes = [
        helper.make_node("ReduceSum", ["feats"], ["S_sum"], keepdims=0),
        helper.make_node("Mul", ["S_sum", "S_zero"], ["S_z"]),
        helper.make_node("Add", ["S_z", "S_ten"], ["S_tenf"]),
        helper.make_node("Cast", ["S_tenf"], ["S_teni"], to=TensorProto.INT64),
        helper.make_node("Reshape", ["S_teni", "S_one"], ["S_dim"]),
        helper.make_node("Concat", ["S_dim", "S_dim", "S_classes"], ["S_shape"], axis=0),
        helper.make_node("Expand", ["S_value", "S_shape"], ["S"]),
    ]
    ss_inits = [numpy_helper.from_array(np.float32(0.0), "S_zero"), numpy_helper.from_array(np.float32(10.0), "S_ten"),
                numpy_helper.from_array(np.asarray([1], np.int64), "S_one"),
                numpy_helper.from_array(np.asarray([CLASSES], np.int64), "S_classes"),
                numpy_helper.from_array(np.float32(-1.0), "S_value")]
    short_scores = model([feats()], [helper.make_tensor_value_info("S", TensorProto.FLOAT, ["e", "b", CLASSES]), ctx_out],
                         ss_nodes + c_nodes, ss_inits + c_inits)
    # A correct interface whose scores are all negative.
    silent = model([feats()], [s_out, ctx_out], s_nodes + c_nodes, s_inits + c_inits)
    for name, m in [("renamed_input", renamed), ("int_scores", int_scores), ("no_ctx", no_ctx),
                    ("short_scores", short_scores), ("silent", silent)]:
        onnx.save(m, os.path.join(out_dir, name + ".onnx"))


if __name__ == "__main__":
    main()
