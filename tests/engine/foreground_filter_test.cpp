// The pieces of the foreground detail filter: power table, remapping, pyramids, plane layout,
// luminance conversions and the tone-curve step, and the level loop against its plain form.
#include "engine/foreground_filter.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "engine/tone_curves.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Each test starts in the rendering state, with no stop request, no progress callback and a power
// table for exponent 0.4. TearDown marks the table unbuilt with exponent -1 and returns to no
// preview state. These globals are shared with the code under test, so without the reset one
// test's leftovers would reach the next.
class ForegroundFilter : public testing::Test {
protected:
    void SetUp() override {
        _ProcessPreviewState = PROCESSPREVIEWSTATE_RENDERING;
        _TerminateRendering = 0;
        SetProgressFunction(nullptr);
        // Built before the test body runs, so case arrays initialised inside a body, such as
        // RemapBendsDifferencesWithinSigmaOnly's, read the 0.4 table through _PowTable[250].
        BuildPowTable(0.4f);
    }
    void TearDown() override {
        _ProcessPreviewState = PROCESSPREVIEWSTATE_NONE;
        _PowTableExponent = -1.0f;
    }
};

cv::Mat Constant(int rows, int cols, float value) { return cv::Mat(rows, cols, CV_32FC1, cv::Scalar(value)); }

// Textured planes: smooth gradients, fine noise and a few hard edges.
std::vector<uint8_t> TexturedPlanes(int w, int h, int channels, uint64_t seed) {
    // A seeded cv::RNG, so a given seed always builds the same planes.
    cv::RNG rng(seed);
    std::vector<uint8_t> planes(static_cast<size_t>(w) * h * channels);
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < w; ++j) {
                // A gradient that differs per row, column and channel, plus noise of 0..39, since
                // uniform excludes its upper bound. The largest sum, 199 + 39 + 30 = 268, is
                // capped at 255 below.
                int v = (i * 3 + j * (c + 1)) % 200 + rng.uniform(0, 40);
                // Blocks of 9 rows by 13 columns get +30 in every third diagonal band, which gives
                // hard edges.
                if ((i / 9 + j / 13) % 3 == 0) v += 30;
                // Planar layout: all of plane 0, then plane 1, and so on, each w * h bytes with no
                // row padding.
                planes[static_cast<size_t>(c) * w * h + i * w + j] = static_cast<uint8_t>(std::min(v, 255));
            }
        }
    }
    return planes;
}

// The level loop spelt out step by step: a deep copy and a whole pyramid for every level.
void PlainDetailFilter(uint8_t* planes, int w, int h, int channels, int levelCount, bool growth, int curveType,
                       float sigma, float saturationPercent, float brightness) {
    // The level loop with nothing shared: every level remaps a fresh full-size copy and builds its
    // own pyramid, so the fast form can be checked against it byte for byte.
    cv::Mat l;
    PlanarToLuminance(planes, l, w, h, channels, w);
    if (curveType > 0) ApplyCurveLut(l);  // the table is built by the filter run before this one
    // g holds the Gaussian levels of the luminance. o is an empty pyramid of the same sizes that
    // collects the output levels. n comes from g.count, which may be smaller than levelCount.
    ImagePyramid g(l, levelCount);
    ImagePyramid o(l.cols, l.rows, levelCount);
    const int n = g.count;
    cv::Mat t = l.clone();
    // Coarsest level first. The ratio of coarse size to full size maps each full-size pixel to its
    // sample in the coarsest Gaussian level.
    RemapDetails(t, g.levels[n - 1], sigma, static_cast<float>(g.levels[n - 1].cols) / t.cols,
                 static_cast<float>(g.levels[n - 1].rows) / t.rows);
    {
        // Only the coarsest level of the remapped image's pyramid is kept, as the residual. The
        // block frees p's other levels at once.
        ImagePyramid p(t, n);
        p.levels[n - 1].copyTo(o.levels[n - 1]);
    }
    for (int k = n - 2; k >= 0; --k) {
        float levelSigma = sigma;
        // With growth and at least 3 levels, sigma rises linearly from sigma at k = n - 2 to 3.5
        // sigma at k = 0. For n = 5, k = 1 gives 1 + 2.5 * 2/3 ≈ 2.67 times sigma. The n >= 3 test
        // also keeps n - 2 from being 0 in the division.
        if (n >= 3 && growth) levelSigma = sigma * (1.0f + 2.5f * (static_cast<float>(n - 2 - k) / (n - 2)));
        // RemapDetails writes in place, so each level starts from a fresh copy of the luminance.
        t = l.clone();
        RemapDetails(t, g.levels[k], levelSigma, static_cast<float>(g.levels[k].cols) / t.cols,
                     static_cast<float>(g.levels[k].rows) / t.rows);
        // A pyramid of k + 2 levels reaches level k + 1. Subtracting its upsampled form from level
        // k leaves the detail at k.
        ImagePyramid p(t, k + 2);
        cv::Mat up;
        // The explicit size matches odd-sized levels, which a plain doubling would overshoot by
        // one.
        cv::pyrUp(p.levels[k + 1], up, p.levels[k].size());
        cv::subtract(p.levels[k], up, p.levels[k]);
        p.levels[k].copyTo(o.levels[k]);
    }
    // Collapse rebuilds the image from the residual and the detail levels. Saturation arrives in
    // percent and is passed on as a fraction.
    l = o.Collapse();
    LuminanceToPlanar(planes, l, w, h, channels, w, saturationPercent / 100.0f, brightness);
}

}  // namespace

TEST_F(ForegroundFilter, PowTableHoldsPowersOfTheThousandths) {
    // Index i holds (i / 1000)^exponent. PowLookup truncates, so 0.2509 lands on index 250
    // (250.9), not 251.
    BuildPowTable(0.4f);
    EXPECT_EQ(_PowTableExponent, 0.4f);
    EXPECT_EQ(_PowTable[0], 0.0f);
    EXPECT_EQ(_PowTable[1000], 1.0f);
    EXPECT_EQ(_PowTable[250], powf(0.25f, 0.4f));
    EXPECT_EQ(PowLookup(0.2509f), _PowTable[250]);
    EXPECT_EQ(PowLookup(1.0f), _PowTable[1000]);
    // Outside 0..1 the lookup stays inside the table.
    EXPECT_EQ(PowLookup(-0.5f), _PowTable[0]);
    // Values past 1 take the last entry.
    EXPECT_EQ(PowLookup(3.0f), _PowTable[1000]);
    // NaN maps to index 0.
    EXPECT_EQ(PowLookup(std::nanf("")), _PowTable[0]);
}

// The expected values follow r + sigma * PowLookup((fine - r) / sigma), with the sign kept when
// fine is below r. A difference of a quarter sigma becomes 0.25^0.4 ≈ 0.57 of sigma, so small
// details grow, while differences of sigma or more stay as they are.
TEST_F(ForegroundFilter, RemapBendsDifferencesWithinSigmaOnly) {
    struct Case {
        float fine, coarse, sigma, expected;
    } cases[] = {
        {0.30f, 0.30f, 0.25f, 0.30f},                            // equal to the coarse sample: stays
        {0.50f, 0.25f, 0.25f, 0.50f},                            // exactly sigma above: r + sigma
        {0.00f, 0.25f, 0.25f, 0.00f},                            // exactly sigma below: r - sigma
        {0.90f, 0.25f, 0.25f, 0.90f},                            // beyond sigma: stays
        {0.3125f, 0.25f, 0.25f, 0.25f + 0.25f * _PowTable[250]},  // a quarter of sigma above
        {0.1875f, 0.25f, 0.25f, 0.25f - 0.25f * _PowTable[250]},  // a quarter of sigma below
        {0.40f, 0.40f, 0.0f, 0.40f},                             // sigma 0: nothing moves
    };
    for (const Case& c : cases) {
        cv::Mat fine = Constant(1, 1, c.fine);
        // Ratios of 1 on 1 x 1 images pair the single fine pixel with the single coarse sample.
        RemapDetails(fine, Constant(1, 1, c.coarse), c.sigma, 1.0f, 1.0f);
        EXPECT_FLOAT_EQ(fine.at<float>(0, 0), c.expected) << "fine " << c.fine << " coarse " << c.coarse;
    }
}

// With ratios of 0.5, fine pixel (i, j) compares with coarse (i / 2, j / 2), truncated. Every
// difference is 0.01, a fifth of sigma 0.05.
TEST_F(ForegroundFilter, RemapComparesWithTheNearestCoarseSample) {
    // A 2 x 3 coarse image of distinct values; the fine 4 x 6 image equals it, upsampled.
    cv::Mat coarse = (cv::Mat_<float>(2, 3) << 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f);
    cv::Mat fine(4, 6, CV_32FC1);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) fine.at<float>(i, j) = coarse.at<float>(i / 2, j / 2) + 0.01f;
    cv::Mat expected = fine.clone();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) {
            const float r = coarse.at<float>(i / 2, j / 2);
            expected.at<float>(i, j) = r + 0.05f * PowLookup((fine.at<float>(i, j) - r) / 0.05f);
        }
    RemapDetails(fine, coarse, 0.05f, 0.5f, 0.5f);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_FLOAT_EQ(fine.at<float>(i, j), expected.at<float>(i, j)) << i << "," << j;

    // Ratios that run past the coarse image use its last row and column.
    cv::Mat wide = Constant(2, 4, 0.62f);
    // Ratio 2 sends pixel (1, 3) to (2, 6), beyond the 2 x 3 image, so it uses (1, 2) = 0.6, a
    // difference of 0.02.
    RemapDetails(wide, coarse, 0.05f, 2.0f, 2.0f);
    EXPECT_FLOAT_EQ(wide.at<float>(1, 3), 0.6f + 0.05f * PowLookup(0.02f / 0.05f));
}

TEST_F(ForegroundFilter, RemapFastFormGivesThePlainValues) {
    // Random differences inside and beyond sigma, differences of exactly sigma either way, and
    // values that are not numbers or infinite, over widths around the eight lanes of a step and
    // coarse images at ratios below and above 1; compared bit for bit.
    struct Case {
        int rows, cols, coarseRows, coarseCols;
        float sigma;
    } cases[] = {{2, 7, 1, 4, 0.25f}, {3, 9, 2, 5, 0.05f}, {5, 33, 3, 17, 1.1f}, {4, 100, 1, 13, 3.85f},
                 {2, 16, 2, 16, 1e-30f}, {3, 21, 5, 40, INFINITY}};
    for (const Case& c : cases) {
        cv::Mat coarse(c.coarseRows, c.coarseCols, CV_32FC1), fine(c.rows, c.cols, CV_32FC1);
        cv::randu(coarse, -0.2f, 1.2f);
        cv::randu(fine, -0.2f, 1.2f);
        // NaN, both infinities and both zeros go into the first five pixels of the first row. The
        // k < c.cols test guards narrower images.
        const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f};
        for (int k = 0; k < 5 && k < c.cols; ++k) fine.at<float>(0, k) = specials[k];
        const float xRatio = static_cast<float>(c.coarseCols) / c.cols, yRatio = static_cast<float>(c.coarseRows) / c.rows;
        for (int j = 0; j < c.cols; ++j) {  // the last row: exactly sigma from its coarse sample
            // The same pairing RemapDetails uses: position times ratio, truncated, then held at
            // the last row or column.
            const int y = std::min(c.coarseRows - 1, static_cast<int>((c.rows - 1) * yRatio));
            const int x = std::min(c.coarseCols - 1, static_cast<int>(j * xRatio));
            fine.at<float>(c.rows - 1, j) = coarse.at<float>(y, x) + (j % 2 ? c.sigma : -c.sigma);
        }
        cv::Mat plain = fine.clone(), fast = fine.clone();
        // _UseFastKernels is a global switch read by RemapDetails. It is left true after the
        // comparison.
        _UseFastKernels = false;
        RemapDetails(plain, coarse, c.sigma, xRatio, yRatio);
        _UseFastKernels = true;
        RemapDetails(fast, coarse, c.sigma, xRatio, yRatio);
        // memcmp compares bits, so NaN payloads and the sign of zero must match too. A float
        // EXPECT_EQ would not check these.
        EXPECT_EQ(std::memcmp(plain.data, fast.data, plain.total() * sizeof(float)), 0)
            << c.rows << "x" << c.cols << " sigma " << c.sigma;
    }
}

// A request above the maximum, or -1, gives the most levels the size allows. Zero and negatives
// other than -1 give one level. Levels continue until the smaller side reaches 1: 16 x 16 gives
// 16, 8, 4, 2, 1 (five levels), and 17 rows give 17, 9, 5, 3, 2, 1 (six).
TEST_F(ForegroundFilter, PyramidLevelCountsAndSizes) {
    struct Case {
        int rows, cols, requested, expected;
    } cases[] = {
        {200, 300, 10, 9}, {200, 300, -1, 9}, {200, 300, 5, 5}, {200, 300, 1, 1},
        {200, 300, 0, 1},  {200, 300, -4, 1}, {16, 16, -1, 5},  {17, 40, -1, 6},
        {1, 50, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " requested " << c.requested);
        ImagePyramid gaussian(Constant(c.rows, c.cols, 0.5f), c.requested);
        // This constructor takes columns before rows, the reverse of Constant.
        ImagePyramid empty(c.cols, c.rows, c.requested);
        ASSERT_EQ(gaussian.count, c.expected);
        ASSERT_EQ(empty.count, c.expected);
        int rows = c.rows, cols = c.cols;
        for (int k = 0; k < c.expected; ++k) {
            EXPECT_EQ(gaussian.levels[k].size(), cv::Size(cols, rows)) << "level " << k;
            EXPECT_EQ(empty.levels[k].size(), cv::Size(cols, rows)) << "level " << k;
            EXPECT_EQ(gaussian.levels[k].type(), CV_32FC1);
            // Each level halves and rounds up, as pyrDown does, so 75 columns become 38.
            rows = (rows + 1) / 2;
            cols = (cols + 1) / 2;
        }
    }
    ImagePyramid ninth(Constant(200, 300, 0.5f), 10);
    // Level 8 of 200 x 300 has 2 columns (300, 150, 75, 38, 19, 10, 5, 3, 2) and one row. cv::Size
    // lists the width first.
    EXPECT_EQ(ninth.levels[8].size(), cv::Size(2, 1));
}

TEST_F(ForegroundFilter, GaussianLevelsAreDeepAndCollapseRebuildsTheImage) {
    cv::Mat image(37, 53, CV_32FC1);
    cv::randu(image, 0.0f, 1.0f);
    ImagePyramid gaussian(image, -1);
    // A different data pointer shows level 0 is a copy, so work on the levels leaves the source
    // image alone.
    ASSERT_NE(gaussian.levels[0].data, image.data);
    EXPECT_EQ(cv::norm(gaussian.levels[0], image, cv::NORM_INF), 0.0);
    cv::Mat reference;
    cv::pyrDown(image, reference);
    EXPECT_EQ(cv::norm(gaussian.levels[1], reference, cv::NORM_INF), 0.0);

    // Turned into differences of neighbouring levels, the pyramid collapses back to the image.
    for (int k = 0; k + 1 < gaussian.count; ++k) {
        cv::Mat up;
        cv::pyrUp(gaussian.levels[k + 1], up, gaussian.levels[k].size());
        cv::subtract(gaussian.levels[k], up, gaussian.levels[k]);
    }
    // Collapse is expected to undo the differences, coarsest level first. Float rounding is
    // allowed up to 1e-5.
    const cv::Mat collapsed = gaussian.Collapse();
    ASSERT_EQ(collapsed.size(), image.size());
    EXPECT_LT(cv::norm(collapsed, image, cv::NORM_INF), 1e-5);
}

TEST_F(ForegroundFilter, SplitAndMergeFollowTheRowStride) {
    // Rows of 27 bytes: 20 of pixels and 7 of padding. The split must skip the padding and the
    // merge must not touch it.
    const int w = 5, h = 3, bpp = 4, stride = w * bpp + 7;
    std::vector<uint8_t> packed(static_cast<size_t>(stride) * h);
    for (size_t k = 0; k < packed.size(); ++k) packed[k] = static_cast<uint8_t>(k * 7 + 1);
    const std::vector<uint8_t> original = packed;
    // The split and the merge take only a stride, so width, height and bytes per pixel come from
    // these globals.
    _ImageWidth = w;
    _ImageHeight = h;
    _BytesPerPixel = bpp;
    std::vector<uint8_t> planar(static_cast<size_t>(w) * h * bpp);
    // The split returns its destination, and a null destination gives null.
    ASSERT_EQ(SplitToPlanesStrided(planar.data(), packed.data(), stride), planar.data());
    EXPECT_EQ(SplitToPlanesStrided(nullptr, packed.data(), stride), nullptr);
    for (int c = 0; c < bpp; ++c)
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j)
                ASSERT_EQ(planar[c * w * h + i * w + j], original[i * stride + j * bpp + c]) << c << " " << i << " " << j;

    // Inverting every plane byte makes each merged value differ from the one already in place.
    for (uint8_t& v : planar) v = static_cast<uint8_t>(255 - v);
    MergeFromPlanesStrided(planar.data(), packed.data(), stride, 0);
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w * bpp; ++j) ASSERT_EQ(packed[i * stride + j], 255 - original[i * stride + j]);
        for (int j = w * bpp; j < stride; ++j) ASSERT_EQ(packed[i * stride + j], original[i * stride + j]) << "padding";
    }

    // Skipping the last channel merges the colour planes and makes the fourth byte 255.
    packed = original;
    // With one channel skipped, channels 0 to 2 come from the planes and byte 3 becomes 255
    // whatever its plane holds.
    MergeFromPlanesStrided(planar.data(), packed.data(), stride, 1);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const uint8_t* pixel = &packed[i * stride + j * bpp];
            EXPECT_EQ(pixel[0], planar[0 * w * h + i * w + j]);
            EXPECT_EQ(pixel[2], planar[2 * w * h + i * w + j]);
            EXPECT_EQ(pixel[3], 255);
        }
}

TEST_F(ForegroundFilter, LuminanceRoundTripSaturationAndBrightness) {
    // One pixel per case: red, green, blue, alpha.
    struct Case {
        uint8_t rgba[4];
    } pixels[] = {{{200, 30, 90, 17}}, {{0, 0, 0, 0}}, {{255, 255, 255, 255}}, {{12, 250, 128, 99}}, {{77, 77, 77, 1}}};
    for (const Case& c : pixels) {
        SCOPED_TRACE(testing::Message() << int(c.rgba[0]) << "," << int(c.rgba[1]) << "," << int(c.rgba[2]));
        // The weighted luminance in 0..255. For (200, 30, 90) it is 59.8 + 17.61 + 10.26 = 87.67.
        const double y = 0.299 * c.rgba[0] + 0.587 * c.rgba[1] + 0.114 * c.rgba[2];
        cv::Mat l;
        uint8_t planes[4] = {c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]};
        PlanarToLuminance(planes, l, 1, 1, 4, 1);
        ASSERT_EQ(l.type(), CV_32FC1);
        EXPECT_NEAR(l.at<float>(0, 0), y / 255.0, 1e-6);

        LuminanceToPlanar(planes, l, 1, 1, 4, 1, 1.0f, 0.0f);  // gives the pixel back up to truncation
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(planes[k], c.rgba[k], 1) << "channel " << k;
        EXPECT_EQ(planes[3], c.rgba[3]);

        std::memcpy(planes, c.rgba, 4);
        LuminanceToPlanar(planes, l, 1, 1, 4, 1, 0.0f, 0.0f);  // grey at its own luminance
        EXPECT_EQ(planes[0], planes[1]);
        EXPECT_EQ(planes[1], planes[2]);
        // Writing truncates, so 87.67 becomes 87, within the 1 allowed.
        EXPECT_NEAR(planes[0], std::trunc(y), 1);

        std::memcpy(planes, c.rgba, 4);
        LuminanceToPlanar(planes, l, 1, 1, 4, 1, 0.0f, 0.1f);  // lifted by a tenth of the range, held at 255
        // Brightness 0.1 adds 25.5 levels: 87.67 + 25.5 = 113.17, written as 113. White is held at
        // 255.
        EXPECT_NEAR(planes[0], std::min(255.0, std::trunc(y + 25.5)), 1);
    }
    // One channel: the plane itself.
    uint8_t grey[3] = {0, 128, 255};
    cv::Mat l;
    PlanarToLuminance(grey, l, 3, 1, 1, 3);
    // With one channel there is no weighting, so 128 reads as 128 / 255.
    EXPECT_FLOAT_EQ(l.at<float>(0, 1), 128.0f / 255.0f);
    // Brightness -0.2 takes 51 levels off, and 0 stays at 0 rather than wrapping.
    LuminanceToPlanar(grey, l, 3, 1, 1, 3, 1.0f, -0.2f);
    EXPECT_EQ(grey[0], 0);
    EXPECT_NEAR(grey[1], 128 - 51, 1);
    EXPECT_NEAR(grey[2], 255 - 51, 1);
}

// Six blue levels, 0 to 255 in steps of 51, against all 65536 red-green pairs: 393216 pixels in
// one row of three planes.
TEST_F(ForegroundFilter, LuminanceIsTheDoublePrecisionWeightedSum) {
    // Every red and green level against a spread of blue levels, in one row of planes.
    std::vector<uint8_t> values;
    for (int b = 0; b < 256; b += 51)
        for (int r = 0; r < 256; ++r)
            for (int g = 0; g < 256; ++g) values.insert(values.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
    const int n = static_cast<int>(values.size() / 3);
    std::vector<uint8_t> planes(values.size());
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c) planes[c * n + k] = values[k * 3 + c];
    cv::Mat l;
    PlanarToLuminance(planes.data(), l, n, 1, 3, n);
    for (int k = 0; k < n; ++k) {
        // ASSERT_EQ requires exactly this double-precision sum followed by a float division, not
        // just a close value. Sums above 255 must read as 1.
        const float y = static_cast<float>(0.299 * values[k * 3] + 0.587 * values[k * 3 + 1] + 0.114 * values[k * 3 + 2]);
        ASSERT_EQ(l.at<float>(0, k), y > 255.0f ? 1.0f : y / 255.0f) << k;
    }
}

// The packed pixels' luminance and its write-back, fast against plain, for every colour (one row
// a blue level, the fourth bytes varied) and a few saturations and brightnesses.
TEST_F(ForegroundFilter, PackedLuminanceFastFormGivesThePlainValuesForEveryColour) {
    // One row holds every red-green pair, with red as the high byte of k and green as the low
    // byte. The outer loop over blue then covers every 24-bit colour.
    constexpr int n = 256 * 256;
    std::vector<uint8_t> row(4 * n), fastRow(4 * n), plainRow(4 * n);
    std::vector<float> fast(n), plain(n), filtered(n);
    const struct {
        float saturation, brightness;
    } writes[] = {{1.0f, 0.0f}, {0.3f, -0.15f}, {1.6f, 0.08f}};
    for (int b = 0; b < 256; ++b) {
        for (int k = 0; k < n; ++k) {
            const uint8_t r = static_cast<uint8_t>(k >> 8), g = static_cast<uint8_t>(k);
            row[4 * k] = r;
            row[4 * k + 1] = g;
            row[4 * k + 2] = static_cast<uint8_t>(b);
            // The fourth byte varies with the colour, so the comparisons cover it too.
            row[4 * k + 3] = static_cast<uint8_t>(r ^ g ^ b);
        }
        LuminanceOfPackedPixels(row.data(), n, fast.data(), true);
        LuminanceOfPackedPixels(row.data(), n, plain.data(), false);
        ASSERT_EQ(std::memcmp(fast.data(), plain.data(), n * sizeof(float)), 0) << "blue " << b;
        // Offsets of -0.12 to 0.12, from (k % 97 - 48) / 400, move the written luminance away from
        // the one read and past 0 and 1 at the ends.
        for (int k = 0; k < n; ++k) filtered[k] = plain[k] + static_cast<float>(k % 97 - 48) / 400.0f;
        for (const auto& w : writes) {
            fastRow = row;
            plainRow = row;
            WriteLuminanceOfPackedPixels(fastRow.data(), filtered.data(), n, w.saturation, w.brightness, true);
            WriteLuminanceOfPackedPixels(plainRow.data(), filtered.data(), n, w.saturation, w.brightness, false);
            ASSERT_EQ(fastRow, plainRow) << "blue " << b << " saturation " << w.saturation;
        }
    }
    // The plain form is the planar conversion's.
    const uint8_t planes[3] = {200, 30, 90};
    cv::Mat l;
    PlanarToLuminance(planes, l, 1, 1, 3, 1);
    // The fourth byte, 7, takes no part in the packed luminance, which must equal the three-plane
    // result exactly.
    const uint8_t pixel[4] = {200, 30, 90, 7};
    float packed = 0.0f;
    LuminanceOfPackedPixels(pixel, 1, &packed, false);
    EXPECT_EQ(packed, l.at<float>(0, 0));
}

TEST_F(ForegroundFilter, CurveStepBuildsOncePerTypeAndAppliesTheTable) {
    const int w = 16, h = 16;
    // A grey ramp; with one level only the curve changes it.
    std::vector<uint8_t> ramp(w * h);
    // w * h = 256, so the ramp holds each level 0..255 once and the output can be checked against
    // the curve table entry by entry.
    for (int k = 0; k < w * h; ++k) ramp[k] = static_cast<uint8_t>(k);
    ToneCurve curve2{};
    SetCurvePreset2(&curve2);

    std::vector<uint8_t> planes = ramp;
    // One level leaves no detail to change, so only curve type 2 acts. Saturation 100% and
    // brightness 0 keep the values.
    MultiLayerDetailFilter(planes.data(), w, h, 1, 1, 0, 2, 1.1f, 100.0f, 0.0f);
    EXPECT_EQ(_LastCurveType, 2);
    EXPECT_EQ(std::memcmp(_ToneCurve.lut, curve2.lut, 256), 0);
    for (int k = 0; k < w * h; ++k) ASSERT_NEAR(planes[k], curve2.lut[k], 1) << "level " << k;

    // No curve: the type built last is kept, and coming back to it does not rebuild it.
    _ToneCurve.lut[100] = 3;
    planes = ramp;
    MultiLayerDetailFilter(planes.data(), w, h, 1, 1, 0, 0, 1.1f, 100.0f, 0.0f);
    EXPECT_EQ(_LastCurveType, 2);
    // Type 0 applies no curve and leaves _LastCurveType at 2.
    for (int k = 0; k < w * h; ++k) ASSERT_NEAR(planes[k], ramp[k], 1) << "level " << k;
    MultiLayerDetailFilter(planes.data(), w, h, 1, 1, 0, 2, 1.1f, 100.0f, 0.0f);
    EXPECT_EQ(_ToneCurve.lut[100], 3);

    // Types beyond the five curves apply the identity, which rounds down to whole levels.
    MultiLayerDetailFilter(planes.data(), w, h, 1, 1, 0, 6, 1.1f, 100.0f, 0.0f);
    // Type 6 builds the identity table.
    EXPECT_EQ(_LastCurveType, 6);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(_ToneCurve.lut[i], i);
    cv::Mat values = (cv::Mat_<float>(1, 4) << 0.5f, 0.0f, 1.0f, 1.7f);
    ApplyCurveLut(values);
    // 0.5 * 255 = 127.5 is truncated to index 127, so 0.5 comes back as 127/255. 1.7 is held at
    // the last entry and gives 1.
    EXPECT_FLOAT_EQ(values.at<float>(0, 0), 127.0f / 255.0f);
    EXPECT_FLOAT_EQ(values.at<float>(0, 1), 0.0f);
    EXPECT_FLOAT_EQ(values.at<float>(0, 2), 1.0f);
    EXPECT_FLOAT_EQ(values.at<float>(0, 3), 1.0f);
}

// The 33 x 20 case requests 10 levels and gets the count that fits. The case with one level and
// saturation 0 turns the planes grey.
TEST_F(ForegroundFilter, LevelLoopGivesTheSameBytesAsThePlainSteps) {
    struct Case {
        int w, h, channels, levels;
        bool growth;
        int curve;
        float sigma, saturation, brightness;
    } cases[] = {
        {97, 61, 4, 5, true, 1, 1.1f, 100.0f, 0.0f},
        {97, 61, 4, 2, false, 0, 0.2f, 130.0f, 0.02f},
        {64, 80, 3, -1, true, 3, 0.3f, 60.0f, -0.05f},
        {33, 20, 1, 10, true, 0, 1.1f, 100.0f, 0.0f},
        {40, 30, 4, 1, false, 0, 1.1f, 0.0f, 0.0f},
        {301, 203, 4, 5, true, 2, 1.1f, 100.0f, 0.0f},  // pyramid steps in bands of rows
    };
    // The thread count is saved so the plain run can use one thread and then restore it.
    const int threads = cv::getNumThreads();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " levels " << c.levels);
        const std::vector<uint8_t> source = TexturedPlanes(c.w, c.h, c.channels, 7);
        // The fast run goes first because the plain steps reuse the curve table it builds.
        std::vector<uint8_t> fast = source;
        MultiLayerDetailFilter(fast.data(), c.w, c.h, c.channels, c.levels, c.growth, c.curve, c.sigma, c.saturation,
                               c.brightness);
        std::vector<uint8_t> plain = source;
        cv::setNumThreads(1);
        PlainDetailFilter(plain.data(), c.w, c.h, c.channels, c.levels, c.growth, c.curve, c.sigma, c.saturation,
                          c.brightness);
        cv::setNumThreads(threads);
        // The output must differ from the input, so the equality below cannot be met by both forms
        // leaving the bytes alone.
        EXPECT_NE(fast, source);
        EXPECT_EQ(fast, plain);
    }
}
