#!/usr/bin/python3
"""Writes hands.onnx, the hand-separation model: ten finger scores per note of a window of notes.

Inputs  "pitch" int64 [1, L]      MIDI pitch - 21 of each note, notes in time order
        "feat"  float [1, L, 11]  per-note features; this model reads feature 7, the chord's span / 24,
                                  and feature 8, the note's rank in its chord (0 lowest ... 1 highest,
                                  0.5 alone)
Output  "logits" float [1, L, 10] left-hand fingers 1 to 5, then right-hand fingers 1 to 5

The network is a fixed rule, not a trained one:
  hand  h = w (split - p) + CENTRE_WEIGHT (CENTRE - p), positive for the left hand, where split lies
        SPLIT_AT of the way from the lowest to the highest pitch among the note's NEIGHBOURS nearest notes
        on either side (a left hand's accompaniment spreads wider than a right hand's melody, so a little
        above halfway), and w = min(1, (highest - lowest) / FULL_RANGE) trusts that split only when both
        hands seem to be playing (a wide local range); plus CHORD_WEIGHT (0.5 - rank) c, which leans a wide
        chord's lower notes left and its upper notes right, c rising from 0 at a span of CHORD_ONE_HAND
        semitones (one hand's triad) to 1 at CHORD_SPAN (an octave, parallel hands);
  finger  the right hand's finger j (0 thumb ... 4 little) scores -FINGER_SHARPNESS (rank - j/4)^2, the left
        hand's mirrored (its thumb is on the chord's top);
  logits  left fingers + s h / 2, right fingers - s h / 2 with s = HAND_SCALE, so the log-sum-exp
        difference of the two hands' rows is exactly s h (the finger parts mirror each other).

Usage: generate.py OUTPUT.onnx [VARIANT]   (variants other than "model" are broken files for the tests)
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

NEIGHBOURS = 12          # notes on each side whose pitch range places the split between the hands
SPLIT_AT = 0.58
FULL_RANGE = 24.0        # semitones of local range at which the local midpoint is fully trusted
CENTRE = 60.0            # middle C: below leans left, above leans right
CENTRE_WEIGHT = 0.35
HAND_SCALE = 0.5         # logits per semitone of hand score
FINGER_SHARPNESS = 6.0
RANK_FEATURE = 8
SPAN_FEATURE = 7         # (highest - lowest pitch of the chord) / 24
CHORD_WEIGHT = 12.0      # semitones of hand score between the ends of a chord that spans both hands
CHORD_ONE_HAND = 7.0     # a chord at most this wide (a fifth) may well be one hand's
CHORD_SPAN = 12.0        # a chord this wide or wider is most likely shared by the hands


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def build(variant="model"):
    k = 2 * NEIGHBOURS + 1
    inits = [
        const("c21", 21.0), const("centre", CENTRE), const("centre_w", CENTRE_WEIGHT),
        const("split_at", SPLIT_AT), const("half", 0.5), const("inv_range", 1.0 / FULL_RANGE), const("one", 1.0),
        const("scale", HAND_SCALE * 0.5), const("neg_sharp", -FINGER_SHARPNESS),
        const("right_pos", np.arange(5, dtype=np.float32) / 4.0),
        const("left_pos", (4 - np.arange(5, dtype=np.float32)) / 4.0),
        const("ax1", [1], np.int64), const("shape_l1", [1, -1, 1], np.int64),
        const("rank_start", [RANK_FEATURE], np.int64), const("rank_end", [RANK_FEATURE + 1], np.int64),
        const("ax2", [2], np.int64),
        const("span_start", [SPAN_FEATURE], np.int64), const("span_end", [SPAN_FEATURE + 1], np.int64),
        const("span_scale", 24.0 / (CHORD_SPAN - CHORD_ONE_HAND)),
        const("span_shift", CHORD_ONE_HAND / (CHORD_SPAN - CHORD_ONE_HAND)), const("zero", 0.0),
        const("chord_w", CHORD_WEIGHT),
        const("shape_1l", [1, 1, -1], np.int64),
    ]
    nodes = [
        # absolute pitch, [1, 1, L]
        helper.make_node("Cast", ["pitch"], ["pf0"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["pf0", "c21"], ["pf"]),
        helper.make_node("Unsqueeze", ["pf", "ax1"], ["x"]),
        # local highest and lowest pitch over the neighbours
        helper.make_node("MaxPool", ["x"], ["hi"], kernel_shape=[k], pads=[NEIGHBOURS, NEIGHBOURS], strides=[1]),
        helper.make_node("Neg", ["x"], ["nx"]),
        helper.make_node("MaxPool", ["nx"], ["nlo"], kernel_shape=[k], pads=[NEIGHBOURS, NEIGHBOURS], strides=[1]),
        helper.make_node("Neg", ["nlo"], ["lo"]),
        helper.make_node("Sub", ["hi", "lo"], ["range"]),
        helper.make_node("Mul", ["range", "split_at"], ["above_lo"]),
        helper.make_node("Add", ["lo", "above_lo"], ["mid"]),
        helper.make_node("Mul", ["range", "inv_range"], ["w0"]),
        helper.make_node("Min", ["w0", "one"], ["w"]),
        # hand score
        helper.make_node("Sub", ["mid", "x"], ["dmid"]),
        helper.make_node("Mul", ["dmid", "w"], ["local"]),
        helper.make_node("Sub", ["centre", "x"], ["dc"]),
        helper.make_node("Mul", ["dc", "centre_w"], ["global"]),
        helper.make_node("Add", ["local", "global"], ["h_pitch"]),
        # a wide chord leans its lower notes left and its upper notes right
        helper.make_node("Slice", ["feat", "rank_start", "rank_end", "ax2"], ["rank_c"]),
        helper.make_node("Slice", ["feat", "span_start", "span_end", "ax2"], ["span_c"]),
        helper.make_node("Mul", ["span_c", "span_scale"], ["span_rel0"]),
        helper.make_node("Sub", ["span_rel0", "span_shift"], ["span_rel"]),
        helper.make_node("Clip", ["span_rel", "zero", "one"], ["span_w"]),
        helper.make_node("Sub", ["half", "rank_c"], ["centred_rank"]),
        helper.make_node("Mul", ["centred_rank", "span_w"], ["chord0"]),
        helper.make_node("Mul", ["chord0", "chord_w"], ["chord1"]),
        helper.make_node("Reshape", ["chord1", "shape_1l"], ["chord"]),      # [1, 1, L]
        helper.make_node("Add", ["h_pitch", "chord"], ["h0"]),
        helper.make_node("Mul", ["h0", "scale"], ["h1"]),
        helper.make_node("Reshape", ["h1", "shape_l1"], ["h"]),           # [1, L, 1]
        # finger scores from the rank in the chord
        helper.make_node("Slice", ["feat", "rank_start", "rank_end", "ax2"], ["rank"]),  # [1, L, 1]
        helper.make_node("Sub", ["rank", "right_pos"], ["dr"]),            # [1, L, 5]
        helper.make_node("Mul", ["dr", "dr"], ["dr2"]),
        helper.make_node("Mul", ["dr2", "neg_sharp"], ["rf"]),
        helper.make_node("Sub", ["rank", "left_pos"], ["dl"]),
        helper.make_node("Mul", ["dl", "dl"], ["dl2"]),
        helper.make_node("Mul", ["dl2", "neg_sharp"], ["lf"]),
        helper.make_node("Add", ["lf", "h"], ["left"]),
        helper.make_node("Sub", ["rf", "h"], ["right"]),
        helper.make_node("Concat", ["left", "right"], ["rows"], axis=2),
    ]
    # Broken variants for the tests: another output name, a row too short, integer output.
    out_name, out_type, out_width = "logits", TensorProto.FLOAT, 10
    if variant == "model":
        nodes.append(helper.make_node("Identity", ["rows"], ["logits"]))
    elif variant == "no-logits":
        out_name = "scores"
        nodes.append(helper.make_node("Identity", ["rows"], ["scores"]))
    elif variant == "short-rows":
        out_width = 9
        inits += [const("s0", [0], np.int64), const("s9", [9], np.int64)]
        nodes.append(helper.make_node("Slice", ["rows", "s0", "s9", "ax2"], ["logits"]))
    elif variant == "int-logits":
        out_type = TensorProto.INT64
        nodes.append(helper.make_node("Cast", ["rows"], ["logits"], to=TensorProto.INT64))
    else:
        sys.exit(f"unknown variant {variant}")
    graph = helper.make_graph(
        nodes, "hands",
        [helper.make_tensor_value_info("pitch", TensorProto.INT64, [1, "L"]),
         helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, "L", 11])],
        [helper.make_tensor_value_info(out_name, out_type, [1, "L", out_width])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="norvane")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: generate.py OUTPUT.onnx [VARIANT]")
    onnx.save(build(sys.argv[2] if len(sys.argv) == 3 else "model"), sys.argv[1])


if __name__ == "__main__":
    main()
