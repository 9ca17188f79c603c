/*
 * Validates the "runtime" object of a package's JSON configuration into RuntimeSettings, and works
 * out the intra-op thread count under an environment cap. ParseRuntimeSettings resets the settings
 * and checks each key against its own range with the helpers above. It stops at the first bad
 * value, then rejects a setting given without the one it depends on. CappedIntraOpThreads works
 * apart from parsing: it takes an already parsed thread count and the raw text of the cap.
 */
#include "model/runtime_settings.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

namespace veltrano {
namespace {

// Maps the accepted names to the numbers stored in the settings. A function-local static is built
// once, on first use.
const std::map<std::string, int>& Levels() {
  static const std::map<std::string, int> levels = {{"disable", 0}, {"basic", 1}, {"extended", 2}, {"all", 99}};
  return levels;
}

// Only JSON integers pass, so 4.0, "4" and true fail. Checking the range first keeps each later
// get<int> within int.
bool WholeNumberIn(const nlohmann::json& value, long long low, long long high) {
  return value.is_number_integer() && value.get<long long>() >= low && value.get<long long>() <= high;
}

// 0, or a side from the square's up to the largest canvas.
bool ZeroOrSideFromSquare(const nlohmann::json& value) {
  // With kDetectorSide 768 and kMaxDetectorSide 4096, this accepts 0 and 768..4096 and rejects
  // 1..767.
  return WholeNumberIn(value, 0, kMaxDetectorSide) &&
         (value.get<long long>() == 0 || value.get<long long>() >= kDetectorSide);
}

}  // namespace

bool ParseRuntimeSettings(const std::string& config, RuntimeSettings& settings, std::string& error) {
  // Reset first, so keys left out take their defaults rather than values from an earlier call.
  settings = RuntimeSettings{};
  // With exceptions off, malformed text parses to a discarded value instead of throwing. That
  // value is not an object, so the next line returns the defaults with success.
  const nlohmann::json parsed = nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return true;
  const auto runtime = parsed.find("runtime");
  // A configuration without "runtime" keeps the defaults and succeeds.
  if (runtime == parsed.end()) return true;
  if (!runtime->is_object()) {
    error = "the configuration's \"runtime\" must be an object";
    return false;
  }
  // nlohmann::json keeps object keys sorted, so when several keys are bad, the alphabetically
  // first one is reported.
  for (const auto& [key, value] : runtime->items()) {
    if (key == "graph_optimization_level") {
      // A non-string value also ends at end(), so 2 or null get the same message as an unknown
      // name.
      const auto level = value.is_string() ? Levels().find(value.get<std::string>()) : Levels().end();
      if (level == Levels().end()) {
        error = "runtime \"graph_optimization_level\" must be \"disable\", \"basic\", \"extended\" or \"all\", got " +
                value.dump();
        return false;
      }
      settings.graph_optimization_level = level->second;
    } else if (key == "intra_op_threads") {
      if (!WholeNumberIn(value, 0, kMaxIntraOpThreads)) {
        error = "runtime \"intra_op_threads\" must be a whole number from 0 (the runtime's choice) to " +
                std::to_string(kMaxIntraOpThreads) + ", got " + value.dump();
        return false;
      }
      settings.intra_op_threads = value.get<int>();
    } else if (key == "detector_canvas_multiple") {
      // The value must divide 768: 32 passes, but 100 fails because 768 % 100 = 68. The > 0 test
      // keeps 0 out of the modulo.
      if (!WholeNumberIn(value, 0, kDetectorSide) ||
          (value.get<long long>() > 0 && kDetectorSide % value.get<long long>() != 0)) {
        error = "runtime \"detector_canvas_multiple\" must be 0 (the whole " + std::to_string(kDetectorSide) +
                " square) or a divisor of " + std::to_string(kDetectorSide) + ", got " + value.dump();
        return false;
      }
      settings.detector_canvas_multiple = value.get<int>();
    } else if (key == "detector_canvas_margin") {
      if (!WholeNumberIn(value, 0, kDetectorSide)) {
        error = "runtime \"detector_canvas_margin\" must be a whole number of pixels from 0 to " +
                std::to_string(kDetectorSide) + ", got " + value.dump();
        return false;
      }
      settings.detector_canvas_margin = value.get<int>();
    } else if (key == "detector_closeup_side") {
      // Accepts 0..768. Unlike the detail and zoom sides, a close-up side may be smaller than the
      // square.
      if (!WholeNumberIn(value, 0, kDetectorSide)) {
        error = "runtime \"detector_closeup_side\" must be 0 (no second look) or a side in pixels from 1 to " +
                std::to_string(kDetectorSide) + ", got " + value.dump();
        return false;
      }
      settings.detector_closeup_side = value.get<int>();
    } else if (key == "detector_detail_side") {
      if (!ZeroOrSideFromSquare(value)) {
        error = "runtime \"detector_detail_side\" must be 0 (every image at " + std::to_string(kDetectorSide) +
                ") or a side in pixels from " + std::to_string(kDetectorSide) + " to " +
                std::to_string(kMaxDetectorSide) + ", got " + value.dump();
        return false;
      }
      settings.detector_detail_side = value.get<int>();
    } else if (key == "detector_zoom_regions") {
      // 0..8 regions; the count is later passed to ZoomRegions as its cap.
      if (!WholeNumberIn(value, 0, kMaxZoomRegions)) {
        error = "runtime \"detector_zoom_regions\" must be 0 (no zooming) or a number of regions from 1 to " +
                std::to_string(kMaxZoomRegions) + ", got " + value.dump();
        return false;
      }
      settings.detector_zoom_regions = value.get<int>();
    } else if (key == "detector_zoom_side") {
      if (!ZeroOrSideFromSquare(value)) {
        error = "runtime \"detector_zoom_side\" must be 0 (zoomed regions enlarged to " +
                std::to_string(kDetectorSide) + ") or a side in pixels from " + std::to_string(kDetectorSide) +
                " to " + std::to_string(kMaxDetectorSide) + ", got " + value.dump();
        return false;
      }
      settings.detector_zoom_side = value.get<int>();
    } else if (key == "detector_zoom_small_images") {
      if (!value.is_boolean()) {
        error = "runtime \"detector_zoom_small_images\" must be true or false, got " + value.dump();
        return false;
      }
      settings.detector_zoom_small_images = value.get<bool>();
    } else if (key == "detector_closeup_single_box") {
      if (!value.is_boolean()) {
        error = "runtime \"detector_closeup_single_box\" must be true or false, got " + value.dump();
        return false;
      }
      settings.detector_closeup_single_box = value.get<bool>();
    } else if (key == "detector_closeup_few_boxes") {
      // 0..16 boxes; the close-up and compare-span dependencies below refer to this value.
      if (!WholeNumberIn(value, 0, kMaxCloseupFewBoxes)) {
        error = "runtime \"detector_closeup_few_boxes\" must be 0 (off) or a number of boxes from 1 to " +
                std::to_string(kMaxCloseupFewBoxes) + ", got " + value.dump();
        return false;
      }
      settings.detector_closeup_few_boxes = value.get<int>();
    } else if (key == "detector_second_opinion_side") {
      if (!WholeNumberIn(value, 0, kDetectorSide)) {
        error = "runtime \"detector_second_opinion_side\" must be 0 (off) or a side in pixels from 1 to " +
                std::to_string(kDetectorSide) + ", got " + value.dump();
        return false;
      }
      settings.detector_second_opinion_side = value.get<int>();
    } else if (key == "detector_closeup_compare_span") {
      // Any JSON number is accepted here, not only integers. 0 and 0.0 mean off, 2.5 passes, and
      // 1.3 itself fails because the lower bound is strict.
      const bool off = value.is_number() && value.get<double>() == 0.0;
      if (!off && !(value.is_number() && value.get<double>() > kPiecesSpan &&
                    value.get<double>() <= kMaxCloseupCompareSpan)) {
        error = "runtime \"detector_closeup_compare_span\" must be 0 (off) or a span, as a multiple of the "
                "boxes' height, above 1.3 and at most " + std::to_string(static_cast<int>(kMaxCloseupCompareSpan)) +
                ", got " + value.dump();
        return false;
      }
      settings.detector_closeup_compare_span = value.get<double>();
    } else {
      // Any key not handled above is refused, rather than skipped.
      error = "unknown runtime setting \"" + key +
              "\" (known: graph_optimization_level, intra_op_threads, detector_canvas_multiple, "
              "detector_canvas_margin, detector_closeup_side, detector_detail_side, "
              "detector_zoom_regions, detector_zoom_side, detector_zoom_small_images, detector_closeup_single_box, "
              "detector_closeup_few_boxes, detector_closeup_compare_span, detector_second_opinion_side)";
      return false;
    }
  }
  // Settings that only mean something beside another one, in the order their
  // refusals are reported.
  const std::pair<bool, const char*> dependencies[] = {
      {settings.detector_canvas_margin > 0 && settings.detector_canvas_multiple == 0,
       "runtime \"detector_canvas_margin\" needs a \"detector_canvas_multiple\": the whole square has no margin "
       "to set"},
      {settings.detector_closeup_single_box && settings.detector_closeup_side == 0,
       "runtime \"detector_closeup_single_box\" needs a \"detector_closeup_side\": it is a reason for the "
       "close-up look"},
      {settings.detector_closeup_few_boxes > 0 && settings.detector_closeup_side == 0,
       "runtime \"detector_closeup_few_boxes\" needs a \"detector_closeup_side\": it is a reason for the "
       "close-up look"},
      {settings.detector_closeup_compare_span > 0.0 && settings.detector_closeup_few_boxes == 0,
       "runtime \"detector_closeup_compare_span\" needs \"detector_closeup_few_boxes\": it compares a "
       "close-up box with the first look's few boxes"},
      {settings.detector_detail_side > kDetectorSide && settings.detector_canvas_multiple == 0,
       "runtime \"detector_detail_side\" needs a \"detector_canvas_multiple\": a canvas larger than the square "
       "needs a detection network of free height and width"},
      {settings.detector_zoom_side > 0 && settings.detector_zoom_regions == 0,
       "runtime \"detector_zoom_side\" needs \"detector_zoom_regions\": it is the side zoomed regions are "
       "enlarged to"},
      {settings.detector_zoom_small_images && settings.detector_zoom_regions == 0,
       "runtime \"detector_zoom_small_images\" needs \"detector_zoom_regions\": it gives small images the "
       "zoom"},
      {settings.detector_zoom_side > kDetectorSide && settings.detector_canvas_multiple == 0,
       "runtime \"detector_zoom_side\" needs a \"detector_canvas_multiple\": a canvas larger than the square "
       "needs a detection network of free height and width"},
  };
  // The checks run only after all keys are read, so the order of keys in the text does not matter;
  // only the first unmet entry is reported.
  for (const auto& [unmet, message] : dependencies) {
    if (unmet) {
      error = message;
      return false;
    }
  }
  return true;
}

// A null or empty cap leaves the package's count unchanged, with no warning.
int CappedIntraOpThreads(int package_threads, const char* cap, std::string& warning) {
  if (cap == nullptr || *cap == '\0') return package_threads;
  char* end = nullptr;
  // strtol skips leading spaces and accepts a sign. The *end check refuses trailing text such as
  // "4x", and also text with no digits at all, where end stays at the start.
  const long value = std::strtol(cap, &end, 10);
  // The range check refuses 0, negative values and anything above 256.
  if (*end != '\0' || value < 1 || value > kMaxIntraOpThreads) {
    warning = std::string("KESHOCR_THREADS must be a whole number from 1 to ") + std::to_string(kMaxIntraOpThreads) +
              ", got '" + cap + "'; ignored";
    return package_threads;
  }
  const int limit = static_cast<int>(value);
  // The cap only lowers the count: package 8 with cap 4 gives 4, package 2 gives 2, and package 0
  // (the runtime's choice) becomes 4.
  return package_threads == 0 ? limit : std::min(package_threads, limit);
}

}  // namespace veltrano
