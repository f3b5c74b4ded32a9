#include "segmentation/box_postprocess.h"

#include "engine/render_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

Detection Box(int x, int y, int w, int h, int32_t classId = 0, float confidence = 0.5f) {
    return Detection{confidence, classId, cv::Rect(x, y, w, h)};
}

std::vector<cv::Rect> Rects(const std::vector<Detection>& list) {
    std::vector<cv::Rect> rects;
    for (const Detection& d : list) rects.push_back(d.rect);
    return rects;
}

TEST(BoxesScale, GrowsAboutTheCentreWithTruncation) {
    struct Case {
        cv::Rect in, out;
    } cases[] = {
        {{50, 50, 100, 100}, {45, 45, 110, 110}},
        {{10, 20, 15, 15}, {10, 20, 16, 16}},  // half difference -0.75 truncates to 0
        {{-30, 400, 200, 40}, {-40, 398, 220, 44}},
        {{7, 7, 0, 0}, {7, 7, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<Detection> list{Box(c.in.x, c.in.y, c.in.width, c.in.height)};
        ScaleBoxes(list, 1.1f);
        EXPECT_EQ(list[0].rect, c.out) << c.in;
    }
}

TEST(BoxesClamp, KeepsInsideBoxesAndCutsAtTheLimits) {
    struct Case {
        cv::Rect in, out;
    } cases[] = {
        {{10, 10, 50, 50}, {10, 10, 50, 50}},
        {{390, 10, 20, 20}, {390, 10, 8, 20}},    // touching the right edge ends at maxX
        {{-5, 10, 20, 20}, {1, 10, 14, 20}},      // starting left of 1 starts at 1
        {{450, 10, 50, 50}, {398, 10, 52, 50}},   // wholly beyond maxX: strip to its far edge
        {{-30, 10, 10, 20}, {-20, 10, 21, 20}},   // wholly left of minX
        {{20, 280, 30, 40}, {20, 280, 30, 18}},
        {{-10, -10, 500, 500}, {1, 1, 397, 297}},
    };
    for (const Case& c : cases) {
        cv::Rect r = c.in;
        ClampBox(r, 1.0f, 1.0f, 398.0f, 298.0f);
        EXPECT_EQ(r, c.out) << c.in;
    }
}

TEST(BoxesMinor, ThresholdGrowsWithTheDistanceFromTheCentreLine) {
    // W = 1000, largest area 100000. Exactly at the threshold a box stays.
    struct Case {
        Detection box;
        bool minor;
    } cases[] = {
        {Box(490, 0, 20, 20), true},              // centred, area 400 < 500
        {Box(490, 0, 20, 30), false},             // centred, area 600
        {Box(490, 0, 20, 25), false},             // centred, exactly 500
        {Box(0, 0, 1, 19249, 15), true},          // person on the left edge: 19.25 %
        {Box(0, 0, 1, 19250, 15), false},
        {Box(-55, 0, 110, 175, 8), false},        // cat centred on the edge, 19250
        {Box(0, 0, 1, 37999, 12), false},         // dog halved as well
        {Box(0, 0, 1, 37999, 0), true},           // class 0 needs 38 %
        {Box(0, 0, 1, 38000, 0), false},
        {Box(995, 0, 10, 3800, 1), false},        // right edge: cx 1000
        {Box(995, 0, 10, 3799, 1), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsMinorBox(c.box, 100000.0, 1000.0f), c.minor) << c.box.rect << " class " << c.box.classId;
}

TEST(BoxesMinor, FilterKeepsTheLargestAndTheOrder) {
    const std::vector<Detection> single{Box(0, 0, 2, 2)};
    EXPECT_EQ(Rects(FilterMinorBoxes(single, 1000.0f, 800.0f)), Rects(single));

    const std::vector<Detection> list{Box(490, 0, 20, 20), Box(900, 10, 400, 250), Box(480, 0, 40, 15),
                                      Box(0, 0, 10, 10)};
    // The largest (100000, right of centre) is kept; the others are judged against it.
    EXPECT_EQ(Rects(FilterMinorBoxes(list, 1000.0f, 800.0f)),
              (std::vector<cv::Rect>{{900, 10, 400, 250}, {480, 0, 40, 15}}));
}

TEST(BoxesOverlapTest, RatioAndContainment) {
    struct Case {
        cv::Rect a, b;
        bool overlap;
    } cases[] = {
        {{0, 0, 100, 100}, {50, 0, 100, 100}, false},    // I/U 0.333
        {{0, 0, 100, 100}, {40, 0, 100, 100}, true},     // I/U 0.43
        {{0, 0, 200, 200}, {90, 90, 20, 20}, true},      // wholly inside
        {{90, 90, 20, 20}, {0, 0, 200, 200}, true},
        {{0, 0, 200, 200}, {185, 0, 20, 20}, true},      // 75 % of the small box inside
        {{0, 0, 200, 200}, {186, 0, 20, 20}, false},     // 70 %
        {{0, 0, 100, 100}, {100, 0, 100, 100}, false},   // touching
        {{0, 0, 100, 100}, {300, 300, 10, 10}, false},
        {{0, 0, 100, 100}, {10, 10, 0, 50}, false},      // empty box
        {{0, 0, 100, 100}, {10, 10, -20, 50}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(BoxesOverlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

TEST(BoxesMerge, ChainMergesIntoTheFirstBox) {
    // A overlaps B; C overlaps only the union of A and B.
    std::vector<Detection> list{Box(0, 0, 100, 100, 15, 0.9f), Box(40, 0, 100, 100, 8, 0.95f),
                                Box(70, 0, 100, 100, 12, 0.3f)};
    ASSERT_FALSE(BoxesOverlap(list[0].rect, list[2].rect));
    MergeOverlappingBoxes(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rect, cv::Rect(0, 0, 170, 100));
    EXPECT_EQ(list[0].classId, 15);
    EXPECT_FLOAT_EQ(list[0].confidence, 0.9f);
}

TEST(BoxesMerge, OnePassDoesNotRevisitEarlierBoxes) {
    // X lies inside the union of A and B but overlaps neither alone; it comes first.
    const Detection x = Box(45, 0, 10, 140, 1);
    std::vector<Detection> list{x, Box(0, 0, 100, 100, 2), Box(0, 40, 100, 100, 3),
                                Box(500, 500, 10, 10, 4)};
    MergeOverlappingBoxes(list);
    EXPECT_EQ(Rects(list), (std::vector<cv::Rect>{{45, 0, 10, 140}, {0, 0, 100, 140}, {500, 500, 10, 10}}));
    EXPECT_TRUE(BoxesOverlap(list[0].rect, list[1].rect));
    EXPECT_EQ(list[1].classId, 2);
}

TEST(BoxesCentre, CentreOfTheBoundingBoxOfAllBoxes) {
    SetEffectCenter({Box(10, 20, 30, 40), Box(100, 5, 10, 10), Box(-4, 50, 10, 11)});
    EXPECT_FLOAT_EQ(_EffectCenterX.load(), 53.0f);   // (-4 + 110) / 2
    EXPECT_FLOAT_EQ(_EffectCenterY.load(), 33.0f);   // (5 + 61) / 2
    SetEffectCenter({});
    EXPECT_EQ(_EffectCenterX.load(), 0.0f);
    EXPECT_EQ(_EffectCenterY.load(), 0.0f);
}

TEST(BoxesPostProcess, EmptyListGivesTheFallbackBox) {
    struct Case {
        float w, h;
        cv::Rect box;
        float cx, cy;
    } cases[] = {
        {400.0f, 300.0f, {2, 2, 396, 296}, 200.0f, 150.0f},
        {512.7f, 99.5f, {2, 2, 508, 95}, 256.0f, 49.5f},
    };
    for (const Case& c : cases) {
        std::vector<Detection> none;
        const std::vector<Detection> result = PostProcessBoxes(none, c.w, c.h);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].rect, c.box);
        EXPECT_EQ(result[0].confidence, 0.0f);
        EXPECT_EQ(result[0].classId, 0);
        EXPECT_FLOAT_EQ(_EffectCenterX.load(), c.cx);
        EXPECT_FLOAT_EQ(_EffectCenterY.load(), c.cy);
    }
}

TEST(BoxesPostProcess, ScalesClampsFiltersAndMerges) {
    // 400 x 300 photo: a person reaching beyond the left and top edges, a box overlapping it,
    // a small box near the right edge and one wholly beyond the bottom.
    std::vector<Detection> list{Box(-20, -10, 150, 200, 15, 0.9f), Box(30, 30, 100, 150, 5, 0.4f),
                                Box(370, 100, 20, 20, 3, 0.3f), Box(100, 320, 120, 60, 8, 0.25f)};
    const std::vector<Detection> result = PostProcessBoxes(list, 400.0f, 300.0f);

    // The caller's list holds every box grown and clamped.
    EXPECT_EQ(Rects(list), (std::vector<cv::Rect>{{1, 1, 137, 199}, {25, 23, 110, 165}, {369, 99, 22, 22},
                                                  {94, 298, 132, 19}}));
    // The small right box is minor; the second box merges into the person.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].rect, cv::Rect(1, 1, 137, 199));
    EXPECT_EQ(result[0].classId, 15);
    EXPECT_FLOAT_EQ(result[0].confidence, 0.9f);
    EXPECT_EQ(result[1].rect, cv::Rect(94, 298, 132, 19));
    EXPECT_FLOAT_EQ(_EffectCenterX.load(), 113.5f);  // (1 + 226) / 2
    EXPECT_FLOAT_EQ(_EffectCenterY.load(), 159.0f);  // (1 + 317) / 2
}

TEST(BoxesPostProcess, SingleBoxIsNeverDropped) {
    std::vector<Detection> list{Box(-1, 140, 3, 3, 0)};
    const std::vector<Detection> result = PostProcessBoxes(list, 400.0f, 300.0f);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].rect, cv::Rect(1, 140, 1, 3));
    EXPECT_FLOAT_EQ(_EffectCenterX.load(), 1.5f);
}

}  // namespace
