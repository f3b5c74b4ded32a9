/*
 * Decodes a 16-bit, non-interlaced RGB or RGBA PNG through libpng, 256 rows at a time. Each band
 * lands in an RGBA64 buffer, which Qt converts to 8-bit premultiplied RGBA before the rows are
 * copied into the caller's image. Metadata is read separately: MetadataOf copies every chunk
 * before the first IDAT into a 1 x 1 PNG that Qt decodes, so resolution, offset, texts and colour
 * space are Qt's own reading, and texts after the pixels are then added from libpng's end info.
 * The device is read twice, so it must be able to seek back to where decoding began. libpng errors
 * come back by longjmp to the setjmp in DecodeRows.
 */
#include "platform/image/png_bands.h"

#include <QColorSpace>
#include <QImageReader>
#include <QSysInfo>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace platform::png {

namespace {

// PNG stores lengths big-endian: the bytes 00 00 00 0D give 13.
uint32_t Be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void AppendBe32(QByteArray& out, uint32_t v) {
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

// A PNG chunk's CRC covers its type and data but not its length; the seed is zlib's initial crc32
// value.
uint32_t Crc(const QByteArray& bytes) {
    return static_cast<uint32_t>(crc32(crc32(0L, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.constData()),
                                       static_cast<uInt>(bytes.size())));
}

// typeAndData begins with the 4-byte type, so the length written is its size less 4 (just "IEND"
// gives 0).
void AppendChunk(QByteArray& out, const QByteArray& typeAndData) {
    AppendBe32(out, uint32_t(typeAndData.size() - 4));
    out.append(typeAndData);
    AppendBe32(out, Crc(typeAndData));
}

// Qt's metadata for the file: a 1 x 1 PNG of the same kind with the file's chunks before its
// pixels, decoded by Qt. Null when the chunks cannot be read.
QImage MetadataOf(QIODevice& device) {
    const QByteArray signature = device.read(8);
    if (signature != QByteArray("\x89PNG\r\n\x1a\n", 8)) return {};
    QByteArray tiny = signature;
    bool rgba = false;
    // Copies every chunk up to the first IDAT; the pixel data itself is never read here.
    for (;;) {
        const QByteArray head = device.read(8);
        if (head.size() < 8) return {};
        const uint32_t length = Be32(reinterpret_cast<const unsigned char*>(head.constData()));
        const QByteArray type = head.mid(4, 4);
        if (type == "IDAT") break;
        // Checked before reading, so a damaged length cannot make this allocate gigabytes.
        if (length > (1u << 24)) return {};  // no ancillary chunk of a photo is that large
        QByteArray chunk = type + device.read(length);
        // The chunk's own CRC is read and dropped; AppendChunk computes a new one because IHDR may
        // be rewritten.
        if (chunk.size() != qsizetype(length) + 4 || device.read(4).size() != 4) return {};
        if (type == "IHDR") {
            if (length != 13) return {};
            // Within chunk the 4-byte type comes first, then IHDR's width (4), height (4), bit
            // depth and colour type, so byte 13 is the colour type and 6 means RGBA.
            rgba = chunk[4 + 9] == 6;
            // Only the size changes to 1 x 1; bit depth and colour type stay, which is why the row
            // below holds 16-bit samples.
            chunk.replace(4, 8, QByteArray("\0\0\0\x01\0\0\0\x01", 8));  // 1 x 1
        }
        AppendChunk(tiny, chunk);
    }
    // One row: its filter byte and one black pixel (16-bit RGB or RGBA).
    const QByteArray row(rgba ? 9 : 7, '\0');
    // compressBound gives the worst case; compress then sets packedSize to the real length, and
    // the buffer is cut to it.
    uLongf packedSize = compressBound(row.size());
    QByteArray packed(qsizetype(packedSize), '\0');
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(row.constData()),
                 uLong(row.size())) != Z_OK)
        return {};
    packed.resize(qsizetype(packedSize));
    AppendChunk(tiny, "IDAT" + packed);
    AppendChunk(tiny, "IEND");
    QImage metadata;
    return metadata.loadFromData(tiny, "png") ? metadata : QImage();
}

struct Reading {
    QIODevice* device;
    bool failed = false;
};

// libpng's read callback: a short read marks the Reading and raises png_error, which reaches Fail
// and jumps back to DecodeRows.
void ReadFrom(png_structp png, png_bytep data, png_size_t length) {
    auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
    if (reading->device->read(reinterpret_cast<char*>(data), qint64(length)) != qint64(length)) {
        reading->failed = true;
        png_error(png, "the file ends too soon");
    }
}

void Silent(png_structp, png_const_charp) {}
// Warnings are dropped; errors jump with value 1, so setjmp in DecodeRows returns nonzero and it
// returns false.
[[noreturn]] void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The decoding proper, apart from any object with a destructor (libpng leaves by longjmp).
bool DecodeRows(png_structp png, png_infop info, png_infop end, QImage& band, QImage& into) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    const int width = int(png_get_image_width(png, info)), height = int(png_get_image_height(png, info));
    // The size must equal into's and the format must be one the band loop handles; a tRNS chunk is
    // refused because its transparent colour would need alpha the filler cannot give.
    if (width != into.width() || height != into.height() || png_get_bit_depth(png, info) != 16 ||
        png_get_interlace_type(png, info) != PNG_INTERLACE_NONE || png_get_valid(png, info, PNG_INFO_tRNS))
        return false;
    const int colour = png_get_color_type(png, info);
    // RGB gets an opaque 0xFFFF alpha after each pixel, so both colour types yield 8 bytes a
    // pixel, as RGBA64 lays them out.
    if (colour == PNG_COLOR_TYPE_RGB)
        png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    else if (colour != PNG_COLOR_TYPE_RGB_ALPHA)
        return false;
    // PNG samples are big-endian; on a little-endian host they are swapped to native quint16.
    if (QSysInfo::ByteOrder == QSysInfo::LittleEndian) png_set_swap(png);  // samples as quint16, as RGBA64 holds them
    png_read_update_info(png, info);
    // After the transforms above each row must be exactly width x 8 bytes, or png_read_row would
    // write past the band's line.
    if (png_get_rowbytes(png, info) != size_t(width) * 8) return false;
    const qsizetype toLine = into.bytesPerLine();
    uchar* to = into.bits();
    // Example: 1000 rows are read as bands of 256, 256, 256 and 232.
    for (int y = 0; y < height; y += band.height()) {
        const int rows = std::min(band.height(), height - y);
        for (int r = 0; r < rows; ++r) png_read_row(png, band.scanLine(r), nullptr);
        // Wraps the band's memory without copying and takes only `rows` lines, so the last,
        // shorter band does not convert stale rows.
        const QImage part = QImage(band.constBits(), width, rows, band.bytesPerLine(), band.format())
                                .convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        if (part.isNull()) return false;
        // Copies width x 4 bytes a row, which presumes into holds 4-byte pixels; on failure into
        // may already hold some bands.
        for (int r = 0; r < rows; ++r) std::memcpy(to + (y + r) * toLine, part.constScanLine(r), size_t(width) * 4);
    }
    // Reads the chunks after the pixels into end, where later texts are collected for AddTexts.
    png_read_end(png, end);
    return true;
}

// Texts stored after the pixels, as Qt's reader takes them.
void AddTexts(png_structp png, png_infop end, QImage& into) {
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, end, &texts, &count);
    for (int i = 0; i < count; ++i) {
        const png_text& text = texts[i];
        // iTXt entries have a compression value of at least PNG_ITXT_COMPRESSION_NONE and carry
        // UTF-8 of itxt_length; tEXt and zTXt are Latin-1.
        const QString value = text.compression >= PNG_ITXT_COMPRESSION_NONE
                                  ? QString::fromUtf8(text.text, qsizetype(text.itxt_length))
                                  : QString::fromLatin1(text.text, qsizetype(text.text_length));
        into.setText(QString::fromLatin1(text.key), value);
    }
}

}  // namespace

bool DecodesInBands(const QByteArray& head) {
    // In the file, the 8-byte signature and 4-byte length put IHDR's type at 12 and its data at
    // 16: width, height, then bit depth at 24, colour type at 25 and interlace at 28, so 29 bytes
    // are needed.
    if (head.size() < 29 || !head.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8)) || head.mid(12, 4) != "IHDR")
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(head.constData());
    // Colour type 2 is RGB and 6 is RGBA; interlace 0 is none.
    return p[24] == 16 && (p[25] == 2 || p[25] == 6) && p[28] == 0;
}

bool HasAlpha(const QByteArray& head) {
    // Bit 4 of the colour type marks alpha: 4 is grey with alpha, 6 is RGBA.
    return head.size() >= 29 && head.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8)) && (uchar(head[25]) & 4) != 0;
}

bool DecodeInBands(QIODevice& device, QImage& into) {
    // MetadataOf consumes the chunks, so libpng needs the device back at this position.
    const qint64 start = device.pos();
    const QImage metadata = MetadataOf(device);
    if (metadata.isNull() || !device.seek(start)) return false;
    constexpr int kBandRows = 256;
    // Holds at most 256 rows at 8 bytes a pixel: a 6000-pixel-wide picture takes about 12 MB here.
    QImage band(into.width(), std::min(kBandRows, into.height()), QImage::Format_RGBA64);
    if (band.isNull()) return false;
    Reading reading{&device};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Silent);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    png_infop end = png ? png_create_info_struct(png) : nullptr;
    bool decoded = false;
    if (png && info && end) {
        png_set_read_fn(png, &reading, ReadFrom);
        // A CRC error in any chunk, critical or ancillary, ends decoding rather than being warned
        // about.
        png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
        // reading.failed is checked too, so a short read counts as failure whatever libpng made of
        // it.
        decoded = DecodeRows(png, info, end, band, into) && !reading.failed;
        if (decoded) {
            // Metadata is set only on success; Qt's values come first, then the texts stored after
            // the pixels.
            into.setDotsPerMeterX(metadata.dotsPerMeterX());
            into.setDotsPerMeterY(metadata.dotsPerMeterY());
            into.setOffset(metadata.offset());
            for (const QString& key : metadata.textKeys()) into.setText(key, metadata.text(key));
            into.setColorSpace(metadata.colorSpace());
            AddTexts(png, end, into);
        }
    }
    // Null is passed for any structure that was never created.
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, end ? &end : nullptr);
    return decoded;
}

}  // namespace platform::png
