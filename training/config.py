"""Every tunable number of the training pipeline lives here."""
import os

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE_DIR = os.environ.get("KESHOCR_CACHE", os.path.join(HERE, ".cache"))
RUNS_DIR = os.path.join(HERE, "runs")
EXPORT_DIR = os.path.join(HERE, "export")
EVAL_ROOT = os.environ.get("KESHOCR_EVAL", "/work/shared/eval")
ORT_ROOT = os.path.join(os.path.dirname(HERE), "third_party", "onnxruntime")

# ---------------------------------------------------------------- pipeline
DET_SIZE = 768            # every image is scaled (up or down) to fit 768 x 768
DET_TEXT_CLASS = 2
DET_MIN_MEAN_PROB = 0.75  # component kept when mean P(text) >= this
DET_PAD_RATIO = 0.2142857  # growth of the minAreaRect per side, x shorter side
DET_MIN_SIDE = 10          # enlarged rect dropped when its shorter side < 10
DET_MIN_EDGE = 5           # box dropped when its top/left edge <= 5 px (image coords)
# the shipped package's detector canvas (models/config.json's runtime
# "detector_canvas_multiple", "detector_canvas_margin"): the scaled image and
# 64 black pixels rounded up to a multiple of 32; (0, 0) is the whole square
DET_CANVAS = (32, 64)
# the package's "detector_closeup_side", and the box height (map pixels) above
# which the library counts a first look's box as too tall for the detector
DET_CLOSEUP_SIDE = 160
DET_CLOSEUP_HEIGHT = 250
# the package's "detector_detail_side", and the box height (map pixels) below
# which the library counts a first look's box as small
DET_DETAIL_SIDE = 1536
DET_DETAIL_HEIGHT = 48
# the package's "detector_zoom_regions": rows of small boxes of a large image
# looked at again on their own
DET_ZOOM_REGIONS = 5
# the package's "detector_zoom_side": the longer side a zoomed region is
# enlarged to (0: the square's)
DET_ZOOM_SIDE = 1024
# the package's "detector_zoom_small_images": images no larger than the square
# are zoomed too, unless their first look found DET_READABLE_CODE boxes of at
# least DET_DETAIL_HEIGHT
DET_ZOOM_SMALL_IMAGES = True
DET_READABLE_CODE = 3
# the package's "detector_closeup_single_box": an image no larger than the square
# whose first look finds one box, not too tall, also gets the close-up look
DET_CLOSEUP_SINGLE_BOX = True
# the package's "detector_closeup_few_boxes": the same for a first look of one to
# this many boxes, tall or not, whose span is at most DET_PIECES_MAX_ASPECT times
# as wide as tall
DET_CLOSEUP_FEW_BOXES = 5
DET_PIECES_MAX_ASPECT = 1.3
# the package's "detector_closeup_compare_span": two to DET_CLOSEUP_FEW_BOXES boxes
# spanning more than DET_PIECES_MAX_ASPECT and at most this many times their height
# are read beside a single too-tall close-up box, which replaces them when it reads
# with a higher score than each
DET_CLOSEUP_COMPARE_SPAN = 2.2
# the package's "detector_second_opinion_side": an image no larger than the square
# whose looks end with one box or none is looked at again at this longer side, and
# a single box found there is read beside the run's; the higher score is kept
DET_SECOND_OPINION_SIDE = 96
REC_SIZE = 128

# ---------------------------------------------------------------- targets
CORE_SHRINK = 0.15        # text core = char box shrunk by 15 % of its shorter side
MIN_BOX_W_RATIO = 0.55    # char boxes widened to >= 0.55 x height (narrow 1, I)
MIN_LABEL_H = 10.0        # chars smaller than this (768 scale) are "ignore"

# ---------------------------------------------------------------- synthetic data
CHAR_H_RANGE = (12.0, 300.0)     # character height at the 768 scale
SMALL_CHAR_FRACTION = 0.45       # fraction of codes drawn with 12..40 px chars
MAX_ROTATION_DEG = 15.0
CODE_LEN_RANGE = (1, 12)

# ---------------------------------------------------------------- detector
DET = dict(
    arch="det_l",
    crop=320,            # training windows of the 768-scaled image
    batch=8,
    lr=3e-3,
    weight_decay=1e-4,
    ce_weights=(1.0, 1.0, 1.5),
    dice_weight=1.0,
    steps=9000,
    ckpt_every=100,
    eval_every=1000,
    seed=1234,
    # logits are multiplied by this before the softmax in the exported model;
    # it sharpens the probabilities without changing any argmax.
    export_logit_scale=1.0,
)

# ---------------------------------------------------------------- recogniser
REC = dict(
    arch="rec_m",
    batch=128,
    lr=2e-3,
    weight_decay=5e-4,
    label_smoothing=0.05,
    steps=6000,
    ckpt_every=100,
    eval_every=500,
    seed=4321,
)
