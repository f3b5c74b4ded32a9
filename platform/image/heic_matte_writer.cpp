/*
 * Encodes a photo and a grey matte into one HEIC file with libheif, then rewrites the file's meta
 * box so the matte becomes an auxiliary picture of the photo. EncodeHeicWithPortraitMatte codes
 * both pictures as top-level items with one HEVC encoder, makes the photo primary and writes the
 * plain file to memory. AttachMatte then rebuilds the meta box: IrefWithAuxl adds an 'auxl'
 * reference from matte to photo, and IprpWithAuxC adds an 'auxC' property naming the matte type
 * and associates it with the matte. The rebuilt meta box is longer, so PatchIloc shifts the stored
 * offsets of item data lying after it and reports where the matte's coded data ends up.
 */
#include "platform/image/heic_matte_writer.h"

#include "platform/image/portrait_matte.h"

#include "platform/image/heif_boxes.h"
#include "platform/image/heif_handles.h"

#include <libheif/heif.h>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

namespace {

using heif::ContextPtr;
using heif::ErrorText;
using heif::HandlePtr;
using heif::ImagePtr;

// The boxes of the file that libheif does not make itself.

using heif::Box;
using heif::Bytes;
using heif::FourCC;
using heif::ParseBoxes;

// Appends value as width big-endian bytes, most significant first; bits beyond width bytes are
// dropped, so Put(out, 0x1234, 1) appends only 0x34.
void Put(QByteArray& out, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.append(char((value >> (8 * i)) & 0xFF));
}

// Overwrites width bytes starting at `at` with value, big-endian, leaving the array's size
// unchanged; those bytes must already lie inside out.
void Set(QByteArray& out, qsizetype at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out[at + (width - 1 - i)] = char((value >> (8 * i)) & 0xFF);
}

// A box with the short header: a 32-bit size counting the 8 header bytes plus the payload, the
// four type characters, then the payload, so a 6-byte payload gives size 14.
QByteArray MakeBox(const char* type, const QByteArray& payload) {
    QByteArray box;
    Put(box, uint64_t(payload.size() + 8), 4);
    box.append(type, 4);
    box.append(payload);
    return box;
}

// Adds the 'auxl' reference from the matte to the photo to an iref payload (or a new one).
QByteArray IrefWithAuxl(const QByteArray& data, const Box* iref, uint32_t matteId, uint32_t photoId) {
    QByteArray payload;
    // iref version 0 stores item ids in 2 bytes and version 1 in 4; a reference added to an
    // existing box must use that box's width.
    int idWidth = 2;
    if (iref) {
        // Keeps the existing version, flags and reference boxes, so the auxl box goes after them.
        payload = data.mid(iref->payload(), iref->size - iref->header);
        if (!payload.isEmpty() && uchar(payload[0]) == 1) idWidth = 4;
    } else {
        Put(payload, 0, 4);  // version 0, flags 0
    }
    // One reference entry: from the matte, a reference count of 1, to the photo; with 2-byte ids
    // it is 6 bytes, making a 14-byte auxl box.
    QByteArray reference;
    Put(reference, matteId, idWidth);
    Put(reference, 1, 2);
    Put(reference, photoId, idWidth);
    payload.append(MakeBox("auxl", reference));
    return MakeBox("iref", payload);
}

// The item properties with an auxC property of the matte's type associated with the matte.
bool IprpWithAuxC(const QByteArray& data, const Box& iprp, uint32_t matteId, QByteArray& out, std::string& error) {
    // ipco and ipma are children of iprp; any other child is copied unchanged.
    std::vector<Box> children;
    if (!ParseBoxes(data, iprp.payload(), iprp.end(), children)) {
        error = "damaged item properties";
        return false;
    }
    const Bytes b(data);
    QByteArray payload;
    // Stays -1 until an ipco is seen; the ipma pass needs the index the new auxC will get, so a
    // missing ipco fails there.
    int propertyIndex = -1;
    for (const Box& child : children) {
        if (child.type == FourCC("ipco")) {
            std::vector<Box> properties;
            if (!ParseBoxes(data, child.payload(), child.end(), properties)) {
                error = "damaged property container";
                return false;
            }
            // The auxC goes after the existing properties, so with 5 properties it becomes
            // property 6 and no existing index changes.
            propertyIndex = int(properties.size()) + 1;  // one-based
            QByteArray auxC;
            // The auxC body: 4 bytes of version and flags, then the auxiliary type as
            // NUL-terminated text.
            Put(auxC, 0, 4);
            auxC.append(kPortraitEffectsMatteType);
            auxC.append('\0');
            payload.append(MakeBox("ipco", data.mid(child.payload(), child.size - child.header) + MakeBox("auxC", auxC)));
        } else if (child.type != FourCC("ipma")) {
            // Children other than ipco and ipma are copied whole; ipma boxes are left out here and
            // appended by the second pass, so they follow the ipco in the output.
            payload.append(data.mid(child.start, child.size));
        }
    }
    // A second pass, because the new association needs propertyIndex, which only the ipco gives.
    for (const Box& child : children) {
        if (child.type != FourCC("ipma")) continue;
        if (propertyIndex < 0 || !b.has(child.payload(), 8)) {
            error = "damaged property associations";
            return false;
        }
        const qsizetype p0 = child.payload();
        const int version = int(b.get(p0, 1));
        // Flag bit 0 selects 2-byte associations with a 15-bit index; otherwise each is one byte
        // with a 7-bit index, so a new index above 127 cannot be stored.
        const bool wide = b.get(p0 + 1, 3) & 1;
        if (!wide && propertyIndex > 127) {
            error = "too many item properties";
            return false;
        }
        // ipma version 0 stores item ids in 2 bytes, later versions in 4.
        const int idWidth = version < 1 ? 2 : 4;
        const int assocWidth = wide ? 2 : 1;
        const uint64_t newAssoc = uint64_t(propertyIndex);  // not essential
        const uint32_t entries = uint32_t(b.get(p0 + 4, 4));
        QByteArray ipma = data.mid(p0, 4);
        QByteArray body;
        bool found = false;
        qsizetype at = p0 + 8;
        // Copies each entry as it stands, checking every read against the data so that a short box
        // fails instead of being read past its end.
        for (uint32_t e = 0; e < entries; ++e) {
            if (!b.has(at, idWidth + 1)) {
                error = "damaged property associations";
                return false;
            }
            const uint32_t id = uint32_t(b.get(at, idWidth));
            const int count = int(b.get(at + idWidth, 1));
            const qsizetype listed = qsizetype(count) * assocWidth;
            if (!b.has(at + idWidth + 1, listed)) {
                error = "damaged property associations";
                return false;
            }
            Put(body, id, idWidth);
            if (id == matteId) {
                // The association count is one byte, so a matte that already has 255 associations
                // cannot take another.
                if (count == 255) {
                    error = "too many properties on the matte";
                    return false;
                }
                Put(body, uint64_t(count + 1), 1);
                body.append(data.mid(at + idWidth + 1, listed));
                Put(body, newAssoc, assocWidth);
                found = true;
            } else {
                Put(body, uint64_t(count), 1);
                body.append(data.mid(at + idWidth + 1, listed));
            }
            at += idWidth + 1 + listed;
        }
        // When the matte has no entry yet, a new entry holding only the auxC association is
        // appended.
        if (!found) {
            Put(body, matteId, idWidth);
            Put(body, 1, 1);
            Put(body, newAssoc, assocWidth);
        }
        // The ipma starts from the original 4 bytes of version and flags; the entry count comes
        // after the body is built because it depends on whether the matte already had an entry.
        Put(ipma, entries + (found ? 0 : 1), 4);
        payload.append(MakeBox("ipma", ipma + body));
    }
    out = MakeBox("iprp", payload);
    return true;
}

// A byte range in the output file; offset -1 means the matte's coded picture was not found among
// the items stored by file offset.
struct Extent {
    qsizetype offset = -1, length = 0;
};

// Moves the file offsets of the items stored after the old meta box by delta, and gives the
// first extent of each item stored in the file (not in the meta box).
bool PatchIloc(QByteArray& meta, const Box& iloc, qsizetype dataAfter, qsizetype delta,
               std::map<uint32_t, Extent>& fileExtents) {
    const Bytes b(meta);
    qsizetype at = iloc.payload();
    if (!b.has(at, 8)) return false;
    const int version = int(b.get(at, 1));
    at += 4;
    // The field widths are nibbles: offset and length sizes in the first byte, base size and, for
    // versions 1 and 2, index size in the second.
    const int offsetSize = int(b.get(at, 1) >> 4), lengthSize = int(b.get(at, 1) & 15);
    const int baseSize = int(b.get(at + 1, 1) >> 4);
    const int indexSize = (version == 1 || version == 2) ? int(b.get(at + 1, 1) & 15) : 0;
    at += 2;
    auto validWidth = [](int w) { return w == 0 || w == 4 || w == 8; };
    // Only widths of 0, 4 and 8 bytes are accepted, and versions above 2 are refused.
    if (!validWidth(offsetSize) || !validWidth(lengthSize) || !validWidth(baseSize) || version > 2) return false;
    // Versions 0 and 1 store item ids and the item count in 2 bytes, version 2 in 4.
    const int idWidth = version < 2 ? 2 : 4;
    if (!b.has(at, idWidth)) return false;
    const uint32_t items = uint32_t(b.get(at, idWidth));
    at += idWidth;
    for (uint32_t i = 0; i < items; ++i) {
        if (!b.has(at, idWidth)) return false;
        const uint32_t id = uint32_t(b.get(at, idWidth));
        at += idWidth;
        int method = 0;
        // Versions 1 and 2 carry a construction method in the low 4 bits of a 2-byte field;
        // version 0 has none and leaves method 0, file offsets.
        if (version == 1 || version == 2) {
            if (!b.has(at, 2)) return false;
            method = int(b.get(at, 2) & 15);
            at += 2;
        }
        // Checks the data reference index, base offset and extent count together before any of
        // them is read.
        if (!b.has(at, 2 + baseSize + 2)) return false;
        at += 2;  // data reference index
        const qsizetype baseAt = at;
        const qsizetype base = qsizetype(b.get(at, baseSize));
        at += baseSize;
        const int extents = int(b.get(at, 2));
        at += 2;
        bool baseMoved = false;
        for (int e = 0; e < extents; ++e) {
            // An extent index, when present, is skipped; only the offset and length are used here.
            at += indexSize;
            if (!b.has(at, offsetSize + lengthSize)) return false;
            const qsizetype offsetAt = at;
            qsizetype offset = qsizetype(b.get(at, offsetSize));
            const qsizetype length = qsizetype(b.get(at + offsetSize, lengthSize));
            at += offsetSize + lengthSize;
            // Only file-offset data at or beyond the old meta box's end moves, because the new
            // meta box replaces the old one in front of it; data before the meta box keeps its
            // offsets. For example, if the old meta ended at 4000 and the new one is 40 bytes
            // longer, an extent at 5000 becomes 5040.
            if (method == 0 && base + offset >= dataAfter) {
                // With a base offset, the base is shifted once per item; later comparisons still
                // use the unshifted value held in base.
                if (baseSize > 0) {
                    if (!baseMoved) Set(meta, baseAt, uint64_t(base + delta), baseSize);
                    baseMoved = true;
                } else {
                    // With neither a base nor an offset field there is nowhere to write the shift,
                    // so the item locations count as damaged.
                    if (offsetSize == 0) return false;
                    // Set writes in place at the field's own width, so patching never changes
                    // newMeta's size and the delta computed beforehand stays right.
                    Set(meta, offsetAt, uint64_t(offset + delta), offsetSize);
                    offset += delta;
                }
            }
            // Records only the first extent of each file-stored item at its final position: the
            // shifted base plus the offset, or the base plus the already shifted offset.
            if (method == 0 && e == 0)
                fileExtents[id] = Extent{(baseMoved ? base + delta : base) + offset, length};
        }
    }
    return true;
}

// The first item that the item refers to with references of the type.
std::optional<uint32_t> FirstReference(const QByteArray& meta, const Box& iref, const char* type, uint32_t from) {
    const Bytes b(meta);
    if (!b.has(iref.payload(), 4)) return std::nullopt;
    // iref version 1 uses 4-byte ids, any other version 2-byte ids.
    const int idWidth = b.get(iref.payload(), 1) == 1 ? 4 : 2;
    std::vector<Box> references;
    if (!ParseBoxes(meta, iref.payload() + 4, iref.end(), references)) return std::nullopt;
    for (const Box& reference : references) {
        const qsizetype at = reference.payload();
        // A reference box holds the from-id, a 2-byte count and then the to-ids; a box too short
        // for one full reference is skipped.
        if (reference.type != FourCC(type) || !b.has(at, 2 * idWidth + 2)) continue;
        // Only a reference from `from` with at least one target counts, and its first target is
        // returned.
        if (uint32_t(b.get(at, idWidth)) != from || b.get(at + idWidth, 2) == 0) continue;
        return uint32_t(b.get(at + idWidth + 2, idWidth));
    }
    return std::nullopt;
}

// Turns the second picture of a libheif file into the portrait matte of the first.
bool AttachMatte(const QByteArray& file, uint32_t photoId, uint32_t matteId, QByteArray& out, Extent& matte,
                 std::string& error) {
    std::vector<Box> top;
    if (!ParseBoxes(file, 0, file.size(), top)) {
        error = "the encoded file is damaged";
        return false;
    }
    const Box* meta = nullptr;
    // If there are several meta boxes, the last one is used.
    for (const Box& box : top)
        if (box.type == FourCC("meta")) meta = &box;
    // meta is a full box, so its payload starts with 4 bytes of version and flags before the child
    // boxes.
    if (!meta || meta->size < meta->header + 4) {
        error = "the encoded file has no meta box";
        return false;
    }
    std::vector<Box> children;
    if (!ParseBoxes(file, meta->payload() + 4, meta->end(), children)) {
        error = "the encoded meta box is damaged";
        return false;
    }
    const Box* iref = nullptr;
    for (const Box& child : children)
        if (child.type == FourCC("iref")) iref = &child;

    QByteArray payload = file.mid(meta->payload(), 4);  // version and flags
    bool sawIprp = false;
    // Rebuilds the meta payload child by child in the original order, replacing iref and iprp and
    // copying every other child as it stands.
    for (const Box& child : children) {
        if (child.type == FourCC("iref")) {
            payload.append(IrefWithAuxl(file, iref, matteId, photoId));
        } else if (child.type == FourCC("iprp")) {
            QByteArray iprp;
            if (!IprpWithAuxC(file, child, matteId, iprp, error)) return false;
            payload.append(iprp);
            sawIprp = true;
        } else {
            payload.append(file.mid(child.start, child.size));
        }
        // When the file has no iref, a new one carrying only the auxl reference is placed right
        // after iinf.
        if (!iref && child.type == FourCC("iinf")) payload.append(IrefWithAuxl(file, nullptr, matteId, photoId));
    }
    if (!sawIprp) {
        error = "the encoded file has no item properties";
        return false;
    }
    QByteArray newMeta = MakeBox("meta", payload);
    // How much the meta box grew; file data after it moves by this many bytes.
    const qsizetype delta = newMeta.size() - meta->size;

    std::vector<Box> newChildren;
    // Offset 12 skips the new box's 8-byte header, since MakeBox always writes the short header,
    // and its 4 bytes of version and flags.
    if (!ParseBoxes(newMeta, 12, newMeta.size(), newChildren)) {
        error = "internal error rebuilding the meta box";
        return false;
    }
    std::map<uint32_t, Extent> extents;
    bool patched = false;
    uint32_t codedId = matteId;
    for (const Box& child : newChildren) {
        if (child.type == FourCC("iloc")) {
            if (!PatchIloc(newMeta, child, meta->end(), delta, extents)) {
                error = "the encoded item locations are damaged";
                return false;
            }
            patched = true;
        } else if (child.type == FourCC("iref")) {
            // A matte made of tiles: its coded picture is its first tile.
            if (const auto tile = FirstReference(newMeta, child, "dimg", matteId)) codedId = *tile;
        }
    }
    // Without an iloc the shifted offsets could not be recorded, so the file is refused.
    if (!patched) {
        error = "the encoded file has no item locations";
        return false;
    }
    // Puts the new meta box in place of the old one, keeping every byte before and after it.
    out = file.left(meta->start) + newMeta + file.mid(meta->end());
    // If the matte's coded picture is not stored by file offset, matte keeps its default offset of
    // -1.
    if (const auto it = extents.find(codedId); it != extents.end()) matte = it->second;
    return true;
}

// heif_writer callback: appends each chunk libheif writes to the QByteArray passed as userdata and
// always reports success.
heif_error WriteToArray(heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

// Every failure returns with data empty and error set; on success, matteOffset and matteLength
// come from the patched item locations.
HeicMatteFile EncodeHeicWithPortraitMatte(const QImage& photo, const QImage& matte, int quality) {
    HeicMatteFile result;
    if (photo.isNull() || matte.isNull()) {
        result.error = "no photo or no matte";
        return result;
    }
    ContextPtr ctx(heif_context_alloc(), heif_context_free);
    heif_encoder* rawEncoder = nullptr;
    heif_error err = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder);
    if (err.code != heif_error_Ok || !rawEncoder) {
        result.error = ErrorText("no HEVC encoder", err);
        return result;
    }
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder, heif_encoder_release);

    // The photo.
    const QImage rgb = photo.convertToFormat(QImage::Format_RGB888);
    heif_image* rawPhoto = nullptr;
    heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawPhoto);
    ImagePtr photoImage(rawPhoto, heif_image_release);
    if (!photoImage || heif_image_add_plane(photoImage.get(), heif_channel_interleaved, rgb.width(), rgb.height(), 8).code != heif_error_Ok) {
        result.error = "cannot make the photo picture";
        return result;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(photoImage.get(), heif_channel_interleaved, &stride);
    // Copies row by row because the libheif plane's stride and QImage's scanline padding can
    // differ; each row carries width * 3 bytes, so a 1001-pixel row copies 3003 bytes of QImage's
    // 3004-byte padded line.
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(plane + size_t(y) * size_t(stride), rgb.constScanLine(y), size_t(rgb.width()) * 3);
    // The quality setting is for the photo only; the same encoder is switched to lossless after
    // the photo is coded, so this order keeps the photo lossy and the matte lossless.
    heif_encoder_set_lossy_quality(encoder.get(), quality);
    heif_image_handle* rawPhotoHandle = nullptr;
    err = heif_context_encode_image(ctx.get(), photoImage.get(), encoder.get(), nullptr, &rawPhotoHandle);
    if (err.code != heif_error_Ok) {
        result.error = ErrorText("cannot encode the photo", err);
        return result;
    }
    HandlePtr photoHandle(rawPhotoHandle, heif_image_handle_release);

    // The matte, grey and lossless.
    const QImage grey = matte.convertToFormat(QImage::Format_Grayscale8);
    heif_image* rawMatte = nullptr;
    heif_image_create(grey.width(), grey.height(), heif_colorspace_monochrome, heif_chroma_monochrome, &rawMatte);
    ImagePtr matteImage(rawMatte, heif_image_release);
    if (!matteImage || heif_image_add_plane(matteImage.get(), heif_channel_Y, grey.width(), grey.height(), 8).code != heif_error_Ok) {
        result.error = "cannot make the matte picture";
        return result;
    }
    plane = heif_image_get_plane(matteImage.get(), heif_channel_Y, &stride);
    for (int y = 0; y < grey.height(); ++y)
        std::memcpy(plane + size_t(y) * size_t(stride), grey.constScanLine(y), size_t(grey.width()));
    heif_encoder_set_lossless(encoder.get(), 1);
    heif_image_handle* rawMatteHandle = nullptr;
    err = heif_context_encode_image(ctx.get(), matteImage.get(), encoder.get(), nullptr, &rawMatteHandle);
    if (err.code != heif_error_Ok) {
        result.error = ErrorText("cannot encode the matte", err);
        return result;
    }
    HandlePtr matteHandle(rawMatteHandle, heif_image_handle_release);
    // The photo becomes the primary item; both pictures stay top-level until AttachMatte rewrites
    // the file.
    heif_context_set_primary_image(ctx.get(), photoHandle.get());

    heif_item_id photoId = 0;
    heif_context_get_primary_image_ID(ctx.get(), &photoId);
    heif_item_id ids[2] = {0, 0};
    // The written file must list exactly the photo and the matte as top-level pictures; the matte
    // is whichever id is not the primary one.
    if (heif_context_get_list_of_top_level_image_IDs(ctx.get(), ids, 2) != 2) {
        result.error = "the encoded file does not hold two pictures";
        return result;
    }
    const heif_item_id matteId = ids[0] == photoId ? ids[1] : ids[0];

    QByteArray plain;
    // Writer API version 1; the output array goes to the callback as userdata.
    heif_writer writer{1, &WriteToArray};
    err = heif_context_write(ctx.get(), &writer, &plain);
    if (err.code != heif_error_Ok) {
        result.error = ErrorText("cannot write the HEIC file", err);
        return result;
    }
    Extent extent;
    // On failure the partly built data is cleared so that empty data signals failure, with
    // AttachMatte's reason left in error.
    if (!AttachMatte(plain, photoId, matteId, result.data, extent, result.error)) {
        result.data.clear();
        return result;
    }
    result.matteOffset = extent.offset;
    result.matteLength = extent.length;
    return result;
}

}  // namespace platform
