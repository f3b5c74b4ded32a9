// Peak memory of opening a photo at the pixel bound (10000 x 10000), against the size of its
// 8-bit RGBA picture (400 MB): the reader alone, and the source chooser's whole road (the picked
// file decoded, the stored full-size copy, the limited source handed over).
// - OpenPhoto/Reader/<kind>: ReadImageFile.
// - OpenPhoto/Road/<kind>: InfoForFile, then PreparePickedPhoto and TakePreparedPhoto.
// Kinds: PNG8 (RGB, 8 bits), PNG16 (RGB, 16 bits), PNG16Alpha (RGBA, 16 bits), PNG8Interlaced.
// The files are made once per run in the temporary folder (about 10 s each).
#include "app/source_view_controller.h"
#include "peak_memory.h"
#include "platform/image/image_file.h"
#include "platform/photos/image_picker.h"

#include <QDir>
#include <QStandardPaths>
#include <benchmark/benchmark.h>
#include <png.h>

#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// The side of every fixture in pixels; its 8-bit RGBA picture is 4 * 10000 * 10000 = 400,000,000
// bytes, about 381.5 MB in the MiB units of the RGBA_MB counter.
constexpr int kSide = 10000;

// One fixture format; its name keys the fixture cache and goes into both the file name and the
// benchmark name, so each name must be distinct.
struct Kind {
    const char* name;
    int bitDepth;
    bool alpha;
    bool interlaced;
};

// A photo-like picture (smooth gradients with a little noise) written with libpng.
bool WritePng(const std::string& path, const Kind& kind) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // libpng jumps back here on an error, which clears ok and falls through to the destroy and
    // close below.
    if (ok && setjmp(png_jmpbuf(png))) ok = false;
    if (ok) {
        png_init_io(png, out);
        png_set_compression_level(png, 1);
        const int channels = kind.alpha ? 4 : 3;
        png_set_IHDR(png, info, kSide, kSide, kind.bitDepth, kind.alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                     kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        if (kind.bitDepth == 16) png_set_swap(png);  // rows below in the machine's byte order
        const int bytes = kind.bitDepth / 8;
        std::vector<unsigned char> row(size_t(kSide) * channels * bytes);
        uint32_t noise = 12345;
        // For Adam7, libpng asks for every full row once per pass and takes that pass's pixels
        // from it, so the whole picture is generated seven times.
        const int passes = kind.interlaced ? png_set_interlace_handling(png) : 1;
        for (int pass = 0; pass < passes; ++pass) {
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; ++x) {
                    // A linear congruential step; its top six bits (0..63) add a little noise to
                    // the third channel.
                    noise = noise * 1664525u + 1013904223u;
                    const unsigned values[4] = {unsigned(x) * 65535u / kSide, unsigned(y) * 65535u / kSide,
                                                (unsigned(x + y) * 32767u / kSide) + (noise >> 26), 65535u};
                    for (int c = 0; c < channels; ++c) {
                        // Samples are interleaved per pixel, each `bytes` wide: channel c of pixel
                        // x starts at (x * channels + c) * bytes.
                        unsigned char* at = &row[(size_t(x) * channels + c) * bytes];
                        if (bytes == 2) {
                            at[0] = static_cast<unsigned char>(values[c] & 0xFF);
                            at[1] = static_cast<unsigned char>(values[c] >> 8);
                        } else {
                            // 8-bit files keep the high byte of the same 16-bit value, so 65535
                            // becomes 255.
                            at[0] = static_cast<unsigned char>(values[c] >> 8);
                        }
                    }
                }
                png_write_row(png, row.data());
            }
        }
        png_write_end(png, info);
    }
    png_destroy_write_struct(&png, &info);
    return std::fclose(out) == 0 && ok;
}

QString FixtureFor(const Kind& kind) {
    // Fixtures found in this run are remembered by kind name, and a file already at the path is
    // used as it is, so a run writes each one at most once.
    static std::map<std::string, QString> made;
    if (auto it = made.find(kind.name); it != made.end()) return it->second;
    const QString path = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                             .filePath(QString("lumetto-bench-%1-%2.png").arg(kind.name).arg(kSide));
    // A failed write is not cached and returns an empty path, so a later call tries again and
    // OpenPhoto skips with an error.
    if (!QFile::exists(path) && !WritePng(path.toStdString(), kind)) return {};
    return made[kind.name] = path;
}

void OpenPhoto(benchmark::State& state, Kind kind, bool road) {
    const QString path = FixtureFor(kind);
    if (path.isEmpty()) {
        state.SkipWithError("cannot write the photo");
        return;
    }
    // Stays -1 unless a peak could be read, so no memory counters are set then.
    double peakMB = -1;
    for (auto _ : state) {
        // Freed heap goes back to the system first, so VmRSS before the open does not include
        // memory kept from earlier runs; the high-water mark is then reset to the current resident
        // size.
        malloc_trim(0);
        const bool peakKnown = bench_support::ResetPeakResident();
        const long before = bench_support::StatusKilobytes("VmRSS:");
        bool opened = false;
        if (road) {
            photos::SetPhotoLibraryAuthorizationStatus(photos::AuthorizationStatus::Authorized);
            const PreparedPhoto prepared =
                SourceViewController::PreparePickedPhoto(photos::ImagePickerController::InfoForFile(path), true);
            opened = SourceViewController::TakePreparedPhoto(prepared, nullptr, nullptr);
        } else {
            const platform::ImageReadResult read = platform::ReadImageFile(path);
            opened = !read.image.isNull();
            benchmark::DoNotOptimize(read.image.bitmap().constBits());
        }
        const long peak = bench_support::StatusKilobytes("VmHWM:");
        if (!opened) state.SkipWithError("the photo does not open");
        // Kilobytes to MB: a peak of 1,200,000 kB over 400,000 kB before gives 781.25 MB.
        if (peakKnown && before >= 0 && peak >= 0) peakMB = static_cast<double>(peak - before) / 1024.0;
        // The stored source image and portrait matte are cleared after the peak is read, so the
        // next benchmark does not start with them held.
        _StoredSourceImage = {};
        _StoredPortraitMatte = {};
    }
    const double rgbaMB = 4.0 * kSide * kSide / (1024.0 * 1024.0);
    if (peakMB >= 0) {
        state.counters["PeakMB"] = peakMB;
        state.counters["RGBA_MB"] = rgbaMB;
        // The peak in picture sizes: 800 MB over 381.5 MB is about 2.1.
        state.counters["PeakPerRGBA"] = peakMB / rgbaMB;
    }
}

// Registers eight benchmarks at static initialisation, the Reader ones first; one iteration each,
// as a fixture is slow to open.
const bool kRegistered = [] {
    const Kind kinds[] = {{"PNG8", 8, false, false},
                          {"PNG16", 16, false, false},
                          {"PNG16Alpha", 16, true, false},
                          {"PNG8Interlaced", 8, false, true}};
    for (const bool road : {false, true})
        for (const Kind& kind : kinds)
            benchmark::RegisterBenchmark((std::string("OpenPhoto/") + (road ? "Road/" : "Reader/") + kind.name).c_str(),
                                         OpenPhoto, kind, road)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
    return true;
}();

}  // namespace
