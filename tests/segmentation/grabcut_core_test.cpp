#include "segmentation/grabcut.h"
#include "tests/segmentation/grabcut_plain.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <functional>
#include <string>

namespace {

// The portrait photo in RGB order, scaled so that its longer side is `side` pixels.
cv::Mat Portrait(int side) {
    cv::Mat bgr = cv::imread(testing_support::PortraitPhotoPath(), cv::IMREAD_COLOR);
    EXPECT_FALSE(bgr.empty());
    const double s = double(side) / std::max(bgr.rows, bgr.cols);
    cv::Mat scaled, rgb;
    cv::resize(bgr, scaled, cv::Size(), s, s, cv::INTER_AREA);
    cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// A portrait-like box: most of the height, the middle two thirds of the width.
cv::Rect SubjectBox(const cv::Mat& image) {
    return cv::Rect(image.cols / 6, image.rows / 10, image.cols * 2 / 3, image.rows * 85 / 100);
}

// Random coloured noise with a brighter block in the middle.
cv::Mat NoiseWithBlock(int cols, int rows, uint64_t seed) {
    cv::Mat image(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 120);
    cv::Mat block = image(cv::Rect(cols / 4, rows / 4, cols / 2, rows / 2));
    block += cv::Scalar(120, 100, 80);
    return image;
}

void ExpectError(const std::function<void()>& fn, int code, const std::string& text,
                 const std::string& function) {
    try {
        fn();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, code) << e.what();
        EXPECT_EQ(e.err, text);
        EXPECT_EQ(e.func, function);
    }
}

bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

int CountOf(const cv::Mat& mask, uint8_t label) { return cv::countNonZero(mask == label); }

}  // namespace

TEST(GMM, LearnsWeightsMeansAndCovariances) {
    cv::Mat model;
    GMM gmm(model);
    ASSERT_EQ(model.size(), cv::Size(65, 1));
    ASSERT_EQ(model.type(), CV_64FC1);
    gmm.beginLearning();
    // Component 1: four colours around (10, 20, 30); component 3: one colour, three times.
    for (const cv::Vec3d& c : {cv::Vec3d(8, 20, 30), cv::Vec3d(12, 20, 30), cv::Vec3d(10, 18, 30),
                               cv::Vec3d(10, 22, 30)})
        gmm.accumulateSample(1, c);
    gmm.accumulateSamples(3, cv::Vec3d(200, 100, 50), 3);
    gmm.finishLearning();

    const double* w = model.ptr<double>();
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 4.0 / 7);
    EXPECT_EQ(w[3], 3.0 / 7);
    EXPECT_EQ(gmm.mean(1)[0], 10);
    EXPECT_EQ(gmm.mean(1)[1], 20);
    EXPECT_EQ(gmm.mean(3)[0], 200);
    const double* c1 = gmm.covariance(1);
    // Variances 2 ((4 + 4) / 4), but blue never varies: singular, so 0.01 joins every
    // diagonal element.
    EXPECT_DOUBLE_EQ(c1[0], 2.01);
    EXPECT_DOUBLE_EQ(c1[4], 2.01);
    EXPECT_EQ(c1[8], 0.01);
    EXPECT_EQ(c1[1], 0);
    EXPECT_DOUBLE_EQ(gmm.determinant(1), 2.01 * 2.01 * 0.01);
    const double* c3 = gmm.covariance(3);
    EXPECT_EQ(c3[0], 0.01);
    EXPECT_EQ(c3[1], 0);
    EXPECT_DOUBLE_EQ(gmm.determinant(3), 1e-6);

    // Densities: the model lives in the caller's matrix, so a second GMM on it agrees.
    GMM again(model);
    const cv::Vec3d colour(10, 20, 30);
    EXPECT_EQ(again(0, colour), 0);
    EXPECT_DOUBLE_EQ(again(1, colour), 1 / std::sqrt(gmm.determinant(1)));
    EXPECT_DOUBLE_EQ(again(colour), 4.0 / 7 * again(1, colour) + 3.0 / 7 * again(3, colour));
    EXPECT_EQ(again.likeliestComponent(colour), 1);
    EXPECT_EQ(again.likeliestComponent(cv::Vec3d(200, 100, 50)), 3);
    // Far from everything every density underflows to 0: component 0 wins.
    EXPECT_EQ(again(cv::Vec3d(255, 255, 255)), 0);
    EXPECT_TRUE(std::isinf(-std::log(again(cv::Vec3d(255, 255, 255)))));
    EXPECT_EQ(again.likeliestComponent(cv::Vec3d(255, 255, 255)), 0);
    int likeliest = -1;
    EXPECT_EQ(again.densityAndLikeliest(cv::Vec3d(200, 99, 50), likeliest),
              again(cv::Vec3d(200, 99, 50)));
    EXPECT_EQ(likeliest, 3);
}

TEST(GMM, RefusesBadModels) {
    const std::string shape = "_model must have CV_64FC1 type, rows == 1 and cols == 13*componentsCount";
    cv::Mat wrongType(1, 65, CV_32FC1, cv::Scalar(0));
    cv::Mat wrongSize(1, 64, CV_64FC1, cv::Scalar(0));
    cv::Mat twoRows(2, 65, CV_64FC1, cv::Scalar(0));
    for (cv::Mat* m : {&wrongType, &wrongSize, &twoRows})
        ExpectError([&] { GMM gmm(*m); }, cv::Error::StsBadArg, shape, "GMM");
    // A used component whose covariance is singular.
    cv::Mat singular(1, 65, CV_64FC1, cv::Scalar(0));
    singular.at<double>(2) = 1;
    ExpectError([&] { GMM gmm(singular); }, cv::Error::StsAssert,
                "dtrm > std::numeric_limits<double>::epsilon()", "calcInverseCovAndDeterm");
}

TEST(GrabCut, MaskChecks) {
    const cv::Mat image = NoiseWithBlock(20, 10, 1);
    cv::Mat fourValue(10, 20, CV_8UC1, cv::Scalar(GC_PR_BGD));
    fourValue.at<uint8_t>(3, 4) = 4;
    struct Case {
        cv::Mat mask;
        std::string text;
    } cases[] = {
        {cv::Mat(), "mask is empty"},
        {cv::Mat(10, 20, CV_8UC3, cv::Scalar(0)), "mask must have CV_8UC1 type"},
        {cv::Mat(10, 21, CV_8UC1, cv::Scalar(0)), "mask must have as many rows and cols as img"},
        {fourValue, "mask element value must be equal GC_BGD or GC_FGD or GC_PR_BGD or GC_PR_FGD"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        ExpectError([&] { checkMask(image, c.mask); }, cv::Error::StsBadArg, c.text, "checkMask");
        for (int mode : {GrabCutWithMask, GrabCutEvaluate}) {
            cv::Mat mask = c.mask.clone(), bgd, fgd;
            ExpectError([&] { grabCutLocal(image, mask, cv::Rect(), bgd, fgd, 1, mode); },
                        cv::Error::StsBadArg, c.text, "checkMask");
        }
    }
    // The same mask with the value 4 fixed passes.
    fourValue.at<uint8_t>(3, 4) = GC_FGD;
    EXPECT_NO_THROW(checkMask(image, fourValue));
}

TEST(GrabCut, RefusesBadImages) {
    cv::Mat mask, bgd, fgd;
    ExpectError([&] { grabCutLocal(cv::Mat(), mask, cv::Rect(0, 0, 1, 1), bgd, fgd, 1, 0); },
                cv::Error::StsBadArg, "image is empty", "grabCutLocal");
    ExpectError([&] { grabCutLocal(cv::Mat(8, 8, CV_8UC4, cv::Scalar(0)), mask, cv::Rect(0, 0, 4, 4), bgd, fgd, 1, 0); },
                cv::Error::StsBadArg, "image must have CV_8UC3 type", "grabCutLocal");
    // A header only: the size is refused before any pixel is read.
    uint8_t pixel[3] = {};
    const cv::Mat huge(20000, 20000, CV_8UC3, pixel);
    ExpectError([&] { grabCutLocal(huge, mask, cv::Rect(0, 0, 4, 4), bgd, fgd, 1, 0); },
                cv::Error::StsBadArg, "image is too large", "grabCutLocal");
    // Another mode leaves the mask unchecked for values, but never reads past it.
    cv::Mat small(4, 4, CV_8UC1, cv::Scalar(GC_PR_BGD));
    ExpectError([&] { grabCutLocal(NoiseWithBlock(8, 8, 2), small, cv::Rect(), bgd, fgd, 1, 7); },
                cv::Error::StsBadArg, "mask must have as many rows and cols as img", "checkMask");
}

TEST(GrabCut, RectangleIsClippedToTheImage) {
    const cv::Mat image = NoiseWithBlock(50, 30, 3);
    struct Case {
        cv::Rect rect;
        cv::Rect expected;
    } cases[] = {
        {cv::Rect(-10, 5, 100, 10), cv::Rect(0, 5, 50, 10)},
        {cv::Rect(-10, 5, 20, 10), cv::Rect(0, 5, 20, 10)},  // the width is kept, not cut
        {cv::Rect(20, -4, 10, 100), cv::Rect(20, 0, 10, 30)},
        {cv::Rect(40, 20, 30, 30), cv::Rect(40, 20, 10, 10)},
        {cv::Rect(3, 4, 5, 6), cv::Rect(3, 4, 5, 6)},
    };
    for (const auto& c : cases) {
        cv::Mat mask(2, 2, CV_8UC1, cv::Scalar(GC_FGD)), bgd, fgd;
        grabCutLocal(image, mask, c.rect, bgd, fgd, 0, GrabCutWithRect);
        cv::Mat expected(image.size(), CV_8UC1, cv::Scalar(GC_BGD));
        expected(c.expected).setTo(GC_PR_FGD);
        EXPECT_TRUE(SameBytes(mask, expected)) << c.rect;
    }
}

TEST(GrabCut, ZeroIterationsOnlyInitialise) {
    const cv::Mat image = NoiseWithBlock(40, 30, 4);
    const cv::Mat original = image.clone();
    const cv::Rect rect(8, 6, 20, 15);
    for (int count : {0, -3}) {
        cv::Mat mask, bgd, fgd;
        grabCutLocal(image, mask, rect, bgd, fgd, count, GrabCutWithRect);
        EXPECT_EQ(CountOf(mask, GC_PR_FGD), rect.area());
        EXPECT_EQ(CountOf(mask, GC_BGD), int(image.total()) - rect.area());
        for (const cv::Mat* model : {&bgd, &fgd}) {
            ASSERT_EQ(model->size(), cv::Size(65, 1));
            EXPECT_NEAR(cv::sum(model->colRange(0, 5))[0], 1.0, 1e-12);
        }
        EXPECT_TRUE(SameBytes(image, original));
    }
}

TEST(GrabCut, UniformImageHasNoContrastTerm) {
    const cv::Mat image(6, 5, CV_8UC3, cv::Scalar(90, 60, 30));
    EXPECT_EQ(grabCutBeta(image), 0);
    cv::Mat left, upLeft, up, upRight;
    grabCutNeighbourWeights(image, 0, left, upLeft, up, upRight);
    const double diagonal = 35.35533966440824;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            EXPECT_EQ(left.at<double>(y, x), x > 0 ? 50 : 0);
            EXPECT_EQ(upLeft.at<double>(y, x), x > 0 && y > 0 ? diagonal : 0);
            EXPECT_EQ(up.at<double>(y, x), y > 0 ? 50 : 0);
            EXPECT_EQ(upRight.at<double>(y, x), y > 0 && x < image.cols - 1 ? diagonal : 0);
        }
    // Two colours in columns: beta is 1 / (2 * mean squared distance over all pairs).
    cv::Mat striped(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    striped.col(1).setTo(cv::Scalar(3, 0, 4));  // distance 25 across the columns
    // Pairs: 2 left, 1 upper-left, 2 upper, 1 upper-right; 4 of them cross columns.
    EXPECT_DOUBLE_EQ(grabCutBeta(striped), 1.0 / (2 * (4 * 25.0) / 6));
}

TEST(GrabCut, RunsKeepFixedLabelsAndValidValues) {
    const cv::Mat image = NoiseWithBlock(48, 36, 5);
    const cv::Rect rect(6, 5, 36, 26);
    cv::Mat mask, bgd, fgd;
    grabCutLocal(image, mask, rect, bgd, fgd, 2, GrabCutWithRect);
    const cv::Mat afterRect = mask.clone();
    // The rectangle run relabels only inside the rectangle.
    cv::Mat outside = afterRect.clone();
    outside(rect).setTo(GC_BGD);
    EXPECT_EQ(cv::countNonZero(outside), 0);
    EXPECT_GT(CountOf(afterRect, GC_PR_FGD), 0);
    EXPECT_GT(CountOf(afterRect, GC_PR_BGD), 0);

    // Strokes of certain labels, then a mask run and an evaluation run.
    mask(cv::Rect(20, 15, 6, 4)).setTo(GC_FGD);
    mask(cv::Rect(7, 6, 3, 20)).setTo(GC_BGD);
    for (int mode : {GrabCutWithMask, GrabCutEvaluate}) {
        const cv::Mat before = mask.clone();
        grabCutLocal(image, mask, rect, bgd, fgd, 2, mode);
        double maxValue = 0;
        cv::minMaxLoc(mask, nullptr, &maxValue);
        EXPECT_LE(maxValue, GC_PR_FGD);
        for (uint8_t fixed : {GC_BGD, GC_FGD})
            EXPECT_EQ(cv::countNonZero((before == fixed) != (mask == fixed)), 0) << int(fixed);
    }
}

TEST(GrabCut, TooFewSamplesFailInTheInitialisation) {
    const cv::Mat image = NoiseWithBlock(30, 20, 6);
    struct Case {
        cv::Rect rect;
        int insideAfter;
    } cases[] = {
        {cv::Rect(10, 10, 2, 2), 4},       // 4 foreground samples
        {cv::Rect(-5, -5, 2, 2), 4},       // clipped: x and y move, the size stays
        {cv::Rect(40, 5, 5, 5), 0},        // outside: 3 seeded foreground samples
        {cv::Rect(0, 0, 30, 20), 600},     // everything: 4 seeded background samples
    };
    for (const auto& c : cases) {
        cv::Mat mask, bgd, fgd;
        try {
            grabCutLocal(image, mask, c.rect, bgd, fgd, 2, GrabCutWithRect);
            ADD_FAILURE() << "no error for " << c.rect;
        } catch (const cv::Exception& e) {
            EXPECT_NE(e.func.find("kmeans"), std::string::npos) << e.what();
        }
        // The mask keeps the rectangle labels written before the failure.
        EXPECT_EQ(CountOf(mask, GC_PR_FGD), c.insideAfter) << c.rect;
        EXPECT_EQ(CountOf(mask, GC_BGD), int(image.total()) - c.insideAfter) << c.rect;
    }
    // A mask of a single pixel: the seeds stay inside the image.
    cv::Mat one(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), mask(1, 1, CV_8UC1, cv::Scalar(GC_FGD)), bgd, fgd;
    EXPECT_THROW(grabCutLocal(one, mask, cv::Rect(), bgd, fgd, 1, GrabCutWithMask), cv::Exception);
}

// The per-colour form against the per-pixel form, bit for bit, on photos and on images of
// few colours (where the per-colour sums matter most), in every mode.
TEST(GrabCut, FastFormMatchesPlainForm) {
    cv::Mat posterized = Portrait(120);
    posterized.forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) {
        for (int i = 0; i < 3; ++i) p[i] = uint8_t(p[i] / 64 * 64);
    });
    const cv::Mat images[] = {Portrait(160), posterized, NoiseWithBlock(70, 50, 8)};
    for (const cv::Mat& image : images) {
        const cv::Rect rect = SubjectBox(image);
        cv::Mat maskA, bgdA, fgdA, maskB, bgdB, fgdB;
        for (int count : {1, 3}) {
            cv::theRNG().state = 77;
            grabCutLocal(image, maskA, rect, bgdA, fgdA, count, GrabCutWithRect);
            cv::theRNG().state = 77;
            grabCutLocalPlain(image, maskB, rect, bgdB, fgdB, count, GrabCutWithRect);
            ASSERT_TRUE(SameBytes(maskA, maskB)) << count;
            ASSERT_TRUE(SameBytes(bgdA, bgdB));
            ASSERT_TRUE(SameBytes(fgdA, fgdB));
        }
        maskA(cv::Rect(rect.x + rect.width / 3, rect.y + rect.height / 3, 5, 5)).setTo(GC_FGD);
        maskA.copyTo(maskB);
        for (int mode : {int(GrabCutWithMask), int(GrabCutEvaluate), 5}) {
            cv::theRNG().state = 78;
            grabCutLocal(image, maskA, rect, bgdA, fgdA, 2, mode);
            cv::theRNG().state = 78;
            grabCutLocalPlain(image, maskB, rect, bgdB, fgdB, 2, mode);
            ASSERT_TRUE(SameBytes(maskA, maskB)) << mode;
            ASSERT_TRUE(SameBytes(bgdA, bgdB));
            ASSERT_TRUE(SameBytes(fgdA, fgdB));
        }
    }
    // Images of one row, one column and a few pixels: the links at every border.
    for (const cv::Size size : {cv::Size(40, 1), cv::Size(1, 40), cv::Size(7, 6), cv::Size(3, 12)}) {
        cv::Mat image(size, CV_8UC3);
        cv::RNG(size.area()).fill(image, cv::RNG::UNIFORM, 0, 256);
        const cv::Rect rect(size.width / 4, size.height / 4, std::max(1, size.width / 2),
                            std::max(1, size.height / 2));
        cv::Mat maskA, bgdA, fgdA, maskB, bgdB, fgdB;
        cv::theRNG().state = 79;
        grabCutLocal(image, maskA, rect, bgdA, fgdA, 2, GrabCutWithRect);
        cv::theRNG().state = 79;
        grabCutLocalPlain(image, maskB, rect, bgdB, fgdB, 2, GrabCutWithRect);
        ASSERT_TRUE(SameBytes(maskA, maskB)) << size;
        ASSERT_TRUE(SameBytes(bgdA, bgdB)) << size;
    }
}

// The per-colour k-means against cv::kmeans: the same labels and the same random numbers drawn,
// on photo colours, on few colours (clusters run empty, equal distances tie), on a handful of
// samples and on samples that are not whole numbers.
TEST(GrabCut, ColourKMeansMatchesOpenCV) {
    auto samplesOf = [](const cv::Mat& image) {
        cv::Mat samples;
        image.reshape(1, int(image.total())).convertTo(samples, CV_32F);
        return samples;
    };
    cv::Mat posterized = Portrait(200);
    posterized.forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) {
        for (int i = 0; i < 3; ++i) p[i] = uint8_t(p[i] / 128 * 128);
    });
    cv::Mat few(6, 1, CV_8UC3), fractions = samplesOf(Portrait(60)) * 0.37;
    cv::RNG(5).fill(few, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat sets[] = {samplesOf(Portrait(400)), samplesOf(posterized), samplesOf(few),
                            samplesOf(NoiseWithBlock(90, 70, 3)), fractions};
    for (const cv::Mat& samples : sets) {
        for (uint64_t seed : {uint64_t(0x5eed), uint64_t(0xffffffff), uint64_t(42)}) {
            cv::Mat ours, theirs;
            cv::theRNG().state = seed;
            kmeansOfColours(samples, GMM::componentsCount, ours);
            const uint64_t ourState = cv::theRNG().state;
            cv::theRNG().state = seed;
            cv::kmeans(samples, GMM::componentsCount, theirs,
                       cv::TermCriteria(cv::TermCriteria::COUNT, 10, 0.0), 0, cv::KMEANS_PP_CENTERS);
            ASSERT_TRUE(SameBytes(ours, theirs)) << samples.rows << " samples, seed " << seed;
            EXPECT_EQ(ourState, cv::theRNG().state);
        }
    }
    cv::Mat four(4, 3, CV_32F, cv::Scalar(7)), labels;
    EXPECT_THROW(kmeansOfColours(four, GMM::componentsCount, labels), cv::Exception);
}

// OpenCV's own GrabCut, with its random generator in the same state, gives the same labels.
// The models agree to rounding: OpenCV multiplies by 1/n where this one divides by n.
TEST(GrabCut, SameLabelsAsOpenCV) {
    const cv::Mat image = Portrait(300);
    const cv::Rect boxes[] = {SubjectBox(image), cv::Rect(60, 20, 130, 150)};
    for (const cv::Rect& rect : boxes) {
        for (uint64_t seed : {uint64_t(0xffffffff), uint64_t(12345)}) {
            cv::Mat ours, bgd, fgd, theirs, theirBgd, theirFgd;
            cv::theRNG().state = seed;
            grabCutLocal(image, ours, rect, bgd, fgd, 2, GrabCutWithRect);
            cv::theRNG().state = seed;
            cv::grabCut(image, theirs, rect, theirBgd, theirFgd, 2, cv::GC_INIT_WITH_RECT);
            EXPECT_EQ(cv::countNonZero(ours != theirs), 0) << rect << " seed " << seed;
            EXPECT_LT(cv::norm(bgd, theirBgd, cv::NORM_INF | cv::NORM_RELATIVE), 1e-12);
            EXPECT_LT(cv::norm(fgd, theirFgd, cv::NORM_INF | cv::NORM_RELATIVE), 1e-12);

            // A mask run with strokes on top of it, then an evaluation.
            ours(cv::Rect(rect.x + 10, rect.y + 10, 8, 8)).setTo(GC_FGD);
            ours.copyTo(theirs);
            cv::theRNG().state = seed + 1;
            grabCutLocal(image, ours, rect, bgd, fgd, 1, GrabCutWithMask);
            cv::theRNG().state = seed + 1;
            cv::grabCut(image, theirs, rect, theirBgd, theirFgd, 1, cv::GC_INIT_WITH_MASK);
            EXPECT_EQ(cv::countNonZero(ours != theirs), 0);
            grabCutLocal(image, ours, rect, bgd, fgd, 1, GrabCutEvaluate);
            cv::grabCut(image, theirs, rect, theirBgd, theirFgd, 1, cv::GC_EVAL);
            EXPECT_EQ(cv::countNonZero(ours != theirs), 0);
        }
    }
}
