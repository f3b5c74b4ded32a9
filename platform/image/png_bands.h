#pragma once
// Decoding a 16-bit PNG a band of rows at a time into 8-bit premultiplied RGBA, so that the
// picture is never held at 16 bits whole (image_file.cpp's reader uses it).
#include <QIODevice>
#include <QImage>

namespace platform::png {

// Whether the PNG header (the file's first 29 bytes or more) is one this decoder takes: 16 bits
// a sample, RGB or RGBA, not interlaced.
bool DecodesInBands(const QByteArray& head);

// Whether the PNG header says its pixels carry alpha (grey or RGB with alpha).
bool HasAlpha(const QByteArray& head);

// The picture, decoded from the device (at the file's start) into `into` (width x height,
// premultiplied RGBA), each band of 16-bit rows turned into 8 bits by Qt's own conversion; the
// metadata (texts, resolution, colour space) is Qt's reading of the file's chunks before its
// pixels. False on any failure (the file damaged, or chunks this decoder leaves to Qt).
bool DecodeInBands(QIODevice& device, QImage& into);

}  // namespace platform::png
