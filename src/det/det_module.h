// The detection stage: finds the characters of an image as quadrilaterals.
#ifndef KESHOCR_DET_DET_MODULE_H_
#define KESHOCR_DET_DET_MODULE_H_

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "det/quad.h"
#include "node/onnxruntime.h"

namespace veltrano {

// The detector's canvas: the whole 768 x 768 square (multiple 0), or the
// scaled image and `margin` black pixels past its bottom and right edges,
// rounded up to `multiple` (a divisor of 768) and at most the square.
// A `closeup_side` above 0 gives a run that finds nothing, or mostly boxes
// taller than a third of the square, a second look at
// the image scaled so that its longer side is that many pixels (on a canvas
// made the same way): a close-up's characters, enlarged to 768, are too tall
// for the network.
// A `detail_side` above 768 (with a multiple) gives an image larger than the
// square, where a run finds nothing or mostly boxes under a sixteenth of the
// square's height, a second look at the image scaled so that its longer side
// is that many pixels: a photo's small characters, shrunk to fit 768, are
// too small for the network. That look's boxes, if any, are the run's.
// A `zoom_regions` above 0 then gives such an image's rows of small boxes
// (at most that many rows, those of most boxes first) a look of their own: the
// row's region, cut out with a margin and enlarged to 768, or to `zoom_side`
// where that is larger (with a multiple). Its boxes, if any, replace those
// whose centre lies in the region.
struct DetCanvas {
  int multiple = 0;
  int margin = 0;
  int closeup_side = 0;
  int detail_side = 0;
  int zoom_regions = 0;
  // With a close-up side: an image no larger than the square whose run finds
  // one box, not too tall, gets the close-up look too; a single box found
  // there that is too tall for the first look replaces it (the lone box was a
  // piece of a character that fills the frame).
  bool closeup_single_box = false;
  // With a close-up side: the same for an image no larger than the square
  // whose first look finds from one to this many boxes, tall or not, together
  // spanning a region at most 1.3 times as wide as tall (pieces of one
  // character, not a row of them); a single too-tall box of the close-up
  // replaces them all, even when the first look had more tall boxes.
  int closeup_few_boxes = 0;
  // With few boxes: a first look of two to that many boxes spanning more than
  // 1.3 and at most this many times their height is either pieces of one
  // wide character or a short code of tall ones, which the boxes alone do not
  // tell apart. When the close-up finds a single too-tall box there, a run
  // that is given a place for it hands it back as the rival of the first
  // look's boxes, for a caller that can read both to choose (0: never).
  float closeup_compare_span = 0.0f;
  // Above 0: an image no larger than the square whose looks end with one box
  // or none gets one more look at this longer side, and a single box found
  // there comes back as the rival of the run's box (for a run given a place
  // for it).
  int second_opinion_side = 0;
  // With zoom regions and a multiple: the longer side a zoomed region is
  // enlarged to, where above 768.
  int zoom_side = 0;
  // With zoom regions: an image no larger than the square is zoomed too,
  // unless its first look found at least three boxes the network reads well
  // (not under a sixteenth of the square's height): a code already found at
  // that size is not worth another look.
  bool zoom_small_images = false;
};

// A handle: copies share one network and one set of per-run state, so one
// DetModule (or its copies) handles one image at a time.
//
// A run scales the image so that its longer side fits 768 pixels (padding the
// rest of the 768 x 768 square with black, or only the canvas's margin),
// runs the network on it as RGB in -1..1, takes the
// connected regions where class 2 (text) wins as candidate boxes, keeps those
// the network is confident about, grows them and maps them back. With a
// close-up side, a run that finds nothing, or mostly boxes too tall for the
// network, does all this once more at that side and keeps the second look's
// boxes unless they are fewer than the first look's tall ones.
class DetModule {
 public:
  DetModule();

  // Builds the network from its serialised bytes with the package's session
  // settings and replaces the previous one. The configuration and `option`
  // are not used by this stage. A canvas other than the square needs a
  // network that accepts any such size (see AcceptsAnySize). Throws what ONNX
  // Runtime throws for bytes it cannot load; the previous network then stays.
  // Returns 0.
  int Init(const std::vector<char>& model, std::string config, bool use_gpu, int option,
           const dnn::SessionSettings& session = {}, const DetCanvas& canvas = {});
  bool HasNetwork() const;
  // Whether the network's input height and width are free dimensions.
  bool AcceptsAnySize() const;

  // Appends the boxes found in `image` (8-bit, 3-channel BGR) to `boxes` and
  // returns 0, or the code of the step that failed: InvalidImage for an image
  // that is not 8-bit BGR, InvalidModelOutput when the network's first output
  // is not a score map of at least 3 classes.
  // With a `rival`, a run whose close-up box contends with the first look's
  // boxes (DetCanvas::closeup_compare_span), or whose second-opinion look
  // finds a single box (DetCanvas::second_opinion_side), replaces its
  // contents with that box; it is cleared otherwise. Without one the boxes
  // are those of the looks before, as they would be without these settings.
  // Prints the inference time (of each look) on standard output.
  int Run(const cv::Mat& image, std::vector<Quad>& boxes, std::vector<Quad>* rival = nullptr);

  // The steps of Run, exposed for benchmarks and tests. `padded` is the
  // canvas: the 768 x 768 square, or the scaled image with its margin rounded
  // up to the canvas multiple.
  int PreProcess(const cv::Mat& image, cv::Mat& padded);
  // PreProcess with the image's longer side scaled to `side` pixels (clamped
  // to 1..768, or up to the detail side with a canvas multiple).
  int PreProcessAt(const cv::Mat& image, int side, cv::Mat& padded);
  int DoInference(const cv::Mat& padded, std::vector<size_t>& out_shape);
  int PostProcess(std::vector<Quad>& boxes, const std::vector<size_t>& out_shape);
  // The canvas of each look of the last Run, in order (for benchmarks).
  std::vector<cv::Size> LastCanvases() const;
  // Resized size / input size per axis, as set by the last PreProcess.
  float scale_x() const;
  float scale_y() const;

 private:
  // Run's looks up to the second opinion.
  int Looks(const cv::Mat& image, std::vector<Quad>& boxes, std::vector<Quad>* rival);
  // One pass of the network over the image scaled to `side`: Run's steps.
  int Look(const cv::Mat& image, int side, std::vector<Quad>& boxes);
  // Looks again at the regions of rows of small boxes among boxes[before..].
  int ZoomIn(const cv::Mat& image, std::vector<Quad>& boxes, size_t before);
  // The longer side a zoomed region is enlarged to.
  int ZoomSide() const;

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrano

#endif  // KESHOCR_DET_DET_MODULE_H_
