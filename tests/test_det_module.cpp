#include <algorithm>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "det/det_module.h"
#include "det/zoom_regions.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace veltrano {
namespace {

std::vector<char> Network(const std::string& name) {
  const std::string bytes = keshocr_test::TestModel(name);
  return std::vector<char>(bytes.begin(), bytes.end());
}

class DetModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    det_ = new DetModule();
    det_->Init(Network("det_dark.onnx"), "", false, 0);
  }
  static void TearDownTestSuite() { delete det_; }
  static DetModule* det_;
  keshocr_test::StdStreamCapture console_;
};
DetModule* DetModuleTest::det_ = nullptr;

cv::Mat White(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(255)); }

TEST_F(DetModuleTest, ScaleFactorsUseTheTruncatedSizes) {
  cv::Mat padded;
  // 333 x 777: f = 768 / 777, width 329 (truncated), padded with 439 columns.
  det_->PreProcess(White(333, 777), padded);
  EXPECT_EQ(padded.size(), cv::Size(768, 768));
  EXPECT_FLOAT_EQ(det_->scale_x(), 329.0f / 333.0f);
  EXPECT_FLOAT_EQ(det_->scale_y(), 768.0f / 777.0f);
  EXPECT_EQ(padded.at<cv::Vec3b>(100, 328), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(padded.at<cv::Vec3b>(100, 329), cv::Vec3b(0, 0, 0));

  det_->PreProcess(White(1000, 500), padded);  // reduced by 0.768
  EXPECT_FLOAT_EQ(det_->scale_x(), 0.768f);
  EXPECT_FLOAT_EQ(det_->scale_y(), 0.768f);
  EXPECT_EQ(padded.at<cv::Vec3b>(383, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(padded.at<cv::Vec3b>(384, 0), cv::Vec3b(0, 0, 0));

  det_->PreProcess(White(100, 50), padded);  // enlarged by 7.68
  EXPECT_FLOAT_EQ(det_->scale_x(), 7.68f);
  det_->PreProcess(White(768, 768), padded);
  EXPECT_EQ(det_->scale_x(), 1.0f);
}

TEST_F(DetModuleTest, PreProcessTurnsBgrIntoRgbAndKeepsOnePixelStrips) {
  cv::Mat image(768, 768, CV_8UC3, cv::Scalar(10, 20, 30)), padded;
  det_->PreProcess(image, padded);
  EXPECT_EQ(padded.at<cv::Vec3b>(5, 5), cv::Vec3b(30, 20, 10));
  det_->PreProcess(White(4000, 1), padded);  // the short side keeps one row
  EXPECT_EQ(padded.size(), cv::Size(768, 768));
  EXPECT_FLOAT_EQ(det_->scale_y(), 1.0f);
}

TEST_F(DetModuleTest, FindsDarkBlocksAndMapsCornersBack) {
  cv::Mat image = White(1000, 500);
  // A block touching the right edge: its right corners clip to map x 767,
  // which maps back to 767 / 0.768 = 998.7 -> 998.
  cv::rectangle(image, cv::Rect(900, 200, 100, 100), cv::Scalar::all(5), cv::FILLED);
  std::vector<Quad> boxes;
  ASSERT_EQ(det_->Run(image, boxes), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].points[1].x, 998.0f);
  EXPECT_EQ(boxes[0].points[2].x, 998.0f);
  EXPECT_EQ(console_.OutLines().size(), 1u);
  EXPECT_EQ(console_.OutLines().at(0).rfind("DetModule DoInference time : ", 0), 0u);
  EXPECT_EQ(console_.OutLines().at(0).substr(console_.OutLines()[0].size() - 3), " ms");
}

TEST_F(DetModuleTest, BoxesWithShortMappedEdgesAreDropped) {
  // An image of 3072 x 3072 is reduced by 4: a 24-pixel block becomes 6 map
  // pixels, grows to a 7-pixel box (< 10) and is dropped by the size rule; a
  // 48-pixel block becomes 12, grows to 15 map pixels = 60 image pixels.
  cv::Mat image = White(3072, 3072);
  cv::rectangle(image, cv::Rect(400, 400, 48, 48), cv::Scalar::all(5), cv::FILLED);
  cv::rectangle(image, cv::Rect(1600, 400, 24, 24), cv::Scalar::all(5), cv::FILLED);
  std::vector<Quad> boxes;
  ASSERT_EQ(det_->Run(image, boxes), 0);
  ASSERT_EQ(boxes.size(), 1u);

  // Enlarged instead: a 2-pixel dot in a 100 x 100 image is a 15-map-pixel
  // block, a box of about 20 map pixels = 2.6 image pixels: dropped by the
  // 5-pixel edge rule although the map filters kept it.
  cv::Mat small = White(100, 100);
  cv::rectangle(small, cv::Rect(50, 50, 2, 2), cv::Scalar::all(5), cv::FILLED);
  boxes.clear();
  ASSERT_EQ(det_->Run(small, boxes), 0);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(DetModuleTest, NothingDarkGivesNoBoxesAndAppendsOnly) {
  std::vector<Quad> boxes(2);
  EXPECT_EQ(det_->Run(White(640, 480), boxes), 0);
  EXPECT_EQ(boxes.size(), 2u);  // the list is appended to, never cleared
}

// With a canvas multiple the network sees the scaled image rounded up to it,
// not the black square around it. The boxes come out the same, but for the
// growth of a box past the canvas: it is clipped there, where the square
// lets it run into the padding, beyond the image.
TEST(DetModule, CanvasMultipleCutsThePaddingAndKeepsTheBoxes) {
  DetModule square, fitted;
  square.Init(Network("det_dark_free.onnx"), "", false, 0);
  fitted.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 0});
  DetModule margined;
  margined.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 64});
  EXPECT_TRUE(fitted.AcceptsAnySize());
  DetModule fixed;
  fixed.Init(Network("det_dark.onnx"), "", false, 0);
  EXPECT_FALSE(fixed.AcceptsAnySize());

  cv::Mat padded;
  fitted.PreProcess(White(1000, 500), padded);  // 768 x 384: a multiple already
  EXPECT_EQ(padded.size(), cv::Size(768, 384));
  fitted.PreProcess(White(333, 777), padded);   // 329 columns -> 352
  EXPECT_EQ(padded.size(), cv::Size(352, 768));
  EXPECT_EQ(padded.at<cv::Vec3b>(5, 329), cv::Vec3b(0, 0, 0));
  fitted.PreProcess(White(4000, 1), padded);    // one row -> 32
  EXPECT_EQ(padded.size(), cv::Size(768, 32));
  margined.PreProcess(White(1000, 490), padded);  // 376 rows and 64 of margin -> 448
  EXPECT_EQ(padded.size(), cv::Size(768, 448));
  EXPECT_EQ(padded.at<cv::Vec3b>(447, 5), cv::Vec3b(0, 0, 0));
  margined.PreProcess(White(500, 1000), padded);  // 384 columns and 64 -> 448; never past 768
  EXPECT_EQ(padded.size(), cv::Size(448, 768));

  cv::Mat image = White(1000, 500);
  cv::rectangle(image, cv::Rect(900, 200, 100, 100), cv::Scalar::all(5), cv::FILLED);
  cv::rectangle(image, cv::Rect(100, 430, 200, 70), cv::Scalar::all(60), cv::FILLED);  // at the bottom edge
  std::vector<Quad> expected, got;
  keshocr_test::StdStreamCapture quiet;
  ASSERT_EQ(square.Run(image, expected), 0);
  ASSERT_EQ(fitted.Run(image, got), 0);
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_EQ(got.size(), expected.size());
  for (int c = 0; c < 4; ++c) EXPECT_EQ(got[0].points[c], expected[0].points[c]) << c;
  // The bottom block: map rows end at 384 = image row 499.
  EXPECT_EQ(expected[1].points[2].y, 514.0f);
  EXPECT_EQ(got[1].points[2].y, 498.0f);
  EXPECT_EQ(got[1].points[0], expected[1].points[0]);
}

// A close-up side gives a second look only to images where the first finds
// nothing, or mostly boxes taller than a third of the square; the second
// look's boxes then replace the first's, mapped back the same way.
TEST(DetModule, CloseUpSideLooksAgainAtCharactersThatFillTheFrame) {
  DetModule det;
  det.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 64, 160});
  const auto looks = [&det](const cv::Mat& image, std::vector<Quad>& boxes) {
    keshocr_test::StdStreamCapture console;
    EXPECT_EQ(det.Run(image, boxes), 0);
    return console.OutLines().size();
  };
  std::vector<Quad> boxes(1);
  cv::Mat closeup = White(100, 100);
  cv::rectangle(closeup, cv::Rect(20, 10, 60, 80), cv::Scalar::all(5), cv::FILLED);  // 614 map rows
  EXPECT_EQ(looks(closeup, boxes), 2u);
  ASSERT_EQ(boxes.size(), 2u);  // appended after the caller's box
  EXPECT_NEAR(det.scale_y(), 1.6f, 1e-6f);  // the second look's scale
  EXPECT_LT(boxes[1].points[0].y, 10.0f);
  EXPECT_GT(boxes[1].points[2].y, 89.0f);

  cv::Mat plate = White(300, 100);  // blocks of 184 map rows: one look
  cv::rectangle(plate, cv::Rect(20, 20, 40, 60), cv::Scalar::all(5), cv::FILLED);
  cv::rectangle(plate, cv::Rect(100, 20, 40, 60), cv::Scalar::all(5), cv::FILLED);
  boxes.clear();
  EXPECT_EQ(looks(plate, boxes), 1u);
  EXPECT_EQ(boxes.size(), 2u);

  boxes.clear();
  EXPECT_EQ(looks(White(100, 100), boxes), 2u);  // nothing either time
  EXPECT_TRUE(boxes.empty());
}

// With single boxes, an image no larger than the square where the first look
// finds one box, not too tall, gets the close-up look too; the close-up's box
// is kept only when it is the one box there and too tall for the first look.
TEST(DetModule, CloseUpLookAlsoChecksALoneBoxOfASmallImage) {
  const auto run = [](bool single, const cv::Mat& image, std::vector<Quad>& boxes) {
    DetModule det;
    det.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 64, 160, 0, 0, single});
    keshocr_test::StdStreamCapture console;
    EXPECT_EQ(det.Run(image, boxes), 0);
    return console.OutLines().size();
  };
  cv::Mat lone = White(300, 100);  // a block of 184 map rows, as tall at 160: kept
  cv::rectangle(lone, cv::Rect(20, 20, 40, 60), cv::Scalar::all(5), cv::FILLED);
  std::vector<Quad> first, checked;
  EXPECT_EQ(run(false, lone, first), 1u);
  EXPECT_EQ(run(true, lone, checked), 2u);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(checked.size(), 1u);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(checked[0].points[c], first[0].points[c]) << c;

  cv::Mat two = lone.clone();  // two boxes, or a large image: one look
  cv::rectangle(two, cv::Rect(100, 20, 40, 60), cv::Scalar::all(5), cv::FILLED);
  checked.clear();
  EXPECT_EQ(run(true, two, checked), 1u);
  cv::Mat large = White(1000, 400);
  cv::rectangle(large, cv::Rect(100, 100, 120, 180), cv::Scalar::all(5), cv::FILLED);
  checked.clear();
  EXPECT_EQ(run(true, large, checked), 1u);
  EXPECT_EQ(checked.size(), 1u);
}

// With few boxes, the first look's pieces of one character (here two blocks
// split by four light rows that the close-up's scaling steps over), tall or
// not, give way to the close-up's single too-tall box; more boxes than the
// limit, or boxes spanning a row wider than a character, keep their look.
TEST(DetModule, CloseUpLookJoinsAFewPiecesOfOneCharacter) {
  const auto run = [](int few, const cv::Mat& image, std::vector<Quad>& boxes) {
    DetModule det;
    det.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 64, 160, 0, 0, false, few});
    keshocr_test::StdStreamCapture console;
    EXPECT_EQ(det.Run(image, boxes), 0);
    return console.OutLines().size();
  };
  cv::Mat pieces = White(700, 700);
  cv::rectangle(pieces, cv::Rect(200, 100, 300, 258), cv::Scalar::all(5), cv::FILLED);  // 283 map rows
  cv::rectangle(pieces, cv::Rect(200, 204, 300, 4), cv::Scalar::all(140), cv::FILLED);
  std::vector<Quad> boxes;
  EXPECT_EQ(run(1, pieces, boxes), 1u);
  EXPECT_EQ(boxes.size(), 2u);
  boxes.clear();
  EXPECT_EQ(run(2, pieces, boxes), 2u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_LT(boxes[0].points[0].y, 101.0f);
  EXPECT_GT(boxes[0].points[2].y, 356.0f);

  cv::Mat tall = White(700, 700);  // pieces too tall for the first look: the close-up joins them too
  cv::rectangle(tall, cv::Rect(200, 4, 300, 404), cv::Scalar::all(5), cv::FILLED);
  cv::rectangle(tall, cv::Rect(200, 204, 300, 4), cv::Scalar::all(140), cv::FILLED);
  boxes.clear();
  EXPECT_EQ(run(1, tall, boxes), 2u);
  EXPECT_EQ(boxes.size(), 2u);  // fewer close-up boxes than tall ones: the first look stays
  boxes.clear();
  EXPECT_EQ(run(2, tall, boxes), 2u);
  EXPECT_EQ(boxes.size(), 1u);

  cv::Mat row = White(700, 700);  // the same pieces spanning 1.5 times their height: a row, one look
  cv::rectangle(row, cv::Rect(150, 100, 400, 258), cv::Scalar::all(5), cv::FILLED);
  cv::rectangle(row, cv::Rect(150, 204, 400, 4), cv::Scalar::all(140), cv::FILLED);
  boxes.clear();
  EXPECT_EQ(run(2, row, boxes), 1u);
  EXPECT_EQ(boxes.size(), 2u);

  // Within a compare span, the close-up's single box comes back as their
  // rival, the pieces as they were; only for a caller with a place for it.
  DetModule det;
  det.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 64, 160, 0, 0, false, 2, 2.0f});
  keshocr_test::StdStreamCapture console;
  std::vector<Quad> rival{Quad{}, Quad{}};
  boxes.clear();
  EXPECT_EQ(det.Run(row, boxes, &rival), 0);
  EXPECT_EQ(boxes.size(), 2u);
  ASSERT_EQ(rival.size(), 1u);
  EXPECT_LT(rival[0].points[0].y, 101.0f);
  EXPECT_GT(rival[0].points[2].y, 356.0f);
  EXPECT_EQ(det.LastCanvases().size(), 2u);
  boxes.clear();
  EXPECT_EQ(det.Run(row, boxes), 0);
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(det.LastCanvases().size(), 1u);
  boxes.clear();
  EXPECT_EQ(det.Run(pieces, boxes, &rival), 0);  // pieces within 1.3 are joined as before
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(rival.empty());
}

// A small image that ends with one box or none gets a second opinion at its
// side, whose single box comes back as the rival; more boxes, or a caller
// without a place for it, keep one look.
TEST(DetModule, SecondOpinionLooksAgainAtALoneBox) {
  DetModule det;
  DetCanvas canvas{32, 64};
  canvas.second_opinion_side = 96;
  det.Init(Network("det_dark_free.onnx"), "", false, 0, {}, canvas);
  keshocr_test::StdStreamCapture console;
  cv::Mat lone = White(700, 700);
  cv::rectangle(lone, cv::Rect(300, 300, 150, 150), cv::Scalar::all(5), cv::FILLED);
  std::vector<Quad> boxes, rival;
  EXPECT_EQ(det.Run(lone, boxes, &rival), 0);
  EXPECT_EQ(boxes.size(), 1u);
  ASSERT_EQ(rival.size(), 1u);
  EXPECT_EQ(det.LastCanvases(), (std::vector<cv::Size>{{768, 768}, {160, 160}}));
  EXPECT_NEAR(rival[0].points[0].x, 300.0f, 40.0f);
  EXPECT_NEAR(rival[0].points[2].y, 450.0f, 40.0f);
  boxes.clear();
  EXPECT_EQ(det.Run(lone, boxes), 0);
  EXPECT_EQ(det.LastCanvases().size(), 1u);

  cv::rectangle(lone, cv::Rect(50, 50, 150, 150), cv::Scalar::all(5), cv::FILLED);
  boxes.clear();
  EXPECT_EQ(det.Run(lone, boxes, &rival), 0);
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(rival.empty());
  EXPECT_EQ(det.LastCanvases().size(), 1u);
}

// A detail side gives images larger than the square a second look, at that
// longer side, when the first look finds nothing or mostly small boxes.
TEST(DetModule, DetailSideLooksAgainAtSmallCharactersOfLargeImages) {
  DetModule det;
  det.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 64, 160, 1536});
  const auto looks = [&det](const cv::Mat& image, std::vector<Quad>& boxes) {
    keshocr_test::StdStreamCapture console;
    EXPECT_EQ(det.Run(image, boxes), 0);
    return console.OutLines().size();
  };
  std::vector<Quad> boxes;
  cv::Mat photo = White(1536, 600);
  cv::rectangle(photo, cv::Rect(700, 300, 30, 40), cv::Scalar::all(5), cv::FILLED);  // 20 map rows at 768
  EXPECT_EQ(looks(photo, boxes), 2u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NEAR(det.scale_y(), 1.0f, 1e-6f);  // the second look's scale
  // 300 and 600 rows with 64 of margin, rounded up to 32; 1536 columns.
  EXPECT_EQ(det.LastCanvases(), (std::vector<cv::Size>{{768, 384}, {1536, 672}}));
  EXPECT_LT(boxes[0].points[0].y, 300.0f);
  EXPECT_GT(boxes[0].points[2].y, 339.0f);

  cv::rectangle(photo, cv::Rect(100, 100, 120, 160), cv::Scalar::all(5), cv::FILLED);
  cv::rectangle(photo, cv::Rect(300, 100, 120, 160), cv::Scalar::all(5), cv::FILLED);
  boxes.clear();
  EXPECT_EQ(looks(photo, boxes), 1u);  // mostly boxes of 80 map rows: one look
  EXPECT_EQ(boxes.size(), 3u);

  cv::Mat small = White(700, 300);  // no larger than the square: one look
  cv::rectangle(small, cv::Rect(300, 100, 12, 16), cv::Scalar::all(5), cv::FILLED);
  boxes.clear();
  EXPECT_EQ(looks(small, boxes), 1u);
  EXPECT_EQ(boxes.size(), 1u);

  boxes.clear();
  EXPECT_EQ(looks(White(1536, 600), boxes), 3u);  // nothing: the detail look, then the close-up one
  EXPECT_TRUE(boxes.empty());
}

TEST(DetModule, ZoomLooksAgainAtRowsOfSmallBoxesOfLargeImages) {
  DetModule det;
  det.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 64, 0, 0, 3});
  cv::Mat photo = White(1536, 600);
  for (int x : {600, 640, 680}) cv::rectangle(photo, cv::Rect(x, 300, 20, 30), cv::Scalar::all(5), cv::FILLED);
  cv::rectangle(photo, cv::Rect(100, 100, 20, 30), cv::Scalar::all(5), cv::FILLED);  // alone: no row
  std::vector<Quad> boxes;
  {
    keshocr_test::StdStreamCapture console;
    ASSERT_EQ(det.Run(photo, boxes), 0);
    EXPECT_EQ(console.OutLines().size(), 2u);
  }
  ASSERT_EQ(boxes.size(), 4u);
  // The row's region, about 180 x 80 pixels, is read at 768 columns.
  ASSERT_EQ(det.LastCanvases().size(), 2u);
  EXPECT_EQ(det.LastCanvases()[1].width, 768);
  std::sort(boxes.begin(), boxes.end(), [](const Quad& a, const Quad& b) { return a.points[0].x < b.points[0].x; });
  for (size_t k = 1; k < 4; ++k) {  // in the image's pixels, around each mark
    const float left = 600.0f + 40.0f * static_cast<float>(k - 1);
    EXPECT_LT(boxes[k].points[0].x, left) << k;
    EXPECT_GT(boxes[k].points[0].x, left - 10) << k;
    EXPECT_GT(boxes[k].points[2].x, left + 19) << k;
    EXPECT_LT(boxes[k].points[2].y, 340.0f) << k;
  }

  // A larger zoom side enlarges the same region to 1024 columns.
  DetModule larger;
  larger.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 64, 0, 0, 3, false, 0, 0.0f, 0, 1024});
  std::vector<Quad> larger_boxes;
  {
    keshocr_test::StdStreamCapture quiet;
    ASSERT_EQ(larger.Run(photo, larger_boxes), 0);
  }
  EXPECT_EQ(larger_boxes.size(), 4u);
  ASSERT_EQ(larger.LastCanvases().size(), 2u);
  EXPECT_EQ(larger.LastCanvases()[1].width, 1024);

  DetModule off;
  off.Init(Network("det_dark_free.onnx"), "", false, 0, {}, DetCanvas{32, 64, 0, 0, 0});
  keshocr_test::StdStreamCapture console;
  boxes.clear();
  ASSERT_EQ(off.Run(photo, boxes), 0);
  EXPECT_EQ(console.OutLines().size(), 1u);
  EXPECT_EQ(boxes.size(), 4u);
}

// Small images are zoomed only when asked, and not once a code was found at a
// size the network reads well (a plate crop's, beside its small state name).
TEST(DetModule, ZoomLooksAtRowsOfSmallImagesUntilACodeIsReadable) {
  DetCanvas canvas{32, 64, 0, 0, 3};
  DetModule off;
  off.Init(Network("det_dark_free.onnx"), "", false, 0, {}, canvas);
  canvas.zoom_small_images = true;
  DetModule det;
  det.Init(Network("det_dark_free.onnx"), "", false, 0, {}, canvas);
  cv::Mat photo = White(600, 300);  // marks 31 rows tall at 768: small
  for (int x : {200, 240, 280}) cv::rectangle(photo, cv::Rect(x, 100, 16, 24), cv::Scalar::all(5), cv::FILLED);
  const auto run = [&photo](DetModule& module) {
    keshocr_test::StdStreamCapture quiet;
    std::vector<Quad> boxes;
    EXPECT_EQ(module.Run(photo, boxes), 0);
    return std::make_pair(boxes.size(), module.LastCanvases().size());
  };
  EXPECT_EQ(run(det), std::make_pair(size_t{3}, size_t{2}));
  EXPECT_EQ(run(off), std::make_pair(size_t{3}, size_t{1}));
  for (int x : {100, 250, 400}) cv::rectangle(photo, cv::Rect(x, 180, 60, 80), cv::Scalar::all(5), cv::FILLED);
  EXPECT_EQ(run(det), std::make_pair(size_t{6}, size_t{1}));
}

Quad Box(float x, float y, float w, float h) { return Quad{{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}}; }

TEST(ZoomRegions, RowsOfSmallBoxesMostFirstGrownMergedAndClipped) {
  const cv::Size image(2000, 1000);
  // A row of three 10-pixel boxes: grown 15 left and right, 7 above and below.
  std::vector<Quad> boxes{Box(100, 100, 8, 10), Box(120, 100, 8, 10), Box(140, 101, 8, 10)};
  EXPECT_EQ(ZoomRegions(boxes, image, 20, 3), (std::vector<cv::Rect>{cv::Rect(85, 93, 78, 25)}));
  // Boxes too tall, alone, or not in line with others make no region.
  const std::vector<Quad> none{Box(500, 500, 20, 30), Box(530, 500, 20, 30), Box(900, 100, 8, 10),
                               Box(1200, 100, 8, 10), Box(1210, 130, 8, 10), Box(1400, 100, 8, 9),
                               Box(1415, 100, 8, 19)};
  EXPECT_TRUE(ZoomRegions(none, image, 20, 3).empty());
  // A row of four comes before the row of three; a limit of one keeps it.
  boxes.insert(boxes.end(), {Box(100, 500, 8, 10), Box(115, 500, 8, 10), Box(130, 500, 8, 10), Box(145, 500, 8, 10)});
  const std::vector<cv::Rect> regions = ZoomRegions(boxes, image, 20, 3);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].y, 493);
  EXPECT_EQ(ZoomRegions(boxes, image, 20, 1), (std::vector<cv::Rect>{regions[0]}));
  EXPECT_TRUE(ZoomRegions(boxes, image, 20, 0).empty());
  // Rows whose regions overlap become one region; a region ends at the image's edge.
  const std::vector<Quad> near{Box(0, 0, 8, 10), Box(10, 0, 8, 10), Box(40, 12, 8, 10), Box(50, 12, 8, 10)};
  EXPECT_EQ(ZoomRegions(near, image, 20, 3), (std::vector<cv::Rect>{cv::Rect(0, 0, 73, 29)}));
}

TEST(DetModule, OutputsThatAreNoScoreMapAnswerInvalidModelOutput) {
  for (const char* name : {"det_flat_output.onnx", "det_two_classes.onnx"}) {
    DetModule det;
    det.Init(Network(name), "", false, 0);
    keshocr_test::StdStreamCapture console;
    std::vector<Quad> boxes;
    cv::Mat black(768, 768, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(det.Run(black, boxes), 10101) << name;
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(console.OutLines().back(), "DetModule PostProcess Failed!");
  }
}

TEST(DetModule, ImagesOtherThanBgrFailBeforeTiming) {
  DetModule det;
  det.Init(Network("det_dark.onnx"), "", false, 0);
  keshocr_test::StdStreamCapture console;
  std::vector<Quad> boxes;
  EXPECT_EQ(det.Run(cv::Mat(), boxes), 10103);
  EXPECT_EQ(det.Run(cv::Mat(10, 10, CV_8UC1), boxes), 10103);
  EXPECT_EQ(det.Run(cv::Mat(10, 10, CV_16UC3), boxes), 10103);
  EXPECT_EQ(console.OutLines(), std::vector<std::string>(3, "DetModule PreProcess Failed!"));
  EXPECT_TRUE(boxes.empty());
}

TEST(DetModule, RunWithoutNetworkAnswersInvalidModel) {
  DetModule det;
  keshocr_test::StdStreamCapture console;
  std::vector<Quad> boxes;
  EXPECT_EQ(det.Run(cv::Mat(10, 10, CV_8UC3), boxes), 10102);
  EXPECT_FALSE(det.HasNetwork());
}

}  // namespace
}  // namespace veltrano
