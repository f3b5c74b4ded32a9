#include "platform/image/image_file.h"

#include "platform/image/heif_decoding_work.h"
#include "platform/image/png_bands.h"

#include "platform/foundation/log.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <QSysInfo>
#include <libheif/heif.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <new>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

ImageReadResult Failed(ImageReadFailure failure, std::string error) {
    ImageReadResult result;
    result.error = std::move(error);
    result.failure = failure;
    result.tooLarge = failure == ImageReadFailure::TooLarge;
    return result;
}

ImageReadResult Damaged(std::string error) { return Failed(ImageReadFailure::Damaged, std::move(error)); }

ImageReadResult TooLarge(long long w, long long h) {
    return Failed(ImageReadFailure::TooLarge,
                  "the picture is too large to open (" + std::to_string(w) + " x " + std::to_string(h) + ")");
}

bool LooksLikeHeif(const QByteArray& data) {
    if (data.size() < 12) return false;
    if (data.mid(4, 4) != "ftyp") return false;
    const QByteArray brand = data.mid(8, 4);
    return brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "heim" ||
           brand == "heis" || brand == "hevc" || brand == "hevx" || brand == "avif";
}

// Reads the EXIF orientation tag from a block that starts at the TIFF header.
int ExifOrientationFromTiff(const unsigned char* p, size_t n) {
    if (n < 8) return 1;
    const bool little = p[0] == 'I' && p[1] == 'I';
    if (!little && !(p[0] == 'M' && p[1] == 'M')) return 1;
    auto u16 = [&](size_t o) -> unsigned {
        if (o + 2 > n) return 0;
        return little ? (p[o] | (p[o + 1] << 8)) : ((p[o] << 8) | p[o + 1]);
    };
    auto u32 = [&](size_t o) -> size_t {
        if (o + 4 > n) return 0;
        return little ? (size_t(p[o]) | size_t(p[o + 1]) << 8 | size_t(p[o + 2]) << 16 | size_t(p[o + 3]) << 24)
                      : (size_t(p[o]) << 24 | size_t(p[o + 1]) << 16 | size_t(p[o + 2]) << 8 | size_t(p[o + 3]));
    };
    const size_t ifd = u32(4);
    if (ifd + 2 > n) return 1;
    const unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + size_t(i) * 12;
        if (entry + 12 > n) break;
        if (u16(entry) == 0x0112) {
            const unsigned value = u16(entry + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

// A HEIF refusal in this program's words; the decoder's own text goes to the log only. The
// pixel bound is checked before decoding, so a limit the decoder hits (set from the sizes the
// file announces) means coded data larger than announced: a damaged file, as any other error.
ImageReadResult HeifRefusal(const std::string& what, const heif_error& err) {
    Log("HEIF decoder: " + what + ": " + (err.message ? err.message : ""));
    if (err.subcode == heif_suberror_Security_limit_exceeded)
        return Damaged("the HEIF picture is larger than its file announces (the file is damaged)");
    return Damaged(what + " (the file is damaged)");
}

// What becomes of a picture's transparency as it is read: kept (bundle pictures, mattes) or put
// on white (photos).
enum class Transparency { Kept, OnWhite };

ImageReadResult DecodeHeif(const QByteArray& data, Transparency transparency) {
    ImageReadResult result;
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
    // The tiles of a picture are decoded on every core.
    heif_context_set_max_decoding_threads(ctx.get(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), data.constData(),
                                                                size_t(data.size()), nullptr);
    if (err.code != heif_error_Ok) {
        return HeifRefusal("the HEIF file cannot be read", err);
    }
    heif_image_handle* rawHandle = nullptr;
    err = heif_context_get_primary_image_handle(ctx.get(), &rawHandle);
    if (err.code != heif_error_Ok) {
        return HeifRefusal("the HEIF file has no primary picture", err);
    }
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle,
                                                                                   heif_image_handle_release);
    const long long w = heif_image_handle_get_width(handle.get());
    const long long h = heif_image_handle_get_height(handle.get());
    if (w <= 0 || h <= 0) {
        return Damaged("the HEIF picture has no size");
    }
    if (w * h > kMaxImagePixels) {
        return TooLarge(w, h);
    }
    // The coded size as announced, before any rotation or crop (the decoder ignores those).
    const long long announcedWidth = heif_image_handle_get_ispe_width(handle.get());
    const long long announcedHeight = heif_image_handle_get_ispe_height(handle.get());
    if (announcedWidth * announcedHeight > kMaxImagePixels) {
        return TooLarge(announcedWidth, announcedHeight);
    }
    heif_item_id primaryId = 0;
    err = heif_context_get_primary_image_ID(ctx.get(), &primaryId);
    const std::string implausible = err.code == heif_error_Ok ? heif::PrepareDecoding(ctx.get(), data, primaryId)
                                                               : std::string("it names no primary picture");
    if (!implausible.empty()) {
        return Damaged("the HEIF file cannot be a photo: " + implausible);
    }
    // EXIF orientation, kept as the image's orientation.
    int exifOrientation = 1;
    heif_item_id exifId = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &exifId, 1) == 1) {
        const size_t size = heif_image_handle_get_metadata_size(handle.get(), exifId);
        if (size > 4 && size < (64u << 20)) {
            std::vector<unsigned char> exif(size);
            if (heif_image_handle_get_metadata(handle.get(), exifId, exif.data()).code == heif_error_Ok) {
                // The block starts with a 4-byte offset to the TIFF header.
                const size_t offset = 4 + (size_t(exif[0]) << 24 | size_t(exif[1]) << 16 | size_t(exif[2]) << 8 | exif[3]);
                if (offset < size) exifOrientation = ExifOrientationFromTiff(exif.data() + offset, size - offset);
            }
        }
    }
    heif_decoding_options* options = heif_decoding_options_alloc();
    options->ignore_transformations = 1;  // orientation stays a property of the image
    heif_image* rawImage = nullptr;
    err = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options);
    heif_decoding_options_free(options);
    if (err.code != heif_error_Ok || !rawImage) {
        return HeifRefusal("the HEIF picture cannot be decoded", err);
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int iw = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int ih = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!pixels || iw <= 0 || ih <= 0 || stride < iw * 4) {
        return Damaged("the HEIF picture has no pixels");
    }
    if (!DecodedSizeMatches(announcedWidth, announcedHeight, iw, ih)) {
        return Damaged("the HEIF picture is damaged: its header says " + std::to_string(announcedWidth) + " x " +
                       std::to_string(announcedHeight) + ", its data holds " + std::to_string(iw) + " x " +
                       std::to_string(ih));
    }
    QImage bitmap(iw, ih, QImage::Format_RGBA8888);
    if (bitmap.isNull()) {
        return Failed(ImageReadFailure::TooLarge, "no memory for the HEIF picture");
    }
    for (int y = 0; y < ih; ++y) memcpy(bitmap.scanLine(y), pixels + size_t(y) * size_t(stride), size_t(iw) * 4);
    QImage converted = bitmap.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (transparency == Transparency::OnWhite && heif_image_handle_has_alpha_channel(handle.get()))
        PutOnWhite(converted);
    result.image = PlatformImage(std::move(converted), 1.0, OrientationFromExif(exifOrientation));
    return result;
}

// Where a JPEG's picture ends: its marker structure, followed from the start of the image
// through the segment lengths and the entropy-coded scans, up to the end-of-image marker; -1
// when the data ends before it (the decoder would fill the missing part with grey instead of
// failing). Data after the end-of-image marker (thumbnails, depth maps, maker data) does not
// count. p[i] gives the byte at i (0 <= i < n), p.next(i, n) where the next 0xFF byte from i on
// lies (n when none).
template <class Bytes>
qint64 JpegEnd(const Bytes& p, const qint64 n) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return -1;
    bool sawScan = false;
    qint64 i = 2;
    while (i < n) {
        // The next marker; stray bytes before it are skipped as the decoder does.
        i = p.next(i, n);
        while (i < n && p[i] == 0xFF) ++i;
        if (i >= n) return -1;
        const unsigned char marker = static_cast<unsigned char>(p[i++]);
        if (marker == 0xD9) return sawScan ? i : -1;  // end of image
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (i + 2 > n) return -1;
        const qint64 length = (qint64(p[i]) << 8) | p[i + 1];
        if (length < 2 || i + length > n) return -1;
        i += length;
        if (marker != 0xDA) continue;
        // Entropy-coded data up to the next marker other than a restart marker.
        sawScan = true;
        for (;;) {
            i = p.next(i, n);
            if (i + 1 >= n) return -1;
            const int next = p[i + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                i += next == 0xFF ? 1 : 2;
                continue;
            }
            break;
        }
    }
    return -1;
}

// Bytes of data in memory, as JpegEnd reads them.
struct MemoryBytes {
    const unsigned char* p;
    int operator[](qint64 i) const { return p[i]; }
    qint64 next(qint64 i, qint64 n) const {
        if (i >= n) return n;
        const void* at = std::memchr(p + i, 0xFF, size_t(n - i));
        return at ? static_cast<const unsigned char*>(at) - p : n;
    }
};

// Bytes of a file, read forward through a window as JpegEnd asks for them: a scan of the
// whole picture costs the window, not the file.
class FileBytes {
public:
    struct ReadFailed {};
    explicit FileBytes(QIODevice& file) : file_(file) {}
    int operator[](qint64 i) const {
        if (i < start_ || i >= start_ + static_cast<qint64>(window_.size())) fill(i);
        return i - start_ < static_cast<qint64>(window_.size()) ? static_cast<unsigned char>(window_[size_t(i - start_)])
                                                                  : -1;
    }
    qint64 next(qint64 i, qint64 n) const {
        while (i < n) {
            if (i < start_ || i >= start_ + static_cast<qint64>(window_.size())) fill(i);
            const qint64 end = std::min(n, start_ + static_cast<qint64>(window_.size()));
            const void* at = std::memchr(window_.data() + (i - start_), 0xFF, size_t(end - i));
            if (at) return start_ + (static_cast<const char*>(at) - window_.data());
            i = end;
        }
        return n;
    }

private:
    void fill(qint64 i) const {
        constexpr qint64 kWindow = 1 << 20;
        start_ = i;
        window_.resize(size_t(kWindow));
        const qint64 got = file_.seek(i) ? file_.read(window_.data(), kWindow) : -1;
        if (got <= 0) throw ReadFailed{};  // the caller asks only within the file's size
        window_.resize(size_t(got));
    }
    QIODevice& file_;
    mutable std::vector<char> window_;
    mutable qint64 start_ = 0;
};

bool IsTruncatedJpeg(const QByteArray& data) {
    if (data.size() < 4 || uchar(data[0]) != 0xFF || uchar(data[1]) != 0xD8) return false;  // not a JPEG
    return JpegEnd(MemoryBytes{reinterpret_cast<const unsigned char*>(data.constData())}, data.size()) < 0;
}

// Whether a BMP's run-length pixels (8 or 4 bits) reach their end-of-picture code or fill every
// row before the data ends. The decoder stops at the end of the data and leaves the rest black.
bool RunLengthRowsComplete(const unsigned char* p, qsizetype n, long long width, long long rows, uint32_t bits) {
    long long row = 0, x = 0;
    qsizetype i = 0;
    while (row < rows) {
        if (i + 2 > n) return row == rows - 1 && x >= width;
        const int count = p[i], code = p[i + 1];
        i += 2;
        if (count > 0) {  // a run of one value
            x += count;
        } else if (code == 0) {  // end of row
            ++row, x = 0;
        } else if (code == 1) {  // end of picture
            return true;
        } else if (code == 2) {  // move right and down
            if (i + 2 > n) return false;
            x += p[i], row += p[i + 1];
            i += 2;
        } else {  // code pixels given one by one, padded to 16 bits
            const qsizetype bytes = bits == 8 ? code : (code + 1) / 2;
            i += bytes + (bytes & 1);
            if (i > n) return false;
            x += code;
        }
    }
    return true;
}

// A BMP whose pixel rows run past the end of the file: the decoder would paint the missing
// rows black.
bool IsTruncatedBmp(const QByteArray& data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype n = data.size();
    if (n < 26 || p[0] != 'B' || p[1] != 'M') return false;
    auto le = [&](qsizetype at, int bytes) {
        uint32_t v = 0;
        for (int k = bytes - 1; k >= 0; --k) v = v << 8 | p[at + k];
        return v;
    };
    const uint32_t offset = le(10, 4), header = le(14, 4);
    long long w, h;
    uint32_t bits, compression = 0;
    // The decoder reads these header sizes with 32-bit fields, refuses 16 and reads any other
    // size (even 0) as the 12-byte header with 16-bit fields.
    if (header == 40 || header == 64 || header == 108 || header == 124) {
        if (n < 34) return false;
        w = int32_t(le(18, 4)), h = int32_t(le(22, 4)), bits = le(28, 2), compression = le(30, 4);
    } else if (header != 16) {
        w = le(18, 2), h = le(20, 2), bits = le(24, 2);
    } else {
        return false;
    }
    const long long rows = h < 0 ? -h : h;
    if (w <= 0 || rows == 0 || bits == 0 || bits > 32 || w * rows > kMaxImagePixels) return false;
    if (offset < 14 + header) return false;  // an odd layout: left to the decoder
    if ((compression == 1 && bits == 8) || (compression == 2 && bits == 4))
        return !RunLengthRowsComplete(p + std::min<qsizetype>(offset, n), n - std::min<qsizetype>(offset, n), w, rows,
                                      bits);
    // Embedded (JPEG, PNG) pixels have no fixed size; the decoder checks those.
    if (compression != 0 && compression != 3 && compression != 6) return false;
    const long long stride = (w * bits + 31) / 32 * 4;
    const long long lastRow = (w * bits + 7) / 8;
    return offset > uint32_t(n) || (rows - 1) * stride + lastRow > n - offset;
}

// A GIF whose first picture's compressed data delivers fewer pixels than the picture holds
// (or that ends before it): the decoder would fill the rest with the background.
// Where a GIF's first picture is described (its left, top, width and height follow the 0x2C
// byte); -1 when the file ends before it, -2 when it is not a GIF.
qsizetype FirstGifPicture(const QByteArray& data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype n = data.size();
    if (n < 13 || std::memcmp(p, "GIF8", 4) != 0) return -2;
    qsizetype i = 13;
    if (p[10] & 0x80) i += qsizetype(3) << ((p[10] & 7) + 1);  // global colour table
    // Extensions up to the first picture.
    while (i < n && p[i] == 0x21) {
        i += 2;
        while (i < n && p[i] != 0) i += p[i] + 1;
        ++i;
    }
    return i + 11 > n || p[i] != 0x2C ? -1 : i;
}

// The canvas a GIF decodes to: its screen, grown to hold its first picture.
QSize GifCanvasSize(const QByteArray& data) {
    const qsizetype i = FirstGifPicture(data);
    if (i < 0) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    auto le16 = [&](qsizetype at) { return int(p[at] | p[at + 1] << 8); };
    return QSize(std::max(le16(6), le16(i + 1) + le16(i + 5)), std::max(le16(8), le16(i + 3) + le16(i + 7)));
}

bool IsTruncatedGif(const QByteArray& data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype n = data.size();
    qsizetype i = FirstGifPicture(data);
    if (i == -2) return false;
    if (i < 0) return true;
    const long long w = p[i + 5] | p[i + 6] << 8, h = p[i + 7] | p[i + 8] << 8;
    if (w == 0 || h == 0) return true;  // nothing but background
    const unsigned flags = p[i + 9];
    i += 10;
    if (flags & 0x80) i += qsizetype(3) << ((flags & 7) + 1);  // local colour table
    if (i >= n) return true;
    const int minimumBits = p[i++];
    if (minimumBits < 1 || minimumBits > 11) return true;

    // Counts the pixels of the LZW codes without decoding them.
    const long long wanted = w * h;
    long long pixels = 0;
    const int clear = 1 << minimumBits, end = clear + 1;
    std::vector<uint16_t> lengths(4096, 1);
    int bits = minimumBits + 1, next = clear + 2, previous = -1;
    uint32_t buffer = 0;
    int buffered = 0;
    while (i < n && pixels < wanted) {
        const int block = p[i++];
        if (block == 0) break;
        for (int k = 0; k < block && i < n && pixels < wanted; ++k) {
            buffer |= uint32_t(p[i++]) << buffered;
            buffered += 8;
            while (buffered >= bits && pixels < wanted) {
                const int code = int(buffer & ((1u << bits) - 1));
                buffer >>= bits;
                buffered -= bits;
                if (code == clear) {
                    bits = minimumBits + 1, next = clear + 2, previous = -1;
                    continue;
                }
                if (code == end) return pixels < wanted;
                if (previous < 0) {
                    if (code > clear) return pixels < wanted;
                    pixels += 1;
                } else {
                    if (code > next) return pixels < wanted;  // damaged: the decoder stops here
                    const int length = code == next ? lengths[size_t(previous)] + 1 : lengths[size_t(code)];
                    pixels += length;
                    if (next < 4096) {
                        lengths[size_t(next)] = uint16_t(lengths[size_t(previous)] + 1);
                        ++next;
                        if (next == (1 << bits) && bits < 12) ++bits;
                    }
                }
                previous = code;
            }
        }
    }
    return pixels < wanted;
}

// An XBM whose list of hexadecimal bytes ends before it fills the picture: the decoder would
// leave the missing rows blank. Each byte is written "0x" and two digits, as the decoder reads them.
bool IsTruncatedXbm(const QByteArray& data, const QSize& size) {
    const qsizetype bits = data.indexOf("_bits");
    if (bits < 0) return false;  // not laid out as the decoder expects: left to it
    const long long wanted = (static_cast<long long>(size.width()) + 7) / 8 * size.height();
    long long found = 0;
    for (qsizetype at = data.indexOf("0x", bits); at >= 0 && at + 4 <= data.size() && found < wanted;
         at = data.indexOf("0x", at + 4))
        ++found;
    return found < wanted;
}

// The size a PNG's header claims, read before any decoder sees the file.
QSize PngHeaderSize(const QByteArray& data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    if (data.size() < 24 || memcmp(p, "\x89PNG\r\n\x1a\n", 8) != 0 || memcmp(p + 12, "IHDR", 4) != 0) return {};
    auto be32 = [&](int o) { return (uint32_t(p[o]) << 24) | (uint32_t(p[o + 1]) << 16) | (uint32_t(p[o + 2]) << 8) | p[o + 3]; };
    const uint32_t w = be32(16), h = be32(20);
    if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return {};
    return QSize(int(w), int(h));
}

// Runs body(first, end) over [0, rows) (the rows of a picture of that many pixels, or pieces of
// memory), in bands on several threads when the picture is large: a photo's rows are converted,
// and its fresh pages faulted in, in parallel.
void ForRowBands(int rows, long long pixels, const std::function<void(int first, int end)>& body) {
    constexpr long long kPixelsPerThread = 1 << 19;
    const long long wanted = std::min<long long>(std::max(1u, std::thread::hardware_concurrency()), 8);
    const int threads = static_cast<int>(std::clamp<long long>(pixels / kPixelsPerThread, 1, std::min<long long>(wanted, rows)));
    if (threads <= 1) {
        body(0, rows);
        return;
    }
    std::vector<std::thread> helpers;
    helpers.reserve(size_t(threads - 1));
    auto band = [&](int i) {
        body(static_cast<int>(static_cast<long long>(rows) * i / threads),
             static_cast<int>(static_cast<long long>(rows) * (i + 1) / threads));
    };
    for (int i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(band, i);
        } catch (const std::system_error&) {
            band(i);  // no thread to be had: this one does the band
        }
    }
    band(0);
    for (std::thread& helper : helpers) helper.join();
}

// The head of a mapping that holds a large bitmap: its length and how many bitmaps use it.
struct LargeBlock {
    static constexpr uint64_t kMark = 0x4C756D4C61726765ull;
    size_t length;
    std::atomic<int> owners;
    uint64_t mark;
};
static_assert(sizeof(LargeBlock) <= 64);

void UnmapImage(void* memory) {
    auto* block = static_cast<LargeBlock*>(memory);
    if (block->owners.fetch_sub(1) == 1) munmap(memory, block->length);
}

// A bitmap of a photo's size in memory of its own, mapped with huge pages offered: a fresh
// full-size picture then costs a few dozen page faults where the heap's pages cost thousands.
// The first 64 bytes of the mapping hold its LargeBlock. Null when it cannot be had.
QImage NewLargeImage(int width, int height, QImage::Format format) {
    constexpr size_t kHugePage = size_t(2) << 20;
    constexpr size_t kHeader = 64;
    const size_t bytesPerPixel = static_cast<size_t>(QImage::toPixelFormat(format).bitsPerPixel()) / 8;
    const size_t bytesPerLine = (static_cast<size_t>(width) * bytesPerPixel + 3) & ~size_t(3);
    const size_t length = kHeader + bytesPerLine * static_cast<size_t>(height);
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return QImage();
    const auto start = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t firstHuge = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (firstHuge < start + length) madvise(reinterpret_cast<void*>(firstHuge), start + length - firstHuge, MADV_HUGEPAGE);
    auto* block = new (memory) LargeBlock{length, {1}, LargeBlock::kMark};
    QImage image(static_cast<uchar*>(memory) + kHeader, width, height, static_cast<qsizetype>(bytesPerLine), format,
                 UnmapImage, block);
    if (image.isNull()) munmap(memory, length);
    return image;
}

// The mapping of a bitmap made by NewLargeImage, or null.
LargeBlock* LargeBlockOf(const QImage& image) {
    if (image.isNull() || image.bytesPerLine() == 0) return nullptr;
    // Only a bitmap whose pixels start 64 bytes into a page can be one of ours.
    const auto bits = reinterpret_cast<uintptr_t>(image.constBits());
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if ((bits - 64) % page != 0) return nullptr;
    auto* block = reinterpret_cast<LargeBlock*>(bits - 64);
    return block->mark == LargeBlock::kMark ? block : nullptr;
}

// What Qt's conversions carry from one bitmap to the other.
void CopyMetadata(const QImage& from, QImage& to) {
    to.setDotsPerMeterX(from.dotsPerMeterX());
    to.setDotsPerMeterY(from.dotsPerMeterY());
    to.setOffset(from.offset());
    for (const QString& key : from.textKeys()) to.setText(key, from.text(key));
    to.setColorSpace(from.colorSpace());
}

constexpr bool kLittleEndian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;

// A grey bitmap as opaque premultiplied RGBA, each grey level in red, green and blue.
QImage GreyToPlatformFormat(const QImage& grey) {
    QImage out = NewLargeImage(grey.width(), grey.height(), QImage::Format_RGBA8888_Premultiplied);
    if (out.isNull()) return grey.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const uchar* from = grey.constBits();
    uchar* to = out.bits();
    const qsizetype fromLine = grey.bytesPerLine(), toLine = out.bytesPerLine();
    const int width = grey.width();
    ForRowBands(grey.height(), static_cast<long long>(width) * grey.height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const uchar* s = from + y * fromLine;
            if constexpr (kLittleEndian) {
                // Whole pixels as words (bytes grey, grey, grey, 255), which the compiler vectorizes.
                uint32_t* d = reinterpret_cast<uint32_t*>(to + y * toLine);
                for (int x = 0; x < width; ++x) {
                    const uint32_t g = s[x];
                    d[x] = g | g << 8 | g << 16 | 0xFF000000u;
                }
            } else {
                uchar* d = to + y * toLine;
                for (int x = 0; x < width; ++x, d += 4) d[0] = d[1] = d[2] = s[x], d[3] = 255;
            }
        }
    });
    CopyMetadata(grey, out);
    return out;
}

// A bitmap decoded into a NewLargeImage mapping (32 or 64 bits a pixel) turned into
// premultiplied RGBA in that same memory, a band of rows at a time through Qt's own conversion:
// each band's new bytes lie at or before its old ones, so nothing not yet read is overwritten,
// and the pages the narrower rows no longer need are given back. Any other bitmap is converted
// by Qt into new memory.
QImage ToPlatformFormatInPlace(QImage decoded) {
    constexpr QImage::Format kTarget = QImage::Format_RGBA8888_Premultiplied;
    if (!LargeBlockOf(decoded) || decoded.depth() < 32) return decoded.convertToFormat(kTarget);
    uchar* base = decoded.bits();  // (the only reference: no copy is made)
    LargeBlock* block = LargeBlockOf(decoded);
    if (!block) return decoded.convertToFormat(kTarget);
    const int width = decoded.width(), height = decoded.height();
    const qsizetype fromLine = decoded.bytesPerLine(), toLine = qsizetype(width) * 4;
    constexpr int kBand = 256;
    for (int y = 0; y < height; y += kBand) {
        const int rows = std::min(kBand, height - y);
        const QImage band(static_cast<const uchar*>(base + y * fromLine), width, rows, fromLine, decoded.format());
        const QImage converted = band.convertToFormat(kTarget);
        if (converted.isNull()) return decoded.convertToFormat(kTarget);  // (rows not yet touched)
        for (int r = 0; r < rows; ++r) std::memcpy(base + (y + r) * toLine, converted.constScanLine(r), size_t(toLine));
    }
    block->owners.fetch_add(1);
    QImage out(base, width, height, toLine, kTarget, UnmapImage, block);
    CopyMetadata(decoded, out);
    decoded = QImage();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t needed = (64 + static_cast<size_t>(toLine) * static_cast<size_t>(height) + page - 1) / page * page;
    if (needed < block->length && munmap(reinterpret_cast<char*>(block) + needed, block->length - needed) == 0)
        block->length = needed;
    return out;
}

// The bitmap in the platform's pixel format (premultiplied RGBA). An opaque 32-bit bitmap is
// turned in place, without a second full-size buffer: its bytes reordered to red, green, blue,
// 255 are already premultiplied RGBA.
QImage ToPlatformFormat(QImage bitmap) {
    if (bitmap.format() == QImage::Format_Grayscale8) return GreyToPlatformFormat(bitmap);
    if (bitmap.format() == QImage::Format_RGB32 && bitmap.reinterpretAsFormat(QImage::Format_RGBA8888_Premultiplied)) {
        uchar* bits = bitmap.bits();
        const qsizetype line = bitmap.bytesPerLine();
        const int width = bitmap.width();
        ForRowBands(bitmap.height(), static_cast<long long>(width) * bitmap.height(), [&](int first, int end) {
            for (int y = first; y < end; ++y) {
                QRgb* row = reinterpret_cast<QRgb*>(bits + y * line);
                if constexpr (kLittleEndian) {
                    // 0xffRRGGBB becomes the word of bytes red, green, blue, 255.
                    for (int x = 0; x < width; ++x) {
                        const uint32_t v = row[x];
                        row[x] = (v >> 16 & 0xFFu) | (v & 0xFF00u) | (v & 0xFFu) << 16 | 0xFF000000u;
                    }
                } else {
                    uchar* bytes = reinterpret_cast<uchar*>(row);
                    for (int x = 0; x < width; ++x, bytes += 4) {
                        const QRgb v = row[x];
                        bytes[0] = static_cast<uchar>(qRed(v));
                        bytes[1] = static_cast<uchar>(qGreen(v));
                        bytes[2] = static_cast<uchar>(qBlue(v));
                        bytes[3] = 255;
                    }
                }
            }
        });
        return bitmap;
    }
    return ToPlatformFormatInPlace(std::move(bitmap));
}

bool LooksLikeJpeg(const QByteArray& data) {
    return data.size() > 3 && uchar(data[0]) == 0xFF && uchar(data[1]) == 0xD8 && uchar(data[2]) == 0xFF;
}

ImageOrientation OrientationOf(const QImageReader& reader) {
    switch (reader.transformation()) {
    case QImageIOHandler::TransformationNone: return ImageOrientation::Up;
    case QImageIOHandler::TransformationMirror: return ImageOrientation::UpMirrored;
    case QImageIOHandler::TransformationRotate180: return ImageOrientation::Down;
    case QImageIOHandler::TransformationFlip: return ImageOrientation::DownMirrored;
    case QImageIOHandler::TransformationFlipAndRotate90: return ImageOrientation::LeftMirrored;
    case QImageIOHandler::TransformationRotate90: return ImageOrientation::Right;
    case QImageIOHandler::TransformationMirrorAndRotate90: return ImageOrientation::RightMirrored;
    case QImageIOHandler::TransformationRotate270: return ImageOrientation::Left;
    }
    return ImageOrientation::Up;
}

// Decodes the picture the device holds (from its current position) with Qt's readers. A JPEG
// or PNG decodes into a bitmap of the size and format the reader names, in huge-page memory,
// and is turned into the platform's format there; whole, when given, is the data in memory.
ImageReadResult DecodeFromDevice(QIODevice& device, bool jpegOrPng, const QByteArray* whole,
                                 Transparency transparency) {
    QImageReader reader(&device);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(0);  // the pixel bound below is ours
    const QSize size = reader.size();
    if (!size.isValid()) return Failed(ImageReadFailure::NotAPicture, "the file is not a picture that can be opened");
    if (static_cast<long long>(size.width()) * size.height() > kMaxImagePixels) {
        return TooLarge(size.width(), size.height());
    }
    if (whole && reader.format() == "xbm" && IsTruncatedXbm(*whole, size)) return Damaged("the XBM file is incomplete");
    const ImageOrientation orientation = OrientationOf(reader);
    QImage bitmap;
    const QImage::Format decodedFormat = reader.imageFormat();
    if (jpegOrPng && (decodedFormat == QImage::Format_RGB32 || decodedFormat == QImage::Format_ARGB32 ||
                      decodedFormat == QImage::Format_Grayscale8 || decodedFormat == QImage::Format_RGBX64 ||
                      decodedFormat == QImage::Format_RGBA64))
        bitmap = NewLargeImage(size.width(), size.height(), decodedFormat);
    if (!reader.read(&bitmap) || bitmap.isNull())
        return Damaged("the picture cannot be decoded: " + reader.errorString().toStdString());
    const bool translucent = bitmap.hasAlphaChannel();
    QImage converted = ToPlatformFormat(std::move(bitmap));
    if (transparency == Transparency::OnWhite && translucent) PutOnWhite(converted);
    ImageReadResult result;
    result.image = PlatformImage(std::move(converted), 1.0, orientation);
    if (result.image.isNull()) return Failed(ImageReadFailure::TooLarge, "no memory for the picture");
    return result;
}

ImageReadResult DecodeWithQt(const QByteArray& data, Transparency transparency) {
    for (const QSize claimed : {PngHeaderSize(data), GifCanvasSize(data)}) {
        if (claimed.isValid() && static_cast<long long>(claimed.width()) * claimed.height() > kMaxImagePixels)
            return TooLarge(claimed.width(), claimed.height());
    }
    for (const auto& [truncated, what] : {std::pair{&IsTruncatedJpeg, "JPEG"}, std::pair{&IsTruncatedBmp, "BMP"},
                                          std::pair{&IsTruncatedGif, "GIF"}}) {
        if (truncated(data)) return Damaged(std::string("the ") + what + " file is incomplete");
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return DecodeFromDevice(buffer, LooksLikeJpeg(data) || PngHeaderSize(data).isValid(), &data, transparency);
}

// The bitmap as RGB888 for the JPEG encoder. An opaque 32-bit RGBA bitmap gives its first three
// bytes per pixel, into huge-page memory; any other (or one with a pixel not opaque) is Qt's
// conversion.
QImage ToRgb888(const QImage& bitmap) {
    const QImage::Format format = bitmap.format();
    if (format != QImage::Format_RGBA8888 && format != QImage::Format_RGBA8888_Premultiplied &&
        format != QImage::Format_RGBX8888)
        return bitmap.convertToFormat(QImage::Format_RGB888);
    QImage out = NewLargeImage(bitmap.width(), bitmap.height(), QImage::Format_RGB888);
    if (out.isNull()) return bitmap.convertToFormat(QImage::Format_RGB888);
    const uchar noAlpha = format == QImage::Format_RGBX8888 ? 255 : 0;  // RGBX: the fourth byte is padding
    const uchar* from = bitmap.constBits();
    uchar* to = out.bits();
    const qsizetype fromLine = bitmap.bytesPerLine(), toLine = out.bytesPerLine();
    const int width = bitmap.width();
    std::atomic<bool> translucent{false};
    ForRowBands(bitmap.height(), static_cast<long long>(width) * bitmap.height(), [&](int first, int end) {
        for (int y = first; y < end && !translucent.load(std::memory_order_relaxed); ++y) {
            const uchar* s = from + y * fromLine;
            uchar* d = to + y * toLine;
            uchar alpha = 255;
            for (int x = 0; x < width; ++x) {
                d[3 * x] = s[4 * x];
                d[3 * x + 1] = s[4 * x + 1];
                d[3 * x + 2] = s[4 * x + 2];
                alpha &= s[4 * x + 3] | noAlpha;
            }
            if (alpha != 255) translucent.store(true, std::memory_order_relaxed);
        }
    });
    if (translucent.load()) return bitmap.convertToFormat(QImage::Format_RGB888);
    CopyMetadata(bitmap, out);
    return out;
}


// Qt's JPEG encoding of a picture, in memory; empty when it fails.
QByteArray EncodeWithQt(const QImage& picture, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    return writer.write(picture) ? bytes : QByteArray();
}

// Where the parts of a baseline JPEG lie: the headers up to its one scan, the scan's header and
// its entropy-coded data (up to the end-of-image marker that ends the file).
struct JpegLayout {
    qsizetype frame = -1;  // the start-of-frame marker
    qsizetype scan = -1;   // the start-of-scan marker
    qsizetype data = -1;   // the first byte of entropy-coded data
    qsizetype end = -1;    // the end-of-image marker, the file's last two bytes
    int width = 0, height = 0;
    int blockWidth = 0, blockHeight = 0;  // pixels of one interleaved unit of the scan
};

JpegLayout LayOut(const QByteArray& jpeg) {
    const auto* p = reinterpret_cast<const unsigned char*>(jpeg.constData());
    const qsizetype n = jpeg.size();
    JpegLayout layout;
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) return {};
    qsizetype i = 2;
    while (i + 4 <= n && p[i] == 0xFF) {
        const unsigned char marker = p[i + 1];
        const qsizetype length = (qsizetype(p[i + 2]) << 8) | p[i + 3];
        if (length < 2 || i + 2 + length > n) return {};
        if (marker == 0xC0) {  // baseline frame: precision, height, width, components
            if (layout.frame >= 0 || length != 17 || p[i + 4] != 8) return {};
            layout.frame = i;
            layout.height = (p[i + 5] << 8) | p[i + 6];
            layout.width = (p[i + 7] << 8) | p[i + 8];
            int h = 0, v = 0;
            for (int c = 0; c < 3; ++c) {
                h = std::max(h, p[i + 11 + 3 * c] >> 4);
                v = std::max(v, p[i + 11 + 3 * c] & 15);
            }
            layout.blockWidth = 8 * h;
            layout.blockHeight = 8 * v;
        } else if (marker == 0xDA) {  // the scan must cover the three components, interleaved
            if (layout.frame < 0 || length != 12 || p[i + 4] != 3) return {};
            layout.scan = i;
            layout.data = i + 2 + length;
            layout.end = n - 2;
            return layout;
        } else if (marker == 0xDD || (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                                      marker != 0xCC)) {
            return {};  // restart intervals or frames of another kind
        }
        i += 2 + length;
    }
    return {};
}

// The picture (RGB888) as one baseline JPEG, Qt's encoding of bands of rows made on several
// threads and joined with restart markers: each band's coded data starts afresh, as after a
// restart, so the file decodes to the pixels of Qt's encoding of the whole picture. Empty when
// the picture is too small to split or the bands do not fit together (then Qt encodes it whole).
QByteArray EncodeJpegInStripes(const QImage& picture, int quality) {
    constexpr int kRowsPerUnit = 16;  // a multiple of the coded units' height
    constexpr long long kPixelsPerStripe = 1 << 19;
    const int width = picture.width(), height = picture.height();
    const long long threads = std::min<long long>(std::max(1u, std::thread::hardware_concurrency()), 8);
    const long long wanted = std::min(threads, static_cast<long long>(width) * height / kPixelsPerStripe);
    if (wanted < 2 || picture.format() != QImage::Format_RGB888) return {};
    constexpr int kLongestSide = 65500;  // the encoder refuses a picture with a longer side
    if (width > kLongestSide || height > kLongestSide) return {};
    const int units = (height + kRowsPerUnit - 1) / kRowsPerUnit;
    const int stripeRows = static_cast<int>((units + wanted - 1) / wanted) * kRowsPerUnit;
    const int stripes = (height + stripeRows - 1) / stripeRows;
    if (stripes < 2) return {};
    std::vector<QByteArray> coded(static_cast<size_t>(stripes));
    ForRowBands(stripes, static_cast<long long>(stripes) * kPixelsPerStripe, [&](int first, int end) {
        for (int s = first; s < end; ++s) {
            const int top = s * stripeRows, rows = std::min(stripeRows, height - top);
            QImage band(picture.constScanLine(top), width, rows, picture.bytesPerLine(), QImage::Format_RGB888);
            CopyMetadata(picture, band);
            coded[size_t(s)] = EncodeWithQt(band, quality);
        }
    });
    std::vector<JpegLayout> layouts;
    for (const QByteArray& bytes : coded) layouts.push_back(LayOut(bytes));
    const JpegLayout& first = layouts.front();
    if (first.scan < 0 || first.blockWidth <= 0 || stripeRows % first.blockHeight != 0) return {};
    const long long interval = static_cast<long long>((width + first.blockWidth - 1) / first.blockWidth) *
                               (stripeRows / first.blockHeight);
    if (interval > 0xFFFF) return {};
    // Every band's headers must be the first's but for the frame's height.
    const QByteArray headers = coded.front().left(first.data);
    for (int s = 1; s < stripes; ++s) {
        QByteArray other = coded[size_t(s)].left(layouts[size_t(s)].data);
        if (layouts[size_t(s)].scan != first.scan || layouts[size_t(s)].frame != first.frame) return {};
        other[first.frame + 5] = headers[first.frame + 5];
        other[first.frame + 6] = headers[first.frame + 6];
        if (other != headers) return {};
    }
    QByteArray out;
    qsizetype total = first.data + 6 + 2 * stripes;
    for (int s = 0; s < stripes; ++s) total += layouts[size_t(s)].end - layouts[size_t(s)].data;
    out.reserve(total);
    out.append(headers.left(first.scan));
    out[first.frame + 5] = char(height >> 8);
    out[first.frame + 6] = char(height & 0xFF);
    const char restartInterval[] = {char(0xFF), char(0xDD), 0, 4, char(interval >> 8), char(interval & 0xFF)};
    out.append(restartInterval, sizeof restartInterval);
    out.append(headers.mid(first.scan));
    for (int s = 0; s < stripes; ++s) {
        if (s > 0) out.append(char(0xFF)).append(char(0xD0 + (s - 1) % 8));
        const JpegLayout& layout = layouts[size_t(s)];
        out.append(coded[size_t(s)].constData() + layout.data, layout.end - layout.data);
    }
    out.append(char(0xFF)).append(char(0xD9));
    return out;
}
}  // namespace

bool DecodedSizeMatches(long long aw, long long ah, long long dw, long long dh) {
    // HEVC codes whole blocks of up to 64 pixels a side.
    constexpr long long kPadding = 64;
    if (aw <= 0 || ah <= 0 || dw <= 0 || dh <= 0) return false;
    if (aw * ah > kMaxImagePixels || dw * dh > kMaxImagePixels) return false;
    return std::llabs(aw - dw) < kPadding && std::llabs(ah - dh) < kPadding;
}

void PutOnWhite(QImage& bitmap) {
    if (bitmap.isNull()) return;
    if (bitmap.format() != QImage::Format_RGBA8888_Premultiplied)
        bitmap = bitmap.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    uchar* bits = bitmap.bits();
    const qsizetype line = bitmap.bytesPerLine();
    const int width = bitmap.width(), height = bitmap.height();
    ForRowBands(height, static_cast<long long>(width) * height, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            uchar* p = bits + y * line;
            // Premultiplied, each sample already holds c * a (rounded by Qt's conversion): white adds 255 - a.
            for (int x = 0; x < width; ++x, p += 4) {
                const int white = 255 - p[3];
                p[0] = uchar(std::min(255, p[0] + white));
                p[1] = uchar(std::min(255, p[1] + white));
                p[2] = uchar(std::min(255, p[2] + white));
                p[3] = 255;
            }
        }
    });
}

namespace {

ImageReadResult ReadData(const QByteArray& data, Transparency transparency) {
    if (data.isEmpty()) return Failed(ImageReadFailure::NotAPicture, "the file is empty");
    if (LooksLikeHeif(data)) return DecodeHeif(data, transparency);
    return DecodeWithQt(data, transparency);
}

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// Where a HEIF file's last whole top-level box ends (the data its readers use); -1 when its
// boxes run past the end of the file or past the bound.
qint64 HeifEnd(QIODevice& file, qint64 size) {
    qint64 at = 0;
    while (at + 8 <= size) {
        if (!file.seek(at)) return -1;
        const QByteArray head = file.read(16);
        if (head.size() < 8) return -1;
        const auto* p = reinterpret_cast<const unsigned char*>(head.constData());
        qint64 length = qint64(p[0]) << 24 | qint64(p[1]) << 16 | qint64(p[2]) << 8 | p[3];
        const bool named = std::all_of(p + 4, p + 8, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
        if (!named) return at == 0 ? -1 : at;  // not a box (padding): what follows the last one
        if (length == 0) return size;  // the last box, to the end of the file
        if (length == 1) {
            if (head.size() < 16) return -1;
            length = 0;
            for (int k = 8; k < 16; ++k) length = length << 8 | p[k];
            if (length < 16) return -1;
        } else if (length < 8) {
            return at == 0 ? -1 : at;  // not a box: what follows the last one
        }
        if (length > size - at) return at == 0 ? -1 : at;  // a cut box after whole ones: left out
        at += length;
    }
    return at;
}

struct OpenedPhoto {
    QFile file;
    QByteArray head;  // the first bytes
    qint64 size = 0;
};

// Opens a photo file: a regular file (or a link to one) that can be read.
std::optional<ImageReadResult> OpenPhoto(const QString& path, OpenedPhoto& photo) {
    const QFileInfo info(path);
    if (!info.exists()) return Failed(ImageReadFailure::Unreadable, "the file does not exist");
    if (!info.isFile()) return Failed(ImageReadFailure::Unreadable, "not a regular file");
    photo.file.setFileName(path);
    if (!photo.file.open(QIODevice::ReadOnly)) return Failed(ImageReadFailure::Unreadable, "the file cannot be read");
    photo.size = photo.file.size();
    photo.head = photo.file.peek(64);
    if (photo.size == 0) return Failed(ImageReadFailure::NotAPicture, "the file is empty");
    return std::nullopt;
}

// The bytes of an opened photo a reader needs, read into memory (see ReadPhotoFileData).
QByteArray PhotoBytes(OpenedPhoto& photo, ImageReadResult* failure) {
    auto fail = [&](ImageReadResult why) {
        if (failure) *failure = std::move(why);
        return QByteArray();
    };
    qint64 end = photo.size;
    try {
        if (LooksLikeJpeg(photo.head)) {
            end = JpegEnd(FileBytes(photo.file), std::min(photo.size, kMaxPhotoFileBytes));
            if (end < 0)
                return fail(photo.size > kMaxPhotoFileBytes
                                ? Failed(ImageReadFailure::TooLarge, "the JPEG file is larger than a photo can be")
                                : Damaged("the JPEG file is incomplete"));
        } else if (LooksLikeHeif(photo.head)) {
            end = HeifEnd(photo.file, photo.size);
            if (end < 0) return fail(Damaged("the HEIF file is incomplete"));
        }
    } catch (const FileBytes::ReadFailed&) {
        return fail(Failed(ImageReadFailure::Unreadable, "the file cannot be read"));
    }
    if (end > kMaxWholeReadBytes) return fail(Failed(ImageReadFailure::TooLarge, "the file is larger than a photo can be"));
    QByteArray data;
    data.resize(end);
    if (!photo.file.seek(0) || photo.file.read(data.data(), end) != end)
        return fail(Failed(ImageReadFailure::Unreadable, "the file cannot be read"));
    return data;
}

}  // namespace

QByteArray ReadPhotoFileData(const QString& path, ImageReadResult* failure) {
    OpenedPhoto photo;
    if (auto refused = OpenPhoto(path, photo)) {
        if (failure) *failure = std::move(*refused);
        return {};
    }
    return PhotoBytes(photo, failure);
}

QByteArray ReadPhotoFileHead(const QString& path, qint64 bytes) {
    OpenedPhoto photo;
    if (OpenPhoto(path, photo)) return {};
    return photo.file.read(bytes);
}

QSize StoredPictureSize(const QByteArray& data) {
    if (LooksLikeHeif(data)) {
        std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
        heif_image_handle* handle = nullptr;
        if (heif_context_read_from_memory_without_copy(ctx.get(), data.constData(), size_t(data.size()), nullptr).code !=
                heif_error_Ok ||
            heif_context_get_primary_image_handle(ctx.get(), &handle).code != heif_error_Ok)
            return {};
        const QSize size(heif_image_handle_get_ispe_width(handle), heif_image_handle_get_ispe_height(handle));
        heif_image_handle_release(handle);
        return size.width() > 0 && size.height() > 0 ? size : QSize();
    }
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    return reader.size();
}

namespace {

ImageReadResult ReadFile(const QString& path, Transparency transparency) {
    OpenedPhoto photo;
    if (auto refused = OpenPhoto(path, photo)) return std::move(*refused);
    const bool png = photo.head.startsWith(QByteArray(kPngSignature, 8));
    if (png || LooksLikeJpeg(photo.head)) {
        // Decoded as it is read from the file; the decoders stop at the picture's end.
        if (const QSize claimed = PngHeaderSize(photo.head);
            claimed.isValid() && static_cast<long long>(claimed.width()) * claimed.height() > kMaxImagePixels)
            return TooLarge(claimed.width(), claimed.height());
        if (!png) {
            try {
                const qint64 end = JpegEnd(FileBytes(photo.file), std::min(photo.size, kMaxPhotoFileBytes));
                if (end < 0)
                    return photo.size > kMaxPhotoFileBytes
                               ? Failed(ImageReadFailure::TooLarge, "the JPEG file is larger than a photo can be")
                               : Damaged("the JPEG file is incomplete");
            } catch (const FileBytes::ReadFailed&) {
                return Failed(ImageReadFailure::Unreadable, "the file cannot be read");
            }
        }
        if (!photo.file.seek(0)) return Failed(ImageReadFailure::Unreadable, "the file cannot be read");
        if (png && png::DecodesInBands(photo.head)) {
            // 16 bits a sample: decoded a band at a time, never whole at 16 bits.
            const QSize size = PngHeaderSize(photo.head);
            QImage bitmap = NewLargeImage(size.width(), size.height(), QImage::Format_RGBA8888_Premultiplied);
            if (!bitmap.isNull() && png::DecodeInBands(photo.file, bitmap)) {
                if (transparency == Transparency::OnWhite && png::HasAlpha(photo.head)) PutOnWhite(bitmap);
                ImageReadResult result;
                result.image = PlatformImage(std::move(bitmap));
                return result;
            }
            if (!photo.file.seek(0)) return Failed(ImageReadFailure::Unreadable, "the file cannot be read");
        }
        return DecodeFromDevice(photo.file, true, nullptr, transparency);
    }
    ImageReadResult failure;
    const QByteArray data = PhotoBytes(photo, &failure);
    if (data.isEmpty()) return failure;
    return ReadData(data, transparency);
}

}  // namespace

ImageReadResult ReadImageData(const QByteArray& data) { return ReadData(data, Transparency::Kept); }
ImageReadResult ReadImageFile(const QString& path) { return ReadFile(path, Transparency::Kept); }
ImageReadResult ReadPhotoData(const QByteArray& data) { return ReadData(data, Transparency::OnWhite); }
ImageReadResult ReadPhotoFile(const QString& path) { return ReadFile(path, Transparency::OnWhite); }

namespace {

// Pictures are encoded in memory before the file is written: a full disk then fails the file's
// write as a whole, never inside Qt's writers, which leak their row tables when that happens.
QByteArray Encoded(const QImage& image, const char* format, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) return {};
    QImageWriter writer(&buffer, format);
    if (quality >= 0) writer.setQuality(quality);
    return writer.write(image) ? bytes : QByteArray();
}

// Writes the file all or nothing: into a temporary file beside it, renamed over it only after a
// complete, flushed write. On failure the old file stays as it was and nothing else remains.
bool WriteBytes(const QString& path, const QByteArray& bytes) {
    if (bytes.isEmpty()) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace

bool WritePng(const PlatformImage& image, const QString& path) {
    if (image.isNull()) return false;
    return WriteBytes(path, Encoded(image.bitmap(), "png", -1));
}

bool WriteJpeg(const PlatformImage& image, const QString& path, int quality) {
    if (image.isNull()) return false;
    const QImage rgb = ToRgb888(image.bitmap());
    QByteArray encoded = EncodeJpegInStripes(rgb, quality);
    if (encoded.isEmpty()) encoded = Encoded(rgb, "jpeg", quality);
    return WriteBytes(path, encoded);
}

}  // namespace platform
