#include "module/rival_reading.h"

#include <algorithm>
#include <cstddef>

namespace veltrano {

void KeepBetterReading(std::vector<Quad>& boxes, const std::vector<Quad>& rival,
                       std::vector<RecognitionResult>& recognised) {
  if (rival.empty() || recognised.size() != boxes.size() + rival.size()) return;
  const auto first_rival = recognised.begin() + static_cast<std::ptrdiff_t>(boxes.size());
  // From 0: a crop that could not be read scores 0 and never wins, even
  // against no boxes at all.
  float best_box = 0.0f, best_rival = 0.0f;
  for (auto it = recognised.begin(); it != first_rival; ++it) best_box = std::max(best_box, it->score);
  for (auto it = first_rival; it != recognised.end(); ++it) best_rival = std::max(best_rival, it->score);
  if (best_rival > best_box) {
    boxes = rival;
    recognised.erase(recognised.begin(), first_rival);
  } else {
    recognised.erase(first_rival, recognised.end());
  }
}

}  // namespace veltrano
