// The whole pipeline and each of its steps on the reference images, next to
// the bare ONNX Runtime time of the two networks on the same tensors: the
// floor a Run cannot beat.
//
//   build/bench/bench_pipeline [--model PKG] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

#include "KeshOCR.h"
#include "KeshOCRText.h"
#include "floor.h"
#include "module/rectify.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::BareDetector;
using bench::BareDetectorOn;
using bench::BareNetwork;
using bench::BareRecogniser;
using bench::FloorPasses;
using bench::Package;
using bench::SharedStages;
using bench::Silence;

const char* const kImages[] = {"synthetic_code.png", "plate_crop.png", "photo_1920x1080.jpg"};

cv::Mat LoadImage(const char* name) {
  return cv::imread(std::string(KESHOCR_SOURCE_DIR) + "/bench/data/" + name, cv::IMREAD_COLOR);
}

void BM_Init(benchmark::State& state) {
  Silence quiet;
  for (auto _ : state) {
    veltrano::KeshOCRModule module;
    if (module.Init(bench::ModelPath(), false, 0) != veltrano::Success) state.SkipWithError("Init failed");
  }
}
BENCHMARK(BM_Init)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Run(benchmark::State& state) {
  const cv::Mat image = LoadImage(kImages[state.range(0)]);
  state.SetLabel(kImages[state.range(0)]);
  Silence quiet;
  veltrano::KeshOCRModule module;
  module.Init(bench::ModelPath(), false, 0);
  veltrano::OCRResponse response;
  module.Run(veltrano::OCRRequest{image, 0}, response);  // warm-up
  const size_t characters = response.results.size();

  // The floor is timed after each Run, outside the benchmark's clock, so both
  // see the same load on this shared machine; a floor measured once before
  // the runs moved the ratio by a fifth from one run to the next.
  const std::vector<BareNetwork*> passes = FloorPasses(image);
  double run_seconds = 0.0, floor_seconds = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    module.Run(veltrano::OCRRequest{image, 0}, response);
    const auto ran = Clock::now();
    state.PauseTiming();
    for (BareNetwork* pass : passes) pass->Run();
    floor_seconds += std::chrono::duration<double>(Clock::now() - ran).count();
    run_seconds += std::chrono::duration<double>(ran - start).count();
    state.ResumeTiming();
  }
  const double per_run = run_seconds / state.iterations();
  state.counters["characters"] = static_cast<double>(characters);
  state.counters["det_looks"] = static_cast<double>(SharedStages().det.LastCanvases().size());
  state.counters["floor_ms"] = floor_seconds / state.iterations() * 1e3;
  state.counters["run_over_floor"] = run_seconds / floor_seconds;

  // The text layout a caller runs after Run (KeshOCRText.h), on Run's own
  // response, as a share of the Run.
  constexpr int kLayouts = 2000;
  const auto layout_start = Clock::now();
  for (int i = 0; i < kLayouts; ++i) benchmark::DoNotOptimize(veltrano::GroupLines(response, 0.45f));
  const double per_layout = std::chrono::duration<double>(Clock::now() - layout_start).count() / kLayouts;
  state.counters["group_lines_us"] = per_layout * 1e6;
  state.counters["group_lines_share"] = per_layout / per_run;
}
BENCHMARK(BM_Run)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(3.0);


void BM_DetPreProcess(benchmark::State& state) {
  const cv::Mat image = LoadImage(kImages[state.range(0)]);
  state.SetLabel(kImages[state.range(0)]);
  cv::Mat padded;
  for (auto _ : state) SharedStages().det.PreProcess(image, padded);
}
BENCHMARK(BM_DetPreProcess)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_DetInference(benchmark::State& state) {
  cv::Mat padded;
  SharedStages().det.PreProcess(LoadImage(kImages[2]), padded);
  std::vector<size_t> shape;
  for (auto _ : state) SharedStages().det.DoInference(padded, shape);
}
BENCHMARK(BM_DetInference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DetBareOnnxRuntime(benchmark::State& state) {
  for (auto _ : state) BareDetector().Run();
}
BENCHMARK(BM_DetBareOnnxRuntime)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DetBareOnnxRuntimeAllLevels(benchmark::State& state) {
  static BareNetwork net(Package().det, {1, 3, 768, 768}, /*all_levels=*/true);
  for (auto _ : state) net.Run();
}
BENCHMARK(BM_DetBareOnnxRuntimeAllLevels)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The detector with an explicit intra-op thread count (the argument), to set
// against the runtime's own choice in BM_DetBareOnnxRuntime.
void BM_DetBareOnnxRuntimeThreads(benchmark::State& state) {
  BareNetwork net(Package().det, {1, 3, 768, 768}, false, static_cast<int>(state.range(0)));
  for (auto _ : state) net.Run();
}
BENCHMARK(BM_DetBareOnnxRuntimeThreads)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DetPostProcess(benchmark::State& state) {
  cv::Mat padded;
  SharedStages().det.PreProcess(LoadImage(kImages[state.range(0)]), padded);
  state.SetLabel(kImages[state.range(0)]);
  std::vector<size_t> shape;
  SharedStages().det.DoInference(padded, shape);
  for (auto _ : state) {
    std::vector<veltrano::Quad> boxes;
    SharedStages().det.PostProcess(boxes, shape);
    benchmark::DoNotOptimize(boxes.data());
  }
}
BENCHMARK(BM_DetPostProcess)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_RectifyOneBox(benchmark::State& state) {
  const cv::Mat image = LoadImage(kImages[0]);
  const veltrano::Quad quad{{{100, 80}, {160, 84}, {158, 180}, {98, 176}}};
  cv::Mat crop;
  for (auto _ : state) veltrano::RectifyQuad(image, quad, crop);
}
BENCHMARK(BM_RectifyOneBox)->Unit(benchmark::kMicrosecond);

void BM_RecogniseOneCrop(benchmark::State& state) {
  const cv::Mat crop = LoadImage(kImages[0])(cv::Rect(100, 80, 60, 100)).clone();
  veltrano::RecognitionResult result;
  Silence quiet;
  for (auto _ : state) SharedStages().rec.Run(veltrano::OCRRequest{crop, 0}, result);
}
BENCHMARK(BM_RecogniseOneCrop)->Unit(benchmark::kMicrosecond);

// The crops of the plate-crop reference image, read one by one (0) or as a
// Run reads them (1: in batches when the network takes one).
void BM_RecogniseCrops(benchmark::State& state) {
  const cv::Mat image = LoadImage(kImages[1]);
  Silence quiet;
  std::vector<veltrano::Quad> boxes;
  SharedStages().det.Run(image, boxes);
  std::vector<veltrano::OCRRequest> crops(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) veltrano::RectifyQuad(image, boxes[i], crops[i].image);
  std::vector<veltrano::RecognitionResult> results(crops.size());
  for (auto _ : state) {
    if (state.range(0) == 1) {
      SharedStages().rec.RunBatch(crops, results);
    } else {
      for (size_t i = 0; i < crops.size(); ++i) SharedStages().rec.Run(crops[i], results[i]);
    }
  }
  state.counters["crops"] = static_cast<double>(crops.size());
  state.counters["per_crop_us"] = benchmark::Counter(static_cast<double>(crops.size() * state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecogniseCrops)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The bare recogniser on one crop, and on the plate-crop reference image's
// seven crops in one batch (BM_RecogniseCrops/1's floor).
void BM_RecBareOnnxRuntime(benchmark::State& state) {
  BareNetwork& net = BareRecogniser(state.range(0));
  for (auto _ : state) net.Run();
}
BENCHMARK(BM_RecBareOnnxRuntime)->Arg(1)->Arg(7)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0) {
      bench::ModelPath() = argv[i + 1];
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
