#!/usr/bin/python3
"""Second round of training: goes on from a shipped model's weights with data aimed at its weaknesses, and
writes transkun_core.onnx and transkun_aux.safetensors.

The network's weights are read back from a transkun_core.onnx written by export.py (its residual blocks'
batch norms were folded into their convolutions there; they come back as those convolutions and norms that
do nothing, whose statistics stay fixed while training). The data, cached in the work folder:
  - new pieces of the first round's styles (a seed of their own);
  - pieces of keys struck again 90 to 160 ms apart, soft inner voices of slow chords and waltzes, fast runs
    and octaves at the top of the keyboard (pieces.ROUND2_STYLES);
both with the harder variation: 22.05 kHz sources, more rooms, lossy codecs (data.augment). Only the
training timbres (data.TIMBRES) are rendered.

usage: finetune.py WORK_DIR OUT_DIR [--init resources/models/transkun_core.onnx] [--steps N | --steps 0 --minutes M]
                   [--threads T] [--stop-after N] [--onset-bias B] [--export-only]
--export-only writes the --init network (an exported core model or a checkpoint.pt) again with today's export
(its interval scores and context vectors), without data or training: the weights stay as they are.
Seeded, with a fixed number of steps: the same command gives the same data and, up to the order of
floating-point sums across threads, the same network.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import data  # noqa: E402
import pieces  # noqa: E402
import train  # noqa: E402

SEED = train.TARGETED_SEED


def load_exported(path):
    """A network of the exported core model's shape, with its weights."""
    import model
    import onnx
    import torch
    from onnx import numpy_helper
    graph = onnx.load(path).graph
    weights = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    convs = [n for n in graph.node if n.op_type == "Conv" and not n.input[1].startswith("net.")]
    net = model.Net(**model.shape_of(weights["net.mix.weight"].shape[0], len(convs)))
    state = net.state_dict()
    for name in state:
        if name.startswith("blocks.") or name.startswith("norms.") or name.endswith("num_batches_tracked"):
            continue
        state[name] = torch.from_numpy(weights["net." + name].copy()).reshape(state[name].shape)
    # The blocks' convolutions, in the order of their dilations, with their norms folded in.
    dilation = lambda n: next(list(a.ints)[0] for a in n.attribute if a.name == "dilations")
    convs.sort(key=dilation)
    assert len(convs) == len(net.blocks), f"{len(convs)} folded convolutions for {len(net.blocks)} blocks"
    for k, node in enumerate(convs):
        state[f"blocks.{k}.weight"] = torch.from_numpy(weights[node.input[1]].copy())
        state[f"blocks.{k}.bias"] = torch.from_numpy(weights[node.input[2]].copy())
        eps = net.norms[k].eps
        state[f"norms.{k}.weight"] = torch.ones_like(state[f"norms.{k}.weight"])
        state[f"norms.{k}.bias"] = torch.zeros_like(state[f"norms.{k}.bias"])
        state[f"norms.{k}.running_mean"] = torch.zeros_like(state[f"norms.{k}.running_mean"])
        state[f"norms.{k}.running_var"] = torch.full_like(state[f"norms.{k}.running_var"], 1.0 - eps)
    net.load_state_dict(state)
    return net


def export_only(init, out, scoring):
    """Writes the network of an exported core model or of a training checkpoint (.pt) as the model files."""
    import model
    import export
    net = model.load_checkpoint(init) if init.endswith(".pt") else load_exported(init)
    export.write_models(net, out, train.front_end_tables(), scoring)


def main():
    train.keep_freed_memory()
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("work")
    ap.add_argument("out")
    ap.add_argument("--init", default=os.path.join(HERE, "..", "..", "resources", "models", "transkun_core.onnx"))
    ap.add_argument("--pieces", type=int, default=144, help="new pieces of the first round's styles")
    ap.add_argument("--targeted", type=int, default=144, help="pieces of the second round's styles")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--steps", type=int, default=2500, help="training steps (0: as many as --minutes allow)")
    ap.add_argument("--minutes", type=float, default=45.0)
    ap.add_argument("--lr", type=float, default=5e-4)
    ap.add_argument("--stop-after", type=int, default=None,
                    help="ends at this step, the learning rate following the schedule of --steps")
    ap.add_argument("--onset-bias", type=float, default=None,
                    help="the export's onset bias instead of export.SCORING's (chosen with tune.py)")
    ap.add_argument("--data-only", action="store_true")
    ap.add_argument("--export-only", action="store_true")
    args = ap.parse_args()
    import export
    scoring = dict(export.SCORING)
    if args.onset_bias is not None:
        scoring["onset_bias"] = args.onset_bias
    if args.export_only:
        export_only(args.init, args.out, scoring)
        return
    timbres = list(range(len(data.TIMBRES)))
    general, targeted = os.path.join(args.work, "general"), os.path.join(args.work, "targeted")
    train.build_data(targeted, args.targeted, SEED, timbres, 2, args.threads, pieces.ROUND2_STYLES)
    train.build_data(general, args.pieces, SEED + 1, timbres, 2, args.threads)
    train.build_data(os.path.join(args.work, "valid"), 24, train.SEED + 7, timbres, False, args.threads)
    if args.data_only:
        return
    import model
    net = load_exported(args.init)
    net = model.train([general, targeted], os.path.join(args.work, "valid"), args.minutes, args.threads,
                      os.path.join(args.work, "checkpoint.pt"), SEED, args.steps or None, net=net, lr=args.lr,
                      stop_after=args.stop_after)
    export.write_models(net, args.out, train.front_end_tables(), scoring)


if __name__ == "__main__":
    main()
