// The "runtime" member of a package's configuration and the KESHOCR_THREADS cap.
#include <gtest/gtest.h>

#include <string>

#include "model/runtime_settings.h"

namespace veltrano {
namespace {

// Text that is not a JSON object, or an object without "runtime", still parses successfully and
// gives the defaults: optimisation level 2 and zero intra-op threads.
TEST(RuntimeSettings, AbsentOrValidMembersGiveTheirValues) {
  RuntimeSettings settings;
  std::string error;
  for (const char* config : {R"({"alphabet": "01"})", "not json", "[1, 2]", ""}) {
    ASSERT_TRUE(ParseRuntimeSettings(config, settings, error)) << config;
    EXPECT_EQ(settings.graph_optimization_level, 2) << config;
    EXPECT_EQ(settings.intra_op_threads, 0) << config;
  }
  // Optimisation levels are given by name: "all" gives 99, and below, "disable" gives 0.
  ASSERT_TRUE(ParseRuntimeSettings(
      R"({"alphabet": "01", "runtime": {"graph_optimization_level": "all", "intra_op_threads": 3}})", settings,
      error));
  EXPECT_EQ(settings.graph_optimization_level, 99);
  EXPECT_EQ(settings.intra_op_threads, 3);
  // The same settings object is reused, yet intra_op_threads falls back to 0, so each parse resets
  // any member the runtime object leaves out instead of keeping the earlier value.
  ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"graph_optimization_level": "disable"}})", settings, error));
  EXPECT_EQ(settings.graph_optimization_level, 0);
  EXPECT_EQ(settings.intra_op_threads, 0);
  EXPECT_EQ(settings.detector_canvas_multiple, 0);
  // 0 is accepted, and so is every divisor of 768 tried here, up to 768 itself.
  for (int multiple : {0, 1, 32, 768}) {
    ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"detector_canvas_multiple": )" + std::to_string(multiple) + "}}",
                                     settings, error));
    EXPECT_EQ(settings.detector_canvas_multiple, multiple);
  }
  // Margin, detail side and zoom side are only accepted together with a canvas multiple, so each
  // of these cases supplies one.
  ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"detector_canvas_multiple": 32, "detector_canvas_margin": 64}})",
                                   settings, error));
  EXPECT_EQ(settings.detector_canvas_margin, 64);
  ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"detector_closeup_side": 160}})", settings, error));
  EXPECT_EQ(settings.detector_closeup_side, 160);
  ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"detector_canvas_multiple": 32, "detector_detail_side": 1536}})",
                                   settings, error));
  EXPECT_EQ(settings.detector_detail_side, 1536);
  // Zoom regions can stand alone; the zoom side and the small-image flag both need them.
  ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"detector_zoom_regions": 3}})", settings, error));
  EXPECT_EQ(settings.detector_zoom_regions, 3);
  ASSERT_TRUE(ParseRuntimeSettings(
      R"({"runtime": {"detector_canvas_multiple": 32, "detector_zoom_regions": 5, "detector_zoom_side": 1024}})",
      settings, error));
  EXPECT_EQ(settings.detector_zoom_side, 1024);
  ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"detector_zoom_regions": 5, "detector_zoom_small_images": true}})",
                                   settings, error));
  EXPECT_TRUE(settings.detector_zoom_small_images);
  // The single-box flag and the few-boxes count need a close-up side, and the compare span also
  // needs a few-boxes count.
  ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_single_box": true}})",
                                   settings, error));
  EXPECT_TRUE(settings.detector_closeup_single_box);
  ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_few_boxes": 5}})",
                                   settings, error));
  EXPECT_EQ(settings.detector_closeup_few_boxes, 5);
  ASSERT_TRUE(ParseRuntimeSettings(
      R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_few_boxes": 5, "detector_closeup_compare_span": 2.2}})",
      settings, error));
  // The span is a double, so 2.2 is compared with EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(settings.detector_closeup_compare_span, 2.2);
  ASSERT_TRUE(ParseRuntimeSettings(R"({"runtime": {"detector_second_opinion_side": 96}})", settings, error));
  EXPECT_EQ(settings.detector_second_opinion_side, 96);
}

TEST(RuntimeSettings, UnknownKeysAndBadValuesAreRefusedByName) {
  // Each refusal names its problem and quotes the rejected value, strings with their quotes and
  // numbers as written; a misspelt key is reported by name, and a level given as the number 99 is
  // refused even though "all" maps to 99. Ranges seen here: close-up and second-opinion sides 1 to
  // 768 and whole, detail and zoom sides 768 to 4096, zoom regions 1 to 8, few boxes 1 to 16,
  // compare span above 1.3 and at most 8.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"runtime": "all"})", "must be an object"},
      {R"({"runtime": {"graph_optimisation_level": "all"}})", "unknown runtime setting \"graph_optimisation_level\""},
      {R"({"runtime": {"graph_optimization_level": "max"}})", "got \"max\""},
      {R"({"runtime": {"graph_optimization_level": 99}})", "got 99"},
      {R"({"runtime": {"intra_op_threads": -1}})", "got -1"},
      {R"({"runtime": {"intra_op_threads": 257}})", "got 257"},
      {R"({"runtime": {"intra_op_threads": 1.5}})", "got 1.5"},
      {R"({"runtime": {"intra_op_threads": "2"}})", "got \"2\""},
      {R"({"runtime": {"detector_canvas_multiple": 33}})", "divisor of 768, got 33"},
      {R"({"runtime": {"detector_canvas_multiple": 1536}})", "got 1536"},
      {R"({"runtime": {"detector_canvas_multiple": -32}})", "got -32"},
      {R"({"runtime": {"detector_canvas_multiple": true}})", "got true"},
      {R"({"runtime": {"detector_canvas_multiple": 32, "detector_canvas_margin": 769}})", "got 769"},
      {R"({"runtime": {"detector_canvas_margin": 64}})", "needs a \"detector_canvas_multiple\""},
      {R"({"runtime": {"detector_closeup_side": 769}})", "from 1 to 768, got 769"},
      {R"({"runtime": {"detector_closeup_side": 96.5}})", "got 96.5"},
      {R"({"runtime": {"detector_canvas_multiple": 32, "detector_detail_side": 700}})", "from 768 to 4096, got 700"},
      {R"({"runtime": {"detector_canvas_multiple": 32, "detector_detail_side": 4097}})", "got 4097"},
      {R"({"runtime": {"detector_detail_side": 1536}})", "needs a \"detector_canvas_multiple\""},
      {R"({"runtime": {"detector_zoom_regions": 9}})", "from 1 to 8, got 9"},
      {R"({"runtime": {"detector_zoom_regions": -1}})", "got -1"},
      {R"({"runtime": {"detector_canvas_multiple": 32, "detector_zoom_regions": 5, "detector_zoom_side": 700}})",
       "from 768 to 4096, got 700"},
      {R"({"runtime": {"detector_canvas_multiple": 32, "detector_zoom_side": 1024}})", "needs \"detector_zoom_regions\""},
      {R"({"runtime": {"detector_zoom_regions": 5, "detector_zoom_side": 1024}})", "needs a \"detector_canvas_multiple\""},
      {R"({"runtime": {"detector_zoom_regions": 5, "detector_zoom_small_images": "yes"}})", "true or false, got \"yes\""},
      {R"({"runtime": {"detector_zoom_small_images": true}})", "needs \"detector_zoom_regions\""},
      {R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_single_box": 1}})", "true or false, got 1"},
      {R"({"runtime": {"detector_closeup_single_box": true}})", "needs a \"detector_closeup_side\""},
      {R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_few_boxes": 17}})", "from 1 to 16, got 17"},
      {R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_few_boxes": -1}})", "got -1"},
      {R"({"runtime": {"detector_closeup_few_boxes": 3}})", "needs a \"detector_closeup_side\""},
      {R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_few_boxes": 5, "detector_closeup_compare_span": 1.3}})",
       "above 1.3 and at most 8, got 1.3"},
      {R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_few_boxes": 5, "detector_closeup_compare_span": 9}})",
       "got 9"},
      {R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_few_boxes": 5, "detector_closeup_compare_span": "2"}})",
       "got \"2\""},
      {R"({"runtime": {"detector_closeup_side": 160, "detector_closeup_compare_span": 2.2}})",
       "needs \"detector_closeup_few_boxes\""},
      {R"({"runtime": {"detector_second_opinion_side": 769}})", "from 1 to 768, got 769"},
      {R"({"runtime": {"detector_second_opinion_side": 96.5}})", "got 96.5"},
  };
  // Each case gets fresh settings and is matched by substring, so only the quoted fragment of each
  // message is fixed.
  for (const auto& [config, message] : cases) {
    RuntimeSettings settings;
    std::string error;
    EXPECT_FALSE(ParseRuntimeSettings(config, settings, error)) << config;
    EXPECT_NE(error.find(message), std::string::npos) << config << ": " << error;
  }
}

// The second argument is the raw KESHOCR_THREADS value: absent or empty keeps the configured
// count, while a valid value fills a zero count or lowers a larger one and never raises it (8
// leaves 2 as it is).
TEST(RuntimeSettings, TheHostsThreadCapLowersOrFillsTheCount) {
  std::string warning;
  EXPECT_EQ(CappedIntraOpThreads(0, nullptr, warning), 0);
  EXPECT_EQ(CappedIntraOpThreads(4, "", warning), 4);
  // A configured 0 takes the host value, here 1.
  EXPECT_EQ(CappedIntraOpThreads(0, "1", warning), 1);
  EXPECT_EQ(CappedIntraOpThreads(4, "2", warning), 2);
  EXPECT_EQ(CappedIntraOpThreads(2, "8", warning), 2);
  // No valid value, and no absent one, produced a warning.
  EXPECT_TRUE(warning.empty());
  // Zero, a negative number, words, a number with trailing letters, and "1000" are all ignored:
  // the configured 3 stays, and the warning names the variable.
  for (const char* bad : {"0", "-2", "two", "3x", "1000"}) {
    warning.clear();
    EXPECT_EQ(CappedIntraOpThreads(3, bad, warning), 3) << bad;
    EXPECT_NE(warning.find("KESHOCR_THREADS"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace veltrano
