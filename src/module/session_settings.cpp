#include "module/session_settings.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

namespace veltrano {

dnn::SessionSettings SessionSettingsFor(const RuntimeSettings& runtime) {
  dnn::SessionSettings session;
  session.graph_optimization_level = runtime.graph_optimization_level;
  std::string warning;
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

}  // namespace veltrano
