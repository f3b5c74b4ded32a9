/*
 * Tests DetectionsFromOutput, which turns a 1x1xNx7 float network output into Detection records
 * for a photo size. Rows at or below the threshold are dropped, as are rows with a NaN confidence;
 * labels are truncated to integers, and fractional corners are scaled to pixels without clamping.
 * Output builds such a tensor, padding short rows with zeros. Further cases check that non-finite
 * values still give defined boxes, and that outputs of another shape or element type give nothing.
 */
#include "segmentation/object_detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using Row = std::vector<float>;

// A network output of shape 1 x 1 x rows x columns.
cv::Mat Output(const std::vector<Row>& rows, int columns = 7) {
    // The data is written row after row along the last axis, so p walks the rows in order.
    const int sizes[] = {1, 1, static_cast<int>(rows.size()), columns};
    cv::Mat out(4, sizes, CV_32F, cv::Scalar(0));
    float* p = out.ptr<float>();
    for (const Row& r : rows)
        for (int c = 0; c < columns; ++c) *p++ = c < static_cast<int>(r.size()) ? r[c] : 0.0f;
    return out;
}

TEST(DetectionRows, ThresholdLabelsAndPixelBoxes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Row> rows{
        {0, 15, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f},        // exactly at the threshold: dropped
        {0, 15.9f, 0.2001f, 0.25f, 0.5f, 0.75f, 1.0f},
        {0, 8, 0.9f, -0.1f, -0.05f, 1.2f, 1.5f},      // reaches outside: not clamped
        {0, 12, 0.05f, 0.3f, 0.3f, 0.6f, 0.6f},
        {0, 3, nan, 0.3f, 0.3f, 0.6f, 0.6f},
        {0, -2.0f, 0.7f, 0.0f, 0.0f, 0.5f, 0.5f},
    };
    const std::vector<Detection> list = DetectionsFromOutput(Output(rows), 400, 300, 0.2f);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].classId, 15);
    EXPECT_EQ(list[0].confidence, 0.2001f);
    // Corners (0.25, 0.5, 0.75, 1.0) on 400x300 give x 100, y 150, width 0.5 × 400 = 200 and
    // height 0.5 × 300 = 150. The label 15.9 truncates to 15.
    EXPECT_EQ(list[0].rect, cv::Rect(100, 150, 200, 150));
    EXPECT_EQ(list[1].classId, 8);
    // -0.1 × 400 = -40 and -0.05 × 300 = -15. The width is 1.3 × 400 = 520 and the height 1.55 ×
    // 300 = 465.
    EXPECT_EQ(list[1].rect, cv::Rect(-40, -15, 520, 465));
    EXPECT_EQ(list[2].classId, 0);
    // The negative label -2 comes out as class 0.
    EXPECT_EQ(list[2].rect, cv::Rect(0, 0, 200, 150));
}

TEST(DetectionRows, NonFiniteRowsGiveDefinedBoxes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Detection> list =
        DetectionsFromOutput(Output({{0, nan, 0.9f, nan, -inf, inf, 3e9f}, {0, 1e10f, 0.8f, 0, 0, 0.5f, 0.5f}}), 400,
                             300, 0.2f);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].classId, 0);
    EXPECT_EQ(list[0].rect.x, 0);
    EXPECT_EQ(list[0].rect.width, std::numeric_limits<int>::max());
    EXPECT_EQ(list[1].classId, -1);  // the label saturates to the largest unsigned value
}

TEST(DetectionRows, OutputsOfAnotherShapeGiveNoBoxes) {
    const cv::Mat twoD(3, 7, CV_32F, cv::Scalar(0.9f));
    const cv::Mat narrow = Output({{0, 15, 0.9f, 0.1f, 0.1f}}, 5);
    cv::Mat wrongType;
    Output({{0, 15, 0.9f, 0.1f, 0.1f, 0.5f, 0.5f}}).convertTo(wrongType, CV_64F);
    for (const cv::Mat& out : {twoD, narrow, wrongType, cv::Mat()})
        EXPECT_TRUE(DetectionsFromOutput(out, 400, 300, 0.2f).empty()) << out.dims << " " << out.type();
}

}  // namespace
