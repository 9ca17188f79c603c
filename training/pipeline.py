"""Python reference of the library's reading pipeline.

detect -> one box per character -> rectify -> recognise, exactly as the C++
library does it, so the networks can be evaluated before the library exists.
The networks are passed in as callables:
  det_fn(x: float32 [1,3,768,768]) -> float32 [1,M,768,768] probabilities
  rec_fn(x: float32 [N,3,128,128]) -> float32 [N,36] probabilities
"""
import math

import cv2
import numpy as np

import config as C

S = C.DET_SIZE


# ------------------------------------------------------------------ detector input
def canvas_side(scaled, canvas, side=S):
    """The detector canvas's side for `scaled` image pixels: the square's with
    canvas (0, 0), else the image and its margin rounded up to the multiple,
    at most the square's side (or the look's side rounded up, above it)."""
    multiple, margin = canvas
    if multiple <= 0:
        return S
    limit = S if side <= S else -(-side // multiple) * multiple
    return min(limit, -(-(scaled + margin) // multiple) * multiple)


def det_preprocess(img_bgr, canvas=(0, 0), side=S):
    """The detector's input {1, 3, H, W} and the scale factors; canvas is the
    package's (detector_canvas_multiple, detector_canvas_margin), side the
    longer side the image is scaled to (768, or the close-up or detail look's)."""
    rows, cols = img_bgr.shape[:2]
    rgb = cv2.cvtColor(img_bgr, cv2.COLOR_BGR2RGB)
    f = min(np.float32(side) / np.float32(cols), np.float32(side) / np.float32(rows))
    rw = int(np.float32(cols) * f)
    rh = int(np.float32(rows) * f)
    rw, rh = max(1, min(max(S, side), rw)), max(1, min(max(S, side), rh))
    resized = cv2.resize(rgb, (rw, rh), interpolation=cv2.INTER_LINEAR)
    padded = np.zeros((canvas_side(rh, canvas, side), canvas_side(rw, canvas, side), 3), np.uint8)
    padded[:rh, :rw] = resized
    x = padded.astype(np.float32) / 127.5 - 1.0
    x = np.ascontiguousarray(x.transpose(2, 0, 1)[None])
    return x, rw / cols, rh / rows


# ------------------------------------------------------------------ geometry
def order_corners(pts):
    """Top-left, top-right, bottom-right, bottom-left."""
    idx = np.argsort(pts[:, 0], kind="stable")
    p = pts[idx]
    left, right = p[:2], p[2:]
    tl, bl = (left[0], left[1]) if left[0, 1] <= left[1, 1] else (left[1], left[0])
    tr, br = (right[0], right[1]) if right[0, 1] <= right[1, 1] else (right[1], right[0])
    return np.array([tl, tr, br, bl], np.float32)


def grow_rect(points_xy, map_hw=(S, S)):
    """minAreaRect of a component's pixels grown by 0.2142857 x its shorter side
    on every side.  Returns 4 corners (float, map frame, clipped to the map of
    map_hw, ordered) or None."""
    (cx, cy), (w, h), ang = cv2.minAreaRect(points_xy.astype(np.float32))
    s = min(w, h)
    pad = math.ceil(C.DET_PAD_RATIO * s)
    w2, h2 = w + 2 * pad, h + 2 * pad
    if min(w2, h2) < C.DET_MIN_SIDE:
        return None
    pts = cv2.boxPoints(((cx, cy), (w2, h2), ang))
    pts[:, 0] = np.clip(pts[:, 0], 0, map_hw[1] - 1)
    pts[:, 1] = np.clip(pts[:, 1], 0, map_hw[0] - 1)
    return order_corners(pts)


def to_image(corners, sx, sy):
    """768-frame corners -> integer image corners; None when the box is too thin."""
    c = np.empty((4, 2), np.int64)
    c[:, 0] = np.trunc(corners[:, 0] / sx)
    c[:, 1] = np.trunc(corners[:, 1] / sy)
    top = math.hypot(*(c[1] - c[0]))
    left = math.hypot(*(c[3] - c[0]))
    if top <= C.DET_MIN_EDGE or left <= C.DET_MIN_EDGE:
        return None
    return c


def det_postprocess(probs, sx, sy, min_mean=C.DET_MIN_MEAN_PROB, return_stats=False):
    """probs: [M,H,W] (the canvas's).  Returns image-space boxes (4x2 int) sorted by corner-0 x."""
    best = probs.max(axis=0)
    arg = probs.argmax(axis=0)
    arg[best <= 0] = 0
    mask = (arg == C.DET_TEXT_CLASS).astype(np.uint8)
    n, lab, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=8)
    p2 = probs[C.DET_TEXT_CLASS]
    boxes, info = [], []
    for i in range(1, n):
        x, y, w, h, area = stats[i]
        sub = lab[y:y + h, x:x + w] == i
        mean = float(p2[y:y + h, x:x + w][sub].mean())
        if mean < min_mean:
            info.append(("lowprob", mean, None))
            continue
        ys, xs = np.nonzero(sub)
        pts = np.stack([xs + x, ys + y], axis=1)
        corners = grow_rect(pts, probs.shape[1:])
        if corners is None:
            info.append(("small", mean, None))
            continue
        c = to_image(corners, sx, sy)
        if c is None:
            info.append(("thin", mean, None))
            continue
        boxes.append(c)
        info.append(("ok", mean, c))
    order = sorted(range(len(boxes)), key=lambda k: boxes[k][0, 0])
    boxes = [boxes[k] for k in order]
    if return_stats:
        return boxes, info
    return boxes


# ------------------------------------------------------------------ crops
def rectify(img, c):
    c = c.astype(np.float64)
    W = int(max(np.linalg.norm(c[1] - c[0]), np.linalg.norm(c[2] - c[3])))
    H = int(max(np.linalg.norm(c[3] - c[0]), np.linalg.norm(c[2] - c[1])))
    if W < 1 or H < 1:
        return None
    dst = np.array([[0, 0], [W, 0], [W, H], [0, H]], np.float64)
    Hm, _ = cv2.findHomography(c, dst, 0)
    if Hm is None:
        return None
    return cv2.warpPerspective(img, Hm, (W, H), flags=cv2.INTER_LINEAR,
                               borderMode=cv2.BORDER_CONSTANT, borderValue=0)


def rec_preprocess(crop):
    """Crop (image channel order, no conversion) -> float32 [3,128,128]."""
    R = C.REC_SIZE
    h0, w0 = crop.shape[:2]
    if h0 > w0:
        h, w = R, int(w0 / h0 * R)
    else:
        w, h = R, int(h0 / w0 * R)
    w, h = max(1, w), max(1, h)
    r = cv2.resize(crop, (w, h), interpolation=cv2.INTER_LINEAR)
    top = (R - h) // 2
    left = (R - w) // 2
    out = np.zeros((R, R, 3), np.uint8)
    out[top:top + h, left:left + w] = r
    return out.astype(np.float32).transpose(2, 0, 1) / 127.5 - 1.0


# ------------------------------------------------------------------ whole pipeline
def detect(img_bgr, det_fn, canvas=C.DET_CANVAS, closeup_side=C.DET_CLOSEUP_SIDE,
           detail_side=C.DET_DETAIL_SIDE, zoom_regions=C.DET_ZOOM_REGIONS,
           closeup_single_box=C.DET_CLOSEUP_SINGLE_BOX, closeup_few_boxes=C.DET_CLOSEUP_FEW_BOXES,
           compare_span=C.DET_CLOSEUP_COMPARE_SPAN, rival=None,
           second_opinion_side=C.DET_SECOND_OPINION_SIDE):
    """The library's detection (looks(), below); then, given a `rival` list, an
    image no larger than the square whose looks end with one box or none is
    looked at again at second_opinion_side, and a single box found there goes
    to `rival` for read() to choose by the scores."""
    boxes, probs = looks(img_bgr, det_fn, canvas, closeup_side, detail_side, zoom_regions,
                         closeup_single_box, closeup_few_boxes, compare_span, rival)
    if (rival is not None and not rival and second_opinion_side > 0
            and max(img_bgr.shape[:2]) <= S and len(boxes) <= 1):
        x, sx, sy = det_preprocess(img_bgr, canvas, side=second_opinion_side)
        other = det_postprocess(det_fn(x)[0], sx, sy)
        if len(other) == 1:
            rival.extend(other)
    return boxes, probs


def looks(img_bgr, det_fn, canvas=C.DET_CANVAS, closeup_side=C.DET_CLOSEUP_SIDE,
          detail_side=C.DET_DETAIL_SIDE, zoom_regions=C.DET_ZOOM_REGIONS,
          closeup_single_box=C.DET_CLOSEUP_SINGLE_BOX, closeup_few_boxes=C.DET_CLOSEUP_FEW_BOXES,
          compare_span=C.DET_CLOSEUP_COMPARE_SPAN, rival=None):
    """The library's looks: boxes, and the score map of the look they come
    from.  With a detail side, an image larger than the square whose first
    look finds nothing, or mostly boxes under C.DET_DETAIL_HEIGHT map pixels
    tall, is looked at again scaled to that longer side, and that look's boxes
    are kept if it finds any.  Then, with a close-up side, an image whose
    first look finds nothing, or mostly boxes over C.DET_CLOSEUP_HEIGHT map
    pixels tall, is looked at again scaled to that longer side, and that
    look's boxes are kept if there are at least as many as the too-tall ones.
    With zoom regions, the rows of small boxes of an image larger than the
    square are then looked at again on their own (zoom_in).  With
    closeup_single_box, an image no larger than the square whose first look
    finds one box, not too tall, gets the close-up look too, and a single box
    found there that is too tall for the first look replaces it; closeup_few_boxes
    does the same for a first look of one to that many boxes, tall or not, that
    span a region about as wide as tall (a single too-tall box of the close-up
    replaces them all).  Given a `rival` list, two to closeup_few_boxes boxes
    spanning more than that and at most compare_span times their height, where
    the close-up finds a single too-tall box, come back as they are with that
    box in `rival`, for read() to choose between by their scores."""
    x, sx, sy = det_preprocess(img_bgr, canvas)
    probs = det_fn(x)[0]
    boxes = det_postprocess(probs, sx, sy)
    heights = [(b[:, 1].max() - b[:, 1].min()) * sy for b in boxes]
    small = sum(1 for h in heights if h < C.DET_DETAIL_HEIGHT)
    if (detail_side > S and canvas[0] > 0 and max(img_bgr.shape[:2]) > S
            and (not boxes or 2 * small > len(boxes))):
        x, sx2, sy2 = det_preprocess(img_bgr, canvas, side=detail_side)
        probs2 = det_fn(x)[0]
        finer = det_postprocess(probs2, sx2, sy2)
        if finer:
            return zoom_in(img_bgr, finer, det_fn, canvas, zoom_regions), probs2
    tall = sum(1 for h in heights if h > C.DET_CLOSEUP_HEIGHT)
    few_limit = max(closeup_few_boxes, 1 if closeup_single_box else 0)
    few = 1 <= len(boxes) <= few_limit and max(img_bgr.shape[:2]) <= S
    pieces = few and (len(boxes) == 1 or span_is_character_like(boxes))
    contended = (rival is not None and few and not pieces and compare_span > C.DET_PIECES_MAX_ASPECT
                 and span_is_character_like(boxes, compare_span))
    mostly_tall = bool(boxes) and 2 * tall >= len(boxes)
    if closeup_side <= 0 or (boxes and not mostly_tall and not pieces and not contended):
        return zoom_in(img_bgr, boxes, det_fn, canvas, zoom_regions), probs
    x, sx, sy = det_preprocess(img_bgr, canvas, side=closeup_side)
    probs2 = det_fn(x)[0]
    closer = det_postprocess(probs2, sx, sy)
    # a few pieces spanning about a character give way to one box too tall for the first look
    f = S / max(img_bgr.shape[:2])
    single_tall = len(closer) == 1 and float(
        closer[0][:, 1].max() - closer[0][:, 1].min()) * f > C.DET_CLOSEUP_HEIGHT
    joined = pieces and single_tall
    if contended and single_tall:
        rival.extend(closer)
        return boxes, probs
    # otherwise, after nothing or mostly tall boxes, pieces of one character come together;
    # tall characters of a code that come out merged (fewer boxes than the tall ones) keep
    # the first look
    if joined or ((not boxes or mostly_tall) and closer and len(closer) >= tall):
        return closer, probs2
    return boxes, probs


def span_is_character_like(boxes, max_aspect=C.DET_PIECES_MAX_ASPECT):
    """Whether the boxes span a region no wider than max_aspect times its
    height: pieces of one character span about a character, a short code's
    characters side by side a wider row."""
    pts = np.concatenate(boxes, axis=0)
    w, h = pts[:, 0].max() - pts[:, 0].min(), pts[:, 1].max() - pts[:, 1].min()
    return w <= max_aspect * h


def _bounds(b):
    return b[:, 0].min(), b[:, 1].min(), b[:, 0].max(), b[:, 1].max()


def zoom_regions(boxes, image_wh, small_height, max_regions):
    """The library's ZoomRegions: rows (boxes of similar height side by side)
    of at least two boxes under small_height image pixels, the rows of most
    boxes first, at most max_regions; each row's bounds grown by 1.5 median
    heights left and right and 0.7 above and below, clipped to the image,
    overlapping regions merged.  Regions are (x0, y0, x1, y1), x1 y1 exclusive."""
    small = []
    for b in boxes:
        x0, y0, x1, y1 = (float(v) for v in _bounds(b))
        if 0 < y1 - y0 < small_height:
            small.append(((x0 + x1) / 2, (y0 + y1) / 2, y1 - y0, (x0, y0, x1, y1)))
    parent = list(range(len(small)))

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i
    for i, a in enumerate(small):
        for j in range(i + 1, len(small)):
            b = small[j]
            tall, short = max(a[2], b[2]), min(a[2], b[2])
            if abs(a[1] - b[1]) < 0.5 * tall and abs(a[0] - b[0]) < 3 * tall and tall < 2 * short:
                parent[root(i)] = root(j)
    rows = {}
    for i in range(len(small)):
        rows.setdefault(root(i), []).append(i)
    rows = sorted((r for r in rows.values() if len(r) >= 2), key=len, reverse=True)[:max(0, max_regions)]
    W, H = image_wh
    regions = []
    for r in rows:
        h = sorted(small[i][2] for i in r)[len(r) // 2]
        x0 = min(small[i][3][0] for i in r) - 1.5 * h
        y0 = min(small[i][3][1] for i in r) - 0.7 * h
        x1 = max(small[i][3][2] for i in r) + 1.5 * h
        y1 = max(small[i][3][3] for i in r) + 0.7 * h
        reg = [max(0, math.floor(x0)), max(0, math.floor(y0)), min(W, math.ceil(x1)), min(H, math.ceil(y1))]
        if reg[2] <= reg[0] or reg[3] <= reg[1]:
            continue
        merged = True
        while merged:
            merged = False
            for k, o in enumerate(regions):
                if min(o[2], reg[2]) > max(o[0], reg[0]) and min(o[3], reg[3]) > max(o[1], reg[1]):
                    reg = [min(o[0], reg[0]), min(o[1], reg[1]), max(o[2], reg[2]), max(o[3], reg[3])]
                    del regions[k]
                    merged = True
                    break
        regions.append(reg)
    return regions


def zoom_in(img_bgr, boxes, det_fn, canvas, max_regions, zoom_side=C.DET_ZOOM_SIDE,
            small_images=C.DET_ZOOM_SMALL_IMAGES):
    """The library's zoom: each region of zoom_regions is looked at alone at
    the square's side, or at zoom_side where larger (with a canvas multiple);
    its boxes replace those whose centre lies in the region unless they are
    fewer.  Images no larger than the square are zoomed too with
    small_images, unless a code was found at a readable size."""
    H, W = img_bgr.shape[:2]
    if max_regions <= 0 or (max(H, W) <= S and not small_images):
        return boxes
    small = C.DET_DETAIL_HEIGHT * max(H, W) / S
    if max(H, W) <= S and sum(1 for b in boxes if b[:, 1].max() - b[:, 1].min() >= small) >= C.DET_READABLE_CODE:
        return boxes
    boxes = list(boxes)
    for x0, y0, x1, y1 in zoom_regions(boxes, (W, H), small, max_regions):
        side = max(S, zoom_side) if canvas[0] > 0 else S
        x, sx, sy = det_preprocess(img_bgr[y0:y1, x0:x1], canvas, side=side)
        closer = det_postprocess(det_fn(x)[0], sx, sy)

        def inside(b):
            cx, cy = b.astype(np.float64).mean(axis=0)
            return x0 <= cx < x1 and y0 <= cy < y1
        held = sum(1 for b in boxes if inside(b))
        if not closer or len(closer) < held:
            continue
        boxes = [b for b in boxes if not inside(b)] + [b + np.array([x0, y0]) for b in closer]
    return sorted(boxes, key=lambda b: b[0, 0])


def read(img_bgr, det_fn, rec_fn, return_probs=False, threshold=None, canvas=C.DET_CANVAS,
         closeup_side=C.DET_CLOSEUP_SIDE, detail_side=C.DET_DETAIL_SIDE):
    """The library's Run with the shipped package's detector canvas (a det_fn
    of a fixed-size export needs canvas=(0, 0)).  With a threshold, the
    characters whose best score is not above it are left out, as keshocr
    --threshold leaves them out of its text."""
    rival = []
    boxes, probs = detect(img_bgr, det_fn, canvas, closeup_side, detail_side, rival=rival)
    crops, kept, is_rival = [], [], []
    for k, b in enumerate(boxes + rival):
        cr = rectify(img_bgr, b)
        if cr is None:
            continue
        crops.append(rec_preprocess(cr))
        kept.append(b)
        is_rival.append(k >= len(boxes))
    text = ""
    scores = []
    if crops:
        p = rec_fn(np.stack(crops))
        idx = p.argmax(axis=1)
        text = "".join(C.ALPHABET[i] for i in idx)
        scores = p.max(axis=1).tolist()
    if rival:
        # the close-up box replaces the boxes it contends with if it reads with a higher score
        def best(side):
            return max((s for s, r in zip(scores, is_rival) if r == side), default=-1.0)
        winner = best(True) > best(False)
        keep = [i for i, r in enumerate(is_rival) if r == winner]
        text = "".join(text[i] for i in keep)
        kept = [kept[i] for i in keep]
        scores = [scores[i] for i in keep]
    res = dict(text=text, boxes=kept, scores=scores)
    if threshold is not None:
        res = above_threshold(res, threshold)
    if return_probs:
        res["probs"] = probs
    return res


def above_threshold(res, threshold):
    """read()'s result without the characters whose score is not above threshold."""
    keep = [i for i, s in enumerate(res["scores"]) if s > threshold]
    return dict(text="".join(res["text"][i] for i in keep), boxes=[res["boxes"][i] for i in keep],
                scores=[res["scores"][i] for i in keep])


def box_height(c):
    c = np.asarray(c, np.float64)
    return 0.5 * (np.linalg.norm(c[3] - c[0]) + np.linalg.norm(c[2] - c[1]))


def drop_small(res, ratio=0.5):
    """Text without the characters whose box is under `ratio` x the tallest box."""
    if not res["boxes"]:
        return ""
    hs = [box_height(b) for b in res["boxes"]]
    m = max(hs)
    return "".join(ch for ch, h in zip(res["text"], hs) if h >= ratio * m)


def edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = d[j]
            d[j] = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev = cur
    return d[len(b)]


def char_accuracy(pred, gt):
    return max(0.0, 1.0 - edit_distance(pred, gt) / max(1, len(gt)))


# ------------------------------------------------------------------ network wrappers
def torch_fns(det_net=None, rec_net=None):
    import torch

    def det_fn(x):
        with torch.no_grad():
            return det_net(torch.from_numpy(x)).numpy()

    def rec_fn(x):
        with torch.no_grad():
            return rec_net(torch.from_numpy(np.ascontiguousarray(x, np.float32))).numpy()
    return det_fn, rec_fn


def onnx_fns(det_path, rec_path, threads=2):
    import ort
    det = ort.Session(det_path, (1, 3, S, S), threads) if det_path else None
    rec = ort.Session(rec_path, (1, len(C.ALPHABET)), threads) if rec_path else None

    def det_fn(x):
        return det.run(x, (1, 3) + x.shape[2:])

    def rec_fn(x):
        return np.concatenate([rec.run(x[i:i + 1]) for i in range(len(x))], axis=0)
    return det_fn, rec_fn
