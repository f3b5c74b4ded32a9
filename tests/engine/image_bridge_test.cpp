/*
 * Tests the image bridge's separable Gaussian blur, mask blend, brightness sampling and the
 * conversions between platform images and OpenCV matrices. The blur tests compare every output
 * byte with ReferenceBlur, a direct two-pass reflect-101 blur, under the fast and plain kernels
 * chosen through the globals _UseFastKernels and _FastBlurMaxLanes; the tests that change those
 * globals set them back to true and 16 at their end. The conversion tests take MatFromUIImageDrawn
 * as the standard that every copying, plane and blending path must match byte for byte.
 * CapturedOutput checks the messages printed on bad input.
 */
#include "engine/image_bridge.h"
#include "platform/foundation/bundle.h"
#include "tests/support/scoped_trace.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numeric>

using platform::ImageOrientation;

namespace {

// Captures what a block writes to standard output or error, with the trace on.
class CapturedOutput {
public:
    // Both members are built before this body runs, so the trace is already on when the capture of
    // stderr (err true) or stdout (err false) begins.
    explicit CapturedOutput(bool err) : err_(err) {
        err ? testing::internal::CaptureStderr() : testing::internal::CaptureStdout();
    }
    // The C stream is flushed first so that bytes still buffered by printf-style writes reach the
    // captured descriptor before gtest reads it. The gtest getter ends the capture, so each
    // object's text is read once, which is why the loops below build a new CapturedOutput per
    // case.
    std::string text() {
        fflush(err_ ? stderr : stdout);
        return err_ ? testing::internal::GetCapturedStderr() : testing::internal::GetCapturedStdout();
    }

private:
    // Lives as long as the object, so the trace setting spans the whole captured block.
    const testing_support::ScopedTrace trace_;
    bool err_;
};

// Fills w*h bytes from a fixed-seed linear congruential sequence, so each seed gives the same
// plane on every run and a failing case can be reproduced. The size is computed in size_t so that
// w*h cannot wrap in 32 bits.
std::vector<uint8_t> RandomPlane(uint32_t w, uint32_t h, unsigned seed) {
    std::vector<uint8_t> plane(size_t(w) * h);
    unsigned v = seed;
    for (auto& p : plane) {
        // Unsigned arithmetic wraps modulo 2^32; shifting by 16 and then narrowing to uint8_t
        // keeps bits 16 to 23 of the state.
        v = v * 1103515245u + 12345u;
        p = uint8_t(v >> 16);
    }
    return plane;
}

// The blur written out directly from its definition: reflect-101 borders, float sums.
std::vector<uint8_t> ReferenceBlur(const std::vector<uint8_t>& src, int w, int h, int k) {
    // Uses the kernel from MakeGaussianKernel, so a mismatch points at the filtering and not at
    // the weights. The horizontal pass is rounded to bytes before the vertical pass, so the code
    // under test must round its intermediate the same way to match exactly.
    GaussianKernel kernel;
    MakeGaussianKernel(kernel, uint32_t(k));
    const int half = k / 2;
    // Reflect-101 mirrors about the edge pixel without repeating it: with n = 5, index -1 maps to
    // 1, -2 to 2, 5 to 3 and 6 to 2. One reflection is enough only while half is below n, which is
    // the blur's own precondition; cases that break it are skipped before this is called.
    auto reflect = [](int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); };
    std::vector<uint8_t> tmp(src.size()), out(src.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float sum = 0;
            // The sum is never negative, so adding 0.5 and truncating rounds half up.
            for (int j = 0; j < k; ++j) sum += kernel.weights[j] * float(src[y * w + reflect(x + j - half, w)]);
            tmp[y * w + x] = uint8_t(sum + 0.5f);
        }
    // Columns go outermost here, but each output byte depends only on tmp, so the loop order does
    // not change the result.
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) {
            float sum = 0;
            for (int j = 0; j < k; ++j) sum += kernel.weights[j] * float(tmp[reflect(y + j - half, h) * w + x]);
            out[y * w + x] = uint8_t(sum + 0.5f);
        }
    return out;
}

}  // namespace

TEST(GaussianKernel, WeightsSitAtThreeSigmaAndSumToOne) {
    GaussianKernel three;
    ASSERT_TRUE(MakeGaussianKernel(three, 3));
    // For size 3 the outer taps sit at 3 sigma, so each side weight is exp(-4.5) ≈ 0.0111 times
    // the centre. Normalising gives a centre of 1 / 1.0222 ≈ 0.978 and sides of ≈ 0.011.
    const double side = std::exp(-4.5);
    EXPECT_NEAR(three.weights[1], 1.0 / (1.0 + 2 * side), 1e-6);
    EXPECT_NEAR(three.weights[1], 0.978, 1e-3);
    EXPECT_NEAR(three.weights[0], 0.011, 1e-3);
    EXPECT_EQ(three.weights[0], three.weights[2]);

    GaussianKernel one;
    ASSERT_TRUE(MakeGaussianKernel(one, 1));
    EXPECT_EQ(one.weights[0], 1.0f);

    GaussianKernel big;
    ASSERT_TRUE(MakeGaussianKernel(big, 31));
    // Size 31 has half 15, so sigma is 5 and the outermost tap is 15 = 3 sigma from the centre.
    // The weights must sum to one and rise strictly up to the centre at index 15.
    EXPECT_NEAR(std::accumulate(big.weights.begin(), big.weights.begin() + 31, 0.0), 1.0, 1e-5);
    EXPECT_NEAR(big.weights[0] / big.weights[15], std::exp(-4.5), 1e-6);  // 3 sigma out
    for (int i = 0; i < 15; ++i) EXPECT_LT(big.weights[i], big.weights[i + 1]);
}

// Each rejected call must return false and write to neither buffer. out is prefilled with 9 to
// catch any stray write, and a null destination means blurring in place.
TEST(SeparableGaussianBlur, BadArgumentsChangeNothing) {
    auto plane = RandomPlane(5, 100, 1);
    const auto before = plane;
    std::vector<uint8_t> out(plane.size(), 9);
    EXPECT_FALSE(SeparableGaussianBlur(plane.data(), out.data(), 5, 100, 11));  // half 5 not below 5
    EXPECT_FALSE(SeparableGaussianBlur(plane.data(), nullptr, 5, 100, 4));      // even
    EXPECT_FALSE(SeparableGaussianBlur(plane.data(), nullptr, 0, 100, 3));
    EXPECT_FALSE(SeparableGaussianBlur(plane.data(), nullptr, 5, 100, 0));
    EXPECT_FALSE(SeparableGaussianBlur(nullptr, out.data(), 5, 100, 3));
    EXPECT_EQ(plane, before);
    EXPECT_EQ(out, std::vector<uint8_t>(plane.size(), 9));
}

// A blur must be byte-identical to the definition across many shapes: width or height of 1,
// kernels larger than one side, and widths that leave partial vector steps.
TEST(SeparableGaussianBlur, MatchesTheDefinitionWithMirroredBorders) {
    struct Case {
        int w, h, k;
    } cases[] = {{13, 7, 3},    {40, 30, 11},  {64, 33, 31}, {7, 9, 13},   {301, 203, 91}, {517, 47, 31},
                 {9, 260, 17},  {200, 2, 3},   {1100, 64, 61}, {16, 16, 3},  {17, 33, 31},  {15, 17, 1},
                 {129, 95, 91}, {255, 18, 3},  {1, 40, 1},    {40, 1, 1},   {48, 20, 91},  {31, 200, 61}};
    // The fast form at sixteen and at eight lanes (blocks of sixteen rows and the rows left over,
    // vector chunks, column strips, rows in pairs, odd heights) and the plain form all give the
    // definition's bytes.
    struct Mode {
        bool fast;
        uint32_t lanes;
    } modes[] = {{true, 16}, {true, 8}, {false, 16}};
    // Every case is run under each mode, so fast kernels at 16 and at 8 lanes and the plain form
    // must all give the definition's bytes.
    for (const Mode& mode : modes) {
        for (const Case& c : cases) {
            _UseFastKernels = mode.fast;
            _FastBlurMaxLanes = mode.lanes;
            const auto src = RandomPlane(uint32_t(c.w), uint32_t(c.h), unsigned(c.k));
            std::vector<uint8_t> out(src.size());
            // The same rule the blur enforces: half the kernel must be below both sides. For
            // example 48x20 with k 91 has half 45 ≥ 20 and expects false.
            if (c.k / 2 >= c.w || c.k / 2 >= c.h) {
                EXPECT_FALSE(SeparableGaussianBlur(src.data(), out.data(), uint32_t(c.w), uint32_t(c.h), uint32_t(c.k)));
                continue;
            }
            ASSERT_TRUE(SeparableGaussianBlur(src.data(), out.data(), uint32_t(c.w), uint32_t(c.h), uint32_t(c.k)));
            EXPECT_EQ(out, ReferenceBlur(src, c.w, c.h, c.k))
                << c.w << "x" << c.h << " k " << c.k << " fast " << mode.fast << " lanes " << mode.lanes;
            // A null destination blurs in place and must give the same bytes as the separate
            // output buffer.
            auto inPlace = src;
            ASSERT_TRUE(SeparableGaussianBlur(inPlace.data(), nullptr, uint32_t(c.w), uint32_t(c.h), uint32_t(c.k)));
            EXPECT_EQ(inPlace, out);
            // Three planes at once: each its own bytes, whichever plane a thread's rows fall in.
            const std::vector<uint8_t> originals[3] = {src, RandomPlane(uint32_t(c.w), uint32_t(c.h), 100u + c.k),
                                                       RandomPlane(uint32_t(c.w), uint32_t(c.h), 200u + c.k)};
            std::vector<uint8_t> planes[3] = {originals[0], originals[1], originals[2]};
            uint8_t* const each[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
            // The second and third planes come from different seeds (100 + k and 200 + k), so any
            // mixing of rows between planes shows up as a mismatch.
            ASSERT_TRUE(SeparableGaussianBlurPlanes(each, 3, uint32_t(c.w), uint32_t(c.h), uint32_t(c.k)));
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ(planes[p], ReferenceBlur(originals[p], c.w, c.h, c.k))
                    << c.w << "x" << c.h << " k " << c.k << " plane " << p << " fast " << mode.fast;
        }
    }
    // Sets the mode globals to the fast form at 16 lanes for the tests that follow.
    _UseFastKernels = true;
    _FastBlurMaxLanes = 16;
}

TEST(SeparableGaussianBlur, PlanesOfFlatRegionsMatchTheDefinition) {
    // Mask-like planes: regions of one value each, their edges shifted through the positions of
    // the vector steps and row pairs, near the borders (where the windows mirror) and inside; a
    // noisy patch; and lone pixels that break a region's run, one in a corner.
    struct Case {
        int w, h, k;
    } cases[] = {{130, 80, 3}, {130, 80, 7}, {97, 80, 5}, {100, 70, 31}, {131, 97, 91}, {16, 16, 3}, {200, 3, 3}};
    struct Mode {
        bool fast;
        uint32_t lanes;
    } modes[] = {{true, 16}, {true, 8}, {false, 16}};
    // The noise is made once per case. The eight shifts move every region edge one pixel at a time
    // through the step and pair positions.
    for (const Case& c : cases) {
        const auto noise = RandomPlane(uint32_t(c.w), uint32_t(c.h), 7);
        for (int shift = 0; shift < 8; ++shift) {
            std::vector<uint8_t> src(size_t(c.w) * c.h);
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    // Steps of 50 or more, so that even the outermost weight of a short kernel
                    // changes a byte where a window is wrongly taken as flat.
                    int v = (60 * ((x >= 1 + shift) + (x >= c.w / 2 + shift) + (x >= c.w - 2 - shift)) +
                             50 * ((y >= 1 + shift) + (y >= c.h / 2 + shift) + (y >= c.h - 2 - shift))) % 256;
                    // A patch of noisy pixels, 4 wide and 3 tall, near the first third of the
                    // plane, so that not every window is piecewise flat.
                    if (x > c.w / 3 && x < c.w / 3 + 5 && y > c.h / 3 && y < c.h / 3 + 4) v = noise[size_t(y) * c.w + x];
                    src[size_t(y) * c.w + x] = uint8_t(v);
                }
            // XOR 1 changes a byte by exactly one, the smallest break in a flat run. std::min
            // keeps the row inside the plane: with h 3 and shift 7, h/2 + shift/2 is 4 and is
            // clamped to 2.
            src[size_t(c.h - 1) * c.w + c.w - 1] ^= 1;
            src[size_t(std::min(c.h - 1, c.h / 2 + shift / 2)) * c.w + c.w / 4] ^= 1;
            // Computed once per source and shared by all three modes.
            const auto expected = ReferenceBlur(src, c.w, c.h, c.k);
            for (const Mode& mode : modes) {
                _UseFastKernels = mode.fast;
                _FastBlurMaxLanes = mode.lanes;
                std::vector<uint8_t> out(src.size());
                ASSERT_TRUE(SeparableGaussianBlur(src.data(), out.data(), uint32_t(c.w), uint32_t(c.h), uint32_t(c.k)));
                EXPECT_EQ(out, expected) << c.w << "x" << c.h << " k " << c.k << " shift " << shift << " fast "
                                         << mode.fast << " lanes " << mode.lanes;
            }
        }
    }
    _UseFastKernels = true;
    _FastBlurMaxLanes = 16;
}

// Size 1 must copy the input unchanged. A constant plane must stay constant, because the weights
// sum to one and the rounding must still give 77 exactly; 40x30 with k 21 has half 10, below both
// sides.
TEST(SeparableGaussianBlur, SizeOneCopiesAndConstantStaysConstant) {
    const auto src = RandomPlane(20, 10, 3);
    std::vector<uint8_t> out(src.size());
    ASSERT_TRUE(SeparableGaussianBlur(src.data(), out.data(), 20, 10, 1));
    EXPECT_EQ(out, src);
    std::vector<uint8_t> constant(40 * 30, 77);
    ASSERT_TRUE(SeparableGaussianBlur(constant.data(), nullptr, 40, 30, 21));
    EXPECT_EQ(constant, std::vector<uint8_t>(40 * 30, 77));
}

TEST(SeparableGaussianBlur, MirrorsWithoutRepeatingTheEdge) {
    // Row 0 9 0 0 0...: with reflect-101 the byte before position 0 is position 1 (9).
    std::vector<uint8_t> plane(8 * 3, 0);
    for (int y = 0; y < 3; ++y) plane[y * 8 + 1] = 90;
    ASSERT_TRUE(SeparableGaussianBlur(plane.data(), nullptr, 8, 3, 3));
    // Rebuilt only to read the side weights. The expected byte is about 2 * 0.011 * 90 + 0.5,
    // which rounds to 2. A border that repeated the edge would see 0, 0, 90 and give about 1.48,
    // which rounds to 1.
    GaussianKernel kernel;
    MakeGaussianKernel(kernel, 3);
    // x = 0 sees 90, 0, 90: both side weights; the vertical pass keeps a constant column.
    EXPECT_EQ(plane[0], uint8_t(kernel.weights[0] * 90.0f + kernel.weights[2] * 90.0f + 0.5f));
}

TEST(BlendByMask, MaskValuesChooseBetweenTheImages) {
    // Mask 0 keeps D, 255 takes S, and 128 mixes them. The fourth byte keeps D's 7, never S's 9.
    // One- and four-channel masks hold the same value in every byte, so both must give the same
    // pixel.
    struct Case {
        uint8_t mask;
        uint8_t expected;  // D 200, S 100
    } cases[] = {{0, 200}, {255, 100}, {128, uint8_t((1.0f - 128.0f / 255.0f) * 200.0f + (128.0f / 255.0f) * 100.0f)}};
    for (const Case& c : cases) {
        cv::Mat D(2, 3, CV_8UC4, cv::Scalar(200, 200, 200, 7));
        cv::Mat S(2, 3, CV_8UC4, cv::Scalar(100, 100, 100, 9));
        for (int channels : {1, 4}) {
            cv::Mat d = D.clone();
            cv::Mat M(2, 3, CV_8UC(channels), cv::Scalar::all(c.mask));
            BlendByMask(d, S, M);
            EXPECT_EQ(d.at<cv::Vec4b>(1, 2), cv::Vec4b(c.expected, c.expected, c.expected, 7)) << int(c.mask);
        }
    }
    EXPECT_EQ(cases[2].expected, 149);  // trunc(0.498 * 200 + 0.502 * 100)
}

TEST(BlendByMask, FastFormGivesThePlainBytes) {
    // Widths around the eight pixels of a step, a row of its own, and masks of one and of four
    // bytes a pixel (the four-byte mask takes the plain form in both); masks with runs of 0 and
    // of 255 (a mask's subject and background) that start on a step and off it, one broken by a
    // single byte next to its end value.
    struct Case {
        int rows, cols, maskChannels;
        int zerosFrom, zerosTo, fullFrom, fullTo;  // columns of the runs, none when equal
    } cases[] = {{3, 1, 1, 0, 0, 0, 0},     {2, 7, 1, 0, 0, 0, 0},      {2, 8, 1, 0, 0, 0, 0},
                 {3, 9, 1, 0, 0, 0, 0},     {1, 17, 1, 0, 0, 0, 0},     {5, 67, 1, 0, 0, 0, 0},
                 {4, 33, 4, 0, 0, 0, 0},    {3, 64, 1, 0, 24, 32, 64},  {2, 61, 1, 5, 29, 29, 58},
                 {2, 40, 1, 0, 40, 0, 0},   {2, 40, 1, 0, 0, 0, 40},    {3, 50, 4, 0, 16, 16, 48}};
    // D, S and M are random, then runs of 0 and 255 are written over M. The blend is done once
    // with the plain form and once with the fast one, and the two must agree byte for byte.
    for (const Case& c : cases) {
        cv::Mat D(c.rows, c.cols, CV_8UC4), S(c.rows, c.cols, CV_8UC4), M(c.rows, c.cols, CV_8UC(c.maskChannels));
        cv::randu(D, 0, 256);
        cv::randu(S, 0, 256);
        cv::randu(M, 0, 256);
        M.colRange(c.zerosFrom, c.zerosTo).setTo(cv::Scalar::all(0));
        M.colRange(c.fullFrom, c.fullTo).setTo(cv::Scalar::all(255));
        // at<uint8_t> indexes bytes, so the column is multiplied by the channel count to land on a
        // pixel's first byte. A value of 1 breaks a zero run nine pixels in, only when the run is
        // at least 16 wide.
        if (c.zerosTo - c.zerosFrom >= 16) M.at<uint8_t>(0, (c.zerosFrom + 9) * c.maskChannels) = 1;
        // Likewise, 254 breaks a run of 255 ten pixels in, on the last row.
        if (c.fullTo - c.fullFrom >= 16) M.at<uint8_t>(c.rows - 1, (c.fullFrom + 10) * c.maskChannels) = 254;
        M.at<uint8_t>(0, 0) = 0;  // the two ends of the mask
        M.at<uint8_t>(c.rows - 1, (c.cols - 1) * c.maskChannels) = 255;
        cv::Mat plain = D.clone(), fast = D.clone();
        _UseFastKernels = false;
        BlendByMask(plain, S, M);
        _UseFastKernels = true;
        BlendByMask(fast, S, M);
        // NORM_INF is the largest absolute difference, so 0 means every byte matches.
        EXPECT_EQ(cv::norm(fast, plain, cv::NORM_INF), 0) << c.rows << "x" << c.cols << " mask " << c.maskChannels;
        std::vector<cv::Mat> planes;
        cv::split(fast, planes);
        std::vector<cv::Mat> before;
        cv::split(D, before);
        // Channel 3 of the result must equal D's channel 3, whatever S and the mask hold.
        EXPECT_EQ(cv::norm(planes[3], before[3], cv::NORM_INF), 0) << "the fourth byte is kept";
    }
}

// Each mismatch (S one column wider, M one row shorter, S with three channels, M empty) must print
// its message and leave D unchanged. An empty destination with empty inputs reports the null
// message too.
TEST(BlendByMask, MismatchesAreReportedAndChangeNothing) {
    cv::Mat D(4, 4, CV_8UC4, cv::Scalar::all(10));
    const cv::Mat original = D.clone();
    struct Case {
        cv::Mat S, M;
        const char* message;
    } cases[] = {
        {cv::Mat(4, 5, CV_8UC4, cv::Scalar::all(1)), cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(255)), "sizes missmatch!!!!\n"},
        {cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(1)), cv::Mat(3, 4, CV_8UC1, cv::Scalar::all(255)), "sizes missmatch!!!!\n"},
        {cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1)), cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(255)), "sizes missmatch!!!!\n"},
        {cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(1)), cv::Mat(), "some byte = NULL !!!!\n"},
    };
    for (Case& c : cases) {
        CapturedOutput out(false);
        BlendByMask(D, c.S, c.M);
        EXPECT_EQ(out.text(), c.message);
        EXPECT_EQ(cv::norm(D, original, cv::NORM_INF), 0.0);
    }
    cv::Mat empty;
    CapturedOutput out(false);
    BlendByMask(empty, cv::Mat(), cv::Mat());
    EXPECT_EQ(out.text(), "some byte = NULL !!!!\n");
}

// The sampler takes every eleventh pixel in row-major order. In the 2x10 image the samples are
// pixels 0 and 11, which is (1,1), giving (30 + 90) / 2 = 60; the white pixel at index 5 is
// skipped and must not change the mean.
TEST(CalcMeanBrightness, SamplesEveryEleventhPixel) {
    cv::Mat one(1, 1, CV_8UC4, cv::Scalar(30, 60, 90, 255));
    CalcMeanBrightness(one);
    EXPECT_FLOAT_EQ(_MeanBrightness.load(), 60.0f);

    cv::Mat twenty(2, 10, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    twenty.at<cv::Vec4b>(0, 0) = cv::Vec4b(30, 30, 30, 255);   // pixel 0
    twenty.at<cv::Vec4b>(1, 1) = cv::Vec4b(90, 90, 90, 255);   // pixel 11
    twenty.at<cv::Vec4b>(0, 5) = cv::Vec4b(255, 255, 255, 255);  // not visited
    CalcMeanBrightness(twenty);
    EXPECT_FLOAT_EQ(_MeanBrightness.load(), 60.0f);
}

// Starts from 42 so that any write to the mean by a rejected image would show.
TEST(CalcMeanBrightness, BadImagesLeaveTheMeanWithTheirMessage) {
    _MeanBrightness = 42.0f;
    struct Case {
        cv::Mat image;
        const char* message;
    } cases[] = {{cv::Mat(), "CalcStar err. img is empty!\n"},
                 {cv::Mat(3, 3, CV_8UC2, cv::Scalar::all(5)), "CalcStar err! colors <3!\n"}};
    for (Case& c : cases) {
        CapturedOutput out(false);
        CalcMeanBrightness(c.image);
        EXPECT_EQ(out.text(), c.message);
        EXPECT_EQ(_MeanBrightness.load(), 42.0f);
    }
}

// An RGBA8888 bitmap comes back as CV_8UC4 in R, G, B, A byte order, indexed (row, column). Scale
// 2 halves the 6x4 pixels to 3x2 points, Right orientation swaps the sides to 4 wide and 6 tall,
// and a null image gives an empty matrix.
TEST(ImageBridge, MatFromImageIsOpaqueRgbInPoints) {
    QImage bitmap(6, 4, QImage::Format_RGBA8888);
    bitmap.fill(QColor(10, 20, 30, 255));
    bitmap.setPixelColor(5, 3, QColor(200, 100, 50, 255));
    cv::Mat mat = MatFromUIImage(PlatformImage(bitmap));
    ASSERT_EQ(mat.type(), CV_8UC4);
    ASSERT_EQ(mat.size(), cv::Size(6, 4));
    EXPECT_EQ(mat.at<cv::Vec4b>(0, 0), cv::Vec4b(10, 20, 30, 255));
    EXPECT_EQ(mat.at<cv::Vec4b>(3, 5), cv::Vec4b(200, 100, 50, 255));

    // A scale-2 image is drawn at its point size.
    EXPECT_EQ(MatFromUIImage(PlatformImage(bitmap, 2.0)).size(), cv::Size(3, 2));
    // A turned image is drawn upright.
    EXPECT_EQ(MatFromUIImage(PlatformImage(bitmap, 1.0, ImageOrientation::Right)).size(), cv::Size(4, 6));
    EXPECT_TRUE(MatFromUIImage(PlatformImage()).empty());
}

TEST(ImageBridge, CopiedPixelsMatchTheDrawingForEveryFormat) {
    // Every colour value against every alpha (straight), one pixel each, plus a row of scaled
    // and turned images, for which the drawing is the only road.
    QImage sweep(256, 256, QImage::Format_ARGB32);
    // Row a holds alpha a and column c the colour values, so each converted format carries every
    // colour and alpha pair.
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c) sweep.setPixel(c, a, qRgba(c, 255 - c, (c * 7) & 255, a));
    const QImage::Format formats[] = {
        QImage::Format_RGBA8888_Premultiplied, QImage::Format_RGBA8888, QImage::Format_RGBX8888,
        QImage::Format_ARGB32_Premultiplied,   QImage::Format_ARGB32,   QImage::Format_RGB32,
        QImage::Format_RGB888,                 QImage::Format_Grayscale8, QImage::Format_BGR888,
    };
    // Nine formats, each as a plain image, at scale 2 and turned Left: every fast path must equal
    // the drawn matrix.
    for (const QImage::Format format : formats) {
        for (const PlatformImage& image : {PlatformImage(sweep.convertToFormat(format)),
                                           PlatformImage(sweep.convertToFormat(format), 2.0),
                                           PlatformImage(sweep.convertToFormat(format), 1.0, ImageOrientation::Left)}) {
            const cv::Mat drawn = MatFromUIImageDrawn(image);
            const cv::Mat copied = MatFromUIImage(image);
            ASSERT_EQ(copied.size(), drawn.size()) << format;
            EXPECT_EQ(cv::norm(copied, drawn, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            cv::Mat red;
            cv::extractChannel(drawn, red, 0);
            // The single plane must equal channel 0 of the drawing.
            const cv::Mat plane = FirstPlaneFromUIImage(image);
            ASSERT_EQ(plane.type(), CV_8UC1);
            EXPECT_EQ(cv::norm(plane, red, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            cv::Mat planeCopy;
            // Returns the plane and fills planeCopy in separate memory, and both must hold the
            // drawing's channel 0.
            const cv::Mat planeWithCopy = FirstPlaneAndCopyFromUIImage(image, planeCopy);
            ASSERT_EQ(planeCopy.size(), red.size()) << format;
            EXPECT_NE(planeCopy.data, planeWithCopy.data);
            EXPECT_EQ(cv::norm(planeWithCopy, red, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            EXPECT_EQ(cv::norm(planeCopy, red, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            // The matrix made with its copy in one pass: both the drawing, in separate memory.
            cv::Mat copy;
            const cv::Mat withCopy = MatAndCopyFromUIImage(image, copy);
            ASSERT_EQ(withCopy.size(), drawn.size()) << format;
            ASSERT_EQ(copy.size(), drawn.size()) << format;
            EXPECT_NE(copy.data, withCopy.data);
            EXPECT_EQ(cv::norm(withCopy, drawn, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            EXPECT_EQ(cv::norm(copy, drawn, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            // Filled and blended in one pass: the drawing blended with itself, and the drawing.
            cv::Mat mask(drawn.size(), CV_8UC1);
            cv::randu(mask, 0, 256);
            // The expected bytes come from BlendByMask itself, so the check needs no knowledge of
            // its rounding.
            cv::Mat expected = drawn.clone();
            BlendByMask(expected, drawn, mask);
            cv::Mat filled(drawn.size(), CV_8UC4), filledCopy(drawn.size(), CV_8UC4);
            // The filled matrix must be written in its existing buffer, never replaced by a new
            // allocation.
            const uint8_t* memory = filled.data;
            FillAndCopyFromUIImageBlended(image, mask, filled, filledCopy);
            EXPECT_EQ(filled.data, memory);
            EXPECT_EQ(cv::norm(filled, expected, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            EXPECT_EQ(cv::norm(filledCopy, drawn, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            // A copy that may share the bitmap: the same bytes, shared only where they are the
            // bitmap's own (an upright opaque image of red-first words, here RGBX), and alive
            // after the image is gone.
            const bool shares = format == QImage::Format_RGBX8888 && image.scale() == 1.0 &&
                                image.orientation() == ImageOrientation::Up;
            // bitmap().copy() gives this image its own pixel buffer, so the pointer checks test
            // sharing with exactly that buffer.
            PlatformImage own(image.bitmap().copy(), image.scale(), image.orientation());
            const uint8_t* bitmapBytes = own.bitmap().constBits();
            cv::Mat sharedCopy, blendedCopy;
            // The trailing true lets the copy share the bitmap's bytes; whether it did is checked
            // against bitmapBytes.
            const cv::Mat withSharedCopy = MatAndCopyFromUIImage(own, sharedCopy, true);
            cv::Mat blended(drawn.size(), CV_8UC4);
            FillAndCopyFromUIImageBlended(own, mask, blended, blendedCopy, true);
            EXPECT_EQ(sharedCopy.data == bitmapBytes, shares) << format;
            EXPECT_EQ(blendedCopy.data == bitmapBytes, shares) << format;
            // Drops the image. The matrices read afterwards must still hold the drawing, including
            // any that share the bitmap's bytes.
            own = PlatformImage();
            EXPECT_EQ(cv::norm(withSharedCopy, drawn, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            EXPECT_EQ(cv::norm(sharedCopy, drawn, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            EXPECT_EQ(cv::norm(blended, expected, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
            EXPECT_EQ(cv::norm(blendedCopy, drawn, cv::NORM_INF), 0) << "format " << format << " scale " << image.scale();
        }
    }
    // Null images give empty results, and MatAndCopyFromUIImage also empties the copy it was
    // given, even one already allocated.
    EXPECT_TRUE(FirstPlaneFromUIImage(PlatformImage()).empty());
    cv::Mat copy(2, 2, CV_8UC4);
    EXPECT_TRUE(MatAndCopyFromUIImage(PlatformImage(), copy).empty());
    EXPECT_TRUE(copy.empty());
}

TEST(ImageBridge, OneTranslucentPixelSendsTheImageToTheDrawing) {
    // An opaque image of straight alpha is copied; one pixel below full alpha anywhere, also at
    // the end of a row that is not a whole number of vector steps, makes the drawing decide.
    struct Case {
        int row, col;
    } cases[] = {{-1, -1}, {0, 0}, {2, 18}, {4, 36}, {4, 35}};
    // {-1,-1} keeps the image fully opaque; the other cases put the one translucent pixel at the
    // first pixel, inside the image, and at the last and next-to-last pixels of a 37-pixel row.
    for (const Case& c : cases) {
        QImage bitmap(37, 5, QImage::Format_RGBA8888);
        for (int y = 0; y < bitmap.height(); ++y)
            for (int x = 0; x < bitmap.width(); ++x) bitmap.setPixelColor(x, y, QColor(x * 7, y * 50, 255 - x, 255));
        if (c.row >= 0) bitmap.setPixelColor(c.col, c.row, QColor(200, 100, 50, 128));
        const PlatformImage image(bitmap);
        const cv::Mat drawn = MatFromUIImageDrawn(image);
        EXPECT_EQ(cv::norm(MatFromUIImage(image), drawn, cv::NORM_INF), 0) << c.row << "," << c.col;
        cv::Mat red;
        cv::extractChannel(drawn, red, 0);
        EXPECT_EQ(cv::norm(FirstPlaneFromUIImage(image), red, cv::NORM_INF), 0) << c.row << "," << c.col;
        cv::Mat planeCopy;
        EXPECT_EQ(cv::norm(FirstPlaneAndCopyFromUIImage(image, planeCopy), red, cv::NORM_INF), 0) << c.row << "," << c.col;
        EXPECT_EQ(cv::norm(planeCopy, red, cv::NORM_INF), 0) << c.row << "," << c.col;
    }
}

// The moved matrix's pixel memory becomes the bitmap's, so constBits equals the old data pointer.
// Three channels are accepted and one channel gives a null image.
TEST(ImageBridge, AdoptedMatrixBecomesTheImagesPixels) {
    cv::Mat four(3, 5, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    const uint8_t* pixels = four.data;
    const PlatformImage image = UIImageAdoptingMat(std::move(four));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.bitmap().constBits(), pixels);
    EXPECT_EQ(image.bitmap().pixelColor(4, 2), QColor(1, 2, 3, 255));
    EXPECT_FALSE(UIImageAdoptingMat(cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 9, 0))).isNull());
    EXPECT_TRUE(UIImageAdoptingMat(cv::Mat(2, 2, CV_8UC1)).isNull());
}

// Zeroing the matrix after the call must leave the image unchanged, so the pixels are copied. A
// three-channel matrix reads back as opaque, with alpha 255. Empty, one-channel and two-channel
// matrices give a null image.
TEST(ImageBridge, ImageFromMatCopiesThreeOrFourChannels) {
    cv::Mat four(3, 5, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    PlatformImage image = UIImageFromMat(four);
    four.setTo(cv::Scalar::all(0));  // the image owns its own pixels
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSizeF(5, 3));
    EXPECT_EQ(image.bitmap().pixelColor(4, 2), QColor(1, 2, 3, 255));

    cv::Mat three(2, 2, CV_8UC3, cv::Scalar(0, 255, 0));
    PlatformImage mask = UIImageFromMat(three);
    ASSERT_FALSE(mask.isNull());
    EXPECT_EQ(mask.bitmap().pixelColor(1, 1), QColor(0, 255, 0));
    EXPECT_EQ(MatFromUIImage(mask).at<cv::Vec4b>(1, 1), cv::Vec4b(0, 255, 0, 255));

    EXPECT_TRUE(UIImageFromMat(cv::Mat()).isNull());
    EXPECT_TRUE(UIImageFromMat(cv::Mat(2, 2, CV_8UC1, cv::Scalar::all(3))).isNull());
    EXPECT_TRUE(UIImageFromMat(cv::Mat(2, 2, CV_8UC2, cv::Scalar::all(3))).isNull());
}

TEST(ImageBridge, MissingBundleResourceIsReported) {
    // Both folders point at new empty directories, so the lookup cannot find the resource in
    // either place.
    platform::Bundle::SetResourceRoot(testing_support::MakeTempDir("empty-bundle"));
    platform::Bundle::SetUserDataFolder(testing_support::MakeTempDir("empty-user"));
    // A warning: shown with the trace off.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BundleResourcePath("MobileNetSSD_deploy", "prototxt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumetto.engine: Couldn't find 'MobileNetSSD_deploy.prototxt' in bundle.\n");
    // Resets both folders to empty values.
    platform::Bundle::SetResourceRoot({});
    platform::Bundle::SetUserDataFolder({});
}
