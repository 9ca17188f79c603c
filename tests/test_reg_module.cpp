/*
 * Checks the recogniser on small crops of a single grey level and on prepared test networks, so
 * each expected class follows from the grey level alone. Ready runs Init with a network and a JSON
 * alphabet and hides its console output. The tests then call PreProcess, Run or RunBatch and
 * compare the text, score, threshold flag, return code and printed lines. A failing call is
 * expected to leave the result, or the state already loaded, as it was. RunBatch is checked crop
 * by crop against Run on the same module.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rec/reg_module.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace veltrano {
namespace {

// Copies the bytes of the named test model into the buffer form Init takes.
std::vector<char> Network(const std::string& name) {
  const std::string bytes = keshocr_test::TestModel(name);
  return std::vector<char>(bytes.begin(), bytes.end());
}

// Each call builds a fresh module; the capture swallows the line Init prints (the alphabet, as a
// later test shows), so tests that capture output see only their own lines.
RegModule Ready(const std::string& config = R"({"alphabet": "0123456789"})",
                const std::string& network = "rec_centre.onnx") {
  keshocr_test::StdStreamCapture quiet;
  RegModule reg;
  reg.Init(Network(network), config, false, 0);
  return reg;
}

// cv::Mat takes rows first, so height comes before width; every pixel of the three 8-bit channels
// holds the same value.
cv::Mat Grey(int width, int height, int grey) {
  return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(grey));
}

TEST(RegModule, PreProcessScalesToFitAndCentres) {
  RegModule reg;
  cv::Mat out;
  ASSERT_EQ(reg.PreProcess(Grey(256, 64, 200), out), 0);  // 128 x 32, 48 rows above and below
  EXPECT_EQ(out.size(), cv::Size(128, 128));
  // Rows 48 to 79 hold the scaled crop; rows 47 and 80 are the padding rows on either side of it,
  // and padding is zero.
  EXPECT_EQ(out.at<cv::Vec3b>(47, 64), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(out.at<cv::Vec3b>(48, 64), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(out.at<cv::Vec3b>(79, 64), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(out.at<cv::Vec3b>(80, 64), cv::Vec3b(0, 0, 0));

  ASSERT_EQ(reg.PreProcess(Grey(30, 100, 200), out), 0);  // 38 wide, 45 on each side
  // A height of 100 scales by 1.28 to reach 128, and 30 x 1.28 = 38.4 gives 38 columns, numbered
  // 45 to 82.
  EXPECT_EQ(out.at<cv::Vec3b>(64, 44)[0], 0);
  EXPECT_EQ(out.at<cv::Vec3b>(64, 45)[0], 200);
  EXPECT_EQ(out.at<cv::Vec3b>(64, 82)[0], 200);
  EXPECT_EQ(out.at<cv::Vec3b>(64, 83)[0], 0);
  ASSERT_EQ(reg.PreProcess(Grey(31, 100, 200), out), 0);  // 39 wide: 44 left, 45 right
  // 31 x 1.28 = 39.68 still gives 39 columns, so widths are taken down rather than rounded; the
  // odd 89 columns of padding put the smaller half on the left, so the image spans columns 44 to
  // 82.
  EXPECT_EQ(out.at<cv::Vec3b>(64, 43)[0], 0);
  EXPECT_EQ(out.at<cv::Vec3b>(64, 44)[0], 200);
  EXPECT_EQ(out.at<cv::Vec3b>(64, 82)[0], 200);
  EXPECT_EQ(out.at<cv::Vec3b>(64, 83)[0], 0);

  ASSERT_EQ(reg.PreProcess(Grey(50, 50, 7), out), 0);  // square: no padding
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0)[0], 7);
  // Both corners keep the grey, so a square crop fills the whole 128 x 128 output.
  EXPECT_EQ(out.at<cv::Vec3b>(127, 127)[0], 7);
}

TEST(RegModule, CropsTooSmallToScaleFailWithoutThrowing) {
  RegModule reg = Ready();
  keshocr_test::StdStreamCapture console;
  RecognitionResult result;
  result.text = "stale";
  // Scaled to width 128, a 200 x 1 crop has no whole row left; an empty image fails the same way,
  // and each failure returns 10103 and prints one line.
  EXPECT_EQ(reg.Run(OCRRequest{Grey(200, 1, 0), 0.5f}, result), 10103);  // height 0.64
  EXPECT_EQ(reg.Run(OCRRequest{cv::Mat(), 0.5f}, result), 10103);
  EXPECT_EQ(console.OutLines(), (std::vector<std::string>{"RegModule PreProcess Failed!",
                                                          "RegModule PreProcess Failed!"}));
  // A failing Run leaves the caller's result untouched, so the stale text survives.
  EXPECT_EQ(result.text, "stale");
}

TEST(RegModule, BestClassNamesAnAlphabetEntry) {
  RegModule reg = Ready();
  RecognitionResult result;
  for (int band = 0; band < 10; ++band) {
    // band * 255 / 10 + 12 in integer arithmetic gives grey levels 12, 37, ... 241, and each one
    // is expected to select the class equal to band; a threshold of zero leaves the flag clear.
    ASSERT_EQ(reg.Run(OCRRequest{Grey(40, 60, band * 255 / 10 + 12), 0.0f}, result), 0);
    EXPECT_EQ(result.text, std::string(1, char('0' + band))) << band;
    EXPECT_FALSE(result.below_threshold);
    EXPECT_GT(result.score, 0.1f);
  }
}

TEST(RegModule, ThresholdOnlySetsTheFlag) {
  RegModule reg = Ready();
  RecognitionResult result;
  reg.Run(OCRRequest{Grey(40, 40, 51), 0.0f}, result);
  const float best = result.score;
  // Using the score just obtained as the threshold tests the boundary exactly.
  reg.Run(OCRRequest{Grey(40, 40, 51), best}, result);
  EXPECT_TRUE(result.below_threshold);  // equal is "not above"
  EXPECT_EQ(result.text, "2");
  // The next float below the score leaves the score strictly above the threshold, which clears the
  // flag.
  reg.Run(OCRRequest{Grey(40, 40, 51), std::nextafter(best, 0.0f)}, result);
  EXPECT_FALSE(result.below_threshold);
}

TEST(RegModule, ClassesBeyondTheAlphabetGiveEmptyText) {
  RegModule reg = Ready(R"({"alphabet": "AB"})");
  RecognitionResult result;
  reg.Run(OCRRequest{Grey(40, 40, 0), 0.0f}, result);
  EXPECT_EQ(result.text, "A");
  reg.Run(OCRRequest{Grey(40, 40, 102), 0.0f}, result);  // class 4
  // With only two alphabet entries, class 4 has no entry and gives empty text.
  EXPECT_EQ(result.text, "");
}

TEST(RegModule, Utf8AlphabetBecomesOneEntryPerByte) {
  keshocr_test::StdStreamCapture console;
  RegModule reg;
  // The alphabet is a two-byte UTF-8 sequence; as the expected 0xFFC3 shows, Init sign-extends
  // each byte into its own char16_t entry.
  reg.Init(Network("rec_centre.onnx"), "{\"alphabet\": \"\xC3\xA9\"}", false, 0);
  EXPECT_EQ(reg.alphabet(), (std::u16string{char16_t(0xFFC3), char16_t(0xFFA9)}));
  EXPECT_EQ(console.OutLines(), (std::vector<std::string>{"alphabets_ocr = \xC3\xA9"}));
  RecognitionResult result;
  reg.Run(OCRRequest{Grey(40, 40, 0), 0.0f}, result);
  EXPECT_EQ(result.text, "\xC3");
  reg.Run(OCRRequest{Grey(40, 40, 26), 0.0f}, result);
  // Classes 0 and 1 (grey 0 and 26) each give back a single byte, not the whole character.
  EXPECT_EQ(result.text, "\xA9");
}

TEST(RegModule, BadConfigurationOrNetworkChangesNothing) {
  RegModule reg = Ready(R"({"alphabet": "XYZ"})");
  keshocr_test::StdStreamCapture console;
  // A missing "alphabet" key or a non-object config throws nlohmann::json::type_error, unparseable
  // text throws parse_error, and a one-byte network throws something; each of these throws escapes
  // Init.
  EXPECT_THROW(reg.Init(Network("rec_centre.onnx"), R"({"letters": "AB"})", false, 0),
               nlohmann::json::type_error);
  EXPECT_THROW(reg.Init(Network("rec_centre.onnx"), R"(["alphabet"])", false, 0),
               nlohmann::json::type_error);
  EXPECT_THROW(reg.Init(Network("rec_centre.onnx"), "not json", false, 0),
               nlohmann::json::parse_error);
  EXPECT_ANY_THROW(reg.Init(std::vector<char>{'x'}, R"({"alphabet": "AB"})", false, 0));
  // After all four failed calls the module still holds the earlier alphabet and network.
  EXPECT_EQ(reg.alphabet(), u"XYZ");
  RecognitionResult result;
  reg.Run(OCRRequest{Grey(40, 40, 0), 0.0f}, result);
  EXPECT_EQ(result.text, "X");
  // A module that was never initialised holds the ten digits followed by the 26 upper-case
  // letters.
  EXPECT_EQ(RegModule().alphabet(), u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST(RegModule, OutputWithoutAClassAxisAnswersInvalidModelOutput) {
  RegModule reg = Ready(R"({"alphabet": "AB"})", "rec_flat_output.onnx");
  keshocr_test::StdStreamCapture console;
  RecognitionResult result;
  // The flat-output network loads, but Run returns 10101 and prints the inference failure line.
  EXPECT_EQ(reg.Run(OCRRequest{Grey(40, 40, 0), 0.0f}, result), 10101);
  EXPECT_EQ(console.OutLines().back(), "RegModule DoInference Failed!");
  EXPECT_TRUE(result.text.empty());
}

// A batch gives each crop what Run gives it, whether the network takes a batch
// (then in inferences of at most kMaxBatch crops) or one crop at a time.
TEST(RegModule, BatchReadsEachCropAsRunDoes) {
  std::vector<OCRRequest> crops;
  // Eleven crops, 30 to 40 wide, with grey k * 23, so crop 2 (grey 46) reads "2".
  for (int k = 0; k < 11; ++k) crops.push_back(OCRRequest{Grey(30 + k, 60, k * 23), 0.5f});
  crops[3].image = Grey(200, 1, 0);  // too thin to scale
  crops.back().image = cv::Mat();
  for (const char* network : {"rec_centre.onnx", "rec_centre_batch.onnx"}) {
    RegModule reg = Ready(R"({"alphabet": "0123456789"})", network);
    EXPECT_EQ(reg.AcceptsBatch(), std::string(network) == "rec_centre_batch.onnx");
    keshocr_test::StdStreamCapture console;
    // Starting at size 2 checks that RunBatch resizes the results to one per crop.
    std::vector<RecognitionResult> results(2);
    // Two crops fail preprocessing, yet RunBatch still fills every other result and returns 10103.
    EXPECT_EQ(reg.RunBatch(crops, results), 10103) << network;
    ASSERT_EQ(results.size(), crops.size());
    EXPECT_EQ(console.OutLines(), (std::vector<std::string>{"RegModule PreProcess Failed!",
                                                            "RegModule PreProcess Failed!"}));
    for (size_t k = 0; k < crops.size(); ++k) {
      RecognitionResult alone;
      reg.Run(crops[k], alone);
      EXPECT_EQ(results[k].text, alone.text) << network << " " << k;
      EXPECT_EQ(results[k].score, alone.score) << network << " " << k;
      EXPECT_EQ(results[k].below_threshold, alone.below_threshold) << network << " " << k;
    }
    EXPECT_EQ(results[2].text, "2");
    EXPECT_TRUE(results[3].text.empty());
    // An empty batch returns 0 and leaves no results.
    EXPECT_EQ(reg.RunBatch({}, results), 0);
    EXPECT_TRUE(results.empty());
  }
}

}  // namespace
}  // namespace veltrano
