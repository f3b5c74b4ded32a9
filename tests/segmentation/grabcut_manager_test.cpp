/*
 * Tests GrabCutManager on small generated images. The manager keeps one label mask between calls.
 * matToMask sets that mask up from a person matrix. cvMatMaskerFromUIImage writes certain labels
 * into it and returns a matrix that shares its data. The run methods and the colour-coding methods
 * read the same mask. Several calls write a count or status line to stderr or stdout, which the
 * tests capture and compare word for word.
 */
#include "segmentation/grabcut_manager.h"

#include "segmentation/grabcut.h"
#include "tests/support/test_support.h"
#include "tests/support/scoped_trace.h"

#include <gtest/gtest.h>
#include <QImage>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace {

// Builds a repeatable test image from a fixed seed: uniform noise 0..119 with a centred block,
// half the width and half the height, raised by (120,100,80), so GrabCut sees two colour groups.
// For 40x30 the block is Rect(10,7,20,15), and no channel passes 239.
cv::Mat NoiseWithBlock(int cols, int rows) {
    cv::Mat image(rows, cols, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(image, cv::RNG::UNIFORM, 0, 120);
    image(cv::Rect(cols / 4, rows / 4, cols / 2, rows / 2)) += cv::Scalar(120, 100, 80);
    return image;
}

PlatformImage ImageOf(const QImage& bitmap) { return PlatformImage(bitmap, 1.0); }

// A mask drawing of the given size filled with one colour.
QImage Drawing(int cols, int rows, QColor fill) {
    QImage drawing(cols, rows, QImage::Format_RGBA8888);
    drawing.fill(fill);
    return drawing;
}

}  // namespace

// Before any run the mask and both models are empty. After a run, reset keeps the image-sized mask
// but sets every label to GC_PR_BGD. It also zeroes both models while keeping their 1x65 size.
TEST(GrabCutManager, ResetKeepsSizesAndEmptiness) {
    GrabCutManager manager;
    manager.resetManager();
    EXPECT_TRUE(manager.labelMask().empty());
    EXPECT_TRUE(manager.backgroundModel().empty());
    EXPECT_TRUE(manager.foregroundModel().empty());

    const cv::Mat image = NoiseWithBlock(40, 30);
    // The run's log is captured and dropped so it stays out of the test output.
    testing::internal::CaptureStderr();
    manager.doGrabCutCV(image, cv::Rect(8, 6, 24, 18), 1, false);
    testing::internal::GetCapturedStderr();
    manager.resetManager();
    EXPECT_EQ(manager.labelMask().size(), image.size());
    EXPECT_EQ(cv::countNonZero(manager.labelMask() != GC_PR_BGD), 0);
    for (const cv::Mat* model : {&manager.backgroundModel(), &manager.foregroundModel()}) {
        EXPECT_EQ(model->size(), cv::Size(65, 1));
        EXPECT_EQ(cv::countNonZero(*model), 0);
    }
}

// A zero person matrix leaves every label at GC_PR_BGD, and a fully transparent drawing changes
// nothing. The returned matrix shares the manager's mask, so writing through labels sets the mask
// directly. One pixel gets each of the four GrabCut labels and one gets 7.
TEST(GrabCutManager, CodesLabelsAsColourMatrices) {
    const testing_support::ScopedTrace trace;
    GrabCutManager manager;
    cv::Mat person(1, 5, CV_8UC1, cv::Scalar(0));
    manager.matToMask(person, cv::Rect(0, 0, 5, 1));
    // The mask drawing's result shares the manager's mask; transparent pixels keep labels.
    cv::Mat_<uchar> labels = manager.cvMatMaskerFromUIImage(ImageOf(Drawing(5, 1, Qt::transparent)));
    // 7 is none of the four labels. It is counted in no class, so the log's total is 4 while
    // width*height is 5.
    const uint8_t values[5] = {GC_BGD, GC_FGD, GC_PR_BGD, GC_PR_FGD, 7};
    for (int x = 0; x < 5; ++x) labels(0, x) = values[x];

    const std::string log = "lumetto.segmentation: fgd : 1 bgd : 1 pfgd : 1 pbgd : 1 total : 4 width*height : 5\n";
    testing::internal::CaptureStderr();
    const cv::Mat_<cv::Vec3b> three = manager.maskImageToMatrix(cv::Size(5, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), log);
    testing::internal::CaptureStderr();
    const cv::Mat_<cv::Vec4b> four = manager.resultMaskToMatrix(cv::Size(5, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), log);

    // Three-channel codes: GC_BGD (0,255,0), GC_FGD (255,0,0), GC_PR_BGD (255,255,0), GC_PR_FGD
    // (0,0,255). Four-channel codes: both background labels are opaque white and both foreground
    // labels are opaque black. The unknown label gives zeros in both.
    const cv::Vec3b threeCodes[5] = {{0, 255, 0}, {255, 0, 0}, {255, 255, 0}, {0, 0, 255}, {0, 0, 0}};
    const cv::Vec4b fourCodes[5] = {
        {255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 0, 0}};
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(three(0, x), threeCodes[x]) << x;
        EXPECT_EQ(four(0, x), fourCodes[x]) << x;
    }
    // A size larger than the mask reads nothing beyond it.
    testing::internal::CaptureStderr();
    // Asked for 6x2 from a 5x1 mask, the log reports width*height 12 but still counts only the
    // mask's 4 labelled pixels. The extra pixel (1,5) comes back black.
    const cv::Mat_<cv::Vec3b> larger = manager.maskImageToMatrix(cv::Size(6, 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumetto.segmentation: fgd : 1 bgd : 1 pfgd : 1 pbgd : 1 total : 4 width*height : 12\n");
    EXPECT_EQ(larger(1, 5), cv::Vec3b(0, 0, 0));
}

TEST(GrabCutManager, RectangleRunCodesTheBox) {
    const testing_support::ScopedTrace trace;
    GrabCutManager manager;
    const cv::Mat image = NoiseWithBlock(60, 40);
    // Clipped to the image this is Rect(10,8,50,26).
    const cv::Rect box(10, 8, 60, 26);  // reaches past the right edge
    const cv::Rect clipped = box & cv::Rect(0, 0, 60, 40);
    testing::internal::CaptureStderr();
    manager.doGrabCutCV(image, box, 2, false);
    const cv::Mat_<cv::Vec3b> coded = manager.maskImageToMatrix(image.size());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Exception"), std::string::npos) << log;
    EXPECT_NE(log.find("finally grabCut\n"), std::string::npos);
    // 2400 = 60*40: after a rectangle run every pixel carries one of the four labels.
    EXPECT_NE(log.find("total : 2400 width*height : 2400"), std::string::npos) << log;
    int subject = 0;
    for (int y = 0; y < coded.rows; ++y)
        for (int x = 0; x < coded.cols; ++x) {
            const cv::Vec3b c = coded(y, x);
            // Inside the clipped box only the undecided codes may appear. Outside it every pixel
            // is certain background, coded green.
            if (clipped.contains(cv::Point(x, y))) {
                EXPECT_TRUE(c == cv::Vec3b(0, 0, 255) || c == cv::Vec3b(255, 255, 0));
                // c[0] == 0 holds only for the GC_PR_FGD code (0,0,255).
                subject += c[0] == 0;
            } else {
                EXPECT_EQ(c, cv::Vec3b(0, 255, 0));
            }
        }
    EXPECT_GT(subject, 0);
}

TEST(GrabCutManager, FailedRunIsLoggedAndKeepsTheBox) {
    const testing_support::ScopedTrace trace;
    GrabCutManager manager;
    const cv::Mat image = NoiseWithBlock(30, 20);
    testing::internal::CaptureStderr();
    // A 2x2 box gives too few foreground samples. The run throws inside, and the log shows
    // "Exception: " with kmeans text before the "finally grabCut" line.
    manager.doGrabCutCV(image, cv::Rect(5, 6, 2, 2), 2, false);
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t exception = log.find("Exception: ");
    EXPECT_NE(exception, std::string::npos) << log;
    EXPECT_NE(log.find("kmeans"), std::string::npos) << log;
    EXPECT_GT(log.find("finally grabCut"), exception);
    const cv::Mat& mask = manager.labelMask();
    // The rectangle set-up survives the failure: the 4 box pixels are GC_PR_FGD and the other 600
    // - 4 = 596 pixels of the 30x20 mask are GC_BGD.
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(5, 6, 2, 2)) == GC_PR_FGD), 4);
    EXPECT_EQ(cv::countNonZero(mask == GC_BGD), 600 - 4);

    // Mask mode with a mask of the wrong size is caught the same way.
    testing::internal::CaptureStderr();
    // The manager still holds the 30x20 mask, so mask mode against a 10x10 image fails the size
    // check.
    manager.doGrabCutCV(NoiseWithBlock(10, 10), cv::Rect(), 1, true);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_NE(second.find("Exception: "), std::string::npos);
    EXPECT_NE(second.find("mask must have as many rows and cols as img"), std::string::npos);
}

// Opaque white becomes GC_FGD and opaque black becomes GC_BGD. Half-transparent white, red and
// transparent pixels keep the GC_PR_BGD left by matToMask. That gives the logged counts 2, 1 and
// 3, summing to 6 = 3*2.
TEST(GrabCutManager, MaskDrawingSetsCertainLabels) {
    const testing_support::ScopedTrace trace;
    GrabCutManager manager;
    manager.matToMask(cv::Mat(2, 3, CV_8UC1, cv::Scalar(0)), cv::Rect(0, 0, 3, 2));
    QImage drawing = Drawing(3, 2, Qt::transparent);
    drawing.setPixelColor(0, 0, Qt::white);
    drawing.setPixelColor(1, 0, Qt::white);
    drawing.setPixelColor(2, 0, Qt::black);
    drawing.setPixelColor(0, 1, QColor(255, 255, 255, 128));  // not opaque
    drawing.setPixelColor(1, 1, Qt::red);
    testing::internal::CaptureStderr();
    const cv::Mat_<uchar> labels = manager.cvMatMaskerFromUIImage(ImageOf(drawing));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lumetto.segmentation: Count 2 1 3 sum : 6 width*height : 6\n");
    const uint8_t expected[2][3] = {{GC_FGD, GC_FGD, GC_BGD}, {GC_PR_BGD, GC_PR_BGD, GC_PR_BGD}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(labels(y, x), expected[y][x]) << x << "," << y;
    EXPECT_EQ(labels.data, manager.labelMask().data);
}

TEST(GrabCutManager, PersonMatrixSetsUndecidedForeground) {
    const testing_support::ScopedTrace trace;
    GrabCutManager manager;
    cv::Mat person(4, 5, CV_8UC1, cv::Scalar(200));
    person.at<uint8_t>(1, 2) = 50;  // not above 50
    // Clipped to the 5x4 matrix the rect is Rect(1,1,4,2). Inside it, values above 50 give
    // GC_PR_FGD; everything else gives GC_PR_BGD.
    manager.matToMask(person, cv::Rect(1, 1, 10, 2));  // clipped at the right
    cv::Mat expected(4, 5, CV_8UC1, cv::Scalar(GC_PR_BGD));
    expected(cv::Rect(1, 1, 4, 2)).setTo(GC_PR_FGD);
    // at(1,2) is row 1, column 2, which lies inside the rect, but its 50 is not above 50.
    expected.at<uint8_t>(1, 2) = GC_PR_BGD;
    EXPECT_EQ(cv::countNonZero(manager.labelMask() != expected), 0);

    // An empty matrix and a three-channel matrix are each refused with a stdout line. The mask
    // keeps its earlier 5x4 size.
    for (const auto& [matrix, line] : {std::pair{cv::Mat(), "matToMask data NULL!!!\n"},
                                       std::pair{cv::Mat(4, 5, CV_8UC3, cv::Scalar(0)), "matToMask size mismatch!!!\n"}}) {
        testing::internal::CaptureStdout();
        manager.matToMask(matrix, cv::Rect(0, 0, 2, 2));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
        EXPECT_EQ(manager.labelMask().size(), cv::Size(5, 4));  // untouched
    }
}

// Three-, four- and one-channel 8-bit matrices go to PlatformImage and come back as CV_8UC4 with
// unchanged RGB. A 16-bit or empty matrix gives a null image. The grey path differs from cvtColor
// grey by at most 1. A null image gives an empty matrix.
TEST(GrabCutManager, MatricesAndImages) {
    GrabCutManager manager;
    const cv::Mat image = NoiseWithBlock(7, 5);
    cv::Mat rgba, grey;
    const cv::Mat* matrices[] = {&image, &rgba, &grey};
    cv::cvtColor(image, rgba, cv::COLOR_RGB2RGBA);
    cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    for (const cv::Mat* m : matrices) {
        const PlatformImage picture = manager.UIImageFromCVMat(*m);
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.width(), 7);
        EXPECT_EQ(picture.height(), 5);
        const cv::Mat back = manager.cvMatFromUIImage(picture);
        ASSERT_EQ(back.type(), CV_8UC4);
        cv::Mat backRgb;
        cv::cvtColor(back, backRgb, cv::COLOR_RGBA2RGB);
        cv::Mat expected = *m;
        if (m->channels() == 1) cv::cvtColor(*m, expected, cv::COLOR_GRAY2RGB);
        if (m->channels() == 4) cv::cvtColor(*m, expected, cv::COLOR_RGBA2RGB);
        EXPECT_EQ(cv::norm(backRgb, expected, cv::NORM_INF), 0) << m->channels();
    }
    EXPECT_TRUE(manager.UIImageFromCVMat(cv::Mat(3, 3, CV_16UC1, cv::Scalar(0))).isNull());
    EXPECT_TRUE(manager.UIImageFromCVMat(cv::Mat()).isNull());
    const cv::Mat g = manager.cvMatGrayFromUIImage(manager.UIImageFromCVMat(image));
    ASSERT_EQ(g.type(), CV_8UC1);
    EXPECT_LE(cv::norm(g, grey, cv::NORM_INF), 1);
    EXPECT_TRUE(manager.cvMatFromUIImage(PlatformImage()).empty());
}

TEST(GrabCutManager, ImageRuns) {
    GrabCutManager manager;
    const cv::Mat image = NoiseWithBlock(48, 36);
    const PlatformImage picture = manager.UIImageFromCVMat(image);
    testing::internal::CaptureStderr();
    // The fractional rectangle is truncated to Rect(6,5,36,26), which the check below relies on.
    const PlatformImage coded = manager.doGrabCut(picture, cv::Rect2d(6.9, 5.2, 36.7, 26.1), 1);
    ASSERT_FALSE(coded.isNull());
    const cv::Mat codedMat = manager.cvMatFromUIImage(coded);
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 48; ++x) {
            const bool inside = cv::Rect(6, 5, 36, 26).contains(cv::Point(x, y));
            const bool subject = manager.labelMask().at<uint8_t>(y, x) == GC_PR_FGD;
            EXPECT_EQ(inside || !subject, true);
            // In the coded image the first byte is 0 for GC_PR_FGD and 255 for every other label.
            EXPECT_EQ(codedMat.at<cv::Vec4b>(y, x)[0], subject ? 0 : 255);
        }

    // Mask mode from a drawing: black border, a white core, the rest undecided.
    QImage drawing = Drawing(48, 36, Qt::black);
    {
        // Black border: GC_BGD. Transparent interior: left undecided. White core at x 20..25, y
        // 15..19: GC_FGD.
        for (int y = 0; y < 26; ++y)
            for (int x = 0; x < 36; ++x) drawing.setPixelColor(6 + x, 5 + y, Qt::transparent);
        for (int y = 15; y < 20; ++y)
            for (int x = 20; x < 26; ++x) drawing.setPixelColor(x, y, Qt::white);
    }
    const PlatformImage cut = manager.doGrabCutWithMask(picture, ImageOf(drawing), 1);
    // Both runs' logs are read together and dropped.
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cut.isNull());
    cv::Mat cutRgb;
    cv::cvtColor(manager.cvMatFromUIImage(cut), cutRgb, cv::COLOR_RGBA2RGB);
    const cv::Mat& mask = manager.labelMask();
    int kept = 0;
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 48; ++x) {
            const uint8_t label = mask.at<uint8_t>(y, x);
            // The cut keeps source pixels only where the label is GC_PR_FGD. Every other label,
            // GC_FGD included, is painted white.
            if (label == GC_PR_FGD) {
                EXPECT_EQ(cutRgb.at<cv::Vec3b>(y, x), image.at<cv::Vec3b>(y, x));
                ++kept;
            } else {
                EXPECT_EQ(cutRgb.at<cv::Vec3b>(y, x), cv::Vec3b(255, 255, 255));
            }
        }
    EXPECT_GT(kept, 0);
    EXPECT_EQ(mask.at<uint8_t>(17, 22), GC_FGD);  // white in the drawing: white in the result
    EXPECT_EQ(mask.at<uint8_t>(0, 0), GC_BGD);
}
