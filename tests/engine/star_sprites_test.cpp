/*
 * Exercises the star and bokeh sprite engine through its globals. Each test sets fields of
 * _CurrentParams, points the image globals at a Canvas with use(), and installs a sprite, either a
 * TestSprite or one that LoadStarSprite reads from the bundle's STARS folder. It then calls
 * BuildStarMask, DrawStarSprite, DrawBokehSprite or DrawStars and inspects the pixels, with guard
 * bytes catching writes beyond the image. The fixture resets the parameters and frees the star
 * buffers around every test. Several tests compare the fast or split forms with the plain ones
 * byte for byte, and count rand() draws after srand(0), so the order of the random numbers is
 * checked as well.
 */
#include "engine/effect_params.h"
#include "engine/image_bridge.h"
#include "engine/render_state.h"
#include "engine/star_sprites.h"
#include "platform/foundation/bundle.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include <QDir>
#include <QFile>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// An RGBA working image with guard bytes on both sides, to catch writes outside it.
struct Canvas {
    // Size of each guard block. A stray write only shows up if it lands within these 4096 bytes on
    // either side of the pixels.
    static constexpr size_t kGuard = 4096;
    static constexpr uint8_t kGuardValue = 0xA5;
    int W, H;
    std::vector<uint8_t> storage;
    // Only the middle w*h*4 bytes are overwritten with R, G, B and alpha 255, so both guard blocks
    // keep kGuardValue until something writes past the image.
    Canvas(int w, int h, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0)
        : W(w), H(h), storage(size_t(w) * h * 4 + 2 * kGuard, kGuardValue) {
        for (int i = 0; i < w * h; ++i) {
            uint8_t* p = pixels() + size_t(i) * 4;
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    }
    uint8_t* pixels() { return storage.data() + kGuard; }
    uint8_t* at(int x, int y) { return pixels() + (size_t(y) * W + x) * 4; }
    // Copies only the pixel bytes, so image comparisons ignore the guards.
    std::vector<uint8_t> image() const {
        return std::vector<uint8_t>(storage.begin() + kGuard, storage.end() - kGuard);
    }
    bool guardsIntact() const {
        auto intact = [](auto first, auto last) { return std::all_of(first, last, [](uint8_t v) { return v == kGuardValue; }); };
        return intact(storage.begin(), storage.begin() + kGuard) && intact(storage.end() - kGuard, storage.end());
    }
    // Points the engine's image globals at this canvas, with packed rows of W*4 bytes. A copied
    // Canvas has its own storage, so use() must be called on the copy before drawing into it.
    void use() {
        _ImageWidth = W;
        _ImageHeight = H;
        _BytesPerPixel = 4;
        _RowBytes = W * 4;
        _BackImageData = pixels();
    }
};

// A sprite owned by the test, installed as the current sprite.
struct TestSprite {
    std::vector<uint8_t> grey;
    // Installs the plane, one grey byte per pixel in row order, as the current sprite. The
    // destructor clears _StarSprite so the global does not point into this vector once it is gone.
    TestSprite(int w, int h, uint8_t fill = 0) : grey(size_t(w) * h, fill) {
        _StarSprite = grey.data();
        _StarSpriteWidth = w;
        _StarSpriteHeight = h;
    }
    ~TestSprite() { _StarSprite = nullptr; }
};

class StarSprites : public ::testing::Test {
protected:
    // Tests share the engine's globals, so each one starts from default parameters, a white star
    // colour, a mean brightness of 128 and rendering not terminated.
    void SetUp() override {
        _EffectParamsBlock = EffectParams{};
        _CurrentParams->starColor[0] = _CurrentParams->starColor[1] = _CurrentParams->starColor[2] = 255;
        _MeanBrightness = 128.0f;
        _TerminateRendering = 0;
    }
    // Frees the mask and sprite buffers, clears the resource root, and drops the image pointer,
    // because the canvas it pointed to no longer exists.
    void TearDown() override {
        ReleaseStarBuffers();
        platform::Bundle::SetResourceRoot("");
        _BackImageData = nullptr;
    }
};

// Hue, lightness and saturation all run from 0 to 240. Greys get hue 160 and saturation 0, and
// lightness is the mean of max and min scaled: (255+200)/2 of 255 gives 214. Red, green and blue
// sit at hues 0, 80 and 160, so orange (255,128,0) lands at 20.
TEST_F(StarSprites, RgbToHlsOnTheZeroTo240Scale) {
    struct Case {
        int r, g, b, h, l, s;
    } cases[] = {
        {255, 255, 255, 160, 240, 0}, {0, 0, 0, 160, 0, 0},       {128, 128, 128, 160, 120, 0},
        {255, 0, 0, 0, 120, 240},     {0, 255, 0, 80, 120, 240},  {0, 0, 255, 160, 120, 240},
        {255, 128, 0, 20, 120, 240},  {255, 0, 255, 200, 120, 240}, {255, 200, 200, 0, 214, 240},
    };
    for (const Case& c : cases) {
        int h = -1, l = -1, s = -1;
        RgbToHls(c.r, c.g, c.b, h, l, s);
        EXPECT_EQ(h, c.h) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(l, c.l) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(s, c.s) << c.r << "," << c.g << "," << c.b;
    }
}

// The first case is (1 − (50 + 24/70)/100)/15 = 0.0331. With density 100 the step falls below
// 0.005 and is raised to it. An effect size of 5 adds twice the size to the density (30 + 10 =
// 40). A size of 20 subtracts it (50 − 20 = 30).
TEST_F(StarSprites, GridStepFollowsDensitySizeAndPhotoSide) {
    struct Case {
        int W, H;
        float density, effectSize, step;
    } cases[] = {
        {1024, 768, 50, 10, (1.0f - (50 + 24 / 70.0f) / 100) / 15},  // 0.0331
        {800, 600, 100, 10, 0.005f},                                 // raised to the minimum
        {800, 600, 30, 5, (1.0f - 0.40f) / 15},                      // small effect: density + 2E
        {800, 600, 50, 20, (1.0f - 0.30f) / 15},                     // large effect: density - E
    };
    for (const Case& c : cases) {
        _ImageWidth = c.W;
        _ImageHeight = c.H;
        _CurrentParams->starDensity = c.density;
        _CurrentParams->effectSize = c.effectSize;
        EXPECT_NEAR(StarGridStep(), c.step, 1e-6) << c.W << " density " << c.density << " size " << c.effectSize;
    }
    // Checks the first case once more against its rounded value, 0.0331, within 5e-5.
    _ImageWidth = 1024;
    _ImageHeight = 768;
    _CurrentParams->starDensity = 50;
    _CurrentParams->effectSize = 10;
    EXPECT_NEAR(StarGridStep(), 0.0331, 5e-5);
}

// Each case fills a 7 by 5 canvas with one colour, so every mask byte should match; index 34 is
// the last of the 35 pixels. A whole mask with fade 0.1 gives 229, which is 255 × 0.9 rounded
// down, for black. It gives 255 for red. With a mean of 50 the fade drops to 0.
TEST_F(StarSprites, MaskByKindFadeTensionAndDarkPhoto) {
    struct Case {
        uint8_t kind;
        float fade, tension, mean;
        uint8_t r, g, b;
        int expected;
    } cases[] = {
        {STARMASK_WHOLE, 0.1f, 0.2f, 128, 0, 0, 0, 229},
        {STARMASK_WHOLE, 0.1f, 0.2f, 128, 255, 0, 0, 255},
        {STARMASK_WHOLE, 0.2f, 0.2f, 50, 0, 0, 0, 255},           // dark photo: the fade drops to 0
        {STARMASK_COLOR, 1.0f, 0.0f, 128, 255, 255, 255, 255},     // tension 0: only pure white
        {STARMASK_COLOR, 1.0f, 0.0f, 128, 254, 255, 255, 0},
        {STARMASK_COLOR, 1.0f, 0.5f, 128, 200, 200, 200, 64},      // d = 0.374, q = 0.747
        {STARMASK_COLOR, 1.0f, 0.0f, 50, 230, 230, 230, 148},      // dark photo widens the tension
        {STARMASK_LIGHT, 0.5f, 0.2f, 128, 255, 255, 255, 255},
        {STARMASK_LIGHT, 0.5f, 0.2f, 128, 230, 230, 230, 233},     // lightness 24 below white
        {STARMASK_LIGHT, 0.5f, 0.2f, 128, 255, 0, 0, 0},           // hue too far from white's
    };
    for (const Case& c : cases) {
        Canvas canvas(7, 5, c.r, c.g, c.b);
        canvas.use();
        _CurrentParams->starMaskType = c.kind;
        _CurrentParams->starMaskFade = c.fade;
        _CurrentParams->starMaskTension = c.tension;
        _MeanBrightness = c.mean;
        // BuildStarMask reads the canvas through the image globals and leaves one byte per pixel
        // in _StarMask. It is released after each case so the next case builds a fresh mask.
        BuildStarMask();
        ASSERT_NE(_StarMask, nullptr);
        EXPECT_EQ(_StarMask[0], c.expected) << "kind " << int(c.kind) << " pixel " << int(c.r) << "," << int(c.g)
                                            << "," << int(c.b) << " mean " << c.mean;
        EXPECT_EQ(_StarMask[34], _StarMask[0]);
        ReleaseStarBuffers();
    }
}

// With random colours, a whole mask of fade 0.1 keeps every pixel between 229 and 255, so the fade
// lowers no pixel by more than a tenth.
TEST_F(StarSprites, WholeMaskWithFadeTenthStaysNearFull) {
    Canvas canvas(64, 48);
    std::mt19937 random(3);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) canvas.at(x, y)[c] = uint8_t(random());
    canvas.use();
    _CurrentParams->starMaskType = STARMASK_WHOLE;
    _CurrentParams->starMaskFade = 0.1f;
    BuildStarMask();
    ASSERT_NE(_StarMask, nullptr);
    const auto [low, high] = std::minmax_element(_StarMask, _StarMask + 64 * 48);
    EXPECT_GE(*low, 229);
    EXPECT_LE(*high, 255);
}

// The plane is 3 wide and 2 high. At (0.5, 0.5) the sample averages 0, 100, 50 and 150 into 75. On
// the last column or row it returns the pixel itself. At x ≥ 3, at y ≥ 2 or at a negative
// coordinate it returns 0.
TEST_F(StarSprites, SampleBilinearAndNearestSpritePixel) {
    const uint8_t plane[6] = {0, 100, 200,  //
                              50, 150, 250};
    struct Case {
        float fx, fy, expected;
    } cases[] = {
        {0.0f, 0.0f, 0.0f}, {0.5f, 0.0f, 50.0f}, {0.5f, 0.5f, 75.0f},
        {2.0f, 0.0f, 200.0f},    // last column: the pixel itself
        {1.5f, 1.0f, 150.0f},    // last row: the pixel itself
        {3.0f, 0.0f, 0.0f}, {0.0f, 2.0f, 0.0f}, {-1.5f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(SampleBilinear(plane, 3, 2, c.fx, c.fy), c.expected) << c.fx << "," << c.fy;

    TestSprite sprite(3, 2);
    std::copy(plane, plane + 6, sprite.grey.begin());
    // StarSpritePixel reads at truncated coordinates: (1.9, 0.2) reads column 1 of row 0, which
    // holds 100, and (2.5, 1.7) reads column 2 of row 1, which holds 250.
    EXPECT_FLOAT_EQ(StarSpritePixel(1.9f, 0.2f), 100.0f);
    EXPECT_FLOAT_EQ(StarSpritePixel(2.5f, 1.7f), 250.0f);
    EXPECT_FLOAT_EQ(StarSpritePixel(3.0f, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(StarSpritePixel(0.0f, -1.0f), 0.0f);
}

// A single lit sprite pixel drawn at size 1 on a black canvas lights exactly three channels. Green
// stays at the centre, red moves left and blue moves up by the shift. Aberration 2 shifts by 4
// pixels at size 1 and by 2 at size 0.2, and a negative aberration moves red right and blue down.
TEST_F(StarSprites, ChromaticOffsetMovesRedLeftAndBlueUp) {
    struct Case {
        float aberration, size;
        int shift;
    } cases[] = {{0, 1.0f, 0}, {2, 1.0f, 4}, {2, 0.2f, 2}, {-2, 1.0f, -4}};
    for (const Case& c : cases) {
        Canvas canvas(21, 21);
        canvas.use();
        TestSprite sprite(9, 9);
        sprite.grey[4 * 9 + 4] = 255;  // one lit pixel at the sprite's centre
        _CurrentParams->starAberration = c.aberration;
        DrawStarSprite(10, 10, c.size, 0.0f, 1.0f, 200, 150, 100);

        int lit = 0;
        for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 21; ++x)
                for (int ch = 0; ch < 3; ++ch) lit += canvas.at(x, y)[ch] != 0;
        EXPECT_EQ(lit, 3) << "aberration " << c.aberration;
        EXPECT_EQ(canvas.at(10, 10)[1], 150);
        EXPECT_EQ(canvas.at(10 - c.shift, 10)[0], 200) << "aberration " << c.aberration;
        EXPECT_EQ(canvas.at(10, 10 - c.shift)[2], 100) << "aberration " << c.aberration;
    }
}

// A quarter turn should turn the 17-pixel horizontal bar into a vertical one. At least 15 green
// pixels must fall within one pixel of column 20, and none anywhere else.
TEST_F(StarSprites, RotationTurnsTheSprite) {
    Canvas canvas(41, 41);
    canvas.use();
    TestSprite sprite(21, 21);
    for (int x = 2; x < 19; ++x) sprite.grey[10 * 21 + x] = 255;  // a horizontal bar
    DrawStarSprite(20, 20, 1.0f, float(M_PI / 2), 1.0f, 0, 200, 0);
    int inColumn = 0, outside = 0;
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x) {
            if (canvas.at(x, y)[1] == 0) continue;
            (std::abs(x - 20) <= 1 ? inColumn : outside)++;
        }
    EXPECT_GE(inColumn, 15);
    EXPECT_EQ(outside, 0);
}

// A fully lit 16 by 16 sprite is drawn at corners, beyond the edges and at 4 times its size on a
// 20 by 15 image, with chromatic offsets in both directions. Both star and bokeh drawing must
// leave every guard byte untouched.
TEST_F(StarSprites, SpritesAtAndBeyondTheBordersStayInsideTheImage) {
    struct Case {
        int x, y;
        float size, angle, aberration;
    } cases[] = {
        {0, 0, 1.0f, 0.0f, 3},   {19, 14, 1.0f, 0.0f, -3}, {-6, 7, 1.0f, 0.7f, 3}, {25, -4, 1.0f, 2.0f, -3},
        {10, 7, 4.0f, 0.3f, 5},  {10, 7, 4.0f, 0.0f, -5},  {-40, -40, 1.0f, 0.0f, 0},
    };
    for (const Case& c : cases) {
        Canvas canvas(20, 15, 40, 40, 40);
        canvas.use();
        TestSprite sprite(16, 16, 255);
        _CurrentParams->starAberration = c.aberration;
        DrawStarSprite(c.x, c.y, c.size, c.angle, 2.0f, 255, 255, 255);
        DrawBokehSprite(c.x, c.y, c.size, c.angle, 2.0f);
        EXPECT_TRUE(canvas.guardsIntact()) << c.x << "," << c.y << " size " << c.size;
    }
}

// A sprite file decoded once is taken again from memory until the file changes.
TEST_F(StarSprites, ChangedSpriteFileIsReadAgain) {
    const std::string root = testing_support::MakeTempDir("changing-sprite");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root + "/STARS")));
    const QString file = QString::fromStdString(root + "/STARS/star02.png");
    platform::Bundle::SetResourceRoot(root);
    _CurrentParams->starType = 2;
    // Saving a second picture to the same path changes the file, so the next load has to read it
    // again. Each picture is loaded twice, the second time from memory. The picture is one row
    // taller than wide, so swapping width and height would show, and the 7 in the last pixel
    // checks the row order.
    for (const int side : {5, 9}) {
        QImage picture(side, side + 1, QImage::Format_RGB32);
        picture.fill(qRgb(20 * side, 20 * side, 20 * side));
        picture.setPixel(side - 1, side, qRgb(7, 7, 7));
        ASSERT_TRUE(picture.save(file));
        for (const char* load : {"first load", "second load"}) {
            LoadStarSprite();
            ASSERT_NE(_StarSprite, nullptr) << side << " " << load;
            ASSERT_EQ(_StarSpriteWidth, side) << load;
            ASSERT_EQ(_StarSpriteHeight, side + 1) << load;
            EXPECT_EQ(_StarSprite[0], 20 * side) << load;
            EXPECT_EQ(_StarSprite[side * (side + 1) - 1], 7) << load;
        }
    }
}

// The split drawing and DrawStarSpriteOneThread each draw into their own copy of the same random
// start. The results must match byte for byte, and must differ from the start so that an empty
// draw cannot pass.
TEST_F(StarSprites, SplitWeighingIsBitIdenticalToOneThread) {
    _CurrentParams->starType = 3;
    LoadStarSprite();
    ASSERT_NE(_StarSprite, nullptr);
    std::mt19937 random(11);
    Canvas start(300, 260);
    for (int i = 0; i < 300 * 260; ++i)
        for (int c = 0; c < 3; ++c) start.pixels()[i * 4 + c] = uint8_t(random() % 160);
    struct Case {
        int x, y;
        float size, angle, aberration;
    } cases[] = {{150, 130, 1.0f, 0.0f, 0}, {140, 120, 1.0f, 0.4f, 2}, {20, 250, 0.9f, -1.1f, -3}};
    for (const Case& c : cases) {
        // Each copy gets its own storage, so use() has to run before each draw to aim the globals
        // at the right one.
        Canvas split = start, plain = start;
        _CurrentParams->starAberration = c.aberration;
        split.use();
        DrawStarSprite(c.x, c.y, c.size, c.angle, 3.0f, 250, 200, 120);
        plain.use();
        DrawStarSpriteOneThread(c.x, c.y, c.size, c.angle, 3.0f, 250, 200, 120);
        EXPECT_EQ(split.image(), plain.image()) << c.x << "," << c.y << " angle " << c.angle;
        EXPECT_NE(split.image(), start.image());
    }
}

// A fully white 32 by 32 sprite at (30,30) covers a red 20 by 20 patch on black. Pixel (16,30),
// outside the patch, still turns red, and green and blue stay 0 everywhere, so the sprite takes
// one colour from under it rather than each pixel's own.
TEST_F(StarSprites, BokehSpriteTakesTheBrightestColourUnderIt) {
    Canvas canvas(60, 60, 0, 0, 0);
    for (int y = 20; y < 40; ++y)
        for (int x = 20; x < 40; ++x) canvas.at(x, y)[0] = 200;  // a red patch
    canvas.use();
    TestSprite sprite(32, 32, 255);
    DrawBokehSprite(30, 30, 1.0f, 0.0f, 1.0f);
    EXPECT_GT(canvas.at(16, 30)[0], 0);  // drawn beyond the patch, in red only
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) {
            ASSERT_EQ(canvas.at(x, y)[1], 0);
            ASSERT_EQ(canvas.at(x, y)[2], 0);
        }
}

// How many rand() values were drawn since srand(0).
int RandCallsSinceSeed() {
    // Takes the next rand() value, reseeds with 0 and finds where that value first appears in the
    // sequence. It leaves rand() reseeded and returns -1 if the value is not found within a
    // million draws.
    const int next = std::rand();
    std::srand(0);
    for (int i = 0; i < 1000000; ++i)
        if (std::rand() == next) return i;
    return -1;
}

// At 1024 by 768 with density 50 the grid has 31 by 31 cells, and density -650 on 400 by 300 gives
// 2 by 2 stars. Size, value and angle jitter add one draw each and colour jitter adds three, so
// full jitter costs 4 × (2 + 3 + 3) = 32 draws.
TEST_F(StarSprites, GridWalkDrawsRandomNumbersInItsFixedOrder) {
    // Two per cell, two more with place jitter, then per drawn star one each for size, value and
    // angle jitter and three for colour jitter.
    struct Case {
        const char* name;
        int W, H;
        float density, place, sizes, values, angles, color;
        int calls;
    } cases[] = {
        {"31 x 31 cells", 1024, 768, 50, 0, 0, 0, 0, 0, 31 * 31 * 2},
        {"31 x 31 cells, place jitter", 1024, 768, 50, 20, 0, 0, 0, 0, 31 * 31 * 4},
        {"2 x 2 stars", 400, 300, -650, 0, 0, 0, 0, 0, 4 * 2},
        {"2 x 2 stars, size, value, angle and colour jitter", 400, 300, -650, 0, 30, 30, 30, 30, 4 * (2 + 3 + 3)},
        {"2 x 2 stars, size and colour jitter", 400, 300, -650, 0, 30, 0, 0, 30, 4 * (2 + 1 + 3)},
    };
    for (const Case& c : cases) {
        Canvas canvas(c.W, c.H, 90, 90, 90);
        canvas.use();
        EffectParams& p = *_CurrentParams;
        p.starType = 1;
        p.starMaskType = STARMASK_WHOLE;
        p.starMaskFade = 0.0f;  // every pixel takes a star
        p.starDensity = c.density;
        p.effectSize = 10;
        p.starSizes = 10;
        p.starValues = 50;
        p.starPlaceJitter = c.place;
        p.sizesJitter = c.sizes;
        p.valuesJitter = c.values;
        p.anglesJitter = c.angles;
        p.colorJitter = c.color;
        std::srand(0);
        DrawStars();
        EXPECT_EQ(RandCallsSinceSeed(), c.calls) << c.name;
        // Stars must actually be drawn, and DrawStars must free the mask and the sprite itself
        // once it finishes.
        EXPECT_NE(canvas.image(), Canvas(c.W, c.H, 90, 90, 90).image()) << c.name;
        EXPECT_EQ(_StarMask, nullptr);
        EXPECT_EQ(_StarSprite, nullptr);
    }
}

// Two runs from srand(0) on the same gradient, with every kind of jitter and a chromatic offset,
// must give identical bytes for each of the four sprite types.
TEST_F(StarSprites, SameSeedGivesIdenticalStars) {
    for (uint8_t type : {2, 5, 8, 11}) {
        std::vector<uint8_t> results[2];
        for (auto& result : results) {
            Canvas canvas(300, 200);
            for (int y = 0; y < 200; ++y)
                for (int x = 0; x < 300; ++x) {
                    uint8_t* p = canvas.at(x, y);
                    p[0] = uint8_t(x * 255 / 299), p[1] = uint8_t(y * 255 / 199), p[2] = uint8_t((x + y) % 256);
                }
            canvas.use();
            EffectParams& p = *_CurrentParams;
            p.starType = type;
            p.starMaskType = STARMASK_WHOLE;
            p.starMaskFade = 0.5f;
            p.starDensity = 30;
            p.starPlaceJitter = 40;
            p.effectSize = 10;
            p.starSizes = 40;
            p.starValues = 80;
            p.starAngles = 30;
            p.sizesJitter = p.valuesJitter = p.anglesJitter = p.colorJitter = 50;
            p.starAberration = 1;
            std::srand(0);
            DrawStars();
            result = canvas.image();
            EXPECT_TRUE(canvas.guardsIntact());
        }
        EXPECT_EQ(results[0], results[1]) << "type " << int(type);
    }
}

TEST_F(StarSprites, FastScatterIsBitIdenticalToThePlainOne) {
    // The fast scatter weighs only the pixels stars fall on, all before the first is drawn, and
    // stores the sprites of many grid rows together, rows split over threads; sprites far taller than a
    // thread's rows overlap each other and every band border. It draws the same random numbers.
    struct Case {
        const char* name;
        int W, H;
        uint8_t type, maskType;
        // Fields after jitter have defaults, so the shorter cases leave aberration, brightness,
        // tension, red and the lit sprite at their plain values.
        float density, sizes, angles, jitter, aberration = 0, brightness = 128, tension = 0, red = 255;
        bool litToTheEdges = false;  // a sprite of the test's own, bright up to its border
    } cases[] = {
        {"one column", 1, 240, 3, STARMASK_WHOLE, 0, 100, 0, 0},
        {"one row", 240, 1, 8, STARMASK_WHOLE, 0, 100, 0, 0},
        {"two columns, bokeh", 2, 181, 9, STARMASK_WHOLE, 0, 100, 0, 50},
        {"odd size, turned stars", 301, 233, 2, STARMASK_WHOLE, 0, 100, 40, 50},
        {"odd size, bokeh", 257, 199, 10, STARMASK_WHOLE, 20, 100, 0, 50},
        {"more sprites than a batch holds", 640, 97, 4, STARMASK_WHOLE, 80, 10, 0, 30},
        {"light mask, dark photo, bokeh", 203, 150, 7, STARMASK_LIGHT, 60, 60, 0, 40, 0, 60, 0.5f},
        {"colour mask, tinted, chromatic offset", 190, 170, 2, STARMASK_COLOR, 60, 60, 20, 40, 2, 128, 0.7f, 180},
        {"colour mask of tension 0, bokeh", 150, 120, 11, STARMASK_COLOR, 70, 60, 0, 40, 0, 128, 0.0f},
        {"sprite lit to its edges, bokeh", 173, 141, 6, STARMASK_WHOLE, 40, 70, 0, 0, 0, 128, 0, 255, true},
        {"sprite lit to its edges, turned stars", 173, 141, 1, STARMASK_WHOLE, 40, 70, 30, 40, 0, 128, 0, 255, true},
    };
    // A 23 by 17 sprite whose brightness rises from 90 to 244 across x is lit right up to its
    // border. It is saved as the bokeh01 and star01 files, and the two lit cases point the
    // resource root here.
    const std::string litRoot = testing_support::MakeTempDir("lit-sprites");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(litRoot + "/STARS")));
    QImage lit(23, 17, QImage::Format_RGB32);
    for (int y = 0; y < lit.height(); ++y)
        for (int x = 0; x < lit.width(); ++x) lit.setPixel(x, y, qRgb(90 + 7 * x, 90 + 7 * x, 90 + 7 * x));
    for (const char* name : {"bokeh01", "star01"})
        ASSERT_TRUE(lit.save(QString::fromStdString(litRoot + "/STARS/" + name + ".png")));
    const int threads = cv::getNumThreads();
    for (const Case& c : cases) {
        Canvas start(c.W, c.H);
        for (int y = 0; y < c.H; ++y)
            for (int x = 0; x < c.W; ++x) {
                uint8_t* p = start.at(x, y);
                p[0] = uint8_t(x * 7 % 256), p[1] = uint8_t(y * 5 % 256), p[2] = uint8_t((x + 3 * y) % 200);
                if ((x + y) % 11 == 0) p[0] = p[1] = p[2] = 255;
            }
        EffectParams& p = *_CurrentParams;
        p.starType = c.type;
        p.starMaskType = c.maskType;
        p.starMaskFade = 0.5f;
        p.starMaskTension = c.tension;
        p.starDensity = c.density;
        p.starPlaceJitter = 40;
        p.effectSize = 10;
        p.starSizes = c.sizes;
        p.starValues = 80;
        p.starAngles = c.angles;
        p.sizesJitter = p.valuesJitter = p.anglesJitter = p.colorJitter = c.jitter;
        p.starAberration = c.aberration;
        p.starColor[0] = c.red;
        _MeanBrightness = c.brightness;
        // The cases that do not use the lit sprite get an empty resource root.
        platform::Bundle::SetResourceRoot(c.litToTheEdges ? litRoot : "");
        struct Form {
            const char* name;
            bool fast;
            int threads;
        } forms[] = {{"plain", false, threads}, {"fast, one thread", true, 1}, {"fast, all threads", true, threads}};
        std::vector<uint8_t> results[3];
        int nextRandom[3];
        for (int f = 0; f < 3; ++f) {
            Canvas canvas = start;
            canvas.use();
            _UseFastKernels = forms[f].fast;
            cv::setNumThreads(forms[f].threads);
            // Each form reseeds with 0, so all three start from the same sequence. The value
            // rand() gives after drawing matches only if every form made the same number of draws.
            std::srand(0);
            DrawStars();
            nextRandom[f] = std::rand();
            results[f] = canvas.image();
            EXPECT_TRUE(canvas.guardsIntact()) << c.name << ", " << forms[f].name;
        }
        // Restores the fast kernels and the original thread count, so later cases and tests do not
        // run in the last form.
        _UseFastKernels = true;
        cv::setNumThreads(threads);
        // On images only 1 or 2 pixels wide or high, the drawing may leave the canvas unchanged,
        // so only larger images are required to change.
        if (c.W > 2 && c.H > 2) {
            EXPECT_FALSE(results[0] == start.image()) << c.name;
        }
        for (int f = 1; f < 3; ++f) {
            EXPECT_TRUE(results[f] == results[0]) << c.name << ", " << forms[f].name;
            EXPECT_EQ(nextRandom[f], nextRandom[0]) << c.name << ", " << forms[f].name;
        }
    }
}

TEST_F(StarSprites, MissingOrUnreadableSpriteDrawsNothing) {
    const std::string root = testing_support::MakeTempDir("stars");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root + "/STARS")));
    QFile broken(QString::fromStdString(root + "/STARS/star02.png"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    broken.close();
    platform::Bundle::SetResourceRoot(root);

    // Type 1 has no file in this root, type 2 is a file that is not a picture, and type 12 is past
    // the bundled sprites 1 to 11. Each must leave the white canvas unchanged with both buffers
    // freed.
    for (uint8_t type : {1, 2, 12}) {  // no file, a broken file, no such sprite
        Canvas canvas(120, 90, 255, 255, 255);
        canvas.use();
        _CurrentParams->starType = type;
        _CurrentParams->starSizes = 50;
        _CurrentParams->starValues = 100;
        DrawStars();
        EXPECT_EQ(canvas.image(), Canvas(120, 90, 255, 255, 255).image()) << "type " << int(type);
        EXPECT_EQ(_StarSprite, nullptr);
        EXPECT_EQ(_StarMask, nullptr);
    }
}

TEST_F(StarSprites, EveryBundledSpriteLoadsAsAGreyShapeOnBlack) {
    // Every bundled type from 1 to 11 must load as a square of 128 to 256 pixels, with black first
    // and last pixels and some value above 200.
    for (uint8_t type = 1; type <= 11; ++type) {
        _CurrentParams->starType = type;
        LoadStarSprite();
        ASSERT_NE(_StarSprite, nullptr) << "type " << int(type);
        const int w = _StarSpriteWidth, h = _StarSpriteHeight;
        EXPECT_TRUE(w >= 128 && w <= 256 && w == h) << "type " << int(type);
        // Black corners, a bright shape.
        EXPECT_EQ(_StarSprite[0], 0);
        EXPECT_EQ(_StarSprite[size_t(w) * h - 1], 0);
        EXPECT_GT(*std::max_element(_StarSprite, _StarSprite + size_t(w) * h), 200);
        ReleaseStarBuffers();
    }
}

}  // namespace
