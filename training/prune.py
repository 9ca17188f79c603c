"""Starts a slimmer detector from a trained one: the same layers with fewer
channels (and optionally fewer residual blocks), each kept channel carrying the
trained weights, so that fine-tuning starts near what the trained network
computes instead of from scratch.

  /usr/bin/python3 training/prune.py training/checkpoints/det_lf_last.pt det_lfs \\
      training/runs/det_lfs/init.pt

Every tensor of one width (a stage's blocks, the decoder step that adds to it,
the lateral convolution that feeds that step) shares one channel order, so the
channels are chosen per width: those whose activations, on a few synthetic
scenes of the training fonts, are largest on average at the stage's output and
at its decoder step.  Blocks the slimmer architecture lacks are left out.  The
widths of the two architectures must differ from one another within each
(they name the width a tensor belongs to).  Start a run from the result with
train_det.py --init.

Cut at once, the network reads nothing until trained again.  A snapshot of a
train_det.py --fade-to run carries the channels it faded out; once they are
gone (the end of --fade-steps), exactly those are cut and the output stays the
same.
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import models
from quantize import det_inputs


def channel_importance(net, inputs):
    """{width: mean |activation| per channel} at the stage outputs and decoder steps."""
    sums = {}
    hooks = []

    def hook(_, __, out):
        c = out.shape[1]
        sums.setdefault(c, torch.zeros(c))
        sums[c] += out.detach().abs().mean(dim=(0, 2, 3))

    for name in ("s2", "s3", "s4", "s5", "d2", "d3", "d4"):
        hooks.append(getattr(net, name).register_forward_hook(hook))
    with torch.no_grad():
        for x in inputs:
            net(torch.from_numpy(x))
    for h in hooks:
        h.remove()
    return sums


def prune(src_state, src_net, dst_net, inputs, keep=None):
    """keep: {width: channel indices} chosen already (a faded run's), else ranked on inputs."""
    src_w = set(src_net_widths(src_net))
    dst_state = dst_net.state_dict()
    if keep is None:
        importance = channel_importance(src_net, inputs)
        keep = {}
        for (old, new) in zip(src_net_widths(src_net), src_net_widths(dst_net)):
            if new > old:
                raise SystemExit("width %d -> %d: a slimmer network only" % (old, new))
            order = torch.argsort(importance[old], descending=True) if old in importance else torch.arange(old)
            keep[old] = torch.sort(order[:new]).values
    elif any(len(keep[old]) != new for old, new in zip(src_net_widths(src_net), src_net_widths(dst_net))):
        raise SystemExit("the checkpoint's kept channels are not this architecture's widths")
    out = {}
    for k, t in dst_state.items():
        s = src_state[k]
        for d in range(s.dim()):
            if s.shape[d] != t.shape[d]:
                if s.shape[d] not in src_w:
                    raise SystemExit("%s: dimension %d (%d) is no channel width" % (k, d, s.shape[d]))
                s = s.index_select(d, keep[s.shape[d]])
        out[k] = s.clone()
    return out, keep


def src_net_widths(net):
    return [net.stem[0].out_channels, net.s2[0].pw[0].out_channels, net.s3[0].pw[0].out_channels,
            net.s4[0].pw[0].out_channels, net.s5[0].pw[0].out_channels]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("src", help="trained detector checkpoint")
    ap.add_argument("arch", help="the slimmer architecture (models.DET_ARCHS)")
    ap.add_argument("out", help="checkpoint to write (model weights; start a run with --init)")
    ap.add_argument("--n", type=int, default=8, help="synthetic scenes that rank the channels")
    ap.add_argument("--seed", type=int, default=32000)
    a = ap.parse_args()
    torch.set_num_threads(2)
    st = torch.load(a.src, map_location="cpu")
    src = models.make_detector(st["arch"])
    src.load_state_dict(st["model"])
    src.eval()
    dst = models.make_detector(a.arch)
    faded = st.get("fade_keep")
    if faded is not None:
        # a train_det.py --fade-to run: cut exactly the channels it faded, once they are gone
        if st.get("fade_to") != a.arch:
            raise SystemExit("%s faded towards %s, not %s" % (a.src, st.get("fade_to"), a.arch))
        if st.get("fade_alpha", 1.0) > 0:
            raise SystemExit("%s: the dropped channels are still at %.3f of their weight; cutting "
                             "them now would change the network" % (a.src, st["fade_alpha"]))
    state, keep = prune(st["model"], src, dst, det_inputs(a.n, a.seed), faded)
    dst.load_state_dict(state)
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    torch.save({"model": state, "arch": a.arch, "step": 0, "pruned_from": a.src}, a.out)
    print("%s: %s with %d parameters from %s (%d); channels kept per width: %s" % (
        a.out, a.arch, models.n_params(dst), st["arch"], models.n_params(src),
        ", ".join("%d of %d" % (len(v), k) for k, v in sorted(keep.items()))))


if __name__ == "__main__":
    main()
