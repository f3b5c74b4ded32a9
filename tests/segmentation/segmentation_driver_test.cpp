/*
 * Tests the segmentation driver's free functions. These cover contrast posterizing, clipped
 * min-combining, mask edge smoothing, the global detection list with its box previews, and
 * SegmentByGrabCut and GrabCutBoxes, which run GrabCut per detection box and return a
 * three-channel mask. In that mask the first channel is 255 for background and low for subject.
 * The tests share the globals _Detections and _GrabCutManager, so each test sets what it reads
 * first. Error paths print to stdout and are captured.
 */
#include "engine/image_bridge.h"
#include "platform/image/image_file.h"
#include "segmentation/segmentation_driver.h"
#include "tests/support/test_support.h"
#include "tests/support/scoped_trace.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

// stdout is flushed before reading, so buffered printf output lands in the capture.
std::string CaptureStdout(const std::function<void()>& run) {
    const testing_support::ScopedTrace trace;
    testing::internal::CaptureStdout();
    run();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A 4-channel detection-like image: a dark figure on a bright, textured background.
cv::Mat FigureImage(int w, int h, cv::Rect figure) {
    // The background is fixed-seed noise of ±12 around (200,210,190). A dark ellipse fills the
    // given rect as the figure.
    cv::Mat image(h, w, CV_8UC4);
    cv::RNG rng(3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int n = rng.uniform(-12, 12);
            image.at<cv::Vec4b>(y, x) = cv::Vec4b(uchar(200 + n), uchar(210 + n), uchar(190 + n), 255);
        }
    cv::ellipse(image, (figure.tl() + figure.br()) / 2, figure.size() / 2, 0, 0, 360, cv::Scalar(40, 30, 60, 255), cv::FILLED);
    return image;
}

}  // namespace

// The expected bytes fit a stretch about 127 by 2.5, then clamping and flooring to a multiple of
// 10. For 100: 127 - 67.5 = 59.5, giving 50. For 200: 309.5 clamps to 255, giving 250. Alpha 77
// stays.
TEST(ContrastPosterize, StretchesAndQuantizesTheFirstThreeBytes) {
    cv::Mat pixels(1, 5, CV_8UC4);
    const uchar input[5] = {127, 100, 140, 200, 0};
    const uchar expected[5] = {120, 50, 150, 250, 0};
    for (int i = 0; i < 5; ++i) pixels.at<cv::Vec4b>(0, i) = cv::Vec4b(input[i], input[i], input[i], 77);
    ContrastPosterize(pixels, 10, 2.5f);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pixels.at<cv::Vec4b>(0, i), cv::Vec4b(expected[i], expected[i], expected[i], 77)) << int(input[i]);

    cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(100));
    // A single-channel matrix is refused with a message and left unchanged.
    EXPECT_EQ(CaptureStdout([&] { ContrastPosterize(grey, 10, 2.5f); }), "planes < 3!\n");
    EXPECT_EQ(cv::countNonZero(grey != 100), 0);
}

// Source (0,9,9) and destination (255,0,0) combine to (0,0,0) per byte. A rect starting at x = -5
// changes columns 0..19. A rect past the right edge stops at column 99. An x of 100 or a negative
// width changes nothing and prints a message.
TEST(MinCombineInRect, ClipsTheRectangleAndKeepsTheSmallerByte) {
    struct Case {
        cv::Rect rect;
        cv::Rect changed;  // empty: nothing changes
        const char* message;
    } cases[] = {
        {{-5, 10, 20, 30}, {0, 10, 20, 30}, ""},
        {{90, 0, 20, 10}, {90, 0, 10, 10}, ""},
        {{100, 0, 5, 5}, {}, "X1 or Y1 too big\n"},
        {{0, 0, -3, 5}, {}, "X2 or Y2 too small\n"},
    };
    for (const Case& c : cases) {
        cv::Mat source(100, 100, CV_8UC3, cv::Scalar(0, 9, 9));
        cv::Mat destination(100, 100, CV_8UC3, cv::Scalar(255, 0, 0));
        EXPECT_EQ(CaptureStdout([&] { MinCombineInRect(source, destination, c.rect); }), c.message);
        cv::Mat expected(100, 100, CV_8UC3, cv::Scalar(255, 0, 0));
        if (!c.changed.empty()) expected(c.changed).setTo(cv::Scalar(0, 0, 0));
        EXPECT_EQ(cv::norm(destination, expected, cv::NORM_INF), 0.0) << c.rect;
    }
    cv::Mat small(10, 10, CV_8UC3, cv::Scalar::all(0)), big(20, 20, CV_8UC3, cv::Scalar::all(255));
    // Different sizes and an empty source are each refused with their own message.
    EXPECT_EQ(CaptureStdout([&] { MinCombineInRect(small, big, {0, 0, 5, 5}); }), "width or height mismatch!!!\n");
    EXPECT_EQ(CaptureStdout([&] { MinCombineInRect(cv::Mat(), big, {0, 0, 5, 5}); }), "width or height <=0!!!\n");
}

// Lone pixels on either side are absorbed into their area. Columns within 3 of the boundary at x =
// 40 are skipped, because smoothing may change them.
TEST(SmoothMaskEdges, KeepsUniformAreasAndAbsorbsLonePixels) {
    cv::Mat mask(60, 80, CV_8UC3, cv::Scalar(255, 0, 0));
    mask(cv::Rect(0, 0, 40, 60)).setTo(cv::Scalar(0, 0, 0));  // subject on the left half
    mask.at<cv::Vec3b>(30, 15) = cv::Vec3b(255, 0, 0);          // lone background pixel in the subject
    mask.at<cv::Vec3b>(30, 65) = cv::Vec3b(0, 0, 0);            // lone subject pixel in the background
    SmoothMaskEdges(mask);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x) {
            if (std::abs(x - 40) <= 3) continue;
            EXPECT_EQ(mask.at<cv::Vec3b>(y, x)[0], x < 40 ? 0 : 255) << x << "," << y;
        }
    // The soft edge lies on the subject's side.
    EXPECT_EQ(mask.at<cv::Vec3b>(30, 40)[0], 255);
    EXPECT_GT(mask.at<cv::Vec3b>(30, 39)[0], 0);
    EXPECT_EQ(mask.at<cv::Vec3b>(30, 39)[1], 0);  // other channels untouched
    EXPECT_EQ(CaptureStdout([] { SmoothMaskEdges(cv::Mat()); }), "Wrong image params!!!\n");
}

// SetSingleBox replaces the whole list with one box. Its arguments become x, y, width and height,
// truncated: 127.5 gives 127. Class and confidence are zero.
TEST(SetSingleBox, TruncatesToOneBox) {
    _Detections.assign(3, Detection{});
    SetSingleBox(170.0f, 127.5f, 660.0f, 495.0f);
    ASSERT_EQ(_Detections.size(), 1u);
    EXPECT_EQ(_Detections[0].rect, cv::Rect(170, 127, 660, 495));
    EXPECT_EQ(_Detections[0].classId, 0);
    EXPECT_EQ(_Detections[0].confidence, 0.0f);
}

// DrawBoxesOnImage draws on a copy: the box's top edge at row 10 turns green while the argument
// keeps its pixels. An empty matrix gives a null image.
TEST(BoxPreviews, DrawGreenBoxesOnCopies) {
    SetSingleBox(10, 10, 30, 20);
    cv::Mat image(60, 80, CV_8UC4, cv::Scalar(100, 100, 100, 255));
    const cv::Mat before = image.clone();
    platform::PlatformImage boxed = DrawBoxesOnImage(image);
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0);  // the argument is left alone
    cv::Mat drawn = MatFromUIImage(boxed);
    EXPECT_EQ(drawn.at<cv::Vec4b>(10, 20), cv::Vec4b(0, 255, 0, 255));
    EXPECT_EQ(drawn.at<cv::Vec4b>(20, 20), cv::Vec4b(100, 100, 100, 255));
    EXPECT_TRUE(DrawBoxesOnImage(cv::Mat()).isNull());

    cv::Mat colour(60, 80, CV_8UC4, cv::Scalar(200, 50, 50, 255));
    // The grey variant makes the inside pixels equal in all three channels and still draws the box
    // in green.
    platform::PlatformImage grey = DrawBoxesOnGrayImage(UIImageFromMat(colour));
    cv::Mat g = MatFromUIImage(grey);
    const cv::Vec4b inside = g.at<cv::Vec4b>(20, 20);
    EXPECT_EQ(inside[0], inside[1]);
    EXPECT_EQ(inside[1], inside[2]);
    EXPECT_EQ(g.at<cv::Vec4b>(10, 20), cv::Vec4b(0, 255, 0, 255));
}

TEST(SegmentByGrabCut, EmptyImageOrNoBoxes) {
    SetSingleBox(0, 0, 10, 10);
    cv::Mat result;
    // An empty image prints "planes < 3!" and gives an empty result.
    const std::string said = CaptureStdout([&] { result = SegmentByGrabCut(cv::Mat()); });
    EXPECT_TRUE(result.empty());
    EXPECT_NE(said.find("planes < 3!"), std::string::npos);

    // With no detections every pixel's first channel is 255, so there is no subject anywhere.
    _Detections.clear();
    cv::Mat image = FigureImage(120, 90, {30, 20, 60, 60});
    result = SegmentByGrabCut(image);
    ASSERT_EQ(result.size(), cv::Size(120, 90));
    EXPECT_EQ(cv::countNonZero(result.reshape(1, 90 * 120).col(0) != 255), 0);  // no subject anywhere
}

// 400x300 is used unscaled, while 1000x750 and 501x200 are worked smaller and scaled back. In each
// case the figure's centre is subject and the bottom-right corner, outside every box, is
// background.
TEST(SegmentByGrabCut, WorksAtMostFiveHundredPixelsAndScalesBack) {
    struct Case {
        cv::Size size;
        cv::Rect box;
    } cases[] = {{{400, 300}, {0, 0, 200, 300}}, {{1000, 750}, {100, 80, 400, 500}}, {{501, 200}, {100, 20, 200, 160}}};
    for (const Case& c : cases) {
        _Detections.assign(1, Detection{0.9f, 15, c.box});
        cv::Mat image = FigureImage(c.size.width, c.size.height, c.box);
        cv::Mat result = SegmentByGrabCut(image);
        ASSERT_EQ(result.size(), c.size);
        ASSERT_EQ(result.type(), CV_8UC3);
        // Outside the box everything is background; the figure's centre is subject.
        const cv::Point centre = (c.box.tl() + c.box.br()) / 2;
        EXPECT_LT(result.at<cv::Vec3b>(centre)[0], 128) << c.size;
        EXPECT_EQ(result.at<cv::Vec3b>(c.size.height - 1, c.size.width - 1)[0], 255) << c.size;
        if (c.size == cv::Size(400, 300)) {
            // Unscaled: the right half, outside the left-half box, is all background.
            cv::Mat right = result(cv::Rect(200, 0, 200, 300)).clone().reshape(1, 300 * 200).col(0);
            EXPECT_EQ(cv::countNonZero(right != 255), 0);
        }
    }
}

TEST(SegmentByGrabCut, OverlappingBoxesKeepSubjectWhereEitherSaysSo) {
    cv::Mat image = FigureImage(300, 200, {40, 40, 120, 120});
    cv::ellipse(image, cv::Point(220, 100), cv::Size(40, 60), 0, 0, 360, cv::Scalar(40, 30, 60, 255), cv::FILLED);
    // Each box finds its own figure and the results combine. Without the first box, the first
    // figure's centre falls back to background.
    _Detections = {Detection{0.9f, 15, {30, 30, 140, 140}}, Detection{0.9f, 15, {150, 30, 130, 140}}};
    cv::Mat both = SegmentByGrabCut(image.clone());
    EXPECT_LT(both.at<cv::Vec3b>(100, 100)[0], 128);
    EXPECT_LT(both.at<cv::Vec3b>(100, 220)[0], 128);
    _Detections = {Detection{0.9f, 15, {150, 30, 130, 140}}};
    cv::Mat second = SegmentByGrabCut(image.clone());
    EXPECT_EQ(second.at<cv::Vec3b>(100, 100)[0], 255);
}

TEST(GrabCutBoxes, ScalesEachBoxToTheWorkingImage) {
    // A 1000 x 750 photo is worked at 500 x 375: the box (100, 80, 400, 500) becomes (50, 40, 200, 250).
    cv::Mat working = FigureImage(500, 375, {50, 40, 200, 250});
    // GrabCutBoxes reads the global manager, so one is created here.
    _GrabCutManager = std::make_shared<GrabCutManager>();
    cv::Mat result = GrabCutBoxes({Detection{0.9f, 15, {100, 80, 400, 500}}}, working, 0.5f);
    ASSERT_EQ(result.size(), cv::Size(500, 375));
    // Marks every pixel outside the scaled box. None of these may have a first channel other than
    // 255.
    cv::Mat outside = cv::Mat::ones(375, 500, CV_8U);
    outside(cv::Rect(50, 40, 200, 250)).setTo(0);
    cv::Mat channel0;
    cv::extractChannel(result, channel0, 0);
    EXPECT_EQ(cv::countNonZero((channel0 != 255) & outside), 0);
    EXPECT_EQ(channel0.at<uchar>(165, 150), 0);  // the figure's centre
    EXPECT_GT(cv::countNonZero(channel0 == 0), 0);
}
