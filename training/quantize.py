"""Post-training int8 quantization of an exported network, in ONNX's QDQ form.

  /usr/bin/python3 training/quantize.py det training/export/det.onnx training/export/det_int8.onnx
  /usr/bin/python3 training/quantize.py rec training/export/rec.onnx training/export/rec_int8.onnx

The float network runs on synthetic calibration inputs of the training fonts
(never the held-out fonts, never a real photograph); every activation tensor
(the output of each convolution, addition and resize, after its ReLU) gets the
uint8 range that loses least of what those inputs put through it. The graph
then carries QuantizeLinear/DequantizeLinear pairs on those tensors and the
convolution weights as int8 per output channel; ONNX Runtime fuses them into
integer convolutions and additions at load (its basic level and above). A
ReLU before a quantized tensor is dropped: its uint8 range starts at 0, so
quantizing clamps what the ReLU clamped. The detector's last convolution, its
softmax and its final resize stay float, as does any tensor given to --float.

Prints how far the int8 network's answers are from the float one's on inputs
of another seed: the share of detector pixels whose winning class changes and
the recogniser's top-1 agreement.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import config as C
import ort

SAMPLE_PER_TENSOR = 1 << 14     # values kept per tensor and input for choosing its range
CLIP_CANDIDATES = (1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2)


# ------------------------------------------------------------------ graph
def activation_tensors(model):
    """The tensors a QDQ graph quantizes: the output of every Conv, Add and
    Resize, named after the ReLU that follows where one does (ReLU outputs are
    what the next layer reads).  Graph outputs and the inputs of the float tail
    (everything from the last convolution on) are left out."""
    g = model.graph
    consumers = {}
    for n in g.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    outputs = {o.name for o in g.output}
    convs = [n for n in g.node if n.op_type == "Conv"]
    last_conv = convs[-1].output[0] if convs else None
    names = []
    for n in g.node:
        if n.op_type not in ("Conv", "Add", "Resize"):
            continue
        t = n.output[0]
        if t == last_conv:
            continue
        following = consumers.get(t, [])
        if len(following) == 1 and following[0].op_type == "Relu":
            t = following[0].output[0]
        if t not in outputs:
            names.append(t)
    return names


def with_outputs(model, names, input_shape):
    """A copy of the model for inputs of `input_shape` (a network of free
    height and width gets it fixed) that also outputs the named tensors."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    for d, v in zip(m.graph.input[0].type.tensor_type.shape.dim, input_shape):
        d.Clear()
        d.dim_value = v
    for o in m.graph.output:
        o.type.tensor_type.ClearField("shape")
    m = shape_inference.infer_shapes(m)
    shapes = {v.name: v for v in list(m.graph.value_info) + list(m.graph.output)}
    for t in names:
        if t not in {o.name for o in m.graph.output}:
            m.graph.output.append(shapes[t])
    return m


def tensor_size(value_info):
    return int(np.prod([d.dim_value for d in value_info.type.tensor_type.shape.dim]))


# ------------------------------------------------------------------ ranges
def clip_mse(values, lo, hi):
    s = (hi - lo) / 255.0
    q = np.clip(np.round((values - lo) / s), 0, 255) * s + lo
    return float(np.mean((q - values) ** 2))


def choose_range(values, relu):
    """The uint8 range [lo, hi] (lo <= 0 <= hi) with the least squared error
    on the sampled values, among the full range and shrunken ones."""
    lo, hi = (0.0 if relu else min(0.0, float(values.min()))), max(1e-6, float(values.max()))
    best = None
    for k in CLIP_CANDIDATES:
        cand = (lo * k, hi * k)
        err = clip_mse(values, *cand)
        if best is None or err < best[0]:
            best = (err, cand)
    return best[1]


class RangeCollector:
    def __init__(self, names, relu, seed=0):
        self.names, self.relu = names, relu
        self.samples = {t: [] for t in names}
        self.rng = np.random.default_rng(seed)

    def add(self, arrays):
        for t, a in zip(self.names, arrays):
            a = a.ravel()
            k = min(SAMPLE_PER_TENSOR, a.size)
            pick = self.rng.choice(a.size, k, replace=False)
            # the extremes always: they decide the unclipped range
            self.samples[t].append(np.concatenate([a[pick], [a.min(), a.max()]]))

    def ranges(self):
        return {t: choose_range(np.concatenate(self.samples[t]), self.relu[t]) for t in self.names}


def calibrate(path, inputs, names, relu, threads=2):
    model = onnx.load(path)
    probe = with_outputs(model, names, inputs[0].shape)
    probe_path = path + ".calib.onnx"
    onnx.save(probe, probe_path)
    try:
        sess = ort.Session(probe_path, (1,), threads=threads)
        sizes = {o.name: tensor_size(o) for o in probe.graph.output}
        order = [sess.output_name(i) for i in range(sess.output_count())]
        collector = RangeCollector(names, relu)
        for x in inputs:
            outs = sess.run_all(x, [sizes[n] for n in order])
            by_name = dict(zip(order, outs))
            collector.add([by_name[t] for t in names])
        return collector.ranges()
    finally:
        os.remove(probe_path)


# ------------------------------------------------------------------ QDQ graph
def quantize_graph(model, ranges):
    """Inserts Q/DQ pairs after each tensor of `ranges` and int8 weights (with
    int32 biases) into the convolutions that read one.  Returns the model."""
    g = model.graph
    inits = {i.name: i for i in g.initializer}
    producer = {o: n for n in g.node for o in n.output}
    new_inits, after, dropped, qparams = [], {}, set(), {}
    for t, (lo, hi) in ranges.items():
        p = producer[t]
        relu = p.op_type == "Relu"
        lo, hi = (0.0 if relu else min(lo, 0.0)), max(hi, 1e-6)
        s = np.float32((hi - lo) / 255.0)
        zp = np.uint8(np.clip(np.round(-lo / s), 0, 255))
        qparams[t] = s
        sn, zn = t + "_scale", t + "_zero_point"
        new_inits += [numpy_helper.from_array(np.array(s, np.float32), sn),
                      numpy_helper.from_array(np.array(zp, np.uint8), zn)]
        if relu:
            dropped.add(id(p))
            source = p.input[0]
        else:
            source = t + "_float"
            p.output[0] = source
        after.setdefault(source, []).extend([
            helper.make_node("QuantizeLinear", [source, sn, zn], [t + "_uint8"]),
            helper.make_node("DequantizeLinear", [t + "_uint8", sn, zn], [t])])
    nodes = []
    for n in g.node:
        if id(n) in dropped:
            continue
        nodes.append(n)
        for o in n.output:
            nodes += after.get(o, [])
    weights = []
    for n in nodes:
        if n.op_type != "Conv" or n.input[0] not in qparams:
            continue
        w = numpy_helper.to_array(inits[n.input[1]]).astype(np.float32)
        sw = np.maximum(np.abs(w).reshape(w.shape[0], -1).max(1) / 127.0, 1e-12).astype(np.float32)
        wq = np.clip(np.round(w / sw.reshape(-1, 1, 1, 1)), -127, 127).astype(np.int8)
        wn = n.input[1]
        new_inits += [numpy_helper.from_array(wq, wn + "_int8"), numpy_helper.from_array(sw, wn + "_scale"),
                      numpy_helper.from_array(np.zeros(len(sw), np.int8), wn + "_zero_point")]
        weights.append(helper.make_node("DequantizeLinear", [wn + "_int8", wn + "_scale", wn + "_zero_point"],
                                        [wn + "_dq"], axis=0))
        n.input[1] = wn + "_dq"
        if len(n.input) > 2 and n.input[2]:
            b = numpy_helper.to_array(inits[n.input[2]]).astype(np.float64)
            sb = (qparams[n.input[0]] * sw).astype(np.float32)
            bn = n.input[2]
            new_inits += [numpy_helper.from_array(np.round(b / sb).astype(np.int32), bn + "_int32"),
                          numpy_helper.from_array(sb, bn + "_scale"),
                          numpy_helper.from_array(np.zeros(len(sb), np.int32), bn + "_zero_point")]
            weights.append(helper.make_node("DequantizeLinear", [bn + "_int32", bn + "_scale", bn + "_zero_point"],
                                            [bn + "_dq"], axis=0))
            n.input[2] = bn + "_dq"
    del g.node[:]
    g.node.extend(weights + nodes)
    used = {i for n in g.node for i in n.input}
    keep = [i for i in list(g.initializer) + new_inits if i.name in used]
    del g.initializer[:]
    g.initializer.extend(keep)
    onnx.checker.check_model(model)
    return model


# ------------------------------------------------------------------ inputs
def det_inputs(n, seed):
    """Whole detector inputs as the library makes them: synthetic scenes with
    codes of 12-300 px, whole-plate crops and close-ups, training fonts."""
    import fonts as FO
    import pipeline as P
    import plates
    import synth
    fb = synth.FontBank(FO.train_fonts())
    cl = FO.clutter_fonts()
    out = []
    i = 0
    while len(out) < n:
        rng = np.random.default_rng([seed, i])
        i += 1
        kind = i % 4
        if kind == 0:
            r = plates.plate_crop(rng, fb, cl)
            img = None if r is None else np.ascontiguousarray(r[0][:, :, ::-1])
        elif kind == 1:
            r = synth.closeup_sample(rng, fb, cl)
            img = None if r is None else np.ascontiguousarray(r[0][:, :, ::-1])
            if img is not None:  # the close-up's own canvas: crop its image again
                rows, cols = np.nonzero(img.any(axis=2))
                img = img[:rows.max() + 1, :cols.max() + 1] if rows.size else None
        else:
            h = synth.loguniform(rng, C.CHAR_H_RANGE[0], C.CHAR_H_RANGE[1])
            r = synth.scene_image(rng, fb, cl, h, code=synth.random_code(rng, int(rng.integers(1, synth.max_code_len(h) + 1))))
            img = None if r is None else r[0]
        if img is not None:
            out.append(P.det_preprocess(img)[0])
    return out


def rec_inputs(n, seed):
    """Recogniser inputs cut the way the pipeline cuts them, training fonts."""
    import fonts as FO
    import pipeline as P
    import synth
    fb = synth.FontBank(FO.train_fonts())
    cl = FO.clutter_fonts()
    out = []
    i = 0
    while len(out) < n:
        for crop, _ in synth.rec_samples(np.random.default_rng([seed, i]), fb, cl):
            out.append(P.rec_preprocess(crop)[None])
        i += 1
    return out[:n]


# ------------------------------------------------------------------ check
def compare(kind, float_path, int8_path, inputs, threads):
    out_shape = (1, 3) + inputs[0].shape[2:] if kind == "det" else (1, len(C.ALPHABET))
    a = ort.Session(float_path, out_shape, threads=threads)
    b = ort.Session(int8_path, out_shape, threads=threads)
    changed, total, agree = 0, 0, 0
    worst = 0.0
    for x in inputs:
        pa, pb = a.run(x), b.run(x)
        worst = max(worst, float(np.abs(pa - pb).max()))
        if kind == "det":
            ca, cb = pa[0].argmax(0), pb[0].argmax(0)
            changed += int((ca != cb).sum())
            total += ca.size
        else:
            agree += int(pa.argmax() == pb.argmax())
            total += 1
    ms = (a.bench(inputs[0], iters=10 if kind == "det" else 100), b.bench(inputs[0], iters=10 if kind == "det" else 100))
    if kind == "det":
        return "pixels whose class changed %.3f %%, largest score change %.3f" % (100.0 * changed / total, worst), ms
    return "top-1 agreement %.2f %%, largest score change %.3f" % (100.0 * agree / total, worst), ms


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("kind", choices=["det", "rec"])
    ap.add_argument("src", help="exported float network")
    ap.add_argument("out", help="int8 network to write")
    ap.add_argument("--n", type=int, default=None, help="calibration inputs (default 48 det, 1000 rec)")
    ap.add_argument("--n-check", type=int, default=None, help="inputs of another seed compared (default 16 / 500)")
    ap.add_argument("--seed", type=int, default=31000)
    ap.add_argument("--float", default="", help="comma-separated activation tensors to leave float")
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    n = a.n or (48 if a.kind == "det" else 1000)
    n_check = a.n_check or (16 if a.kind == "det" else 500)
    make = det_inputs if a.kind == "det" else rec_inputs
    model = onnx.load(a.src)
    producer = {o: node for node in model.graph.node for o in node.output}
    keep_float = {t for t in a.float.split(",") if t}
    names = [t for t in activation_tensors(model) if t not in keep_float]
    relu = {t: producer[t].op_type == "Relu" for t in names}
    ranges = calibrate(a.src, make(n, a.seed), names, relu, a.threads)
    onnx.save(quantize_graph(model, ranges), a.out)
    print("%s: %d tensors quantized, %d left float; %.2f MB" %
          (a.out, len(names), len(keep_float), os.path.getsize(a.out) / 1e6))
    report, (ms_float, ms_int8) = compare(a.kind, a.src, a.out, make(n_check, a.seed + 1), a.threads)
    print("against the float network on %d inputs of another seed: %s" % (n_check, report))
    print("ONNX Runtime median, %d threads: float %.2f ms, int8 %.2f ms" % (a.threads, ms_float, ms_int8))


if __name__ == "__main__":
    main()
