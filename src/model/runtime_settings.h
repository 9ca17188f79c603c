// How a package asks for its networks to be run: the "runtime" member of its
// configuration text.
//
//   {"alphabet": "0123456789", "runtime": {"graph_optimization_level": "all",
//                                          "intra_op_threads": 0}}
//
// graph_optimization_level: "disable", "basic", "extended" or "all"
//   (ONNX Runtime's levels; default "extended").
// intra_op_threads: threads of each network's pool, 0..kMaxIntraOpThreads;
//   0 (the default) leaves the choice to the runtime.
// detector_canvas_multiple: 0 (the default) runs the detector on the whole
//   768 x 768 square; a divisor of 768 (32 for a network of five stride-2
//   stages) runs it on the scaled image's own rows and columns, each rounded
//   up to that multiple, instead of on the black padding around them. Needs a
//   detection network of free height and width.
// detector_canvas_margin: with a canvas multiple, black pixels (0..768, default
//   0) kept below and right of the scaled image before rounding up: what a
//   network trained on the square sees past the image's edge.
// detector_closeup_side: 0 (the default) or a side in pixels (1..768). When
//   the detector finds no box in an image, or mostly boxes too tall for it,
//   it looks once more at the image scaled so that its longer side is this
//   many pixels: a character that
//   fills a small frame, enlarged to 768, is taller than the characters the
//   detector was trained on, and at this side falls within their sizes.
// detector_detail_side: 0 (the default) or a side in pixels (768..4096; needs
//   a canvas multiple). When an image larger than 768 pixels gives the
//   detector no box, or mostly boxes too small for it, it looks once more at
//   the image scaled so that its longer side is this many pixels: a photo's
//   small characters, shrunk to fit 768, are smaller than the characters the
//   detector reads well, and at this side they are larger.
// detector_zoom_regions: 0 (the default) or a number of regions (1..8). In an
//   image larger than 768 pixels, rows of boxes too small for the detector
//   (the largest rows first, at most this many) are cut out with a margin and
//   looked at again on their own, enlarged to 768: their boxes replace those
//   the region held.
// detector_zoom_side: 0 (the default: 768) or a side in pixels (768..4096;
//   needs zoom regions and a canvas multiple). The longer side a zoomed
//   region is enlarged to.
// detector_zoom_small_images: false (the default) or true (needs zoom
//   regions). Images no larger than 768 pixels get the zoom too, unless the
//   first look found at least three boxes of a size the detector reads well
//   (48 pixels tall at the 768 scale): a small photo's plate, enlarged to fit
//   768, is still too small for the detector, while a plate crop's code is
//   not (and its state name is not worth another look).
// detector_closeup_single_box: false (the default) or true (needs a close-up
//   side). An image no larger than 768 pixels where the detector finds one box,
//   not too tall, also gets the close-up look, and that look's box replaces it
//   when it finds exactly one and it is too tall for the first look: the lone
//   box was a piece of a character that fills the frame (the counter of an A).
// detector_closeup_few_boxes: 0 (the default) or a number of boxes (1..16;
//   needs a close-up side). The same for an image no larger than 768 pixels
//   where the detector finds from one to this many boxes, tall or not,
//   together spanning a region at most 1.3 times as wide as tall: a single
//   too-tall box of the close-up look replaces them all (they were pieces of
//   one character, the strokes of an M, not a row of characters), also where
//   the first look's boxes were mostly too tall and outnumber it.
// detector_closeup_compare_span: 0 (the default) or a span above 1.3 and at
//   most 8 (needs few boxes). A first look of two to that many boxes spanning
//   more than 1.3 and at most this many times their height may be pieces of
//   one wide character or a short code of tall ones; where the close-up look
//   finds a single too-tall box, both are read and the close-up box is kept
//   only when its reading scores above every one of theirs.
// detector_second_opinion_side: 0 (the default) or a side in pixels (1..768).
//   An image no larger than 768 pixels whose looks end with one box or none
//   is looked at once more at this longer side; a single box found there is
//   read beside the run's box, and the reading with the higher score is kept.
// A package without "runtime" runs as packages always have.
#ifndef KESHOCR_MODEL_RUNTIME_SETTINGS_H_
#define KESHOCR_MODEL_RUNTIME_SETTINGS_H_

#include <string>

namespace veltrano {

constexpr int kMaxIntraOpThreads = 256;
constexpr int kDetectorSide = 768;
constexpr int kMaxDetectorSide = 4096;
constexpr int kMaxZoomRegions = 8;
constexpr int kMaxCloseupFewBoxes = 16;
// Few boxes spanning at most this many times their height are taken as
// pieces of one character without reading them.
constexpr double kPiecesSpan = 1.3;
constexpr double kMaxCloseupCompareSpan = 8.0;

struct RuntimeSettings {
  // ONNX Runtime's GraphOptimizationLevel values: 0, 1, 2 and 99.
  int graph_optimization_level = 2;
  int intra_op_threads = 0;
  int detector_canvas_multiple = 0;
  int detector_canvas_margin = 0;
  int detector_closeup_side = 0;
  int detector_detail_side = 0;
  int detector_zoom_regions = 0;
  int detector_zoom_side = 0;
  bool detector_zoom_small_images = false;
  bool detector_closeup_single_box = false;
  int detector_closeup_few_boxes = 0;
  double detector_closeup_compare_span = 0.0;
  int detector_second_opinion_side = 0;
};

// Reads the "runtime" member of a configuration text. Returns false with a
// message naming the bad member or value in `error` when the member is not an
// object of the keys above with valid values; a text that is not a JSON
// object yields the defaults (the stages report that text themselves).
bool ParseRuntimeSettings(const std::string& config, RuntimeSettings& settings, std::string& error);

// The intra-op thread count after the host's process-wide cap: the
// KESHOCR_THREADS environment variable, a whole number from 1 to
// kMaxIntraOpThreads, lowers the package's count (and replaces 0, the
// runtime's choice). Any other value of the variable is ignored and said in
// `warning`.
int CappedIntraOpThreads(int package_threads, const char* cap, std::string& warning);

}  // namespace veltrano

#endif  // KESHOCR_MODEL_RUNTIME_SETTINGS_H_
