"""Gives an exported recogniser a free batch dimension, weights untouched, so
the library can read all the crops of an image in one inference.

  /usr/bin/python3 training/free_batch.py training/export/rec_int8.onnx training/export/rec_int8.onnx

Refuses a graph that reshapes or flattens (which could fix the batch at one),
then checks with ONNX Runtime that every row of a batch of crops scores as the
crop alone does, and prints the largest difference and the time per crop at
batch 1 and 12.
"""
import argparse
import os
import sys
import time

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import config as C
import ort

BATCH_FIXING_OPS = {"Reshape", "Flatten", "Shape", "Expand", "Tile", "ConstantOfShape"}


def free_batch(model, name="n"):
    fixing = sorted({n.op_type for n in model.graph.node} & BATCH_FIXING_OPS)
    if fixing:
        raise SystemExit("the graph has %s: it may depend on a batch of one; export it with a free batch "
                         "instead" % ", ".join(fixing))
    for value in list(model.graph.input) + list(model.graph.output):
        dim = value.type.tensor_type.shape.dim[0]
        dim.ClearField("dim_value")
        dim.dim_param = name
    del model.graph.value_info[:]  # shapes inferred for a batch of one
    onnx.checker.check_model(model)
    return model


def per_crop_ms(sess, x, iters):
    sess.run(x, (len(x), len(C.ALPHABET)))
    start = time.perf_counter()
    for _ in range(iters):
        sess.run(x, (len(x), len(C.ALPHABET)))
    return (time.perf_counter() - start) / iters / len(x) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("src")
    ap.add_argument("out")
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    onnx.save(free_batch(onnx.load(a.src)), a.out)

    sess = ort.Session(a.out, (1, len(C.ALPHABET)), a.threads)
    rng = np.random.default_rng(0)
    crops = rng.uniform(-1, 1, (12, 3, C.REC_SIZE, C.REC_SIZE)).astype(np.float32)
    batch = sess.run(crops, (len(crops), len(C.ALPHABET)))
    alone = np.concatenate([sess.run(crops[i:i + 1], (1, len(C.ALPHABET))) for i in range(len(crops))])
    worst = float(np.abs(batch - alone).max())
    print("%s: batch rows against crops alone, largest difference %.3g; ms per crop %.3f at batch 1, %.3f at 12"
          % (a.out, worst, per_crop_ms(sess, crops[:1], 200), per_crop_ms(sess, crops, 20)))
    if worst > 1e-4:
        raise SystemExit("batch rows differ from the crops alone")


if __name__ == "__main__":
    main()
