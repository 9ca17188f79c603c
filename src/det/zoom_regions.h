// Where a detector should look again, closer: rows of characters too small
// for it to find reliably at the scale it saw them.
#ifndef KESHOCR_DET_ZOOM_REGIONS_H_
#define KESHOCR_DET_ZOOM_REGIONS_H_

#include <vector>

#include <opencv2/core.hpp>

#include "det/quad.h"

namespace veltrano {

// Groups the boxes shorter than `small_height` image pixels into rows (boxes
// of similar height, side by side on one line) and returns the regions of
// the rows of at least two boxes, the rows of most boxes first, at most
// `max_regions`. A region is the row's bounding box grown by 1.5 median box
// heights left and right (where a row's missed characters would be) and 0.7
// above and below (a plate's frame around its characters), clipped to
// `image`; regions that overlap are merged into one.
std::vector<cv::Rect> ZoomRegions(const std::vector<Quad>& boxes, cv::Size image, float small_height,
                                  int max_regions);

}  // namespace veltrano

#endif  // KESHOCR_DET_ZOOM_REGIONS_H_
