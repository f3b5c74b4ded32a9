// Image import on arbitrary file contents: the photo readers of every format (whose photos come
// opaque), the portrait matte reader, and the engine's bridge from a read photo to its pixel matrix.
#include "engine/image_bridge.h"
#include "fuzz/fuzz_support.h"
#include "platform/image/image_file.h"
#include "platform/image/portrait_matte.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const platform::ImageReadResult read = platform::ReadPhotoData(bytes);
    if (read.image.isNull() == read.error.empty()) __builtin_trap();  // a result or a reason, never both
    if (!read.image.isNull()) {
        const QImage& bitmap = read.image.bitmap();  // a photo comes opaque, put on white
        for (int y = 0; y < bitmap.height(); ++y)
            for (int x = 0; x < bitmap.width(); ++x)
                if (qAlpha(bitmap.pixel(x, y)) != 255) __builtin_trap();
        const cv::Mat pixels = MatFromUIImage(read.image);
        if (pixels.empty()) __builtin_trap();
    }
    const platform::MatteReadResult matte = platform::ReadPortraitEffectsMatte(bytes);
    if (!matte.matte.isNull() && (matte.matte.width() < 1 || matte.matte.height() < 1)) __builtin_trap();
    return 0;
}
