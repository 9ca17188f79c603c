"""Shrinks a trained detector to a slimmer architecture while it trains.

Cutting channels at once (prune.py) leaves a network that reads nothing until
it is trained again, nearly from scratch.  Here the channels the slimmer
architecture drops are instead scaled by a factor that falls from 1 to 0 over
a number of steps, so the network stays close to what it computed and moves
its work onto the channels it keeps.  Once the factor is 0 those channels are
exactly zero everywhere, and prune.py cuts them without changing the output.

Every tensor of a dropped width leaves a batch norm (the detector's
convolutions all end in one), so scaling the batch norms' outputs reaches all
of them; additions and upsampling of scaled tensors stay scaled.

A snapshot taken before the fade ends is read as the full architecture with
the scaling folded into those batch norms' scale and shift:

  /usr/bin/python3 training/fade.py training/runs/det_lft4/step_00500.pt OUT.pt
"""
import argparse
import sys

import torch
import torch.nn as nn

import models
import prune
from quantize import det_inputs


def kept_channels(init_state, init_arch, slim_arch, n=8, seed=32000):
    """{width: kept channel indices}, ranked as prune.py ranks them on the
    weights the run starts from (the same every time, so a resumed run fades
    the same channels)."""
    src = models.make_detector(init_arch)
    src.load_state_dict(init_state)
    src.eval()
    _, keep = prune.prune(init_state, src, models.make_detector(slim_arch), det_inputs(n, seed))
    return keep


class ChannelFade:
    def __init__(self, net, keep, steps):
        if steps < 1:
            raise ValueError("fade steps: at least 1")
        self.keep, self.steps, self.alpha = keep, steps, 1.0
        self.masks = {}
        for width, idx in keep.items():
            if len(idx) < width:
                m = torch.zeros(width)
                m[idx] = 1.0
                self.masks[width] = m
        self.hooks = [mod.register_forward_hook(self._scale) for mod in net.modules()
                      if isinstance(mod, nn.BatchNorm2d) and mod.num_features in self.masks]

    def _scale(self, mod, _, out):
        m = self.masks[mod.num_features]
        return out * (m + self.alpha * (1.0 - m)).view(1, -1, 1, 1)

    def at_step(self, step):
        self.alpha = max(0.0, 1.0 - step / self.steps)
        return self.alpha


def folded(snapshot):
    """The snapshot's weights with its dropped channels' scaling folded into
    the batch norms that carry it (exact: a ReLU after them commutes with a
    non-negative scale)."""
    keep, alpha = snapshot["fade_keep"], snapshot["fade_alpha"]
    state = dict(snapshot["model"])
    for k in [k for k in state if k.endswith(".running_var")]:
        p = k[:-len("running_var")]
        width = state[k].shape[0]
        if width in keep and len(keep[width]) < width:
            m = torch.full((width,), float(alpha))
            m[keep[width]] = 1.0
            state[p + "weight"] = state[p + "weight"] * m
            state[p + "bias"] = state[p + "bias"] * m
    return state


def main():
    ap = argparse.ArgumentParser(description="fold a train_det.py --fade-to snapshot's scaling into its weights")
    ap.add_argument("snapshot")
    ap.add_argument("out", help="checkpoint of the full architecture, to export or evaluate")
    a = ap.parse_args()
    st = torch.load(a.snapshot, map_location="cpu")
    if "fade_keep" not in st:
        raise SystemExit("%s is no --fade-to snapshot" % a.snapshot)
    torch.save({"model": folded(st), "arch": st["arch"], "step": st["step"]}, a.out)
    print("%s: %s at step %d, dropped channels at %.3f" % (a.out, st["arch"], st["step"], st["fade_alpha"]))


if __name__ == "__main__":
    sys.exit(main())
