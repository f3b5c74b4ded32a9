// The GPU filter pipeline: sources, filters, chaining, two inputs, read-back and failures.
#include "platform/gpu/gpu_pipeline.h"
#include "tests/support/scoped_trace.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <random>

using namespace platform;

namespace {

// Wrapped in do/while(0) so the macro acts as one statement after an if; GTEST_SKIP returns from
// the enclosing function, so it must be used directly in a test body and not inside a helper.
#define SKIP_WITHOUT_GPU()                                                                    \
    do {                                                                                      \
        std::string cause;                                                                    \
        if (!platform::GpuAvailable(&cause))                                                  \
            GTEST_SKIP() << "no OpenGL ES 2.0 context over EGL on this machine: " << cause;   \
    } while (0)

// Each shader reads the varying textureCoordinate and the sampler inputTexture; the link-failure
// case below shows that a varying the pipeline does not write fails to link, so these names have
// to match what the pipeline supplies.
const char* const kPassThrough = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputTexture;
void main() { gl_FragColor = texture2D(inputTexture, textureCoordinate); }
)";

const char* const kInvert = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputTexture;
void main() { vec4 c = texture2D(inputTexture, textureCoordinate); gl_FragColor = vec4(1.0 - c.rgb, c.a); }
)";

const char* const kSwapRedBlue = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputTexture;
void main() { gl_FragColor = texture2D(inputTexture, textureCoordinate).bgra; }
)";

// Red and alpha of the image, green and blue of the second input.
const char* const kMixTwo = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputTexture;
uniform sampler2D secondInputTexture;
void main() {
    vec4 a = texture2D(inputTexture, textureCoordinate);
    vec4 b = texture2D(secondInputTexture, textureCoordinate);
    gl_FragColor = vec4(a.r, b.g, b.b, a.a);
}
)";

// Ignores its input and paints the uniforms; a filter that never sets them draws opaque black,
// because GLSL uniforms start at zero.
const char* const kTint = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform float red;
uniform vec2 greenBlue;
void main() { gl_FragColor = vec4(red, greenBlue, 1.0); }
)";

// Every byte is random, alpha included, so the round trip also checks that translucent pixels pass
// through unchanged; the fixed seed makes each image the same on every run.
QImage RandomImage(int width, int height, unsigned seed) {
    QImage image(width, height, QImage::Format_RGBA8888);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width * 4; ++x) row[x] = static_cast<uchar>(random() & 0xff);
    }
    return image;
}

// The conversion makes each pixel four bytes in R, G, B, A order, so map always gets a pointer to
// a pixel's red byte.
QImage Mapped(QImage image, void (*map)(uchar*)) {
    image = image.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) map(image.scanLine(y) + 4 * x);
    return image;
}

// Only the three colour bytes are flipped (k < 3), matching kInvert's use of c.a; for example, 200
// becomes 55 and alpha stays.
void Invert(uchar* p) {
    for (int k = 0; k < 3; ++k) p[k] = static_cast<uchar>(255 - p[k]);
}
// Bytes 0 and 2 are red and blue, which mirrors the shader's .bgra swizzle.
void SwapRedBlue(uchar* p) { std::swap(p[0], p[2]); }

// Both sides are converted to RGBA8888 so that only pixel values are compared, not storage
// formats; a read-back frame is always expected upright.
void ExpectSameImage(const PlatformImage& actual, const QImage& expected) {
    ASSERT_FALSE(actual.isNull());
    EXPECT_EQ(actual.orientation(), ImageOrientation::Up);
    EXPECT_EQ(actual.bitmap().convertToFormat(QImage::Format_RGBA8888), expected.convertToFormat(QImage::Format_RGBA8888));
}

// Runs the call with standard error captured; the captured text.
template <typename Call>
std::string LogOf(Call call) {
    const testing_support::ScopedTrace trace;
    // The failure checks count newlines in this text, so anything else the call writes to standard
    // error would change the count.
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(GpuPipeline, RoundTripKeepsPixelsRowOrderAlphaAndScale) {
    SKIP_WITHOUT_GPU();
    // Odd sizes and a turned photo: the source draws it upright, the read-back keeps rows in order.
    const QImage bitmap = RandomImage(13, 7, 3);
    // Scale 2.0 and orientation Left: the source draws the bitmap turned upright, so the expected
    // pixels come from uprightBitmap, not from the stored bitmap.
    const PlatformImage photo(bitmap, 2.0, ImageOrientation::Left);
    auto source = GpuImageSource::create(photo);
    auto filter = GpuFilter::create(kPassThrough);
    ASSERT_TRUE(source && filter);
    source->addTarget(filter);
    // The hold has to be requested before processImage; currentFrameImage returns only a frame
    // that was held this way.
    filter->holdNextFrameForReadBack();
    ASSERT_TRUE(source->processImage());
    const PlatformImage result = filter->currentFrameImage();
    ExpectSameImage(result, photo.uprightBitmap());
    EXPECT_EQ(result.scale(), 2.0);
    // size() is the drawn size, so for a Left photo the stored 13 x 7 reads back as its upright
    // shape.
    EXPECT_EQ(result.size(), photo.size());
}

TEST(GpuPipeline, ChainedFiltersHandFramesOnAndEachHeldFrameReadsBackOnce) {
    SKIP_WITHOUT_GPU();
    const QImage bitmap = RandomImage(9, 11, 4);
    auto source = GpuImageSource::create(PlatformImage(bitmap));
    auto invert = GpuFilter::create(kInvert);
    auto swap = GpuFilter::create(kSwapRedBlue);
    ASSERT_TRUE(source && invert && swap);
    source->addTarget(invert);
    invert->addTarget(swap);
    // Each filter holds only its own next frame, so the intermediate and the final result are both
    // held, and each can be read separately.
    invert->holdNextFrameForReadBack();
    swap->holdNextFrameForReadBack();
    ASSERT_TRUE(source->processImage());
    ExpectSameImage(swap->currentFrameImage(), Mapped(Mapped(bitmap, Invert), SwapRedBlue));
    ExpectSameImage(invert->currentFrameImage(), Mapped(bitmap, Invert));

    // Read back once; a later frame without a hold is not kept.
    PlatformImage again;
    // The earlier read consumed the held frame, so a second read gives a null image and logs
    // "holds no frame".
    std::string log = LogOf([&] { again = swap->currentFrameImage(); });
    EXPECT_TRUE(again.isNull());
    EXPECT_NE(log.find("holds no frame"), std::string::npos) << log;
    // This frame was rendered without a new hold, so it is not kept either.
    ASSERT_TRUE(source->processImage());
    log = LogOf([&] { again = swap->currentFrameImage(); });
    EXPECT_TRUE(again.isNull());
    EXPECT_NE(log.find("holds no frame"), std::string::npos) << log;
}

TEST(GpuPipeline, TwoInputFilterRendersOnceBothInputsHaveArrivedInEitherOrder) {
    SKIP_WITHOUT_GPU();
    const QImage image = RandomImage(10, 6, 5);
    // A 1 x 1 texture returns its one pixel at every coordinate, so every expected pixel has green
    // 100 and blue 200; red and alpha stay the image's own.
    QImage second(1, 1, QImage::Format_RGBA8888);  // a different size: read by texture coordinate
    second.setPixelColor(0, 0, QColor(1, 100, 200, 7));
    QImage expected = image.copy();
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            uchar* p = expected.scanLine(y) + 4 * x;
            p[1] = 100;
            p[2] = 200;
        }
    // Both arrival orders are tried; the filter must wait for the second input before rendering,
    // whichever one arrives last.
    for (bool secondFirst : {false, true}) {
        SCOPED_TRACE(secondFirst ? "second input first" : "image first");
        auto imageSource = GpuImageSource::create(PlatformImage(image));
        auto secondSource = GpuImageSource::create(PlatformImage(second));
        auto filter = GpuTwoInputFilter::create(kMixTwo);
        ASSERT_TRUE(imageSource && secondSource && filter);
        // Slot 0 feeds inputTexture and slot 1 feeds secondInputTexture.
        imageSource->addTarget(filter, 0);
        secondSource->addTarget(filter, 1);
        filter->holdNextFrameForReadBack();
        ASSERT_TRUE((secondFirst ? secondSource : imageSource)->processImage());
        ASSERT_TRUE((secondFirst ? imageSource : secondSource)->processImage());
        ExpectSameImage(filter->currentFrameImage(), expected);
    }
}

// Both filters are built from the same source text; values set on one must not show up when the
// other renders.
TEST(GpuPipeline, UniformValuesBelongToTheirFilterEvenWhenTheProgramIsShared) {
    SKIP_WITHOUT_GPU();
    auto source = GpuImageSource::create(PlatformImage(RandomImage(2, 2, 6)));
    auto set = GpuFilter::create(kTint);
    auto unset = GpuFilter::create(kTint);
    ASSERT_TRUE(source && set && unset);
    set->setFloatUniform(set->uniformIndex("red"), 1.0f);
    set->setPointUniform(set->uniformIndex("greenBlue"), 0.0f, 1.0f);
    EXPECT_EQ(set->uniformIndex("no such uniform"), -1);
    source->addTarget(set);
    source->addTarget(unset);
    set->holdNextFrameForReadBack();
    unset->holdNextFrameForReadBack();
    ASSERT_TRUE(source->processImage());
    // red 1.0 and greenBlue (0, 1) give (255, 0, 255); unset gives black.
    EXPECT_EQ(set->currentFrameImage().bitmap().pixelColor(1, 1), QColor(255, 0, 255));
    EXPECT_EQ(unset->currentFrameImage().bitmap().pixelColor(1, 1), QColor(0, 0, 0));
}

TEST(GpuPipeline, FailuresGiveNilAndOneLogLineWithTheirCause) {
    SKIP_WITHOUT_GPU();
    // One pixel past the largest side the GPU accepts, so creating the source must fail.
    const int tooLarge = GpuMaxImageSide() + 1;
    struct Case {
        const char* name;
        std::function<bool()> succeeds;
        const char* cause;
    };
    const Case cases[] = {
        {"shader does not compile", [] { return GpuFilter::create("this is no shader") != nullptr; },
         "fragment shader does not compile"},
        {"two-input shader does not compile", [] { return GpuTwoInputFilter::create("void main() { x }") != nullptr; },
         "fragment shader does not compile"},
        {"shader reads a varying nobody writes",
         [] {
             return GpuFilter::create("precision mediump float; varying vec2 elsewhere;"
                                      "void main() { gl_FragColor = vec4(elsewhere, 0.0, 1.0); }") != nullptr;
         },
         "does not link"},
        {"image taller than the maximum texture size",
         [=] { return GpuImageSource::create(PlatformImage(QImage(1, tooLarge, QImage::Format_RGBA8888))) != nullptr; },
         "exceeds the maximum texture size"},
        {"nil image", [] { return GpuImageSource::create(PlatformImage()) != nullptr; }, "no image"},
        {"chaining to a slot the filter lacks",
         [] {
             auto source = GpuImageSource::create(PlatformImage(RandomImage(2, 2, 1)));
             auto filter = GpuFilter::create(kPassThrough);
             // A single-input filter has only slot 0, so attaching at slot 1 returns false.
             return source->addTarget(filter, 1);
         },
         "has no input 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool succeeded = true;
        const std::string log = LogOf([&] { succeeded = c.succeeds(); });
        EXPECT_FALSE(succeeded);
        EXPECT_NE(log.find(c.cause), std::string::npos) << log;
        // Each failure writes exactly one line: the count of '\n' characters must be one, and that
        // line must contain the expected cause.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}
