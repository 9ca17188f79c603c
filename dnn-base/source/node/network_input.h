// The input tensor of a network, made from an 8-bit image in one pass.
#ifndef KESHOCR_DNN_NETWORK_INPUT_H_
#define KESHOCR_DNN_NETWORK_INPUT_H_

#include <vector>

#include <opencv2/core.hpp>

#include "node/tensor.h"

namespace veltrano {
namespace dnn {

// A float32 tensor {1, C, H, W} (tagged CHW) from an 8-bit HWC image of C
// channels, each value x becoming x / 127.5 - 1. It holds the same bits as the
// chain Convert(float32) -> Normalize(0, 127.5) -> Normalize(1, 1) ->
// ConvertLayout(HWC to CHW) -> Reshape({1, C, H, W}), without its three
// intermediate buffers. Throws std::invalid_argument for other images.
Tensor NormalizedPlanarInput(const cv::Mat& image);

// The same for several images of one size and channel count, stacked along
// the batch axis: {N, C, H, W}, image i's planes holding what
// NormalizedPlanarInput(image i) holds. Throws std::invalid_argument for no
// image, an image that is not 8-bit, or images that differ in size or
// channels.
Tensor NormalizedPlanarBatch(const std::vector<cv::Mat>& images);

}  // namespace dnn
}  // namespace veltrano

#endif  // KESHOCR_DNN_NETWORK_INPUT_H_
