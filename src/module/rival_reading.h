// The choice between a close-up box that may be one character filling the
// frame and the first look's boxes it contends with (its pieces, or a short
// code of tall characters), made by reading both.
#ifndef KESHOCR_MODULE_RIVAL_READING_H_
#define KESHOCR_MODULE_RIVAL_READING_H_

#include <vector>

#include "det/quad.h"
#include "rec/recognition_result.h"

namespace veltrano {

// `recognised` holds the readings of `boxes`, then those of `rival`. The rival
// wins when its best reading scores above every one of the boxes' and above 0
// (a tie keeps the boxes, and a crop that could not be read scores 0); the
// loser's boxes and readings are dropped, so `boxes` and `recognised` stay
// parallel.
void KeepBetterReading(std::vector<Quad>& boxes, const std::vector<Quad>& rival,
                       std::vector<RecognitionResult>& recognised);

}  // namespace veltrano

#endif  // KESHOCR_MODULE_RIVAL_READING_H_
