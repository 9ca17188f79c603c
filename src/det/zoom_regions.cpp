/*
 * Finds rows of small detected boxes and turns each row into a padded, clipped rectangle worth a
 * closer look. Each quad becomes axis-aligned bounds, centre and height. Small boxes that SameRow
 * pairs link are joined into sets through Root. Sets of two or more are ranked by size and cut to
 * the cap. Each set's bounds are padded by its median height, clipped to the image, and merged
 * with any earlier region they touch.
 */
#include "det/zoom_regions.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace veltrano {
namespace {

constexpr float kRowPadX = 1.5f;  // box heights added left and right of a row
constexpr float kRowPadY = 0.7f;  // box heights added above and below

// The height is the vertical extent of the quad's bounds, not the length of its edges.
struct Small {
  cv::Point2f centre;
  float height;
  cv::Rect2f bounds;
};

Small Describe(const Quad& quad) {
  float left = quad.points[0].x, right = left, top = quad.points[0].y, bottom = top;
  for (const cv::Point2f& p : quad.points) {
    left = std::min(left, p.x), right = std::max(right, p.x);
    top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  }
  return {{(left + right) / 2, (top + bottom) / 2}, bottom - top, {left, top, right - left, bottom - top}};
}

// Side by side on one line: centres within half a height vertically and three
// heights horizontally, heights within a factor of two.
bool SameRow(const Small& a, const Small& b) {
  const float taller = std::max(a.height, b.height), shorter = std::min(a.height, b.height);
  return std::abs(a.centre.y - b.centre.y) < 0.5f * taller && std::abs(a.centre.x - b.centre.x) < 3.0f * taller &&
         taller < 2.0f * shorter;
}

// Path halving: each step points a node at its grandparent, which shortens later walks.
size_t Root(std::vector<size_t>& parent, size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

}  // namespace

std::vector<cv::Rect> ZoomRegions(const std::vector<Quad>& boxes, cv::Size image, float small_height,
                                  int max_regions) {
  std::vector<Small> small;
  for (const Quad& quad : boxes) {
    const Small s = Describe(quad);
    // Drops zero-height quads and any box at or above small_height.
    if (s.height > 0 && s.height < small_height) small.push_back(s);
  }
  std::vector<size_t> parent(small.size());
  std::iota(parent.begin(), parent.end(), size_t{0});
  for (size_t i = 0; i < small.size(); ++i)
    for (size_t j = i + 1; j < small.size(); ++j)
      if (SameRow(small[i], small[j])) parent[Root(parent, i)] = Root(parent, j);

  // Rows are indexed by root, so most entries stay empty; the erase below drops them together with
  // single boxes.
  std::vector<std::vector<size_t>> rows(small.size());
  for (size_t i = 0; i < small.size(); ++i) rows[Root(parent, i)].push_back(i);
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const auto& row) { return row.size() < 2; }), rows.end());
  // The rows of most boxes first; among equals, the one found first.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // A negative max_regions counts as 0 and keeps no row.
  if (rows.size() > static_cast<size_t>(std::max(0, max_regions))) rows.resize(std::max(0, max_regions));

  const cv::Rect frame(0, 0, image.width, image.height);
  std::vector<cv::Rect> regions;
  for (const auto& row : rows) {
    std::vector<float> heights;
    cv::Rect2f bounds = small[row[0]].bounds;
    for (size_t i : row) heights.push_back(small[i].height), bounds |= small[i].bounds;
    // Upper median: heights 10, 12, 20 and 30 give 20.
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    const float h = heights[heights.size() / 2];
    // Floor and ceil make the integer rectangle cover the padded float box. For example, left 100
    // and h 10 give floor(100 - 15) = 85.
    const cv::Point top_left(static_cast<int>(std::floor(bounds.x - kRowPadX * h)),
                             static_cast<int>(std::floor(bounds.y - kRowPadY * h)));
    const cv::Point bottom_right(static_cast<int>(std::ceil(bounds.br().x + kRowPadX * h)),
                                 static_cast<int>(std::ceil(bounds.br().y + kRowPadY * h)));
    cv::Rect region = cv::Rect(top_left, bottom_right) & frame;
    if (region.empty()) continue;
    // A region that overlaps earlier ones takes them in, until none overlaps.
    for (bool merged = true; merged;) {
      merged = false;
      for (auto it = regions.begin(); it != regions.end(); ++it) {
        if ((*it & region).empty()) continue;
        region |= *it;
        // Erasing invalidates the iterator, so the scan restarts with the grown region, which may
        // now reach regions it missed.
        regions.erase(it);
        merged = true;
        break;
      }
    }
    regions.push_back(region);
  }
  return regions;
}

}  // namespace veltrano
