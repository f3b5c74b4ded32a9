/*
 * Finds and decodes the portrait effects matte stored as an auxiliary image of a HEIF photo's
 * primary picture. ReadPortraitEffectsMatte wraps ReadMatte and turns any exception into an error
 * text. ReadMatte checks that the data looks like HEIF, opens it with libheif without copying,
 * then walks the primary's auxiliary images (alpha and depth left out) until one has the matte's
 * type. That image's stored size is checked against the pixel bound and against the photo with
 * MatteFitsPhoto, heif::PrepareDecoding is consulted, and DecodeGrey decodes it to 8-bit grey. No
 * matte gives an empty result with no error; the first matte found ends the search, with either
 * the grey image or a reason.
 */
#include "platform/image/portrait_matte.h"

#include "platform/image/image_file.h"

#include "platform/image/heif_decoding_work.h"
#include "platform/image/heif_handles.h"

#include <libheif/heif.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {

namespace {

using heif::ContextPtr;
using heif::ErrorText;
using heif::HandlePtr;
using heif::ImagePtr;

// The picture's grey levels: its luma plane when it is coded grey, else from its RGB form.
QImage DecodeGrey(heif_image_handle* handle, long long announcedWidth, long long announcedHeight, std::string& error) {
    heif_decoding_options* options = heif_decoding_options_alloc();
    // The matte is stored in the photo's unturned frame, so libheif must not rotate or mirror it.
    options->ignore_transformations = 1;  // the matte keeps the orientation it is stored in
    heif_image* rawImage = nullptr;
    // A grey-coded matte yields its luma plane directly; failing that, it is decoded again as
    // interleaved RGB.
    heif_error err = heif_decode_image(handle, &rawImage, heif_colorspace_monochrome, heif_chroma_monochrome, options);
    bool rgb = false;
    if (err.code != heif_error_Ok || !rawImage) {
        // The retry starts from null, so the check below judges only the RGB attempt.
        rawImage = nullptr;
        err = heif_decode_image(handle, &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options);
        rgb = true;
    }
    // The options are freed after both attempts and before any return.
    heif_decoding_options_free(options);
    if (err.code != heif_error_Ok || !rawImage) {
        error = ErrorText("cannot decode the portrait matte", err);
        return {};
    }
    // ImagePtr releases the decoded image on every return below.
    ImagePtr image(rawImage, heif_image_release);
    const heif_channel channel = rgb ? heif_channel_interleaved : heif_channel_Y;
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), channel, &stride);
    const int w = heif_image_get_width(image.get(), channel);
    const int h = heif_image_get_height(image.get(), channel);
    const int bits = heif_image_get_bits_per_pixel_range(image.get(), channel);
    // Samples deeper than 8 bits, e.g. 10-bit, take two bytes each.
    const int bytesPerSample = bits > 8 ? 2 : 1;
    const int samples = rgb ? 3 : 1;
    // The stride must cover a row's samples, so the reads below stay inside each row.
    if (!pixels || w <= 0 || h <= 0 || stride < w * samples * bytesPerSample) {
        error = "the portrait matte has no pixels";
        return {};
    }
    // The decoded size must agree with the size the header announced, within DecodedSizeMatches'
    // tolerance.
    if (!DecodedSizeMatches(announcedWidth, announcedHeight, w, h)) {
        error = "the portrait matte is damaged: its header says " + std::to_string(announcedWidth) + " x " +
                std::to_string(announcedHeight) + ", its data holds " + std::to_string(w) + " x " + std::to_string(h);
        return {};
    }
    QImage grey(w, h, QImage::Format_Grayscale8);
    if (grey.isNull()) {
        error = "no memory for the portrait matte";
        return {};
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = pixels + size_t(y) * size_t(stride);
        uchar* out = grey.scanLine(y);
        for (int x = 0; x < w; ++x) {
            auto sample = [&](int c) -> int {
                const size_t i = size_t(x) * size_t(samples) + size_t(c);
                if (bytesPerSample == 1) return row[i];
                // For 10 bits the shift is 2, so 1023 becomes 255.
                uint16_t v;  // deeper samples: 16-bit words in memory order, keep the top 8 bits
                std::memcpy(&v, row + 2 * i, 2);
                return v >> (bits - 8);
            };
            // Luma weights 0.299, 0.587, 0.114 in thousandths, plus 500 to round: pure red (255,
            // 0, 0) gives (76245 + 500) / 1000 = 76.
            out[x] = uchar(rgb ? (sample(0) * 299 + sample(1) * 587 + sample(2) * 114 + 500) / 1000 : sample(0));
        }
    }
    return grey;
}

MatteReadResult ReadMatte(const QByteArray& data) {
    MatteReadResult result;
    // Not HEIF: an empty result with no error, meaning simply no matte.
    if (!MayHoldPortraitMatte(data)) return result;
    ContextPtr ctx(heif_context_alloc(), heif_context_free);
    // Read without copying, so data must outlive ctx; both end with this function.
    heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), data.constData(), size_t(data.size()), nullptr);
    if (err.code != heif_error_Ok) {
        result.error = ErrorText("cannot read the HEIF data", err);
        return result;
    }
    heif_image_handle* rawPrimary = nullptr;
    err = heif_context_get_primary_image_handle(ctx.get(), &rawPrimary);
    if (err.code != heif_error_Ok) {
        result.error = ErrorText("the HEIF data has no primary picture", err);
        return result;
    }
    HandlePtr primary(rawPrimary, heif_image_handle_release);

    // Alpha and depth auxiliaries are left out of the count and the list.
    const int filter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
    const int count = heif_image_handle_get_number_of_auxiliary_images(primary.get(), filter);
    if (count <= 0) return result;
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    // Only the `listed` entries are visited, which may be fewer than count.
    const int listed = heif_image_handle_get_list_of_auxiliary_image_IDs(primary.get(), filter, ids.data(), count);
    for (int i = 0; i < listed; ++i) {
        heif_image_handle* rawAux = nullptr;
        // An auxiliary whose handle cannot be opened is skipped and the search goes on.
        if (heif_image_handle_get_auxiliary_image_handle(primary.get(), ids[size_t(i)], &rawAux).code != heif_error_Ok)
            continue;
        HandlePtr aux(rawAux, heif_image_handle_release);
        const char* type = nullptr;
        if (heif_image_handle_get_auxiliary_type(aux.get(), &type).code != heif_error_Ok || !type) continue;
        const bool isMatte = std::strcmp(type, kPortraitEffectsMatteType) == 0;
        // The type text is freed right after the comparison, before any continue.
        heif_image_handle_free_auxiliary_types(aux.get(), &type);
        if (!isMatte) continue;

        // The ispe sizes are the stored size, known without decoding, so a bad matte is refused
        // cheaply.
        const long long w = heif_image_handle_get_ispe_width(aux.get());
        const long long h = heif_image_handle_get_ispe_height(aux.get());
        // Example: a 0 x 480 matte or one above 100,000,000 pixels is refused here with its size
        // in the message.
        if (w <= 0 || h <= 0 || w * h > kMaxImagePixels) {
            result.error = "the portrait matte has an impossible size (" + std::to_string(w) + " x " + std::to_string(h) + ")";
            return result;
        }
        const QSizeF photo(heif_image_handle_get_width(primary.get()), heif_image_handle_get_height(primary.get()));
        if (!MatteFitsPhoto(QSizeF(double(w), double(h)), photo)) {
            result.error = "the portrait matte (" + std::to_string(w) + " x " + std::to_string(h) +
                           ") cannot belong to the photo (" + std::to_string(int(photo.width())) + " x " +
                           std::to_string(int(photo.height())) + ")";
            return result;
        }
        // A non-empty text from heif::PrepareDecoding stops decoding and becomes the reason.
        if (const std::string implausible = heif::PrepareDecoding(ctx.get(), data, ids[size_t(i)]); !implausible.empty()) {
            result.error = "the portrait matte cannot be decoded: " + implausible;
            return result;
        }
        // On failure DecodeGrey has already written the reason into result.error.
        QImage grey = DecodeGrey(aux.get(), w, h, result.error);
        if (grey.isNull()) return result;
        // Scale 1 and orientation Up: the matte as stored.
        result.matte = PlatformImage(grey);
        return result;
    }
    // No auxiliary had the matte's type: no matte and no error.
    return result;
}

}  // namespace

// Data that is not HEIF (a JPEG, a PNG) holds no matte.
bool MayHoldPortraitMatte(const QByteArray& head) { return head.size() >= 12 && head.mid(4, 4) == "ftyp"; }

bool MatteFitsPhoto(QSizeF matte, QSizeF photo) {
    // Thresholds used below: shortest side, greatest ratio between the two shapes, and greatest
    // matte pixels per photo pixel.
    constexpr double kSmallestSide = 16, kWidestShapeFactor = 1.5, kMostPixelsPerPhotoPixel = 4;
    const double mw = matte.width(), mh = matte.height(), pw = photo.width(), ph = photo.height();
    if (!(mw > 0 && mh > 0 && pw > 0 && ph > 0)) return false;
    // A 4032 x 3024 photo needs a matte at least 16 on its shorter side; a 10 x 8 photo needs only
    // 8.
    if (std::min(mw, mh) < std::min(kSmallestSide, std::min(pw, ph))) return false;
    // Example: a 1000 x 750 photo allows at most 3,000,000 matte pixels.
    if (mw * mh > kMostPixelsPerPhotoPixel * pw * ph) return false;  // more than the photo can use
    // Shapes are long side over short side, so a 768 x 576 matte fits a 3024 x 4032 photo (both
    // 1.33); a 2.2 : 1 matte against 4 : 3 gives 1.65 and is refused.
    const double matteShape = std::max(mw, mh) / std::min(mw, mh);
    const double photoShape = std::max(pw, ph) / std::min(pw, ph);
    return std::max(matteShape / photoShape, photoShape / matteShape) <= kWidestShapeFactor;
}

MatteReadResult ReadPortraitEffectsMatte(const QByteArray& data) {
    try {
        return ReadMatte(data);
    } catch (const std::exception& e) {
        // Exceptions such as std::bad_alloc from a vector or string become an error text with no
        // matte.
        return {PlatformImage(), std::string("cannot read the portrait matte: ") + e.what()};
    } catch (...) {
        return {PlatformImage(), "cannot read the portrait matte"};
    }
}

}  // namespace platform
