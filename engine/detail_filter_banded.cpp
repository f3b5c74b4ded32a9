// The detail filter in bands of rows on the packed pixels: band buffers kept from one render to
// the next, the levels carved from the shared scratch block, and the pass itself.
#include "engine/detail_filter_banded.h"

#include "engine/detail_filter_steps.h"
#include "engine/image_memory.h"

#include <memory>
#include <mutex>
#include <new>

using namespace detail_filter;

namespace {

// The detail filter on the packed working image in bands of rows. It gives the bytes of the
// planar form (MultiLayerDetailFilter, then the merge) without its full-size float buffers:
// the luminance and every remapped image are made band by band from the pixels where they are
// read, and the finest output level is only ever a band. What it keeps are the coarser levels
// (levels 1 and up of the Gaussian and output pyramids, and of one remapped image), about a
// quarter of the image's floats each.
//
// Each band of a pyramid step is made by OpenCV from the rows it reads plus a margin, as in
// PyrDownFloats and PyrUpFloats, so every row is the one a call on the whole image gives.
constexpr int kDownBandRows = 32;  // output rows of a band of a pyrDown of remapped rows, about
constexpr int kWriteBandRows = 64;  // rows of a band of the last pass, about

// Rows of a band (a multiple of `multiple`) for `rows` rows in bands of about `target`: on several
// threads the band count is rounded up to a multiple of theirs, so the last bands do not leave
// most threads waiting.
int BandRows(int rows, int target, int multiple) {
    const int threads = std::max(1, cv::getNumThreads());
    int bands = (rows + target - 1) / target;
    if (bands > threads) bands = (bands + threads - 1) / threads * threads;
    const int bandRows = (rows + bands - 1) / bands;
    return std::max(multiple, (bandRows + multiple - 1) / multiple * multiple);
}

// Band buffers, two a worker: a band takes a free pair and gives it back when done, so at most
// one pair a thread running at once is ever made, and the pairs serve every pass of a filter.
// The pairs are kept from one render to the next: freeing them at the end of each would hand
// their pages back to the system on one thread.
class BandBuffers {
public:
    using Pair = std::pair<cv::Mat, cv::Mat>;
    Pair* take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) {
            made_.push_back(std::make_unique<Pair>());
            return made_.back().get();
        }
        Pair* pair = free_.back();
        free_.pop_back();
        return pair;
    }
    void give(Pair* pair) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(pair);
    }
    // Makes `pairs` pairs of at least first and second floats, carved from one block of image
    // memory. A fresh block comes in huge pages, where buffers of their own (below the size that
    // is mapped) come in small pages that every thread faults in one by one at once. Nothing is
    // done while a band holds a pair or when the pairs are large enough already.
    void reserve(int pairs, size_t first, size_t second) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() != made_.size()) return;
        const auto fits = [&](const std::unique_ptr<Pair>& p) {
            return p->first.total() >= first && p->second.total() >= second;
        };
        if (static_cast<int>(made_.size()) >= pairs && std::all_of(made_.begin(), made_.end(), fits)) return;
        const size_t firstRoom = (first + 15) & ~size_t{15}, secondRoom = (second + 15) & ~size_t{15};
        made_.clear();
        free_.clear();
        block_ = NewImageMat(1, static_cast<int>(static_cast<size_t>(pairs) * (firstRoom + secondRoom)), CV_32FC1);
        float* at = block_.ptr<float>();
        for (int i = 0; i < pairs; ++i, at += firstRoom + secondRoom) {
            made_.push_back(std::make_unique<Pair>(cv::Mat(1, static_cast<int>(firstRoom), CV_32FC1, at),
                                                   cv::Mat(1, static_cast<int>(secondRoom), CV_32FC1, at + firstRoom)));
            free_.push_back(made_.back().get());
        }
    }
    // Frees the memory of the pairs no band holds.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Pair* pair : free_) {
            pair->first.release();
            pair->second.release();
        }
        if (free_.size() == made_.size()) block_.release();
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Pair>> made_;
    std::vector<Pair*> free_;
    cv::Mat block_;  // the memory of the reserved pairs
};

BandBuffers& KeptBandBuffers() {
    static BandBuffers* pool = new BandBuffers;  // never destroyed: a render may run at exit
    return *pool;
}

// body(buffers, band) for every band in [0, bands), on OpenCV's threads.
template <typename Body>
void ForBands(int bands, BandBuffers& pool, const Body& body) {
    if (bands <= 0) return;
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        BandBuffers::Pair* buffers = pool.take();
        for (int b = range.start; b < range.end; ++b) body(*buffers, b);
        pool.give(buffers);
    });
}

// A float matrix of rows x cols on buffer (grown when too small; kept otherwise).
cv::Mat BandOf(cv::Mat& buffer, int rows, int cols) {
    const size_t needed = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    if (buffer.empty() || buffer.total() < needed) buffer.create(1, static_cast<int>(needed), CV_32FC1);
    return cv::Mat(rows, cols, CV_32FC1, buffer.ptr<float>());
}

// Float matrices carved one after another from the shared scratch block, each at a 64-byte
// boundary; they live as long as the store.
class LevelStore {
public:
    // Room for matrices of these sizes; std::bad_alloc when it cannot be had (the renderer logs
    // it and gives no image).
    explicit LevelStore(const std::vector<cv::Size>& sizes) {
        size_t floats = 0;
        for (const cv::Size& size : sizes) floats += Rounded(size);
        base_ = reinterpret_cast<float*>(scratch_.get(std::max<size_t>(floats, 1) * sizeof(float)));
        if (!base_) throw std::bad_alloc();
        capacity_ = floats;
    }

    cv::Mat take(cv::Size size) {
        CV_Assert(used_ + Rounded(size) <= capacity_);
        cv::Mat mat(size, CV_32FC1, base_ + used_);
        used_ += Rounded(size);
        return mat;
    }

private:
    static size_t Rounded(cv::Size size) { return (static_cast<size_t>(size.area()) + 15) & ~size_t{15}; }

    SharedScratch scratch_;
    float* base_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
};

class BandedDetailFilter {
    // A remapping against Gaussian level k with its sigma.
    struct Remapping {
        int k;
        float sigma;
    };

public:
    // The luminance of pixels (bpp bytes a pixel, rows rowBytes apart), through the tone-curve
    // table when curve is not null.
    BandedDetailFilter(const uint8_t* pixels, int width, int height, int bpp, size_t rowBytes, const uint8_t* curve)
        : pixels_(pixels), width_(width), height_(height), bpp_(bpp), rowBytes_(rowBytes), curve_(curve) {}

    // Every level up to the finest output level, which the write makes band by band; false
    // when stopped.
    bool Run(int32_t levelCount, bool sigmaGrowth, float sigma) {
        const int n = ImagePyramid::LevelCount(height_, width_, levelCount);
        count_ = n;
        ReserveBandBuffers();
        if (RenderShouldStop()) return false;
        if (n == 1) {  // one level: every pixel against itself
            finestSigma_ = sigma;
            return !RenderShouldStop();
        }
        // Levels 1 .. n-1 of the Gaussian and output pyramids and the two chain buffers (levels
        // 1 and 2) in one block; level 0 of the Gaussian is the luminance itself.
        const auto half = [](cv::Size size) { return cv::Size((size.width + 1) / 2, (size.height + 1) / 2); };
        std::vector<cv::Size> levelSizes(n, cv::Size(width_, height_));
        for (int k = 1; k < n; ++k) levelSizes[k] = half(levelSizes[k - 1]);
        const cv::Size chainSizes[2] = {cv::Size(std::max(1, levelSizes[1].area()), 1),
                                        cv::Size(std::max(1, half(levelSizes[1]).area()), 1)};
        std::vector<cv::Size> stored(levelSizes.begin() + 1, levelSizes.end());
        stored.insert(stored.end(), levelSizes.begin() + 1, levelSizes.end());
        stored.insert(stored.end(), std::begin(chainSizes), std::end(chainSizes));
        stored.push_back(levelSizes[1]);  // level 1 of the second remapping of a pair
        store_ = std::make_unique<LevelStore>(stored);
        std::vector<cv::Mat> gaussian(n);
        output_.assign(n, cv::Mat());
        for (int k = 1; k < n; ++k) gaussian[k] = store_->take(levelSizes[k]);
        for (int k = 1; k < n; ++k) output_[k] = store_->take(levelSizes[k]);
        for (int c = 0; c < 2; ++c) chain_[c] = store_->take(chainSizes[c]);
        const cv::Mat pairDown = store_->take(levelSizes[1]);

        PyrDownOfRows([&](int first, int end, float* out) { Luminance(first, end, out); }, gaussian[1]);
        for (int k = 2; k < n; ++k) PyrDownFloats(gaussian[k - 1], gaussian[k], NextLevelSize(gaussian[k - 1]));
        if (RenderShouldStop()) return false;

        // The remappings against the top level and then levels n-2 .. 1, two at a time: level 1 of
        // both from one pass over the pixels (the second reads a band's pixels from the cache), the
        // first in the chain buffer, the second in a buffer of its own that the first's chain leaves.
        std::vector<Remapping> remappings{{n - 1, sigma}};
        for (int k = n - 2; k >= 1; --k) remappings.push_back({k, LevelSigma(k, n, sigma, sigmaGrowth)});
        cv::Mat above, at;
        for (size_t i = 0; i < remappings.size(); i += 2) {
            const size_t count = std::min<size_t>(2, remappings.size() - i);
            cv::Mat downs[2] = {cv::Mat(levelSizes[1], CV_32FC1, chain_[0].ptr<float>()), pairDown};
            RemappedDowns(gaussian, remappings.data() + i, count, downs);
            for (size_t j = 0; j < count; ++j) {
                const int k = remappings[i + j].k;
                if (k < n - 1) ReportLevelAndItsSigma(k, n, sigma, sigmaGrowth);
                PyrDownChain(downs[j], 1, std::min(k + 1, n - 1), chain_, above, at);
                // Laplacian level k of the remapped image: its level k less its upsampled level k+1.
                if (k == n - 1)
                    CopyFloats(at, output_[n - 1]);
                else
                    CombineUpsampled(at, above, output_[k], -1);
                if (RenderShouldStop()) return false;
            }
        }

        // The finest Laplacian is made in the write; it needs level 1 of this remapping, which is
        // level 1 of the Gaussian where the remapping leaves every value as it is.
        finestSigma_ = ReportLevelAndItsSigma(0, n, sigma, sigmaGrowth);
        if (OffsetAgainstItself(finestSigma_) == 0.0f)
            finestDown_ = gaussian[1];
        else
            RemappedLevels(cv::Mat(), finestSigma_, 1, above, finestDown_);
        if (RenderShouldStop()) return false;
        // The collapse of levels 1 and up, from the coarsest: each level plus the upsampled sum above it.
        for (int k = n - 2; k >= 1; --k) CombineUpsampled(output_[k + 1], output_[k], output_[k], 1);
        return !RenderShouldStop();
    }

    // The filtered pixels into pixels (the image the filter read), saturation as a factor;
    // rowsWritten (when given) is called with each band of rows as soon as they are written.
    void Write(uint8_t* pixels, float saturation, float brightness,
               const std::function<void(int first, int end)>& rowsWritten = nullptr) const {
        const LumaWeights& weights = Weights();
        const cv::Size size(width_, height_);
        const int bandRows = BandRows(height_, kWriteBandRows, 2);  // even: see AddUpsampledRows
        ForBands((height_ + bandRows - 1) / bandRows, buffers_, [&](BandBuffers::Pair& buffers, int b) {
            cv::Mat& buffer = buffers.first;
            cv::Mat& upBuffer = buffers.second;
            const int d0 = b * bandRows, d1 = std::min(height_, d0 + bandRows);
            cv::Mat band = BandOf(buffer, d1 - d0, width_);
            // The finest remapped rows, less their upsampled level 1, plus the upsampled sum of
            // the coarser output levels.
            Remapped(cv::Mat(), {}, finestSigma_, d0, d1, band.ptr<float>());
            if (count_ >= 2) {
                AddUpsampledRows(finestDown_, size, d0, d1, upBuffer, band, -1);
                AddUpsampledRows(output_[1], size, d0, d1, upBuffer, band, 1);
            }
            for (int i = d0; i < d1; ++i) {
                uint8_t* p = pixels + static_cast<size_t>(i) * rowBytes_;
                const float* l = band.ptr<float>(i - d0);
                if (bpp_ == 4) {
                    WriteLuminanceOfPackedPixels(p, l, width_, saturation, brightness, true);
                } else if (bpp_ >= 3) {
                    for (int j = 0; j < width_; ++j, p += bpp_)
                        WriteLuminance(weights, p[0], p[1], p[2], l[j], saturation, brightness);
                } else {
                    for (int j = 0; j < width_; ++j, p += bpp_) p[0] = TruncateToByte((l[j] + brightness) * 255.0f);
                }
            }
            if (rowsWritten) rowsWritten(d0, d1);
        });
    }

private:
    // A pair for every thread, large enough for the bands of PyrDownOfRows and of Write.
    void ReserveBandBuffers() {
        const size_t W = static_cast<size_t>(width_), halfW = static_cast<size_t>((width_ + 1) / 2);
        const size_t down = static_cast<size_t>(BandRows((height_ + 1) / 2, kDownBandRows, 1));
        const size_t write = static_cast<size_t>(BandRows(height_, kWriteBandRows, 2));
        // Source rows of a band and its output rows; rows of a write band and of its upsampling.
        const size_t first = std::max((2 * down + 4) * W, write * W);
        const size_t second = std::max((down + 3) * halfW, (write + 10) * W);
        buffers_.reserve(std::max(1, cv::getNumThreads()), first, second);
    }

    void Luminance(int first, int end, float* out) const {
        const LumaWeights& weights = Weights();
        for (int i = first; i < end; ++i, out += width_) {
            const uint8_t* p = pixels_ + static_cast<size_t>(i) * rowBytes_;
            if (bpp_ == 4) {
                LuminanceOfPackedPixels(p, width_, out, true);
            } else if (bpp_ >= 3) {
                for (int j = 0; j < width_; ++j, p += bpp_) out[j] = LuminanceOf(weights, p[0], p[1], p[2]);
            } else {
                for (int j = 0; j < width_; ++j, p += bpp_) out[j] = static_cast<float>(p[0]) / 255.0f;
            }
            if (curve_)
                for (int j = 0; j < width_; ++j) out[j] = CurveOf(curve_, out[j]);
        }
    }

    // Rows first .. end-1 of the luminance remapped against coarse through columns (coarse
    // empty: against the luminance itself, whose ratios are 1, so every pixel meets its own value).
    // Against itself every difference is 0 (within any sigma above 0), so each value r becomes
    // r + (-sigma) * table[0]: the offset to add, 0 when there is none to add (no sigma above 0,
    // or table[0] is 0, as with every positive exponent, and r + (-0) is r itself).
    static float OffsetAgainstItself(float sigma) { return sigma > 0.0f ? -sigma * LookupPow(0.0f / sigma) : 0.0f; }

    void Remapped(const cv::Mat& coarse, const std::vector<int>& columns, float sigma, int first, int end,
                  float* out) const {
        Luminance(first, end, out);
        if (coarse.empty()) {
            const float offset = OffsetAgainstItself(sigma);
            if (offset != 0.0f)
                for (size_t k = 0, n = static_cast<size_t>(end - first) * width_; k < n; ++k) out[k] = out[k] + offset;
            return;
        }
        // Neighbouring fine rows meet the same coarse row: its samples are spread over the fine
        // columns once for all of them.
        const float yRatio = CoarseRatio(coarse.rows, height_);
        std::vector<float> samples(width_);
        int spreadRow = -1;
        for (int i = first; i < end; ++i, out += width_) {
            const int row = CoarseRow(i, coarse.rows, yRatio);
            if (row != spreadRow) {
                const float* c = coarse.ptr<float>(row);
                for (int j = 0; j < width_; ++j) samples[j] = c[columns[j]];
                spreadRow = row;
            }
            RemapRow(out, out, width_, samples.data(), nullptr, sigma);
        }
    }

    static float CoarseRatio(int coarse, int fine) { return static_cast<float>(coarse) / static_cast<float>(fine); }

    // dst := cv::pyrDown of the full-size image whose rows source(first, end, out) gives.
    template <typename Source>
    void PyrDownOfRows(const Source& source, cv::Mat& dst) const {
        PyrDownOfEach(1, [&](size_t, int first, int end, float* out) { source(first, end, out); }, &dst);
    }

    // dsts[j] := cv::pyrDown of the full-size image whose rows sources(j, first, end, out) gives,
    // for j < count, band by band: every image's band in turn while the band's pixels are in the cache.
    template <typename Sources>
    void PyrDownOfEach(size_t count, const Sources& sources, cv::Mat* dsts) const {
        const cv::Size size((width_ + 1) / 2, (height_ + 1) / 2);
        for (size_t j = 0; j < count; ++j) dsts[j].create(size, CV_32FC1);
        const int bandRows = BandRows(size.height, kDownBandRows, 1);
        ForBands((size.height + bandRows - 1) / bandRows, buffers_, [&](BandBuffers::Pair& buffers, int b) {
            cv::Mat& buffer = buffers.first;
            cv::Mat& outBuffer = buffers.second;
            // Output row y reads source rows 2y - 2 .. 2y + 2; the band starts on an even row.
            const int y0 = b * bandRows, y1 = std::min(size.height, y0 + bandRows);
            const int s0 = std::max(0, 2 * y0 - 2), s1 = std::min(height_, 2 * y1 + 2);
            cv::Mat band = BandOf(buffer, s1 - s0, width_);
            cv::Mat out = BandOf(outBuffer, (band.rows + 1) / 2, size.width);
            for (size_t j = 0; j < count; ++j) {
                sources(j, s0, s1, band.ptr<float>());
                cv::pyrDown(band, out, out.size());
                out.rowRange(y0 - s0 / 2, y1 - s0 / 2).copyTo(dsts[j].rowRange(y0, y1));
            }
        });
    }

    // Level 1 of the luminance remapped against gaussian[k] with sigma, for each of count
    // remappings, into downs[j] (matrices of level 1's size), in one pass over the pixels.
    void RemappedDowns(const std::vector<cv::Mat>& gaussian, const Remapping* remappings, size_t count,
                       cv::Mat* downs) const {
        std::vector<std::vector<int>> columns(count);
        for (size_t j = 0; j < count; ++j) {
            const cv::Mat& coarse = gaussian[remappings[j].k];
            columns[j] = CoarseColumns(width_, coarse.cols, CoarseRatio(coarse.cols, width_));
        }
        PyrDownOfEach(
            count,
            [&](size_t j, int first, int end, float* out) {
                Remapped(gaussian[remappings[j].k], columns[j], remappings[j].sigma, first, end, out);
            },
            downs);
    }

    // band += sign * rows d0 .. d1-1 (d0 even) of cv::pyrUp(src) to size.
    static void AddUpsampledRows(const cv::Mat& src, cv::Size size, int d0, int d1, cv::Mat& buffer, cv::Mat& band,
                                 int sign) {
        // Output rows 2y and 2y + 1 read source rows y - 1 .. y + 1.
        const int s0 = std::max(0, d0 / 2 - 2), s1 = std::min(src.rows, (d1 - 1) / 2 + 3);
        const cv::Mat in = src.rowRange(s0, s1);
        cv::Mat up = BandOf(buffer, s1 == src.rows ? size.height - 2 * s0 : 2 * in.rows, size.width);
        cv::pyrUp(in, up, up.size());
        for (int i = d0; i < d1; ++i) {
            const float* u = up.ptr<float>(i - 2 * s0);
            float* out = band.ptr<float>(i - d0);
            if (sign > 0)
                for (int j = 0; j < size.width; ++j) out[j] = out[j] + u[j];
            else
                for (int j = 0; j < size.width; ++j) out[j] = out[j] - u[j];
        }
    }

    // dst := base + sign * cv::pyrUp(src) to base's size (dst of that size, or base itself), in
    // bands of rows, each added while its upsampled rows are in the cache: the sums AddFloats
    // gives on the whole upsampling.
    void CombineUpsampled(const cv::Mat& src, const cv::Mat& base, cv::Mat& dst, int sign) const {
        const cv::Size size = base.size();
        const int bandRows = BandRows(size.height, kWriteBandRows, 2);  // even: see AddUpsampledRows
        ForBands((size.height + bandRows - 1) / bandRows, buffers_, [&](BandBuffers::Pair& buffers, int b) {
            const int d0 = b * bandRows, d1 = std::min(size.height, d0 + bandRows);
            cv::Mat rows = dst.rowRange(d0, d1);
            if (dst.data != base.data) base.rowRange(d0, d1).copyTo(rows);
            AddUpsampledRows(src, size, d0, d1, buffers.second, rows, sign);
        });
    }

    // The image remapped against coarse (empty: against itself), its level 1 made band by band
    // from its rows, then levels 2 .. last in the two chain buffers: at := level last,
    // above := level last-1 (when last >= 2).
    void RemappedLevels(const cv::Mat& coarse, float sigma, int last, cv::Mat& above, cv::Mat& at) {
        const std::vector<int> columns =
            coarse.empty() ? std::vector<int>() : CoarseColumns(width_, coarse.cols, CoarseRatio(coarse.cols, width_));
        cv::Mat current(cv::Size((width_ + 1) / 2, (height_ + 1) / 2), CV_32FC1, chain_[0].ptr<float>());
        PyrDownOfRows([&](int first, int end, float* out) { Remapped(coarse, columns, sigma, first, end, out); },
                      current);
        PyrDownChain(current, 1, last, chain_, above, at);
    }

    const uint8_t* pixels_;
    int width_, height_, bpp_;
    size_t rowBytes_;
    const uint8_t* curve_;
    int count_ = 0;
    float finestSigma_ = 0.0f;
    std::unique_ptr<LevelStore> store_;  // the memory of the matrices below
    std::vector<cv::Mat> output_;  // output levels 1 .. count-1; after Run, level 1 holds their sum
    cv::Mat chain_[2];
    cv::Mat finestDown_;  // level 1 of the finest remapping
    BandBuffers& buffers_ = KeptBandBuffers();
};

}  // namespace

void ReleaseBandBuffers() { KeptBandBuffers().release(); }

namespace detail_filter {

bool FilterInBands(const EffectParams& params, int32_t width, int32_t height, int32_t bpp, float exponent,
                   const std::function<void(int first, int end)>& rowsWritten) {
    if (!StartForegroundProgress(exponent)) return false;
    const int32_t curveType = params.useCurves;
    if (RenderShouldStop()) return false;
    if (curveType > 0) {
        if (curveType != _LastCurveType) RebuildToneCurve(curveType);
        _LastCurveType = curveType;
    }
    BandedDetailFilter filter(_ForeImageData, width, height, bpp, static_cast<size_t>(_RowBytes),
                              curveType > 0 ? _ToneCurve.lut : nullptr);
    if (!filter.Run(params.nLayers, params.layerSigmaGrowth, params.foreSigma / 50.0f)) return false;
    if (!ReachMerge()) return false;
    filter.Write(_ForeImageData, params.foreSaturation / 100.0f, params.foreBrightness / 500.0f, rowsWritten);
    FinishForeground();
    return true;
}

}  // namespace detail_filter
