/*
 * Turns parsed runtime settings into the session options for the networks and into the detector's
 * DetCanvas. The string overload parses first, and fills the session options only when parsing
 * succeeds.
 */
#include "module/session_settings.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

namespace veltrano {

dnn::SessionSettings SessionSettingsFor(const RuntimeSettings& runtime) {
  dnn::SessionSettings session;
  session.graph_optimization_level = runtime.graph_optimization_level;
  std::string warning;
  // The environment is read on each call, so the cap in effect when a package is loaded is the one
  // applied.
  session.intra_op_threads = CappedIntraOpThreads(runtime.intra_op_threads, std::getenv("KESHOCR_THREADS"), warning);
  if (!warning.empty()) spdlog::warn("{}", warning);
  return session;
}

bool SessionSettingsFor(const std::string& config, dnn::SessionSettings& session, std::string& error) {
  RuntimeSettings runtime;
  if (!ParseRuntimeSettings(config, runtime, error)) return false;
  session = SessionSettingsFor(runtime);
  return true;
}

DetCanvas DetCanvasFor(const RuntimeSettings& runtime) {
  DetCanvas canvas;
  canvas.multiple = runtime.detector_canvas_multiple;
  canvas.margin = runtime.detector_canvas_margin;
  canvas.closeup_side = runtime.detector_closeup_side;
  canvas.detail_side = runtime.detector_detail_side;
  canvas.zoom_regions = runtime.detector_zoom_regions;
  canvas.zoom_side = runtime.detector_zoom_side;
  canvas.zoom_small_images = runtime.detector_zoom_small_images;
  canvas.closeup_single_box = runtime.detector_closeup_single_box;
  canvas.closeup_few_boxes = runtime.detector_closeup_few_boxes;
  // The span is narrowed from double to float. Once parsed, it is 0 or lies above 1.3 and at most
  // 8.
  canvas.closeup_compare_span = static_cast<float>(runtime.detector_closeup_compare_span);
  canvas.second_opinion_side = runtime.detector_second_opinion_side;
  return canvas;
}

}  // namespace veltrano
