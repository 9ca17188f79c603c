// The per-image path: detect, order left to right, rectify, recognise.
#include <algorithm>

#include "module/module_impl.h"
#include "module/rectify.h"
#include "module/rival_reading.h"

namespace veltrano {

ResultCode KeshOCRModule::Impl::Run(const OCRRequest& request, OCRResponse& response) {
  if (!det.HasNetwork() || !reg.HasNetwork()) return InvalidModel;
  const cv::Mat& image = request.image;
  if (image.empty() || image.dims != 2 || image.type() != CV_8UC3) return InvalidImage;

  // Nothing on this path writes to the image, so crops are cut from the
  // caller's pixels directly rather than from a copy.
  std::vector<Quad> boxes, rival;
  det.Run(image, boxes, &rival);

  // Stable, so boxes with one x keep the detector's (top-to-bottom) order.
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const Quad& a, const Quad& b) { return a.points[0].x < b.points[0].x; });

  // A rival box is read in the same batch, after the boxes it contends with.
  std::vector<OCRRequest> crops(boxes.size() + rival.size());
  for (size_t i = 0; i < crops.size(); ++i) {
    RectifyQuad(image, i < boxes.size() ? boxes[i] : rival[i - boxes.size()], crops[i].image);
    crops[i].threshold = request.threshold;
  }
  std::vector<RecognitionResult> recognised;
  reg.RunBatch(crops, recognised);  // a failed crop still yields its result, with empty text
  if (!rival.empty()) KeepBetterReading(boxes, rival, recognised);

  response.results.clear();
  for (size_t i = 0; i < boxes.size(); ++i) {
    OCRResult result;
    result.points.assign(boxes[i].points, boxes[i].points + 4);
    result.text = recognised[i].text;
    result.score = recognised[i].score;
    response.results.push_back(std::move(result));
  }
  response.status = 0;
  return Success;
}

}  // namespace veltrano
