/*
 * Estimates, from the file's own boxes and before libheif decodes an item of a HEIF file, how much
 * work decoding it would take. Parser reads the first meta box into a Structure holding item
 * types, data locations, 'dimg' and 'auxl' references, and item properties. Walk then follows the
 * item through grids, overlays, identity-derived pictures, coded pictures and their alpha planes,
 * adds up the pixels every built picture needs and the coded bytes behind them, and stops at the
 * first problem. PrepareDecoding returns that problem, or a refusal when the coded bytes are too
 * few for the pixels. Otherwise it narrows libheif's picture side limit to the largest side found
 * plus block padding and returns an empty string.
 */
#include "platform/image/heif_decoding_work.h"

#include "platform/image/heif_boxes.h"
#include "platform/image/image_file.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace platform::heif {

namespace {

// Decoding a picture builds its canvas and its tiles once each (twice its pixels and the tiles'
// padding): three times the picture bound leaves margin for the largest picture that opens.
constexpr long long kMaxBuiltPixels = 3 * kMaxImagePixels;
// A flat picture packs tightest: AV1 codes a flat 8192 x 8192 picture in 746 bytes, some 90 000
// pixels a byte (HEVC needs 40 KB). A million pixels a coded byte leaves eleven times that.
constexpr long long kMaxPixelsPerCodedByte = 1'000'000;
// Real files nest a grid in an overlay at most; tiles number in the hundreds.
constexpr int kMaxNesting = 8;
// The most picture visits one walk may make; repeated visits to a shared picture count each time.
constexpr int kMaxPictures = 1 << 16;
// Codecs code whole blocks of up to 64 pixels a side.
constexpr long long kCodedPadding = 64;
// libheif's own default bound on a picture's side, which the file's sizes never raise.
constexpr long long kLibheifSideLimit = 32768;

// An iloc extent; length 0 means everything to the end of the data the offset is taken in.
struct Extent {
    uint64_t offset = 0, length = 0;
};

// What the meta box says about one item id. Entries are made on demand by any box naming the id,
// so an entry can have type 0 (no infe) or method -1 (no iloc).
struct Item {
    uint32_t type = 0;
    int method = -1;  // -1: no location
    uint64_t base = 0;
    std::vector<Extent> extents;
    std::vector<uint32_t> derivedFrom;  // 'dimg' references, in order
    std::vector<uint32_t> properties;   // one-based indexes into the property container
};

// The meta box's contents: property boxes in ipco order, so the one-based index n names
// properties[n - 1], and the first idat box, if any.
struct Structure {
    std::map<uint32_t, Item> items;
    std::map<uint32_t, std::vector<uint32_t>> alphaOf;  // picture -> its alpha planes
    std::vector<Box> properties;
    Box idat;
    bool hasIdat = false;
};

// The auxiliary types that mark an auxl picture as an alpha plane; other auxiliary pictures are
// not walked.
bool IsAlphaType(const std::string& type) {
    return type == "urn:mpeg:hevc:2015:auxid:1" || type == "urn:mpeg:avc:2015:auxid:1" ||
           type == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
}

// Reads the boxes of data into a Structure; data_ is a reference, so the array must outlive the
// parser. The parse steps refuse boxes whose fields run past their end.
class Parser {
public:
    explicit Parser(const QByteArray& data) : data_(data), b_(data) {}

    bool parse(Structure& s) {
        std::vector<Box> top;
        ParseBoxes(data_, 0, data_.size(), top);  // a damaged tail leaves the boxes before it
        // The first meta box is used, and it must hold at least its 4 bytes of version and flags.
        const auto meta = std::find_if(top.begin(), top.end(), [](const Box& x) { return x.type == FourCC("meta"); });
        if (meta == top.end() || !b_.has(meta->payload(), 4)) return false;
        std::vector<Box> children;
        if (!ParseBoxes(data_, meta->payload() + 4, meta->end(), children)) return false;
        std::vector<Box> ipma;
        std::vector<std::pair<uint32_t, uint32_t>> auxl;  // aux picture -> its picture
        for (const Box& child : children) {
            const uint32_t t = child.type;
            if (t == FourCC("iinf") && !parseIinf(child, s)) return false;
            if (t == FourCC("iloc") && !parseIloc(child, s)) return false;
            if (t == FourCC("iref") && !parseIref(child, s, auxl)) return false;
            // Only the first idat and the first ipco are kept; later ones are ignored.
            if (t == FourCC("idat") && !s.hasIdat) s.idat = child, s.hasIdat = true;
            if (t == FourCC("iprp")) {
                std::vector<Box> iprp;
                if (!ParseBoxes(data_, child.payload(), child.end(), iprp)) return false;
                for (const Box& p : iprp) {
                    if (p.type == FourCC("ipco") && s.properties.empty() &&
                        !ParseBoxes(data_, p.payload(), p.end(), s.properties))
                        return false;
                    if (p.type == FourCC("ipma")) ipma.push_back(p);
                }
            }
        }
        // ipma boxes and auxl pairs are handled after the loop, because alpha planes are
        // recognised by their auxC property, which needs both the properties and their
        // associations, in whatever order the boxes came.
        for (const Box& box : ipma)
            if (!parseIpma(box, s)) return false;
        for (const auto& [aux, picture] : auxl)
            if (IsAlphaType(auxType(s, aux))) s.alphaOf[picture].push_back(aux);
        return true;
    }

    // The first bytes of the item's data (as many as there are, up to count).
    QByteArray itemData(const Structure& s, const Item& item, qsizetype count) const {
        QByteArray out;
        for (const Extent& e : item.extents) {
            qsizetype begin, end;
            // An extent outside its data empties the whole result, even when earlier extents were
            // read.
            if (!rangeOf(s, item, e, begin, end)) return {};
            out.append(data_.mid(begin, std::min(end - begin, count - out.size())));
            if (out.size() >= count) break;
        }
        return out;
    }

    // The coded bytes of the item's data; -1 when it lies outside the file.
    long long dataLength(const Structure& s, const Item& item) const {
        long long total = 0;
        for (const Extent& e : item.extents) {
            qsizetype begin, end;
            if (!rangeOf(s, item, e, begin, end)) return -1;
            // Extents with length 0 count up to the end of their data.
            total += end - begin;
        }
        return total;
    }

    // The size an item's 'ispe' property gives; false when it has none.
    bool ispe(const Structure& s, const Item& item, long long& w, long long& h) const {
        for (uint32_t index : item.properties) {
            // Property indexes are one-based; 0 and indexes past the container are ignored.
            if (index == 0 || index > s.properties.size()) continue;
            const Box& p = s.properties[index - 1];
            // An ispe holds 4 bytes of version and flags, then a 32-bit width and a 32-bit height.
            if (p.type != FourCC("ispe") || !b_.has(p.payload(), 12)) continue;
            w = (long long)b_.get(p.payload() + 4, 4), h = (long long)b_.get(p.payload() + 8, 4);
            return true;
        }
        return false;
    }

private:
    bool rangeOf(const Structure& s, const Item& item, const Extent& e, qsizetype& begin, qsizetype& end) const {
        // Method 0 addresses the whole file, method 1 the payload of the first idat box; any other
        // method is refused.
        qsizetype from = 0, to = data_.size();
        if (item.method == 1) {
            if (!s.hasIdat) return false;
            from = s.idat.payload(), to = s.idat.end();
        } else if (item.method != 0) {
            return false;
        }
        const uint64_t room = uint64_t(to - from);
        // Checked without adding first, so a huge base or offset cannot wrap around: with 1000
        // bytes of room, base 900 and offset 200 fail because 200 > 100.
        if (item.base > room || e.offset > room - item.base) return false;
        begin = from + qsizetype(item.base + e.offset);
        if (e.length == 0) {
            end = to;  // the rest of the data
        } else {
            if (e.length > uint64_t(to - begin)) return false;
            end = begin + qsizetype(e.length);
        }
        return true;
    }

    std::string auxType(const Structure& s, uint32_t id) const {
        const auto it = s.items.find(id);
        if (it == s.items.end()) return {};
        for (uint32_t index : it->second.properties) {
            if (index == 0 || index > s.properties.size()) continue;
            const Box& p = s.properties[index - 1];
            if (p.type != FourCC("auxC") || p.size < p.header + 4) continue;
            const QByteArray text = data_.mid(p.payload() + 4, p.end() - p.payload() - 4);
            // The auxiliary type is the text after version and flags, up to the first NUL or the
            // end of the property.
            return std::string(text.constData(), strnlen(text.constData(), size_t(text.size())));
        }
        return {};
    }

    bool parseIinf(const Box& box, Structure& s) {
        if (!b_.has(box.payload(), 4)) return false;
        // Version 0 counts entries in 2 bytes, later versions in 4; the count is skipped and the
        // infe boxes are read to the box end.
        const int countWidth = b_.get(box.payload(), 1) == 0 ? 2 : 4;
        std::vector<Box> entries;
        if (!ParseBoxes(data_, box.payload() + 4 + countWidth, box.end(), entries)) return false;
        for (const Box& e : entries) {
            if (e.type != FourCC("infe") || !b_.has(e.payload(), 4)) continue;
            const int version = int(b_.get(e.payload(), 1));
            if (version < 2) continue;  // no item type: not a picture
            const int idWidth = version == 2 ? 2 : 4;
            const qsizetype at = e.payload() + 4;
            // An infe of version 2 or 3 holds the id, a 2-byte protection index and the 4-byte
            // item type.
            if (e.end() - at < idWidth + 6) return false;
            s.items[uint32_t(b_.get(at, idWidth))].type = uint32_t(b_.get(at + idWidth + 2, 4));
        }
        return true;
    }

    bool parseIloc(const Box& box, Structure& s) {
        qsizetype at = box.payload();
        const qsizetype end = box.end();
        // Reads width big-endian bytes bounded by the iloc box's end; width 0 reads nothing and
        // yields 0, which is how absent fields such as a zero base size come out.
        auto take = [&](int width, uint64_t& v) {
            if (width < 0 || end - at < width) return false;
            v = b_.get(at, width);
            at += width;
            return true;
        };
        uint64_t version, flags, sizes, more, count;
        if (!take(1, version) || !take(3, flags) || !take(1, sizes) || !take(1, more) || version > 2) return false;
        const int offsetSize = int(sizes >> 4), lengthSize = int(sizes & 15), baseSize = int(more >> 4);
        const int indexSize = version >= 1 ? int(more & 15) : 0;
        // Every field width must be 0, 4 or 8 bytes.
        for (int w : {offsetSize, lengthSize, baseSize, indexSize})
            if (w != 0 && w != 4 && w != 8) return false;
        const int idWidth = version < 2 ? 2 : 4;
        if (!take(idWidth, count)) return false;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t id, method = 0, reference, base, extents;
            if (!take(idWidth, id)) return false;
            if (version >= 1 && !take(2, method)) return false;
            if (!take(2, reference) || !take(baseSize, base) || !take(2, extents)) return false;
            Item& item = s.items[uint32_t(id)];
            // The construction method is the low 4 bits; version 0 leaves it 0, meaning file
            // offsets.
            item.method = int(method & 15);
            item.base = base;
            // A repeated item id keeps only its last listed location.
            item.extents.clear();
            for (uint64_t k = 0; k < extents; ++k) {
                uint64_t index, offset, length;
                if (!take(indexSize, index) || !take(offsetSize, offset) || !take(lengthSize, length)) return false;
                item.extents.push_back({offset, length});
            }
        }
        return true;
    }

    bool parseIref(const Box& box, Structure& s, std::vector<std::pair<uint32_t, uint32_t>>& auxl) {
        if (!b_.has(box.payload(), 4)) return false;
        const int idWidth = b_.get(box.payload(), 1) == 0 ? 2 : 4;
        std::vector<Box> references;
        if (!ParseBoxes(data_, box.payload() + 4, box.end(), references)) return false;
        for (const Box& r : references) {
            qsizetype at = r.payload();
            // A reference box too short for its from-id and count makes the whole iref damaged.
            if (r.end() - at < idWidth + 2) return false;
            const uint32_t from = uint32_t(b_.get(at, idWidth));
            const int count = int(b_.get(at + idWidth, 2));
            at += idWidth + 2;
            // A list cut short holds the references that fit, as the decoder reads it.
            for (int k = 0; k < count && r.end() - at >= idWidth; ++k, at += idWidth) {
                const uint32_t to = uint32_t(b_.get(at, idWidth));
                // dimg targets keep their listed order, which is the order of a grid's tiles.
                if (r.type == FourCC("dimg")) s.items[from].derivedFrom.push_back(to);
                if (r.type == FourCC("auxl")) auxl.emplace_back(from, to);
            }
        }
        return true;
    }

    bool parseIpma(const Box& box, Structure& s) {
        qsizetype at = box.payload();
        if (!b_.has(at, 8) || box.end() - at < 8) return false;
        const int version = int(b_.get(at, 1));
        // Flag bit 0 selects 2-byte associations; version 0 uses 2-byte item ids, later versions
        // 4-byte ones.
        const bool wide = b_.get(at + 1, 3) & 1;
        const uint64_t entries = b_.get(at + 4, 4);
        at += 8;
        const int idWidth = version < 1 ? 2 : 4, assocWidth = wide ? 2 : 1;
        for (uint64_t e = 0; e < entries; ++e) {
            if (box.end() - at < idWidth + 1) return false;
            const uint32_t id = uint32_t(b_.get(at, idWidth));
            const int count = int(b_.get(at + idWidth, 1));
            at += idWidth + 1;
            if (box.end() - at < qsizetype(count) * assocWidth) return false;
            auto& properties = s.items[id].properties;
            for (int k = 0; k < count; ++k, at += assocWidth)
                properties.push_back(uint32_t(b_.get(at, assocWidth)) & (wide ? 0x7FFFu : 0x7Fu));
        }
        return true;
    }

    const QByteArray& data_;
    Bytes b_;
};

// Walks the pictures decoding an item builds: grid and overlay canvases, the pictures they are
// made of, coded pictures and their alpha planes, each as often as it is referred to.
class Walk {
public:
    Walk(const Structure& s, const Parser& parser) : s_(s), parser_(parser) {}

    std::string problem;
    // Totals over every visit: the pixels of each canvas and coded picture, the bytes of coded
    // data, and the largest side seen.
    long long pixels = 0, codedBytes = 0, largestSide = 0;

    void visit(uint32_t id) {
        // After the first failure, further visits do nothing, so the reported problem is the first
        // one met.
        if (!problem.empty()) return;
        // path_ holds the pictures from the starting item down to this one: its length is the
        // nesting depth, and a repeated id in it is a cycle.
        if (int(path_.size()) >= kMaxNesting) return fail("its pictures are nested too deep");
        if (std::find(path_.begin(), path_.end(), id) != path_.end()) return fail("a picture is made of itself");
        if (++pictures_ > kMaxPictures) return fail("it is made of too many pictures");
        const auto it = s_.items.find(id);
        if (it == s_.items.end() || it->second.type == 0) return fail("it refers to a picture it does not hold");
        const Item& item = it->second;
        path_.push_back(id);
        if (item.type == FourCC("grid")) {
            grid(item);
        } else if (item.type == FourCC("iovl")) {
            overlay(item);
        } else if (item.type == FourCC("iden")) {
            if (item.derivedFrom.size() != 1) fail("a derived picture has no single source");
            else visit(item.derivedFrom[0]);
        } else {
            coded(item);
        }
        // Alpha planes are walked after the picture itself, while its id is still on the path.
        if (const auto alpha = s_.alphaOf.find(id); alpha != s_.alphaOf.end())
            for (uint32_t plane : alpha->second) visit(plane);
        path_.pop_back();
    }

private:
    void fail(const std::string& why) {
        if (problem.empty()) problem = why;
    }

    void picture(long long w, long long h) {
        if (w <= 0 || h <= 0) return fail("it holds a picture of no size");
        // Divides instead of multiplying so that a huge width times a huge height cannot overflow
        // before the comparison.
        if (w > kMaxImagePixels / h)
            return fail("it holds a picture of " + std::to_string(w) + " x " + std::to_string(h));
        pixels += w * h;
        largestSide = std::max({largestSide, w, h});
        if (pixels > kMaxBuiltPixels) fail("decoding it would build more than " + std::to_string(kMaxBuiltPixels) + " pixels");
    }

    // A grid's or an overlay's canvas size, after the given number of bytes of its data.
    bool canvas(const Item& item, qsizetype skip, long long& w, long long& h) {
        // Reads only skip + 8 bytes, enough for two 32-bit sizes.
        const QByteArray data = parser_.itemData(s_, item, skip + 8);
        if (data.size() < skip + 4) return false;
        const Bytes b(data);
        // Bit 0 of the flags byte, byte 1, selects 32-bit canvas sizes; otherwise they are 16-bit.
        const int width = b.get(1, 1) & 1 ? 4 : 2;
        if (!b.has(skip, 2 * width)) return false;
        w = (long long)b.get(skip, width), h = (long long)b.get(skip + width, width);
        return true;
    }

    void grid(const Item& item) {
        const QByteArray head = parser_.itemData(s_, item, 4);
        long long w = 0, h = 0;
        // The grid data is a version that must be 0, a flags byte, rows minus one and columns
        // minus one, then the canvas size.
        if (head.size() < 4 || head[0] != 0 || !canvas(item, 4, w, h)) return fail("a grid's layout is damaged");
        // For example, bytes 0, 0, 1, 2 give 2 rows and 3 columns, which need exactly 6 dimg
        // references.
        const long long rows = uchar(head[2]) + 1, columns = uchar(head[3]) + 1;
        if (qsizetype(item.derivedFrom.size()) != rows * columns) return fail("a grid does not have its tiles");
        picture(w, h);
        // The tiles, all of one size, cover the canvas; a smaller tile leaves the canvas unpainted.
        for (uint32_t tile : item.derivedFrom) {
            const auto t = s_.items.find(tile);
            long long tw = 0, th = 0;
            if (t == s_.items.end() || !parser_.ispe(s_, t->second, tw, th)) return fail("a grid tile has no size");
            // For example, a 1000 x 500 canvas in 2 rows of 3 columns needs tiles of at least 334
            // x 250, since 3 * 334 = 1002 covers 1000.
            if (tw * columns < w || th * rows < h) return fail("a grid's tiles do not cover its canvas");
        }
        // All tiles are checked before any is visited; each visit then adds the tile's own pixels
        // to the canvas's.
        for (uint32_t tile : item.derivedFrom) visit(tile);
    }

    void overlay(const Item& item) {
        long long w = 0, h = 0;
        // An overlay's data has 10 bytes before the canvas size: version, flags and four 2-byte
        // fill values.
        if (!canvas(item, 2 + 4 * 2, w, h)) return fail("an overlay's layout is damaged");
        picture(w, h);
        // Layer offsets are not read; each layer adds its own pixels.
        for (uint32_t layer : item.derivedFrom) visit(layer);
    }

    void coded(const Item& item) {
        long long w = 0, h = 0;
        if (!parser_.ispe(s_, item, w, h)) return fail("a coded picture has no size");
        const long long length = parser_.dataLength(s_, item);
        if (length < 0) return fail("a coded picture lies outside the file");
        picture(w, h);
        // Only coded pictures add coded bytes; canvases add pixels without data.
        codedBytes += length;
    }

    const Structure& s_;
    const Parser& parser_;
    std::vector<uint32_t> path_;
    int pictures_ = 0;
};

}  // namespace

std::string PrepareDecoding(heif_context* ctx, const QByteArray& file, heif_item_id item) {
    Structure structure;
    Parser parser(file);
    if (!parser.parse(structure)) return "its item boxes are damaged";
    Walk walk(structure, parser);
    walk.visit(item);
    if (!walk.problem.empty()) return walk.problem;
    // Requires at least one coded byte per million pixels, rounded up: a flat 8192 x 8192 picture
    // has 67 108 864 pixels, so it needs 68 bytes and passes with 746.
    if (walk.codedBytes < (walk.pixels + kMaxPixelsPerCodedByte - 1) / kMaxPixelsPerCodedByte)
        return std::to_string(walk.pixels) + " pixels from " + std::to_string(walk.codedBytes) + " coded bytes";
    // Lets libheif open pictures only up to the largest side found plus one coded block of
    // padding, and never above its default: a largest side of 4000 sets 4064.
    heif_context_set_maximum_image_size_limit(ctx, int(std::min(walk.largestSide + kCodedPadding, kLibheifSideLimit)));
    return {};
}

}  // namespace platform::heif
