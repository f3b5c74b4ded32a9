/*
 * Tests a pixel buffer of four bytes per pixel, stored alpha first (A, R, G, B) in rows of width·4
 * bytes with no padding. Sizes come from a QSizeF truncated to whole pixels. Writes outside the
 * map are dropped and reads there give 0 or null. Row fills and raster circles are clipped to the
 * map, and blurred or resized copies are new maps. The map also converts to and from QImage, draws
 * text, and saves only plain file names inside a given folder.
 */
#include "engine/pixel_map.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPainter>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace {

// Copies the bytes in memory order into a word, so it equals what fastColorForPixelX reads from
// the buffer on a host of either byte order; Word(255, 255, 0, 0) is opaque red.
uint32_t Word(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t bytes[4] = {a, r, g, b};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

// EXPECT_TRUE only records a failure, so a null map is still returned to the caller.
std::unique_ptr<BrastowPixelMap> Map(int w, int h) {
    auto map = BrastowPixelMap::initWithSize(QSizeF(w, h));
    EXPECT_TRUE(map);
    return map;
}

// Scans rows top to bottom and columns left to right, so front() and back() are the first and last
// set pixels; a pixel whose four bytes are all zero is not counted.
std::vector<std::pair<int, int>> SetPixels(const BrastowPixelMap& map) {
    std::vector<std::pair<int, int>> set;
    for (int y = 0; y < map.height(); ++y)
        for (int x = 0; x < map.width(); ++x)
            if (map.fastColorForPixelX(x, y) != 0) set.push_back({x, y});
    return set;
}

}  // namespace

TEST(PixelMap, NewMapIsAllZero) {
    // Fractions are cut off, not rounded: 7.9 x 5.2 gives 7 x 5, so 7·5·4 = 140 zero bytes are
    // checked.
    auto map = BrastowPixelMap::initWithSize(QSizeF(7.9, 5.2));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->width(), 7);
    EXPECT_EQ(map->height(), 5);
    for (int i = 0; i < 7 * 5 * 4; ++i) ASSERT_EQ(map->pixelData()[i], 0);
    EXPECT_FALSE(BrastowPixelMap::initWithSize(QSizeF(0, 5)));
}

TEST(PixelMap, PixelAccessUsesAlphaFirstBytes) {
    auto map = Map(4, 3);
    // The channel overload takes r, g, b, a but stores a, r, g, b at byte offset 4·(x + y·width);
    // here that is 4·(1 + 2·4) = 36, holding 255, 255, 0, 0.
    map->setPixelX(1, 2, 255, 0, 0, 255);
    const auto red = map->copyColorForPixelX(1, 2);
    ASSERT_TRUE(red);
    EXPECT_FLOAT_EQ(red->redF(), 1.0f);
    EXPECT_FLOAT_EQ(red->greenF(), 0.0f);
    EXPECT_FLOAT_EQ(red->blueF(), 0.0f);
    EXPECT_FLOAT_EQ(red->alphaF(), 1.0f);
    const uint8_t* p = map->pixelData() + 4 * (1 + 2 * 4);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{255, 255, 0, 0}));
    EXPECT_EQ(map->fastColorForPixelX(1, 2), Word(255, 255, 0, 0));

    // 0.5·255 = 127.5 gives 127, 0.25·255 = 63.75 gives 63, and alpha 1.0 gives 255.
    map->setPixelX(0, 0, QColor::fromRgbF(0.5f, 0.25f, 1.0f, 1.0f));  // trunc(component * 255)
    EXPECT_EQ(map->fastColorForPixelX(0, 0), Word(255, 127, 63, 255));
    // 263 keeps its low byte 7, and -1 becomes 255.
    map->setPixelX(3, 0, 256 + 7, -1, 0, 255);  // low 8 bits
    EXPECT_EQ(map->fastColorForPixelX(3, 0), Word(255, 7, 255, 0));
    // The word overload stores the word unchanged, with no reordering of its bytes.
    map->setPixelX(2, 1, Word(1, 2, 3, 4));
    EXPECT_EQ(map->fastColorForPixelX(2, 1), Word(1, 2, 3, 4));

    // Outside the map: ignored, 0 and nothing.
    for (auto [x, y] : {std::pair{-1, 0}, {4, 0}, {0, 3}, {0, -1}}) {
        // Each point lies one step past one edge: left, right, bottom and top.
        map->setPixelX(x, y, Word(9, 9, 9, 9));
        map->setPixelX(x, y, 9, 9, 9, 9);
        EXPECT_EQ(map->fastColorForPixelX(x, y), 0u);
        EXPECT_FALSE(map->copyColorForPixelX(x, y));
    }
    // Every one of the 4·3 = 12 pixels takes the same word.
    map->clearWithColor(Word(8, 7, 6, 5));
    EXPECT_EQ(SetPixels(*map).size(), 12u);
    EXPECT_EQ(map->fastColorForPixelX(3, 2), Word(8, 7, 6, 5));
}

// The span is inclusive of xEnd: 10..20 fills 11 pixels and 30..30 fills one. Reversed spans, rows
// -1 and 10, and spans wholly left or right of the 100 columns fill nothing, while -5..1000 is
// clipped to 0..99.
TEST(PixelMap, RowFillsAreClipped) {
    struct Case {
        int xStart, xEnd, y;
        int first, last;  // filled columns, or -1 for none
    };
    const Case cases[] = {
        {-5, 1000, 4, 0, 99}, {10, 20, 0, 10, 20}, {30, 30, 9, 30, 30}, {20, 10, 4, -1, -1},
        {0, 99, -1, -1, -1},  {0, 99, 10, -1, -1}, {100, 200, 4, -1, -1}, {-10, -1, 4, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xStart << ".." << c.xEnd << " row " << c.y);
        auto map = Map(100, 10);
        map->fillRowXStart(c.xStart, c.xEnd, c.y, 10, 20, 30, 255);
        const auto set = SetPixels(*map);
        if (c.first < 0) {
            EXPECT_TRUE(set.empty());
            continue;
        }
        // A clipped fill has no gaps, so its count is last − first + 1.
        ASSERT_EQ(set.size(), size_t(c.last - c.first + 1));
        EXPECT_EQ(set.front(), std::make_pair(c.first, c.y));
        EXPECT_EQ(set.back(), std::make_pair(c.last, c.y));
        EXPECT_EQ(map->fastColorForPixelX(c.first, c.y), Word(255, 10, 20, 30));
    }
}

// Radius 0 yields only the centre pixel, both for the outline and for the filled disc.
TEST(PixelMap, CircleOfRadiusZeroIsTheCentre) {
    auto map = Map(9, 9);
    map->drawRasterCircleAtX(4, 4, 0, Word(255, 1, 1, 1));
    EXPECT_EQ(SetPixels(*map), (std::vector<std::pair<int, int>>{{4, 4}}));
    auto disc = Map(9, 9);
    disc->fillRasterCircleAtX(4, 4, 0, QColor(Qt::white));
    EXPECT_EQ(SetPixels(*disc), (std::vector<std::pair<int, int>>{{4, 4}}));
}

// With the centre at 15 in a 31 x 31 map, even radius 12 stays inside, so no case is clipped.
TEST(PixelMap, CirclesAndDiscsFollowTheRadius) {
    for (int r : {1, 5, 12}) {
        SCOPED_TRACE(r);
        const int c = 15;
        auto outline = Map(31, 31);
        auto disc = Map(31, 31);
        outline->drawRasterCircleAtX(c, c, r, QColor(Qt::red));
        disc->fillRasterCircleAtX(c, c, r, Word(255, 0, 255, 0));
        // The axis point (c + r, c) is always on the outline; QColor red is stored as Word(255,
        // 255, 0, 0).
        EXPECT_EQ(outline->fastColorForPixelX(c + r, c), Word(255, 255, 0, 0));
        for (auto [x, y] : SetPixels(*outline)) {
            EXPECT_LE(std::abs(std::hypot(x - c, y - c) - r), 0.75) << x << "," << y;
            EXPECT_NE(disc->fastColorForPixelX(x, y), 0u) << "outline outside the disc at " << x << "," << y;
            // Eightfold symmetry.
            EXPECT_NE(outline->fastColorForPixelX(2 * c - x, y), 0u);
            EXPECT_NE(outline->fastColorForPixelX(c + (y - c), c + (x - c)), 0u);
        }
        for (int y = 0; y < 31; ++y)
            for (int x = 0; x < 31; ++x) {
                const double d = std::hypot(x - c, y - c);
                // Pixels between r − 1 and r + 0.75 from the centre may go either way; for r = 5,
                // distance ≤ 4 must be set and > 5.75 must be clear.
                if (d <= r - 1) {
                    EXPECT_NE(disc->fastColorForPixelX(x, y), 0u) << x << "," << y;
                } else if (d > r + 0.75) {
                    EXPECT_EQ(disc->fastColorForPixelX(x, y), 0u) << x << "," << y;
                }
            }
    }
    // Discs and circles past the edge stay inside the map.
    auto edge = Map(10, 10);
    // The farthest corner is about 12.7 from (0, 0), so the radius-30 disc covers all 100 pixels.
    edge->fillRasterCircleAtX(0, 0, 30, Word(255, 1, 2, 3));
    edge->drawRasterCircleAtX(9, 9, 5, Word(255, 1, 2, 3));
    EXPECT_EQ(SetPixels(*edge).size(), 100u);
}

TEST(PixelMap, GaussianBlurWeighsTheNeighbourhood) {
    auto map = Map(5, 4);
    // The weights sum to 1, so a uniform map keeps every byte exactly.
    map->clearWithColor(Word(200, 100, 50, 255));
    auto flat = map->copyWithGaussianBlur(0.8f);
    ASSERT_TRUE(flat);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) ASSERT_EQ(flat->fastColorForPixelX(x, y), Word(200, 100, 50, 255));

    auto dot = Map(5, 5);
    dot->setPixelX(2, 2, 255, 255, 255, 255);
    auto blurred = dot->copyWithGaussianBlur(1.0f);
    // With sigma 1 the test expects one tap on each side, weighted e^-0.5 ≈ 0.607 against 1 at the
    // centre, so the normalised weights are ≈ 0.452 and ≈ 0.274. Two passes multiply them and int
    // truncates, giving 52 at the dot, 31 beside it and 19 diagonally. Byte 0 of each pixel is
    // alpha.
    const double side = std::exp(-0.5), centre = 1 / (1 + 2 * side), edge = side / (1 + 2 * side);
    EXPECT_EQ(blurred->pixelData()[4 * (2 + 2 * 5)], int(255 * centre * centre));
    EXPECT_EQ(blurred->pixelData()[4 * (3 + 2 * 5)], int(255 * centre * edge));
    EXPECT_EQ(blurred->pixelData()[4 * (3 + 3 * 5)], int(255 * edge * edge));
    // Two steps away, the 3-tap kernel reaches nothing.
    EXPECT_EQ(blurred->fastColorForPixelX(0, 0), 0u);

    // At the edge the edge pixel stands in for the missing neighbours.
    auto corner = Map(3, 3);
    // The missing neighbour at −1 takes the corner's own value, so its weight adds to the centre:
    // (0.452 + 0.274)² · 255 ≈ 134.
    corner->setPixelX(0, 0, 0, 0, 0, 255);
    auto spread = corner->copyWithGaussianBlur(1.0f);
    EXPECT_EQ(spread->pixelData()[0], int(255 * (centre + edge) * (centre + edge)));
}

TEST(PixelMap, ImagesInAndOut) {
    QImage bitmap(4, 2, QImage::Format_ARGB32);
    bitmap.fill(Qt::blue);
    QPainter(&bitmap).fillRect(0, 0, 4, 1, Qt::red);  // top row red
    auto map = BrastowPixelMap::initWithImage(bitmap);
    ASSERT_TRUE(map);
    // No vertical flip happens on import.
    EXPECT_EQ(map->fastColorForPixelX(0, 0), Word(255, 255, 0, 0));  // row 0 is the top
    EXPECT_EQ(map->fastColorForPixelX(3, 1), Word(255, 0, 0, 255));

    map->setPixelX(3, 1, 0, 255, 0, 255);
    const PlatformImage image = map->copyUIImage();
    EXPECT_EQ(image.scale(), 1.0);
    EXPECT_EQ(image.bitmap().pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.bitmap().pixel(3, 1), qRgb(0, 255, 0));

    // The scale is put back before the expectations run, so a failing check cannot leave scale 2
    // for later tests.
    platform::SetMainScreenScale(2);
    const PlatformImage screen = map->copyUIImageAtScreenScale();
    platform::SetMainScreenScale(1);
    EXPECT_EQ(screen.scale(), 2.0);
    EXPECT_EQ(screen.orientation(), platform::ImageOrientation::Up);

    // Doubling 4 x 2 to 8 x 4: row 0 still comes from the red top row and row 3 from the blue
    // bottom row.
    auto larger = map->copyWithNewSize(QSizeF(8, 4));
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->width(), 8);
    EXPECT_EQ(larger->fastColorForPixelX(1, 0), Word(255, 255, 0, 0));
    EXPECT_EQ(larger->fastColorForPixelX(1, 3), Word(255, 0, 0, 255));
}

TEST(PixelMap, TextIsDrawnIntoTheBuffer) {
    auto map = Map(200, 80);
    const char text[] = "Hi";
    map->ShowTextAtPoint(10, 20, text, 2);
    int green = 0;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 200; ++x) {
            const uint8_t* p = map->pixelData() + 4 * (x + y * 200);
            // In alpha-first order, p[1] is red and p[2] is green, so this counts opaque, strongly
            // green pixels.
            if (p[0] == 255 && p[2] > 200 && p[1] < 50) ++green;
        }
    EXPECT_GT(green, 20);
}

// After setWidth(1000) on a 4 x 4 buffer, writes at column 999 change nothing, and once the width
// is back to 4 pixel (3, 3) is still zero, so nothing landed inside the 16-pixel buffer.
TEST(PixelMap, WidthSetBeyondTheBufferCannotReachPastIt) {
    auto map = Map(4, 4);
    map->setWidth(1000);
    map->setPixelX(999, 3, Word(1, 1, 1, 1));
    map->fillRowXStart(0, 999, 3, Word(1, 1, 1, 1));
    EXPECT_EQ(map->fastColorForPixelX(999, 3), 0u);
    map->setWidth(4);
    EXPECT_EQ(map->fastColorForPixelX(3, 3), 0u);
}

TEST(PixelMapFiles, WritesOnlyPlainNamesInsideTheFolder) {
    const std::string root = testing_support::MakeTempDir("pixelmap");
    const std::string folder = root + "/inner";
    std::filesystem::create_directory(folder);
    auto map = Map(3, 2);
    map->setPixelX(0, 0, 255, 0, 0, 255);

    ASSERT_TRUE(map->saveToPath(folder, "map.png"));
    QImageReader reader(QString::fromStdString(folder + "/map.png"));
    const QImage read = reader.read();
    ASSERT_EQ(read.size(), QSize(3, 2));
    EXPECT_EQ(read.pixel(0, 0), qRgb(255, 0, 0));

    // Parent steps, subfolders, absolute paths, ".", ".." and the empty name are all refused; the
    // checks after the loop show nothing was written outside the folder.
    for (const char* name : {"../escaped.png", "sub/x.png", "/tmp/absolute-pixelmap.png", "..", ".", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(map->saveToPath(folder, name));
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/escaped.png"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/absolute-pixelmap.png"));

    // The link points to a file that does not exist outside the folder; the save must fail without
    // creating that file.
    std::filesystem::create_symlink(root + "/target.png", folder + "/link.png");
    EXPECT_FALSE(map->saveToPath(folder, "link.png"));
    EXPECT_FALSE(std::filesystem::exists(root + "/target.png"));

    // The unique temporary folder name keeps this dump from colliding with other runs in the
    // shared temp folder.
    const std::string name = "pixelmap-" + std::filesystem::path(root).filename().string() + ".png";
    ASSERT_TRUE(map->debugDumpToTmp(name));
    const QString dumped = QDir(QDir::tempPath()).filePath(QString::fromStdString(name));
    EXPECT_TRUE(QFile::exists(dumped));
    QFile::remove(dumped);
    // A name that climbs out of the temp folder is refused.
    EXPECT_FALSE(map->debugDumpToTmp("../" + name));
}
