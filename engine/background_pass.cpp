#include "engine/background_pass.h"

#include "engine/background_kernels.h"
#include "engine/effect_params.h"
#include "engine/instruction_sets.h"
#include "engine/foreground_filter.h"
#include "engine/image_bridge.h"
#include "engine/image_memory.h"
#include "engine/noise_distortion.h"
#include "engine/render_state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

int32_t PlaneCount(int32_t bytesPerPixel) { return std::min(bytesPerPixel, 3); }

size_t PlaneSize() { return static_cast<size_t>(_ImageWidth) * static_cast<size_t>(_ImageHeight); }

// Grey mix of one pixel's first three channels by its distance from the effect centre.
class RadialGrey {
public:
    RadialGrey(int32_t width, int32_t height)
        : centerX_(_EffectCenterX.load()),
          centerY_(_EffectCenterY.load()),
          // A quarter of the squared diagonal, as an unsigned 32-bit value.
          quarterDiagonal_(static_cast<float>(
              (static_cast<uint32_t>(width) * static_cast<uint32_t>(width) +
               static_cast<uint32_t>(height) * static_cast<uint32_t>(height)) >>
              2)) {}

    float Factor(int32_t x, int32_t y) const {
        const float dx = static_cast<float>(x) - centerX_;
        const float dy = static_cast<float>(y) - centerY_;
        const float d2 = dx * dx + dy * dy;
        // Same as min(d2 / D, 1), and fully grey for the 1 by 1 image whose D is 0.
        return d2 >= quarterDiagonal_ ? 1.0f : d2 / quarterDiagonal_;
    }

    static void Mix(uint8_t& r, uint8_t& g, uint8_t& b, float f) {
        const int32_t grey = (r + g + b) / 3;
        const float mixed = static_cast<float>(static_cast<int32_t>(f * static_cast<float>(grey)));
        const float keep = 1.0f - f;
        r = static_cast<uint8_t>(static_cast<float>(r) * keep + mixed);
        g = static_cast<uint8_t>(static_cast<float>(g) * keep + mixed);
        b = static_cast<uint8_t>(static_cast<float>(b) * keep + mixed);
    }

private:
    float centerX_;
    float centerY_;
    float quarterDiagonal_;
};

// The radial desaturation on the split planes (the same arithmetic as on packed pixels), so that
// a stop later in the pass leaves the working image untouched.
void RadialDesaturatePlanes(uint8_t* planes, int32_t width, int32_t height) {
    const RadialGrey grey(width, height);
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
    ParallelRows(height, [&](int32_t y) {
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
        uint8_t* r = planes + row;
        uint8_t* g = r + size;
        uint8_t* b = g + size;
        for (int32_t x = 0; x < width; ++x) RadialGrey::Mix(r[x], g[x], b[x], grey.Factor(x, y));
    });
}

bool PassMustStop() { return RenderShouldStop(); }

void ReportPassProgress(double done) {
    if (!_NoProgress.load()) ReportProgress(static_cast<float>(done), 100.0f);
}

// The plane's share of the blur strength for a chromatic look: red more, blue less.
float BlurFactor(int32_t plane, float aberration) {
    if (plane == 1 || aberration == 0.0f) return 1.0f;
    return plane == 0 ? 1.0f + aberration / 100.0f : 1.0f - aberration / 100.0f;
}

// The distortion spreads the other way round.
float DistortionFactor(int32_t plane, float aberration) {
    if (plane == 0) return 1.0f - aberration / 210.0f;
    if (plane == 2) return 1.0f + aberration / 210.0f;
    return 1.0f;
}

// The length the zoom or the motion blur takes for a plane.
float ZoomOrMotionLength(const EffectParams& params, int32_t plane, float amount) {
    const float factor = BlurFactor(plane, params.aberration);
    return params.blurType == BLUR_ZOOM ? amount * factor : amount * 7.0f * factor;
}

void BlurPlane(uint8_t* plane, int32_t plane_index, const EffectParams& params, float amount) {
    const int32_t W = _ImageWidth;
    const int32_t H = _ImageHeight;
    const float factor = BlurFactor(plane_index, params.aberration);
    switch (params.blurType) {
        case BLUR_GAUSS:
            GaussBlurPlane(plane, W, H, amount * 1.5f);
            break;
        case BLUR_RADIAL:
            SpinBlurPlane(plane, W, H, amount * 0.5f * factor, _EffectCenterX.load(), _EffectCenterY.load());
            break;
        case BLUR_ZOOM:
            ZoomBlurPlane(plane, W, H, ZoomOrMotionLength(params, plane_index, amount), _EffectCenterX.load(),
                          _EffectCenterY.load());
            break;
        case BLUR_MOTION:
            MotionBlurPlane(plane, W, H, ZoomOrMotionLength(params, plane_index, amount), params.angle);
            break;
        case BLUR_RANDOM:
            NoiseBlurPlane(plane, W, H, amount * 5.0f * factor, 90.0f, params.angle);
            break;
        default:
            break;
    }
}

bool HasBlurKernel(uint8_t blurType) { return blurType >= BLUR_GAUSS && blurType <= BLUR_RANDOM; }

float DistortionScaleFor(float turbulenceSize) {
    if (turbulenceSize == 0.0f) return 0.0f;
    if (turbulenceSize < 15.0f) return 0.5f / turbulenceSize;
    return 0.5f / (3.0f * turbulenceSize);
}

}  // namespace

namespace {

bool CanSplit(const uint8_t* pixels, int32_t bpp) {
    return pixels != nullptr && bpp >= 1 && bpp <= 4 && _ImageWidth >= 1 && _ImageHeight >= 1;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMETTO_PLANES_AVX2 1

// Within each half: the red, green, blue and fourth bytes of its four pixels, four of a kind.
__attribute__((target("avx2"))) inline __m256i GroupChannels() {
    return _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6,
                            10, 14, 3, 7, 11, 15);
}

// Pixels k of [from, end) of four-byte pixels into three planes, eight at a time; returns where
// it stopped.
__attribute__((target("avx2"))) size_t SplitFourByteAvx2(const uint8_t* pixels, uint8_t* r, uint8_t* g, uint8_t* b,
                                                         size_t from, size_t end) {
    const __m256i group = GroupChannels();
    const __m256i halves = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t k = from;
    for (; k + 8 <= end; k += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + 4 * k));
        v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, group), halves);  // 8 R, 8 G, 8 B, 8 fourth
        const __m128i low = _mm256_castsi256_si128(v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(r + k), low);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(g + k), _mm_unpackhi_epi64(low, low));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(b + k), _mm256_extracti128_si256(v, 1));
    }
    return k;
}

// The reverse: the three planes into the first three bytes of the pixels, the fourth that of
// the pixel at rest (the pixels' own to keep it).
__attribute__((target("avx2"))) size_t MergeFourByteAvx2(uint8_t* pixels, const uint8_t* rest, const uint8_t* r,
                                                         const uint8_t* g, const uint8_t* b, size_t from, size_t end) {
    const __m256i group = GroupChannels();  // its own inverse on groups of four
    const __m256i halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i fourth = _mm256_set1_epi32(static_cast<int32_t>(0xff000000u));
    size_t k = from;
    for (; k + 8 <= end; k += 8) {
        uint8_t* p = pixels + 4 * k;
        const __m128i rg = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + k)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g + k)));
        const __m128i bx = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + k));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(rg), bx, 1);  // 8 R, 8 G, 8 B, 0
        v = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, halves), group);
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rest + 4 * k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(v, old, fourth));
    }
    return k;
}
#endif

// Copies the first min(bpp, 3) channels of the working image into planes, rows split over threads.
void SplitInto(const uint8_t* pixels, uint8_t* planes) {
    const int32_t bpp = _BytesPerPixel;
    const int32_t count = PlaneCount(bpp);
    const size_t W = static_cast<size_t>(_ImageWidth);
    const size_t size = PlaneSize();
    const bool fast = _UseFastKernels.load() && bpp == 4;
    ForRowRanges(_ImageHeight, [&](int first, int end) {
        size_t from = first * W;
#ifdef LUMETTO_PLANES_AVX2
        if (fast && CanUseAvx2())
            from = SplitFourByteAvx2(pixels, planes, planes + size, planes + 2 * size, from, end * W);
#endif
        for (int32_t c = 0; c < count; ++c) {
            uint8_t* plane = planes + static_cast<size_t>(c) * size;
            for (size_t k = from; k < end * W; ++k) plane[k] = pixels[k * bpp + c];
        }
    });
}

// Pixels k of [from, end) take byte k of planes[c] as their channel c, c < min(bpp, 3); their
// other bytes stay, or, when rest is given (pixels of the same layout), become those of rest.
void MergePixels(uint8_t* pixels, const uint8_t* rest, const uint8_t* const* planes, size_t from, size_t end) {
    const int32_t bpp = _BytesPerPixel;
    const int32_t count = PlaneCount(bpp);
#ifdef LUMETTO_PLANES_AVX2
    if (_UseFastKernels.load() && bpp == 4 && CanUseAvx2())
        from = MergeFourByteAvx2(pixels, rest ? rest : pixels, planes[0], planes[1], planes[2], from, end);
#endif
    if (rest)
        for (size_t k = from; k < end; ++k)
            for (int32_t c = count; c < bpp; ++c) pixels[k * bpp + c] = rest[k * bpp + c];
    for (int32_t c = 0; c < count; ++c) {
        const uint8_t* plane = planes[c];
        for (size_t k = from; k < end; ++k) pixels[k * bpp + c] = plane[k];
    }
}

// Copies the planes back into those channels; the other bytes stay, or, when rest is given (an
// image of the same layout), become those of rest.
void MergeInto(uint8_t* pixels, const uint8_t* planes, const uint8_t* rest = nullptr) {
    const size_t W = static_cast<size_t>(_ImageWidth);
    const size_t size = PlaneSize();
    const uint8_t* each[3] = {planes, planes + size, planes + 2 * size};
    ForRowRanges(_ImageHeight, [&](int first, int end) { MergePixels(pixels, rest, each, first * W, end * W); });
}

// MergeInto of one row: row y of the planes is rows[c].
void MergeRowInto(uint8_t* pixels, const uint8_t* rest, const uint8_t* const* rows, int32_t y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(_ImageWidth) * static_cast<size_t>(_BytesPerPixel);
    MergePixels(pixels + row, rest ? rest + row : nullptr, rows, 0, static_cast<size_t>(_ImageWidth));
}

// The plane buffer of the pass, kept from one render to the next while the image size stays;
// only the render queue uses it.
ScratchBuffer g_planes;

// The working image split into the pass's plane buffer; null when it cannot be had.
uint8_t* SplitToScratch(const uint8_t* pixels) {
    if (!CanSplit(pixels, _BytesPerPixel)) return nullptr;
    // The last plane is followed by the bytes the spin may read past a plane's end.
    uint8_t* planes =
        g_planes.get(PlaneSize() * static_cast<size_t>(PlaneCount(_BytesPerPixel)) + kSpinSourcePadding);
    if (!planes) throw std::bad_alloc();  // the renderer logs it and gives no image
    SplitInto(pixels, planes);
    return planes;
}

void MergeFromScratch(uint8_t* pixels, const uint8_t* planes, const uint8_t* rest = nullptr) {
    if (pixels != nullptr && planes != nullptr && CanSplit(pixels, _BytesPerPixel)) MergeInto(pixels, planes, rest);
}

}  // namespace

void ReleasePlaneBuffers() {
    g_planes.release();
    ReleaseSharedScratch();
    ReleaseBandBuffers();
}

void SplitToPlanes(const uint8_t* pixels, PlaneBuffer& planes) {
    planes.reset();
    if (!CanSplit(pixels, _BytesPerPixel)) return;
    planes.reset(new (std::nothrow) uint8_t[PlaneSize() * static_cast<size_t>(PlaneCount(_BytesPerPixel))]);
    if (planes) SplitInto(pixels, planes.get());
}

void MergeFromPlanes(uint8_t* pixels, PlaneBuffer& planes) {
    const int32_t bpp = _BytesPerPixel;
    if (bpp < 1 || bpp > 4) return;
    if (planes && CanSplit(pixels, bpp)) MergeInto(pixels, planes.get());
    planes.reset();
}

void RadialDesaturate(uint8_t* pixels, int32_t width, int32_t height, int32_t bytesPerPixel) {
    if (pixels == nullptr || width < 1 || height < 1 || bytesPerPixel < 3) return;
    const RadialGrey grey(width, height);
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
    ParallelRows(height, [&](int32_t y) {
        uint8_t* p = pixels + static_cast<size_t>(y) * rowBytes;
        for (int32_t x = 0; x < width; ++x, p += bytesPerPixel) RadialGrey::Mix(p[0], p[1], p[2], grey.Factor(x, y));
    });
}

namespace {

#ifdef LUMETTO_PLANES_AVX2
// Bytes 0, 4, 8 and 12 (plus `first`) of four pixels, each into the low byte of a lane.
__attribute__((target("avx2"))) inline __m128i ChannelOfFour(__m128i pixels, char first) {
    const __m128i pick = _mm_setr_epi8(first, -1, -1, -1, static_cast<char>(first + 4), -1, -1, -1,
                                       static_cast<char>(first + 8), -1, -1, -1, static_cast<char>(first + 12), -1,
                                       -1, -1);
    return _mm_shuffle_epi8(pixels, pick);
}

// The plain form's byte of a float: clamped to 0 .. 255 (NaN to 0), truncated.
__attribute__((target("avx2"))) inline __m128i ClampedBytes(__m128 v) {
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

// The brightness and saturation of four-byte pixels [0, n) of a row, four at a time: the plain
// form's float and double operations in its order, in vector lanes (no fused multiply-adds), the
// fourth byte kept. Returns the pixels done; the caller does the rest.
__attribute__((target("avx2"))) int32_t AdjustFourByteAvx2(uint8_t* row, int32_t n, float b, double sd) {
    const __m128i evenBytes = _mm_set1_epi32(0x00ff00ff);
    const __m128i redBlue = _mm_set1_epi32((114 << 16) | 299), green = _mm_set1_epi32(587);
    const __m128 thousand = _mm_set1_ps(1000.0f);
    const __m256d toU = _mm256_set1_pd(0.493), toV = _mm256_set1_pd(0.877);
    const __m256d uInGreen = _mm256_set1_pd(0.39393), vInGreen = _mm256_set1_pd(0.58081);
    const __m256d saturation = _mm256_set1_pd(sd);
    const __m128 full = _mm_set1_ps(255.0f), one = _mm_set1_ps(1.0f), brightness = _mm_set1_ps(b);
    const __m128i fourth = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int32_t x = 0;
    for (; x + 4 <= n; x += 4) {
        uint8_t* p = row + 4 * x;
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128 R = _mm_cvtepi32_ps(ChannelOfFour(pixels, 0));
        const __m128 B = _mm_cvtepi32_ps(ChannelOfFour(pixels, 2));
        // 299 R + 587 G + 114 B is exact in whole numbers, and its quotient by 1000 in floats is,
        // for every colour, the float the plain form's sum of double products rounds to.
        const __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(pixels, evenBytes), redBlue),
                                          _mm_madd_epi16(_mm_and_si128(_mm_srli_epi32(pixels, 8), evenBytes), green));
        const __m128 Y = _mm_div_ps(_mm_cvtepi32_ps(sum), thousand);
        const __m256d U = _mm256_cvtps_pd(_mm256_cvtpd_ps(
            _mm256_mul_pd(_mm256_mul_pd(toU, _mm256_cvtps_pd(_mm_sub_ps(B, Y))), saturation)));
        const __m256d V = _mm256_cvtps_pd(_mm256_cvtpd_ps(
            _mm256_mul_pd(_mm256_mul_pd(toV, _mm256_cvtps_pd(_mm_sub_ps(R, Y))), saturation)));
        const __m256d Yb =
            _mm256_cvtps_pd(_mm_mul_ps(_mm_add_ps(_mm_min_ps(_mm_div_ps(Y, full), one), brightness), full));
        const __m128 Ro = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_div_pd(V, toV), Yb));
        const __m128 Go =
            _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_sub_pd(Yb, _mm256_mul_pd(uInGreen, U)), _mm256_mul_pd(vInGreen, V)));
        const __m128 Bo = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_div_pd(U, toU), Yb));
        const __m128i out = _mm_or_si128(
            _mm_or_si128(ClampedBytes(Ro), _mm_slli_epi32(ClampedBytes(Go), 8)),
            _mm_or_si128(_mm_slli_epi32(ClampedBytes(Bo), 16), _mm_and_si128(pixels, fourth)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), out);
    }
    return x;
}
#endif

}  // namespace

namespace {

// One row of AdjustBrightnessSaturation: n pixels of bpp (3 or 4) bytes.
void AdjustRow(uint8_t* p, int32_t n, int32_t bpp, float b, double sd, bool fast) {
    auto toByte = [](float v) { return static_cast<uint8_t>(std::fmin(std::fmax(v, 0.0f), 255.0f)); };
    int32_t x = 0;
#ifdef LUMETTO_PLANES_AVX2
    if (fast) x = AdjustFourByteAvx2(p, n, b, sd);
#else
    (void)fast;
#endif
    for (p += static_cast<size_t>(x) * bpp; x < n; ++x, p += bpp) {
        const float R = p[0];
        const float G = p[1];
        const float B = p[2];
        const float Y = static_cast<float>(0.299 * R + 0.587 * G + 0.114 * B);
        const float U = static_cast<float>(0.493 * static_cast<double>(B - Y) * sd);
        const float V = static_cast<float>(0.877 * static_cast<double>(R - Y) * sd);
        const float Yb = (std::fmin(Y / 255.0f, 1.0f) + b) * 255.0f;
        const float Ro = static_cast<float>(V / 0.877 + Yb);
        const float Go = static_cast<float>(Yb - 0.39393 * U - 0.58081 * V);
        const float Bo = static_cast<float>(U / 0.493 + Yb);
        p[0] = toByte(Ro);
        p[1] = toByte(Go);
        p[2] = toByte(Bo);
    }
}

bool FastAdjustment(int32_t bpp) {
#ifdef LUMETTO_PLANES_AVX2
    return _UseFastKernels.load() && bpp == 4 && CanUseAvx2();
#else
    (void)bpp;
    return false;
#endif
}

}  // namespace

void AdjustBrightnessSaturation(float b, float s) {
    const int32_t W = _ImageWidth;
    const int32_t H = _ImageHeight;
    const int32_t bpp = _BytesPerPixel;
    uint8_t* data = _BackImageData;
    if (bpp < 3 || H < 1 || _TerminateRendering.load() != 0 || data == nullptr || W < 1) return;
    // A row step shorter than a row (0 before any render) would revisit or overlap rows.
    const size_t packedRow = static_cast<size_t>(W) * static_cast<size_t>(bpp);
    const size_t rowBytes = _RowBytes > 0 && static_cast<size_t>(_RowBytes) >= packedRow
                                ? static_cast<size_t>(_RowBytes)
                                : packedRow;
    const double sd = s;
    // Rows are independent; each block stops between rows when termination is asked for, so the
    // rows already done keep their new values.
    const bool fast = FastAdjustment(bpp);
    ForRowRanges(H, [&](int first, int end) {
        for (int32_t y = first; y < end; ++y) {
            AdjustRow(data + static_cast<size_t>(y) * rowBytes, W, bpp, b, sd, fast);
            if (_TerminateRendering.load() != 0) return;
        }
    });
}

void AdjustBrightnessSaturationOfRow(uint8_t* row, int32_t width, int32_t bytesPerPixel, float b, float s) {
    if (!row || width < 1 || bytesPerPixel < 3) return;
    AdjustRow(row, width, bytesPerPixel, b, s, FastAdjustment(bytesPerPixel));
}

void BlurAllPlanes(int32_t radius) {
    if (radius < 1 || !CanSplit(_BackImageData, _BytesPerPixel)) return;
    // The planes take the shared scratch block, which the bokeh before has just written, so
    // that no fresh memory is faulted in.
    SharedScratch scratch;
    const size_t size = PlaneSize();
    uint8_t* planes = scratch.get(size * static_cast<size_t>(PlaneCount(_BytesPerPixel)));
    if (!planes) throw std::bad_alloc();  // the renderer logs it and gives no image
    SplitInto(_BackImageData, planes);
    if (PassMustStop()) return;
    const int32_t count = PlaneCount(_BytesPerPixel);
    if (_UseFastKernels.load()) {
        uint8_t* each[4];
        for (int32_t i = 0; i < count; ++i) each[i] = planes + static_cast<size_t>(i) * size;
        GaussBlurPlanes(each, count, _ImageWidth, _ImageHeight, static_cast<float>(radius));
        if (PassMustStop()) return;
    } else {
        for (int32_t i = 0; i < count; ++i) {
            GaussBlurPlane(planes + static_cast<size_t>(i) * size, _ImageWidth, _ImageHeight, static_cast<float>(radius));
            if (PassMustStop()) return;
        }
    }
    MergeInto(_BackImageData, planes);
}

bool BackgroundPassChangesPixels(const EffectParams& params) {
    return params.blurType != BLUR_NONE || params.turbulenceType != 0.0f;
}

namespace {

// The pass reading its input from `input`: the working image, or the image it is to be a copy
// of; every byte of the working image is written (the fourth of each pixel taken from input)
// when the merge is reached. True when it was.
bool RunBackground(const uint8_t* input, uint8_t noProgress) {
    std::srand(0);
    _NoProgress = noProgress;
    const int32_t W = _ImageWidth;
    const int32_t H = _ImageHeight;
    const int32_t bpp = _BytesPerPixel;
    if (bpp < 1) return false;
    if (_EffectCenterX.load() <= 0.0f) _EffectCenterX = static_cast<float>(W / 2);
    if (_EffectCenterY.load() <= 0.0f) _EffectCenterY = static_cast<float>(H / 2);
    if (PassMustStop()) return false;

    const EffectParams params = *_CurrentParams;
    const bool distort = params.turbulenceType != 0.0f;
    if (!BackgroundPassChangesPixels(params)) return false;

    float amount = static_cast<float>(static_cast<double>(std::max(W / 1000, 1)) * params.effectSize);
    if (distort) amount *= 1.5f;
    if (params.starType > 5) amount *= 1.5f;

    const size_t size = PlaneSize();
    const int32_t count = PlaneCount(bpp);
    if (!CanSplit(input, bpp)) return false;
    // The fast form reading the image it is to be a copy of has its last stage that can (the zoom
    // or motion blur, or the distortion) write each finished row into the working image while it
    // is in the cache, instead of whole planes merged after it; a stop leaves the image to be
    // filled, as the caller does. Its distortion reads four-byte pixels, the three bytes it
    // samples together: the image's own where nothing comes before it, else pixels the blur
    // writes for it.
    const bool rowsToImage = _UseFastKernels.load() && input != _BackImageData && bpp >= 3;
    const bool distortPixels = rowsToImage && distort && bpp == 4;
    const PlaneRowSink mergeRow = [&](int32_t y, const uint8_t* const* rows) {
        MergeRowInto(_BackImageData, input, rows, y);
    };
    bool merged = false;

    // A zoom of one length on four-byte pixels, with nothing after it, reads the pixels as they
    // are, and the planes are not split.
    const bool zoomPixels = rowsToImage && params.blurType == BLUR_ZOOM && !distort && bpp == 4 && !params.useBW &&
                            ZoomOrMotionLength(params, 0, amount) == ZoomOrMotionLength(params, 1, amount) &&
                            ZoomOrMotionLength(params, 2, amount) == ZoomOrMotionLength(params, 1, amount);
    uint8_t* planes = nullptr;
    const uint8_t* pixels = nullptr;  // what the distortion reads, when it reads pixels
    if (distortPixels && params.blurType == BLUR_NONE && !params.useBW) {
        pixels = input;
    } else if (!zoomPixels) {
        planes = SplitToScratch(input);
        if (params.useBW && bpp >= 3) RadialDesaturatePlanes(planes, W, H);
    }
    if (PassMustStop()) return false;

    SharedScratch blurred;  // held until the distortion has read it
    const float base = _ProgressBase.load();
    const float f = distort ? (base + 50.0f) / 2.0f : 50.0f;
    const float t = (f - base) / 100.0f;
    // The spin writes its rows into the image where no distortion follows; before a distortion it
    // blurs the planes, which the distortion then reads.
    const bool spinToImage = rowsToImage && params.blurType == BLUR_RADIAL && !distort;
    if (params.blurType == BLUR_RANDOM || (params.blurType == BLUR_RADIAL && !spinToImage)) {
        // All planes in one call, which asks for a stop between rows.
        uint8_t* each[3];
        float lengths[3];
        const bool spin = params.blurType == BLUR_RADIAL;
        for (int32_t i = 0; i < count; ++i) {
            each[i] = planes + static_cast<size_t>(i) * size;
            lengths[i] = amount * (spin ? 0.5f : 5.0f) * BlurFactor(i, params.aberration);
        }
        if (spin ? !SpinBlurPlanes(each, lengths, count, W, H, _EffectCenterX.load(), _EffectCenterY.load(),
                                   PassMustStop)
                 : !NoiseBlurPlanes(each, lengths, count, W, H, 90.0f, params.angle, PassMustStop))
            return false;
        for (int32_t i = 0; i < count; ++i) {
            if (PassMustStop()) return false;
            ReportPassProgress(static_cast<double>(base) + i * 33.33 * static_cast<double>(t));
        }
    } else if (zoomPixels) {
        if (!ZoomBlurPixelsToRows(input, ZoomOrMotionLength(params, 1, amount), W, H, _EffectCenterX.load(),
                                  _EffectCenterY.load(), PassMustStop, mergeRow))
            return false;
        merged = true;
        for (int32_t i = 0; i < count; ++i) {
            if (PassMustStop()) return false;
            ReportPassProgress(static_cast<double>(base) + i * 33.33 * static_cast<double>(t));
        }
    } else if (spinToImage) {
        const uint8_t* sources[3];
        float arcs[3];
        for (int32_t i = 0; i < count; ++i) {
            sources[i] = planes + static_cast<size_t>(i) * size;
            arcs[i] = amount * 0.5f * BlurFactor(i, params.aberration);
        }
        if (!SpinBlurPlanesToRows(sources, arcs, count, W, H, _EffectCenterX.load(), _EffectCenterY.load(), PassMustStop,
                                  mergeRow))
            return false;
        merged = true;
        for (int32_t i = 0; i < count; ++i) {
            if (PassMustStop()) return false;
            ReportPassProgress(static_cast<double>(base) + i * 33.33 * static_cast<double>(t));
        }
    } else if (rowsToImage && (params.blurType == BLUR_ZOOM || params.blurType == BLUR_MOTION)) {
        // All planes in one call from the planes as split, which stay, into the image, or into
        // pixels (or, for fewer than four bytes a pixel, planes) that the distortion reads.
        const uint8_t* sources[3];
        float lengths[3];
        for (int32_t i = 0; i < count; ++i) {
            sources[i] = planes + static_cast<size_t>(i) * size;
            lengths[i] = ZoomOrMotionLength(params, i, amount);
        }
        uint8_t* into = distort ? blurred.get(size * static_cast<size_t>(distortPixels ? bpp : count)) : nullptr;
        if (distort && !into) throw std::bad_alloc();
        const PlaneRowSink keepRow = [&](int32_t y, const uint8_t* const* rows) {
            if (distortPixels) return MergeRowInto(into, input, rows, y);
            const size_t row = static_cast<size_t>(y) * static_cast<size_t>(W);
            for (int32_t i = 0; i < count; ++i)
                std::memcpy(into + static_cast<size_t>(i) * size + row, rows[i], static_cast<size_t>(W));
        };
        const PlaneRowSink& sink = distort ? keepRow : mergeRow;
        if (params.blurType == BLUR_ZOOM ? !ZoomBlurPlanesToRows(sources, lengths, count, W, H, _EffectCenterX.load(),
                                                                _EffectCenterY.load(), PassMustStop, sink)
                                         : !MotionBlurPlanesToRows(sources, lengths, count, W, H, params.angle,
                                                                  PassMustStop, sink))
            return false;
        if (!distort)
            merged = true;
        else if (distortPixels)
            pixels = into;
        else
            planes = into;
        for (int32_t i = 0; i < count; ++i) {
            if (PassMustStop()) return false;
            ReportPassProgress(static_cast<double>(base) + i * 33.33 * static_cast<double>(t));
        }
    } else if (params.blurType == BLUR_GAUSS && _UseFastKernels.load()) {
        // All planes in one call, whose threads wait for each other once per direction.
        uint8_t* each[3];
        for (int32_t i = 0; i < count; ++i) each[i] = planes + static_cast<size_t>(i) * size;
        GaussBlurPlanes(each, count, W, H, amount * 1.5f);
        for (int32_t i = 0; i < count; ++i) {
            if (PassMustStop()) return false;
            ReportPassProgress(static_cast<double>(base) + i * 33.33 * static_cast<double>(t));
        }
    } else if (HasBlurKernel(params.blurType)) {
        for (int32_t i = 0; i < count; ++i) {
            BlurPlane(planes + static_cast<size_t>(i) * size, i, params, amount);
            if (PassMustStop()) return false;
            ReportPassProgress(static_cast<double>(base) + i * 33.33 * static_cast<double>(t));
        }
    }
    _ProgressBase = f;

    SharedScratch distortedPlanes;  // held until the merge
    if (distort) {
        _DistortionScale = DistortionScaleFor(params.turbulenceSize);
        _DistortionProportion = params.turbulenceProportion / 100.0f;
        // All planes in one call, so that each pixel's noise serves every plane.
        const uint8_t* inputs[3] = {};
        float amounts[3];
        for (int32_t i = 0; i < count; ++i) {
            if (planes) inputs[i] = planes + static_cast<size_t>(i) * size;
            amounts[i] = (params.effectSize * 3.0f + 10.0f) * DistortionFactor(i, params.aberration);
        }
        if (pixels) {
            if (!ApplyDistortionOfPixelsToRows(pixels, bpp, amounts, count, PassMustStop, mergeRow)) return false;
            merged = true;
        } else if (rowsToImage) {
            if (!ApplyDistortionPlanesToRows(inputs, amounts, count, PassMustStop, mergeRow)) return false;
            merged = true;
        } else {
            // The distortion reads the planes as they were before it and writes a second buffer,
            // which is then merged: without that buffer it would read pixels it has already moved,
            // so a render that cannot have it gives no image.
            uint8_t* distorted = distortedPlanes.get(size * static_cast<size_t>(count));
            if (!distorted) throw std::bad_alloc();
            uint8_t* outputs[3];
            for (int32_t i = 0; i < count; ++i) outputs[i] = distorted + static_cast<size_t>(i) * size;
            if (!ApplyDistortionPlanes(outputs, inputs, amounts, count, PassMustStop)) return false;
            planes = distorted;
        }
        for (int32_t i = 0; i < count; ++i) {
            if (PassMustStop()) return false;
            ReportPassProgress(static_cast<double>(f) + i * 33.33 * static_cast<double>(50.0f - f) / 100.0);
        }
    }

    if (!merged) MergeFromScratch(_BackImageData, planes, input == _BackImageData ? nullptr : input);
    return true;
}

}  // namespace

void ProcessBackground(uint8_t noProgress) { RunBackground(_BackImageData, noProgress); }

bool ProcessBackgroundFromCopySource(const uint8_t* source, uint8_t noProgress) {
    return RunBackground(source, noProgress);
}
