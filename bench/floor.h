// What the benchmarks and bench/compare share: the package's networks and
// stages, built once, and the bare ONNX Runtime passes a Run makes on an
// image, the floor a Run cannot beat.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "det/det_module.h"
#include "module/session_settings.h"
#include "rec/reg_module.h"

namespace bench {

// The package every helper below reads; set it before the first use.
std::string& ModelPath();

// Swallows the library's console lines while alive.
class Silence {
 public:
  Silence() : saved_(std::cout.rdbuf(&null_)) {}
  ~Silence() { std::cout.rdbuf(saved_); }

 private:
  struct Null : std::streambuf {
    int overflow(int c) override { return c; }
  } null_;
  std::streambuf* saved_;
};

struct Networks {
  std::vector<char> det, rec;
  std::string config;
  veltrano::dnn::SessionSettings session;  // the package's, as Init takes them
  veltrano::DetCanvas canvas;               // the package's detector canvas
};
const Networks& Package();

// The stages, built once from the package.
struct Stages {
  veltrano::DetModule det;
  veltrano::RegModule rec;
  Stages();
};
Stages& SharedStages();

// A bare session with the options the inference node uses for the package
// (its runtime settings), and a fixed float input. `all_levels` raises the
// graph optimisation to the runtime's highest level (which adds its CPU
// layout transformations). `threads` > 0 sets the intra-op thread count that
// a package without one leaves to the runtime, which sizes it from the CPU
// topology it detects (one thread on some two-core virtual machines).
class BareNetwork {
 public:
  BareNetwork(const std::vector<char>& bytes, std::vector<int64_t> shape, bool all_levels = false,
              int threads = 0);
  void Run();

 private:
  Ort::Env env_;
  std::vector<int64_t> shape_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<float> input_;
  std::string in_name_, out_name_;
};

BareNetwork& BareDetector();                        // on the 768 x 768 square
BareNetwork& BareDetectorOn(const cv::Size& canvas);  // on one canvas size
BareNetwork& BareRecogniser(int64_t batch = 1);

// The bare passes a Run on `image` makes: one detector pass on each canvas
// the package's settings look at it on (a second look at close-ups or at
// small characters of a large image included), then the recogniser on every
// crop it reads (the boxes, and a close-up box contending with them) as
// RegModule::RunBatch reads them: in batches when the network takes one.
// Each network is warmed up once. Not thread-safe: one caller at a time.
std::vector<BareNetwork*> FloorPasses(const cv::Mat& image);

}  // namespace bench
