#pragma once
// Reading the box structure of HEIF files: four-character codes, big-endian fields and the
// boxes of a byte range, each checked against the data's end.
#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <vector>

namespace platform::heif {

inline uint32_t FourCC(const char* s) {
    return uint32_t(uchar(s[0])) << 24 | uint32_t(uchar(s[1])) << 16 | uint32_t(uchar(s[2])) << 8 | uchar(s[3]);
}

class Bytes {
public:
    explicit Bytes(const QByteArray& data) : p_(reinterpret_cast<const uchar*>(data.constData())), n_(data.size()) {}
    bool has(qsizetype at, qsizetype count) const { return at >= 0 && count >= 0 && at <= n_ && count <= n_ - at; }
    uint64_t get(qsizetype at, int width) const {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) v = v << 8 | p_[at + i];
        return v;
    }

private:
    const uchar* p_;
    qsizetype n_;
};

struct Box {
    uint32_t type = 0;
    qsizetype start = 0, header = 8, size = 0;  // size includes the header
    qsizetype payload() const { return start + header; }
    qsizetype end() const { return start + size; }
};

// The boxes from begin to end; false when one of them runs past end.
inline bool ParseBoxes(const QByteArray& data, qsizetype begin, qsizetype end, std::vector<Box>& out) {
    const Bytes b(data);
    qsizetype at = begin;
    while (at < end) {
        if (!b.has(at, 8)) return false;
        Box box;
        box.start = at;
        box.size = qsizetype(b.get(at, 4));
        box.type = uint32_t(b.get(at + 4, 4));
        if (box.size == 1) {
            if (!b.has(at + 8, 8)) return false;
            const uint64_t large = b.get(at + 8, 8);
            if (large > uint64_t(end - at)) return false;
            box.size = qsizetype(large);
            box.header = 16;
        } else if (box.size == 0) {
            box.size = end - at;
        }
        if (box.size < box.header || box.size > end - at) return false;
        out.push_back(box);
        at += box.size;
    }
    return true;
}

}  // namespace platform::heif
