"""Re-estimate a detector's batch-norm running statistics on training windows.

  /usr/bin/python3 training/recalibrate_bn.py CKPT OUT [--batches 150] [data options]

A run with close-ups (--closeups) and without --freeze-bn passes each whole 768
close-up alone in training mode, so every step pulls the running statistics
towards one close-up's own; the network is then read with statistics half made
of close-ups.  This recomputes them as the plain average over windows of the
training scenes (no weight changes), and writes a weights-only checkpoint.
"""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import config as C
import export
import models
import plates
import synth
from train_det import DetData


def recalibrate(net, batches):
    """Cumulative average of every batch norm's statistics over `batches`."""
    norms = [(m, m.momentum) for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    for m, _ in norms:
        m.reset_running_stats()
        m.momentum = None  # cumulative moving average
    net.train()
    with torch.no_grad():
        for x in batches:
            net.logits(x)
    for m, momentum in norms:
        m.momentum = momentum
    net.eval()
    return net


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("ckpt")
    ap.add_argument("out")
    ap.add_argument("--arch", default=None)
    ap.add_argument("--batches", type=int, default=150, help="batches of 8 windows")
    ap.add_argument("--seed", type=int, default=31000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--plates", type=float, default=0.0)
    ap.add_argument("--clutter", type=float, default=synth.CLUTTER_MEAN)
    ap.add_argument("--script-clutter", type=float, default=synth.SCRIPT_CLUTTER)
    ap.add_argument("--mixed-case-bg", action="store_true")
    plates.add_arguments(ap)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)

    net, state = export.load("det", a.ckpt, a.arch)
    models.set_pointwise_dilation(net, 2)
    cfg = C.DET
    data = DetData(seed=a.seed, T=cfg["crop"], plates=a.plates, plate_fonts=a.plate_fonts,
                   plate_runs=a.plate_runs, plate_emblems=a.plate_emblems, plate_narrow=a.plate_narrow,
                   plate_small=a.plate_small, clutter=a.clutter, script_clutter=a.script_clutter,
                   mixed_case_bg=a.mixed_case_bg)
    dl = torch.utils.data.DataLoader(data, batch_size=cfg["batch"], sampler=range(a.batches * cfg["batch"]),
                                     num_workers=1, prefetch_factor=4)
    recalibrate(net, (x for x, _, _ in dl))
    models.set_pointwise_dilation(net, 1)
    torch.save({"model": net.state_dict(), "arch": state["arch"] if a.arch is None else a.arch,
                "step": state.get("step")}, a.out)
    print("statistics of %d windows written to %s" % (a.batches * cfg["batch"], a.out))


if __name__ == "__main__":
    main()
