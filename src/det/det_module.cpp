#include "det/det_module.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "KeshOCR.h"
#include "det/zoom_regions.h"
#include "node/connected_comp.h"
#include "node/network_input.h"
#include "node/node_chain.h"
#include "node/ocr_det_postprocess.h"
#include "node/onnxruntime.h"
#include "node/reduce.h"

namespace veltrano {
namespace {

using dnn::NodeChain;
using dnn::Tensor;

constexpr int kSide = 768;               // the network's square input
constexpr size_t kTextClass = 2;         // channel of the score map that means text
constexpr int kConnectivity = 8;
constexpr float kUnclipRatio = 0.15f;    // each side grows by ~0.214 of the shorter side
constexpr float kMinScore = 0.75f;       // mean text probability of a kept component
constexpr float kMinSize = 10.0f;        // least shorter side of a grown box, map pixels
constexpr float kMinEdge = 5.0f;         // least top and left edge in image pixels (exclusive)
// Boxes taller than this on the map (a third of the square) are beyond the
// sizes the network was trained on: often pieces of a character that fills
// the frame.
constexpr float kCloseupHeight = 250.0f;
// Boxes shorter than this on the map (a sixteenth of the square) are
// characters the network finds less often than larger ones: in an image
// larger than the square, a detail look sees them at a larger scale.
constexpr float kDetailHeight = 48.0f;
// Boxes at least kDetailHeight tall that make a code found at a readable size.
constexpr std::ptrdiff_t kReadableCode = 3;
// The widest span, as a multiple of its height, of a first look's few boxes
// that the close-up may join into one character (see SpanIsCharacterLike).
constexpr float kPiecesMaxAspect = 1.3f;

// Truncation toward zero that stays defined for any float.
int TruncToInt(float v) {
  constexpr float kMax = 2147483520.0f;
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, -kMax, kMax));
}

float EdgeLength(const cv::Point2f& a, const cv::Point2f& b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

float Height(const Quad& quad) {
  float top = quad.points[0].y, bottom = top;
  for (const cv::Point2f& p : quad.points) top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  return bottom - top;
}

// The side of the canvas for `scaled` pixels of image scaled to a longer side
// of `side`: the square's, or the image and its margin rounded up to the
// multiple, at most the square's side (which the multiple divides) or, for a
// detail look past it, that side rounded up.
int CanvasSide(int scaled, int side, const DetCanvas& canvas) {
  if (canvas.multiple <= 0) return kSide;
  const auto round_up = [&canvas](int n) { return (n + canvas.multiple - 1) / canvas.multiple * canvas.multiple; };
  const int limit = side <= kSide ? kSide : round_up(side);
  return std::min(limit, round_up(scaled + canvas.margin));
}

// Whether the boxes from `first` on span a region no wider than `max_aspect`
// times its height: pieces of one character span about a character, while a
// short code's characters side by side span a wider row.
bool SpanIsCharacterLike(const std::vector<Quad>& boxes, size_t first, float max_aspect = kPiecesMaxAspect) {
  float left = std::numeric_limits<float>::max(), top = left;
  float right = std::numeric_limits<float>::lowest(), bottom = right;
  for (size_t k = first; k < boxes.size(); ++k) {
    for (const cv::Point2f& p : boxes[k].points) {
      left = std::min(left, p.x);
      right = std::max(right, p.x);
      top = std::min(top, p.y);
      bottom = std::max(bottom, p.y);
    }
  }
  return right - left <= max_aspect * (bottom - top);
}

}  // namespace

struct DetModule::Impl {
  std::shared_ptr<dnn::OnnxRuntimeNode> onnx_node;
  DetCanvas canvas;
  std::vector<Tensor> outputs;  // of the last DoInference, read by PostProcess
  std::vector<cv::Size> canvases;  // of the last Run's looks
  float scale_x = 0.0f;
  float scale_y = 0.0f;
};

DetModule::DetModule() : impl_(std::make_shared<Impl>()) {}

int DetModule::Init(const std::vector<char>& model, std::string /*config*/, bool use_gpu,
                    int /*option*/, const dnn::SessionSettings& session, const DetCanvas& canvas) {
  auto node = std::make_shared<dnn::OnnxRuntimeNode>(std::string(model.begin(), model.end()),
                                                     use_gpu, 1, session);
  impl_->onnx_node = std::move(node);
  impl_->canvas = canvas;
  return 0;
}

bool DetModule::HasNetwork() const { return impl_->onnx_node != nullptr; }

bool DetModule::AcceptsAnySize() const {
  if (!impl_->onnx_node) return false;
  const std::vector<int64_t> dims = impl_->onnx_node->InputShape();
  return dims.size() == 4 && dims[2] == -1 && dims[3] == -1;
}
std::vector<cv::Size> DetModule::LastCanvases() const { return impl_->canvases; }
float DetModule::scale_x() const { return impl_->scale_x; }
float DetModule::scale_y() const { return impl_->scale_y; }

int DetModule::Run(const cv::Mat& image, std::vector<Quad>& boxes, std::vector<Quad>* rival) {
  if (rival) rival->clear();
  impl_->canvases.clear();
  const size_t before = boxes.size();
  int rc = Looks(image, boxes, rival);
  if (rc != 0) return rc;
  // A small image that ends with one box or none: a character the looks so
  // far saw in pieces, or not at all, may come out whole at another scale.
  // Only a reading can tell which box is the character.
  const int side = impl_->canvas.second_opinion_side;
  if (rival && rival->empty() && side > 0 && std::max(image.rows, image.cols) <= kSide && boxes.size() - before <= 1) {
    std::vector<Quad> other;
    rc = Look(image, side, other);
    if (rc != 0) return rc;
    if (other.size() == 1) *rival = other;
  }
  return 0;
}

int DetModule::Looks(const cv::Mat& image, std::vector<Quad>& boxes, std::vector<Quad>* rival) {
  const size_t before = boxes.size();
  int rc = Look(image, kSide, boxes);
  if (rc != 0) return rc;
  size_t too_tall = 0, small = 0;
  for (size_t k = before; k < boxes.size(); ++k) {
    const float height = Height(boxes[k]) * impl_->scale_y;
    if (height > kCloseupHeight) ++too_tall;
    if (height < kDetailHeight) ++small;
  }
  const size_t found = boxes.size() - before;
  const DetCanvas& canvas = impl_->canvas;
  // A photo's characters shrunk to fit the square can be too small to find;
  // an image no larger than the square has no more detail to give.
  if (canvas.detail_side > kSide && canvas.multiple > 0 && std::max(image.rows, image.cols) > kSide &&
      (found == 0 || 2 * small > found)) {
    std::vector<Quad> finer;
    rc = Look(image, canvas.detail_side, finer);
    if (rc != 0) return rc;
    if (!finer.empty()) {
      boxes.resize(before);
      boxes.insert(boxes.end(), finer.begin(), finer.end());
      return ZoomIn(image, boxes, before);
    }
  }
  // A character that fills a small frame can come out of the first look as
  // a few pieces (the counter of an A, the strokes of an M) spanning about a
  // character, whether or not they are too tall.
  const size_t few_limit = std::max<size_t>(static_cast<size_t>(std::max(canvas.closeup_few_boxes, 0)),
                                            canvas.closeup_single_box ? 1 : 0);
  const bool few = found >= 1 && found <= few_limit && std::max(image.rows, image.cols) <= kSide;
  const bool pieces = few && (found == 1 || SpanIsCharacterLike(boxes, before));
  // Wider than pieces but narrow enough to be one character: only reading
  // the close-up's box beside these tells which.
  const bool contended = rival && few && !pieces && canvas.closeup_compare_span > kPiecesMaxAspect &&
                         SpanIsCharacterLike(boxes, before, canvas.closeup_compare_span);
  const bool mostly_tall = found > 0 && 2 * too_tall >= found;
  if (canvas.closeup_side <= 0 || (found > 0 && !mostly_tall && !pieces && !contended))
    return ZoomIn(image, boxes, before);
  std::vector<Quad> closer;
  rc = Look(image, canvas.closeup_side, closer);
  if (rc != 0) return rc;
  // One box too tall for the first look: a character that fills the frame,
  // of which the first boxes were pieces.
  const float to_square = static_cast<float>(kSide) / static_cast<float>(std::max(image.rows, image.cols));
  const bool single_tall = closer.size() == 1 && Height(closer[0]) * to_square > kCloseupHeight;
  const bool joined = pieces && single_tall;
  if (contended && single_tall) {
    *rival = closer;
    return 0;
  }
  // Otherwise the close-up is kept only after a first look of nothing or of
  // mostly tall boxes: pieces of one character come together at the smaller
  // side, while a code whose characters were merely tall would come out
  // merged (fewer boxes than the tall ones) and keeps its first look.
  if (joined || ((found == 0 || mostly_tall) && !closer.empty() && closer.size() >= too_tall)) {
    boxes.resize(before);
    boxes.insert(boxes.end(), closer.begin(), closer.end());
  }
  return 0;
}

// A zoomed region's characters, enlarged to the square, are still smaller and
// blurrier than a plate crop's; a larger side (which needs a fitted canvas)
// brings them closer to the sizes the detector reads best.
int DetModule::ZoomSide() const {
  return impl_->canvas.multiple > 0 ? std::max(kSide, impl_->canvas.zoom_side) : kSide;
}

int DetModule::ZoomIn(const cv::Mat& image, std::vector<Quad>& boxes, size_t before) {
  const int longer = std::max(image.rows, image.cols);
  const DetCanvas& canvas = impl_->canvas;
  if (canvas.zoom_regions <= 0 || (longer <= kSide && !canvas.zoom_small_images)) return 0;
  // Boxes under kDetailHeight at the square's scale, in image pixels.
  const float small = kDetailHeight * static_cast<float>(longer) / kSide;
  const std::vector<Quad> found(boxes.begin() + static_cast<std::ptrdiff_t>(before), boxes.end());
  // A small image's small characters, enlarged to fit the square, are still
  // too small; but where the look already found a code at a size the network
  // reads well (a plate crop's), its smaller text is not worth another look.
  if (longer <= kSide &&
      std::count_if(found.begin(), found.end(), [small](const Quad& quad) { return Height(quad) >= small; }) >=
          kReadableCode)
    return 0;
  for (const cv::Rect& region : ZoomRegions(found, image.size(), small, canvas.zoom_regions)) {
    std::vector<Quad> closer;
    const int rc = Look(image(region), ZoomSide(), closer);
    if (rc != 0) return rc;
    // Regions do not overlap, so this counts and removes no box of another
    // region's look. A closer look that finds fewer boxes than the region held
    // has lost characters (cut by its edge, or merged) and is not kept.
    const cv::Rect2f area(region);
    const auto inside = [&area](const Quad& quad) {
      cv::Point2f centre(0, 0);
      for (const cv::Point2f& p : quad.points) centre += p * 0.25f;
      return area.contains(centre);
    };
    const auto first = boxes.begin() + static_cast<std::ptrdiff_t>(before);
    if (closer.empty() || closer.size() < static_cast<size_t>(std::count_if(first, boxes.end(), inside))) continue;
    boxes.erase(std::remove_if(first, boxes.end(), inside), boxes.end());
    const cv::Point2f offset(static_cast<float>(region.x), static_cast<float>(region.y));
    for (Quad& quad : closer) {
      for (cv::Point2f& p : quad.points) p += offset;
      boxes.push_back(quad);
    }
  }
  return 0;
}

int DetModule::Look(const cv::Mat& image, int side, std::vector<Quad>& boxes) {
  cv::Mat padded;
  int rc = PreProcessAt(image, side, padded);
  if (rc != 0) {
    std::cout << "DetModule PreProcess Failed!" << std::endl;
    return rc;
  }
  impl_->canvases.push_back(padded.size());
  std::vector<size_t> out_shape;
  const auto start = std::chrono::steady_clock::now();
  rc = DoInference(padded, out_shape);
  const auto end = std::chrono::steady_clock::now();
  if (rc != 0) {
    std::cout << "DetModule DoInference Failed!" << std::endl;
    return rc;
  }
  const double ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000000.0;
  std::cout << "DetModule DoInference time : " << ms << " ms" << std::endl;
  rc = PostProcess(boxes, out_shape);
  if (rc != 0) {
    std::cout << "DetModule PostProcess Failed!" << std::endl;
    return rc;
  }
  return 0;
}

int DetModule::PreProcess(const cv::Mat& image, cv::Mat& padded) {
  return PreProcessAt(image, kSide, padded);
}

int DetModule::PreProcessAt(const cv::Mat& image, int side, cv::Mat& padded) {
  side = std::clamp(side, 1, impl_->canvas.multiple > 0 ? std::max({kSide, impl_->canvas.detail_side,
                                                                       impl_->canvas.zoom_side})
                                                          : kSide);
  // OpenCV's colour conversion quietly accepts some other images (a single
  // channel, say); this stage reads 8-bit BGR only.
  if (image.empty() || image.dims != 2 || image.type() != CV_8UC3) return InvalidImage;
  const int rows = image.rows, cols = image.cols;
  const float f = std::min(static_cast<float>(side) / cols, static_cast<float>(side) / rows);
  // A side that would scale below one pixel (a 1 x 4000 strip) keeps one.
  const int height = std::max(1, static_cast<int>(rows * f));
  const int width = std::max(1, static_cast<int>(cols * f));

  // Scale straight into the top-left corner of the black canvas, then swap
  // red and blue there: resampling treats channels alike, so this equals
  // converting first, on fewer pixels and without intermediate copies.
  padded.create(CanvasSide(height, side, impl_->canvas), CanvasSide(width, side, impl_->canvas), CV_8UC3);
  padded.setTo(cv::Scalar::all(0));
  cv::Mat corner = padded(cv::Rect(0, 0, width, height));
  cv::resize(image, corner, corner.size(), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(corner, corner, cv::COLOR_BGR2RGB);

  impl_->scale_x = static_cast<float>(static_cast<double>(width) / cols);
  impl_->scale_y = static_cast<float>(static_cast<double>(height) / rows);
  return 0;
}

int DetModule::DoInference(const cv::Mat& padded, std::vector<size_t>& out_shape) {
  if (!impl_->onnx_node) return InvalidModel;
  // One pass from pixels to the network's {1, 3, H, W} input in -1..1.
  std::vector<Tensor> tensors{dnn::NormalizedPlanarInput(padded)};
  impl_->onnx_node->Run(tensors);
  impl_->outputs = std::move(tensors);
  out_shape = impl_->outputs[0].shape;
  return 0;
}

int DetModule::PostProcess(std::vector<Quad>& boxes, const std::vector<size_t>& out_shape) {
  // A score map needs a batch, at least three classes (text is class 2) and
  // rows and columns; reading anything else would run past its buffer.
  if (out_shape.size() < 4 || out_shape[1] <= kTextClass ||
      impl_->outputs.empty() || impl_->outputs[0].shape != out_shape)
    return InvalidModelOutput;
  const int map_height = static_cast<int>(out_shape[2]);
  const int map_width = static_cast<int>(out_shape[3]);

  // Pixels whose winning class is text, read from the planar map as it is.
  NodeChain label_chain({std::make_shared<dnn::ConnectedComponentNode>(kConnectivity)});
  const Tensor labels = label_chain.Run(std::vector<Tensor>{dnn::ClassMask(
      impl_->outputs[0], kTextClass, std::numeric_limits<double>::min())})[0];

  NodeChain box_chain({std::make_shared<dnn::OcrDetAreaAndProbabilityNode>(),
                       std::make_shared<dnn::OcrDetBoundingBoxNode>(
                           kUnclipRatio, kMinScore, kMinSize, map_height, map_width)});
  const Tensor rows = box_chain.Run(std::vector<Tensor>{impl_->outputs[0], labels})[0];

  const size_t count = rows.ElementCount() / 8;
  const float* xy = rows.data_as<float>();
  for (size_t k = 0; k < count; ++k, xy += 8) {
    Quad quad;
    for (int c = 0; c < 4; ++c) {
      quad.points[c].x = static_cast<float>(TruncToInt(xy[2 * c] / impl_->scale_x));
      quad.points[c].y = static_cast<float>(TruncToInt(xy[2 * c + 1] / impl_->scale_y));
    }
    if (EdgeLength(quad.points[0], quad.points[1]) > kMinEdge &&
        EdgeLength(quad.points[0], quad.points[3]) > kMinEdge)
      boxes.push_back(quad);
  }
  return 0;
}

}  // namespace veltrano
