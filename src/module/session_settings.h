// The sessions' settings for a package: its "runtime" configuration, with the
// host's KESHOCR_THREADS cap applied; and the detector's looks it asks for.
#ifndef KESHOCR_MODULE_SESSION_SETTINGS_H_
#define KESHOCR_MODULE_SESSION_SETTINGS_H_

#include <string>

#include "det/det_module.h"
#include "model/runtime_settings.h"
#include "node/onnxruntime.h"

namespace veltrano {

// The session options of already parsed runtime settings. A KESHOCR_THREADS
// value that is not a thread count is ignored with a warning on the
// process-wide logger.
dnn::SessionSettings SessionSettingsFor(const RuntimeSettings& runtime);

// Parses the configuration text first: returns false, with the reason in
// `error`, for a "runtime" member with unknown keys or invalid values.
bool SessionSettingsFor(const std::string& config, dnn::SessionSettings& session, std::string& error);

// The detector's canvas and looks named by already parsed runtime settings.
DetCanvas DetCanvasFor(const RuntimeSettings& runtime);

}  // namespace veltrano

#endif  // KESHOCR_MODULE_SESSION_SETTINGS_H_
