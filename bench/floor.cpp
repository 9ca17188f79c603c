/*
 * Builds, once per process, the package's networks and stages, plus bare ONNX Runtime sessions
 * cached by input shape that replay the passes a Run makes. Package decodes the file at ModelPath
 * on its first call, so ModelPath must be set before then; the stages and every bare session are
 * built from it. FloorPasses runs the shared detector on an image to learn its canvases and crop
 * count, then maps those to cached sessions, which live until exit, so callers may keep the
 * pointers.
 */
#include "floor.h"

#include <map>
#include <stdexcept>

#include "model/dnn_model.h"
#include "node/onnxruntime.h"

namespace bench {
namespace {
// Each pass writes one output value here, so the result counts as used.
volatile float g_sink = 0;
}  // namespace

std::string& ModelPath() {
  static std::string path = std::string(KESHOCR_SOURCE_DIR) + "/models/keshocr-default.pkg";
  return path;
}

const Networks& Package() {
  // Built from whatever ModelPath holds at the first call; later changes to ModelPath do not reach
  // it. If the lambda throws, the next call tries again.
  static const Networks networks = [] {
    Networks n;
    veltrano::DNNModel model;
    Silence quiet;
    if (model.Decode(ModelPath().c_str()) != 0) throw std::runtime_error("cannot read " + ModelPath());
    model.GetModel(0, n.det);
    model.GetModel(1, n.rec);
    model.GetConfig(n.config);
    std::string error;
    veltrano::RuntimeSettings runtime;
    if (!veltrano::ParseRuntimeSettings(n.config, runtime, error)) throw std::runtime_error(error);
    n.session = veltrano::SessionSettingsFor(runtime);
    n.canvas = veltrano::DetCanvasFor(runtime);
    return n;
  }();
  return networks;
}

Stages::Stages() {
  Silence quiet;
  det.Init(Package().det, Package().config, false, 0, Package().session, Package().canvas);
  rec.Init(Package().rec, Package().config, false, 0, Package().session);
}

Stages& SharedStages() {
  static Stages stages;
  return stages;
}

BareNetwork::BareNetwork(const std::vector<char>& bytes, std::vector<int64_t> shape, bool all_levels,
                         int threads)
    : env_(ORT_LOGGING_LEVEL_ERROR, ""), shape_(std::move(shape)) {
  Ort::SessionOptions options;
  // Starts from the package's settings so a bare pass runs with the inference node's options; only
  // the two overrides below can differ.
  veltrano::dnn::SessionSettings settings = Package().session;
  if (all_levels) settings.graph_optimization_level = ORT_ENABLE_ALL;
  if (threads > 0) settings.intra_op_threads = threads;
  veltrano::dnn::SetInferenceSessionOptions(options, settings);
  session_ = std::make_unique<Ort::Session>(env_, bytes.data(), bytes.size(), options);
  // The element count is the product of the shape: {1, 3, 768, 768} gives 1,769,472 floats, all
  // set to 0.1.
  size_t count = 1;
  for (int64_t d : shape_) count *= static_cast<size_t>(d);
  input_.assign(count, 0.1f);
  Ort::AllocatorWithDefaultOptions allocator;
  // Copied into strings because the allocated name is freed at the end of the statement.
  in_name_ = session_->GetInputNameAllocated(0, allocator).get();
  out_name_ = session_->GetOutputNameAllocated(0, allocator).get();
}

void BareNetwork::Run() {
  // The tensor wraps input_ without copying it, so input_ must not be resized.
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in = Ort::Value::CreateTensor<float>(memory, input_.data(), input_.size(), shape_.data(),
                                                  shape_.size());
  const char* in_name = in_name_.c_str();
  const char* out_name = out_name_.c_str();
  auto out = session_->Run(Ort::RunOptions{nullptr}, &in_name, &in, 1, &out_name, 1);
  // Read one value so that nothing of the pass can be optimised away.
  g_sink = out[0].GetTensorData<float>()[0];
}

BareNetwork& BareDetector() {
  static BareNetwork net(Package().det, {1, 3, 768, 768});
  return net;
}

BareNetwork& BareDetectorOn(const cv::Size& canvas) {
  static std::map<std::pair<int, int>, std::unique_ptr<BareNetwork>> nets;
  // Keyed by height, then width; operator[] inserts an empty slot on first sight, filled on the
  // next line.
  auto& net = nets[{canvas.height, canvas.width}];
  if (!net) net = std::make_unique<BareNetwork>(Package().det, std::vector<int64_t>{1, 3, canvas.height, canvas.width});
  return *net;
}

BareNetwork& BareRecogniser(int64_t batch) {
  static std::map<int64_t, std::unique_ptr<BareNetwork>> nets;
  auto& net = nets[batch];
  // Only the batch varies; every recogniser input is 128 x 128.
  if (!net) net = std::make_unique<BareNetwork>(Package().rec, std::vector<int64_t>{batch, 3, 128, 128});
  return *net;
}

std::vector<BareNetwork*> FloorPasses(const cv::Mat& image) {
  std::vector<BareNetwork*> passes;
  std::vector<veltrano::Quad> boxes, rival;
  {
    Silence quiet;
    // rival receives the contending close-up boxes; both kinds count as crops below.
    SharedStages().det.Run(image, boxes, &rival);
  }
  for (const cv::Size& canvas : SharedStages().det.LastCanvases()) passes.push_back(&BareDetectorOn(canvas));
  const size_t crops = boxes.size() + rival.size();
  if (!SharedStages().rec.AcceptsBatch()) {
    // Without a batch input, every crop gets its own batch-1 pass, so one pointer repeats once per
    // crop.
    passes.insert(passes.end(), crops, &BareRecogniser());
  } else {
    for (size_t done = 0; done < crops; done += veltrano::RegModule::kMaxBatch) {
      // With a limit of 8, 19 crops give passes of 8, 8 and 3.
      const size_t n = std::min(crops - done, veltrano::RegModule::kMaxBatch);
      passes.push_back(&BareRecogniser(static_cast<int64_t>(n)));
    }
  }
  // Warm-up, so the first timed run does not pay the sessions' first-run costs; a repeated pointer
  // runs once per entry.
  for (BareNetwork* pass : passes) pass->Run();
  return passes;
}

}  // namespace bench
