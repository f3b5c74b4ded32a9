// The converter of the detector network (tools/make_detector_net): a small graph of the model's
// form, built here, converted and read by OpenCV, against the graph evaluated directly with the
// graph operations' own meaning (NHWC convolutions, half-pixel bilinear resizes, NanoDet's box
// decoding); and the converted bundle network against the model package's graph on the portrait.
#include "engine/image_bridge.h"
#include "platform/image/image_file.h"
#include "segmentation/object_detection.h"
#include "tests/segmentation/detector_network_folders.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A dense row-major tensor.
struct Tensor {
    // Dimensions, outermost first. Size is their product, so an empty shape holds a single scalar
    // value.
    std::vector<int> shape;
    std::vector<float> data;
    size_t Size() const {
        size_t n = 1;
        for (int d : shape) n *= static_cast<size_t>(d);
        return n;
    }
};

// The fill value matters for MaxPool, which starts from minus infinity.
Tensor Make(std::vector<int> shape, float fill = 0.0f) {
    Tensor t;
    t.shape = std::move(shape);
    t.data.assign(t.Size(), fill);
    return t;
}

// Row-major strides: the last axis has stride 1 and each earlier axis the product of the later
// sizes. For example, {1, 8, 8, 16} gives {1024, 128, 16, 1}.
std::vector<size_t> Strides(const std::vector<int>& shape) {
    std::vector<size_t> s(shape.size(), 1);
    for (int i = static_cast<int>(shape.size()) - 2; i >= 0; --i) s[i] = s[i + 1] * static_cast<size_t>(shape[i + 1]);
    return s;
}

// The graph operations, with their meaning in the model's graph format.
Tensor Transpose(const Tensor& x, const std::vector<int>& perm) {
    // Output axis d is input axis perm[d]. Each output flat index is split into per-axis indices
    // using the output strides, then mapped back through the input strides of the permuted axes.
    // With {0, 2, 3, 1}, NCHW becomes NHWC.
    std::vector<int> shape;
    for (int p : perm) shape.push_back(x.shape[p]);
    Tensor out = Make(shape);
    const std::vector<size_t> in = Strides(x.shape), os = Strides(shape);
    std::vector<int> index(shape.size(), 0);
    for (size_t flat = 0; flat < out.data.size(); ++flat) {
        size_t rest = flat, source = 0;
        for (size_t d = 0; d < shape.size(); ++d) {
            const size_t i = rest / os[d];
            rest %= os[d];
            source += i * in[perm[d]];
        }
        out.data[flat] = x.data[source];
    }
    return out;
}

// pads holds a before and after count for each axis. Each input element moves to its index shifted
// by the before counts, and every other element keeps value. For example, {0, 0, 0, 0, 1, 1, 1, 1}
// turns 1x8x16x16 into 1x8x18x18.
Tensor Pad(const Tensor& x, const std::vector<int>& pads, float value) {
    std::vector<int> shape = x.shape;
    for (size_t d = 0; d < shape.size(); ++d) shape[d] += pads[2 * d] + pads[2 * d + 1];
    Tensor out = Make(shape, value);
    const std::vector<size_t> in = Strides(x.shape), os = Strides(shape);
    for (size_t flat = 0; flat < x.data.size(); ++flat) {
        size_t rest = flat, target = 0;
        for (size_t d = 0; d < shape.size(); ++d) {
            target += (rest / in[d] + static_cast<size_t>(pads[2 * d])) * os[d];
            rest %= in[d];
        }
        out.data[target] = x.data[flat];
    }
    return out;
}

// NHWC input, HWIO filter, VALID.
Tensor Conv2D(const Tensor& x, const Tensor& w, int stride) {
    // Batch size 1 is assumed. There is no padding, so the output side is (H - KH) / stride + 1: a
    // 34-wide input with a 3x3 kernel at stride 2 gives 16. Weight (ky, kx, i, c) sits at ((ky ×
    // KW + kx) × CI + i) × CO + c, and sums accumulate into the zero-filled output.
    const int H = x.shape[1], W = x.shape[2], CI = x.shape[3];
    const int KH = w.shape[0], KW = w.shape[1], CO = w.shape[3];
    const int OH = (H - KH) / stride + 1, OW = (W - KW) / stride + 1;
    Tensor out = Make({1, OH, OW, CO});
    for (int oy = 0; oy < OH; ++oy)
        for (int ox = 0; ox < OW; ++ox) {
            float* o = &out.data[(static_cast<size_t>(oy) * OW + ox) * CO];
            for (int ky = 0; ky < KH; ++ky)
                for (int kx = 0; kx < KW; ++kx) {
                    const float* in = &x.data[((static_cast<size_t>(oy) * stride + ky) * W + ox * stride + kx) * CI];
                    const float* wk = &w.data[(static_cast<size_t>(ky) * KW + kx) * CI * CO];
                    for (int i = 0; i < CI; ++i) {
                        const float v = in[i];
                        const float* wr = wk + static_cast<size_t>(i) * CO;
                        for (int c = 0; c < CO; ++c) o[c] += v * wr[c];
                    }
                }
        }
    return out;
}

// Same shapes, or b broadcast along the last axes of a.
Tensor Add(const Tensor& a, const Tensor& b) {
    // The larger tensor keeps its shape, and the smaller one repeats cyclically over its flat
    // data. This is broadcasting over trailing axes when b's shape ends a's, as with a 124-value
    // bias over NHWC data of 124 channels.
    if (b.Size() > a.Size()) return Add(b, a);
    Tensor out = a;
    for (size_t i = 0; i < out.data.size(); ++i) out.data[i] += b.data[i % b.data.size()];
    return out;
}

Tensor MaxPool(const Tensor& x, int k, int stride) {
    const int H = x.shape[1], W = x.shape[2], C = x.shape[3];
    const int OH = (H - k) / stride + 1, OW = (W - k) / stride + 1;
    // Starting at minus infinity lets any input value win, so a border padded with minus infinity
    // never does. An 18-wide input with k 3 and stride 2 gives 8.
    Tensor out = Make({1, OH, OW, C}, -std::numeric_limits<float>::infinity());
    for (int oy = 0; oy < OH; ++oy)
        for (int ox = 0; ox < OW; ++ox)
            for (int ky = 0; ky < k; ++ky)
                for (int kx = 0; kx < k; ++kx)
                    for (int c = 0; c < C; ++c) {
                        float& o = out.data[(static_cast<size_t>(oy) * OW + ox) * C + c];
                        o = std::max(o, x.data[((static_cast<size_t>(oy) * stride + ky) * W + ox * stride + kx) * C + c]);
                    }
    return out;
}

// A negative axis counts from the end. outer is the product of the axes before the axis. For each
// outer slice, every part copies its contiguous chunk in part order, so with batch 1 and axis 1
// the parts are simply appended.
Tensor Concat(const std::vector<Tensor>& parts, int axis) {
    std::vector<int> shape = parts[0].shape;
    if (axis < 0) axis += static_cast<int>(shape.size());
    shape[axis] = 0;
    for (const Tensor& p : parts) shape[axis] += p.shape[axis];
    Tensor out = Make(shape);
    size_t outer = 1;
    for (int d = 0; d < axis; ++d) outer *= static_cast<size_t>(shape[d]);
    size_t at = 0;
    for (size_t o = 0; o < outer; ++o)
        for (const Tensor& p : parts) {
            const size_t chunk = p.Size() / outer;
            std::copy_n(p.data.begin() + static_cast<std::ptrdiff_t>(o * chunk), chunk, out.data.begin() + static_cast<std::ptrdiff_t>(at));
            at += chunk;
        }
    return out;
}

// NHWC, half-pixel centres, edges clamped.
Tensor ResizeBilinear(const Tensor& x, int OH, int OW) {
    // Source coordinate is (o + 0.5) × in / out - 0.5, with lo clamped at 0 and hi at in - 1.
    // Resizing 4 to 8: o = 0 gives -0.25, where lo = hi = 0 and the value is the edge sample. o =
    // 1 gives 0.25, between samples 0 and 1 with weight 0.25. o = 7 gives 3.25, where both ends
    // clamp to 3.
    const int H = x.shape[1], W = x.shape[2], C = x.shape[3];
    Tensor out = Make({1, OH, OW, C});
    auto axis = [](int o, int in, int outSize, int& lo, int& hi, float& lerp) {
        const float src = (static_cast<float>(o) + 0.5f) * (static_cast<float>(in) / static_cast<float>(outSize)) - 0.5f;
        const float f = std::floor(src);
        lo = std::max(static_cast<int>(f), 0);
        hi = std::min(static_cast<int>(std::ceil(src)), in - 1);
        lerp = src - f;
    };
    for (int oy = 0; oy < OH; ++oy) {
        int y0, y1;
        float fy;
        axis(oy, H, OH, y0, y1, fy);
        for (int ox = 0; ox < OW; ++ox) {
            int x0, x1;
            float fx;
            axis(ox, W, OW, x0, x1, fx);
            for (int c = 0; c < C; ++c) {
                auto at = [&](int y, int xx) { return x.data[(static_cast<size_t>(y) * W + xx) * C + c]; };
                const float top = at(y0, x0) + (at(y0, x1) - at(y0, x0)) * fx;
                const float bottom = at(y1, x0) + (at(y1, x1) - at(y1, x0)) * fx;
                out.data[(static_cast<size_t>(oy) * OW + ox) * C + c] = top + (bottom - top) * fy;
            }
        }
    }
    return out;
}

// inner is the product of the axes after the split axis. Each part copies size × inner values per
// outer slice, starting where the previous part ended. Splitting [1, 124, h, w] by {80, 44} on
// axis 1 gives channels 0–79 and 80–123.
std::vector<Tensor> SplitV(const Tensor& x, const std::vector<int>& sizes, int axis) {
    std::vector<Tensor> parts;
    size_t outer = 1, inner = 1;
    for (int d = 0; d < axis; ++d) outer *= static_cast<size_t>(x.shape[d]);
    for (size_t d = static_cast<size_t>(axis) + 1; d < x.shape.size(); ++d) inner *= static_cast<size_t>(x.shape[d]);
    int start = 0;
    for (int size : sizes) {
        std::vector<int> shape = x.shape;
        shape[axis] = size;
        Tensor p = Make(shape);
        for (size_t o = 0; o < outer; ++o)
            std::copy_n(x.data.begin() + static_cast<std::ptrdiff_t>((o * x.shape[axis] + start) * inner), size * inner,
                        p.data.begin() + static_cast<std::ptrdiff_t>(o * size * inner));
        parts.push_back(std::move(p));
        start += size;
    }
    return parts;
}

// Constants are held as floats, including int32 ones, so this truncates them back to integers.
std::vector<int> Ints(const Tensor& t) {
    std::vector<int> v;
    for (float f : t.data) v.push_back(static_cast<int>(f));
    return v;
}

// Each character adds 6 bits, and a byte is emitted as soon as 8 bits are pending. Decoding stops
// at the first padding character.
std::string Base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch == '=') break;
        buffer = (buffer << 6) | static_cast<uint32_t>(alphabet.find(ch));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

// Evaluates the graph's nodes on one input, by name.
class GraphEvaluator {
public:
    GraphEvaluator(const json& model, std::map<std::string, Tensor> constants, Tensor input)
        : constants_(std::move(constants)), input_(std::move(input)) {
        // Nodes are indexed by name, so a node is found from any input reference.
        for (const json& node : model.at("modelTopology").at("node")) nodes_[node.at("name").get<std::string>()] = node;
    }

    // A reference is "name" or "name:port", with port 0 when none is given. Results are cached
    // under "name:port", so each node is evaluated at most once, with all of its outputs stored.
    // Evaluate recurses through Value for its inputs, so evaluation runs depth-first from whatever
    // output is asked for. The returned reference points into a std::map, so it stays valid while
    // later calls insert more values.
    const Tensor& Value(const std::string& ref) {
        std::string name = ref;
        int port = 0;
        if (const size_t colon = ref.find(':'); colon != std::string::npos) {
            name = ref.substr(0, colon);
            port = std::stoi(ref.substr(colon + 1));
        }
        const std::string key = name + ":" + std::to_string(port);
        if (auto it = values_.find(key); it != values_.end()) return it->second;
        const std::vector<Tensor> outputs = Evaluate(nodes_.at(name));
        for (size_t i = 0; i < outputs.size(); ++i) values_[name + ":" + std::to_string(i)] = outputs[i];
        return values_.at(key);
    }

private:
    static const json& Attr(const json& node, const char* name) { return node.at("attr").at(name); }
    // List entries are stored as strings, as Ints4 writes them, hence stoi.
    static std::vector<int> AttrInts(const json& node, const char* name) {
        std::vector<int> v;
        for (const json& i : Attr(node, name).at("list").at("i")) v.push_back(std::stoi(i.get<std::string>()));
        return v;
    }

    std::vector<Tensor> Evaluate(const json& node) {
        const std::string op = node.at("op").get<std::string>();
        const std::string name = node.at("name").get<std::string>();
        // Const and Placeholder are answered before the input list is read, because the builder's
        // constant nodes have no input key.
        if (op == "Const") return {constants_.at(name)};
        if (op == "Placeholder") return {input_};
        std::vector<Tensor> in;
        for (const json& i : node.at("input")) in.push_back(Value(i.get<std::string>()));
        if (op == "Identity") return {in[0]};
        if (op == "Transpose") return {Transpose(in[0], Ints(in[1]))};
        if (op == "Pad") return {Pad(in[0], Ints(in[1]), 0.0f)};
        // The third input is the fill value. The small graph uses minus infinity there, so the
        // following pool ignores the border.
        if (op == "PadV2") return {Pad(in[0], Ints(in[1]), in[2].data[0])};
        if (op == "Conv2D") {
            EXPECT_EQ(Base64Decode(Attr(node, "padding").at("s")), "VALID");
            EXPECT_EQ(Base64Decode(Attr(node, "data_format").at("s")), "NHWC");
            // The stride comes from the height entry of the NHWC list; the builder always gives
            // equal height and width strides.
            return {Conv2D(in[0], in[1], AttrInts(node, "strides")[1])};
        }
        if (op == "Add" || op == "AddV2") return {Add(in[0], in[1])};
        if (op == "LeakyRelu") {
            const float alpha = Attr(node, "alpha").at("f").get<float>();
            Tensor out = in[0];
            for (float& v : out.data) v = v < 0.0f ? v * alpha : v;
            return {out};
        }
        if (op == "Sigmoid") {
            Tensor out = in[0];
            for (float& v : out.data) v = 1.0f / (1.0f + std::exp(-v));
            return {out};
        }
        if (op == "MaxPool") return {MaxPool(in[0], AttrInts(node, "ksize")[1], AttrInts(node, "strides")[1])};
        if (op == "ConcatV2") {
            // The axis is the last input and is removed before concatenating.
            const int axis = static_cast<int>(in.back().data[0]);
            in.pop_back();
            return {Concat(in, axis)};
        }
        if (op == "ResizeBilinear") {
            EXPECT_TRUE(Attr(node, "half_pixel_centers").at("b").get<bool>());
            // in[1] holds the target height, then the width.
            return {ResizeBilinear(in[0], static_cast<int>(in[1].data[0]), static_cast<int>(in[1].data[1]))};
        }
        // One tensor per size, which Value stores as ports 0, 1 and so on; the bins are then read
        // as port 1.
        if (op == "SplitV") return SplitV(in[0], Ints(in[1]), static_cast<int>(in[2].data[0]));
        if (op == "Reshape") {
            // A negative dimension takes whatever count the known ones leave. The scores [1, 80,
            // 8, 8] (5120 values) reshaped by {1, 80, -1} become {1, 80, 64}.
            std::vector<int> shape = Ints(in[1]);
            size_t known = 1;
            for (int d : shape)
                if (d > 0) known *= static_cast<size_t>(d);
            for (int& d : shape)
                if (d < 0) d = static_cast<int>(in[0].Size() / known);
            Tensor out = in[0];
            out.shape = shape;
            return {out};
        }
        if (op == "SparseToDense") {
            // Only the form the model has: no indices, the default value everywhere.
            EXPECT_EQ(in[0].Size(), 0u);
            // in[1] gives the shape and in[3] the default value.
            return {Make(Ints(in[1]), in[3].data[0])};
        }
        // An operation outside this set fails the test and yields an empty tensor.
        ADD_FAILURE() << "operation " << op << " of " << name;
        return {Tensor()};
    }

    // Nodes by name, the manifest's constants by name, the cache of evaluated outputs keyed
    // "name:port", and the placeholder's value.
    std::map<std::string, json> nodes_;
    std::map<std::string, Tensor> constants_;
    std::map<std::string, Tensor> values_;
    Tensor input_;
};

// The weights of a manifest, as the model's weight format stores them (float16 or 32-bit).
std::map<std::string, Tensor> ReadConstants(const json& model, const fs::path& folder) {
    // Each manifest group concatenates the bytes of its paths in order, then reads its weights one
    // after another from offset 0 in manifest order. Entries with quantization take 2 bytes as
    // float16, int32 entries take 4-byte integers, and the rest take 4-byte floats, all in the
    // machine's byte order.
    std::map<std::string, Tensor> constants;
    for (const json& group : model.at("weightsManifest")) {
        std::string bytes;
        for (const json& path : group.at("paths")) {
            std::ifstream in(folder / path.get<std::string>(), std::ios::binary);
            bytes += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        size_t offset = 0;
        for (const json& entry : group.at("weights")) {
            Tensor t;
            for (const json& d : entry.at("shape")) t.shape.push_back(d.get<int>());
            t.data.resize(t.Size());
            const bool half = entry.contains("quantization");
            const bool integer = entry.at("dtype") == "int32";
            for (float& v : t.data) {
                if (half) {
                    uint16_t bits;
                    std::memcpy(&bits, bytes.data() + offset, 2);
                    v = static_cast<float>(cv::float16_t::fromBits(bits));
                    offset += 2;
                } else if (integer) {
                    int32_t i;
                    std::memcpy(&i, bytes.data() + offset, 4);
                    v = static_cast<float>(i);
                    offset += 4;
                } else {
                    std::memcpy(&v, bytes.data() + offset, 4);
                    offset += 4;
                }
            }
            constants[entry.at("name").get<std::string>()] = std::move(t);
        }
    }
    return constants;
}

// The model's input for the detector's blob (1x3x300x300, R, G, B in 0..1): resized to the
// model's side and normalised as the model was trained, B, G, R on 0..255 less mean over std.
Tensor ModelInput(const cv::Mat& blob, int side) {
    // The blob is planar R, G, B. It is first repacked as NHWC and resized bilinearly to side,
    // then written back as planar B, G, R, where plane c reads resized channel 2 - c. For example,
    // a full red value lands in plane 2 as (255 - 123.675) / 58.395 ≈ 2.249.
    Tensor nhwc = Make({1, 300, 300, 3});
    const float* p = blob.ptr<float>();
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 300 * 300; ++i) nhwc.data[static_cast<size_t>(i) * 3 + c] = p[c * 300 * 300 + i];
    const Tensor resized = ResizeBilinear(nhwc, side, side);
    const float mean[3] = {103.53f, 116.28f, 123.675f}, stdev[3] = {57.375f, 57.12f, 58.395f};
    Tensor input = Make({1, 3, side, side});
    for (int c = 0; c < 3; ++c)  // c in B, G, R
        for (int i = 0; i < side * side; ++i)
            input.data[static_cast<size_t>(c) * side * side + i] =
                (resized.data[static_cast<size_t>(i) * 3 + (2 - c)] * 255.0f - mean[c]) / stdev[c];
    return input;
}

// What the converted network should give for one cell of a head level: a score per VOC label
// and the box corners in image fractions.
struct Cell {
    // Indexed by VOC label. Entry 0 is never set and stays 0 from Cell{}. The corners are left,
    // top, right and bottom as fractions of the side, unclamped.
    float score[21];
    float corner[4];
};

// Pairs of (index among the 80 scores, VOC label). The 20 pairs use each VOC label from 1 to 20
// exactly once.
constexpr int kCocoToVoc[][2] = {{0, 15},  {1, 2},   {2, 7},   {3, 14},  {4, 1},  {5, 6},  {6, 19},
                                 {8, 4},   {14, 3},  {15, 8},  {16, 12}, {17, 13}, {18, 17}, {19, 10},
                                 {39, 5},  {56, 9},  {57, 18}, {58, 16}, {60, 11}, {62, 20}};

// NanoDet's decoding of the graph's outputs (scores [1, cells, 80], bins [1, cells, 44] per
// level, levels from the finest), with the scores calibrated as the network ships them: a score
// of 0.4 reads as the detector's threshold 0.2.
std::vector<Cell> ExpectedCells(GraphEvaluator& graph, const std::vector<std::pair<std::string, std::string>>& levels,
                                int side) {
    // A level's cell count comes from the score shape, and the cells are square. For side 32 with
    // 64 cells, perSide is 8 and stride 4. Calibration multiplies the odds by 0.375.
    std::vector<Cell> cells;
    for (const auto& [scoreName, binName] : levels) {
        const Tensor& scores = graph.Value(scoreName);
        const Tensor& bins = graph.Value(binName);
        const int count = scores.shape[1];
        const int perSide = static_cast<int>(std::lround(std::sqrt(count)));
        const float stride = static_cast<float>(side) / static_cast<float>(perSide);
        for (int i = 0; i < count; ++i) {
            Cell cell{};
            // Scores of indices absent from the table are ignored.
            for (const auto& [coco, voc] : kCocoToVoc) {
                const double s = scores.data[static_cast<size_t>(i) * 80 + coco];
                const double odds = s / (1.0 - s) * (0.2 / 0.8) / (0.4 / 0.6);
                cell.score[voc] = static_cast<float>(odds / (1.0 + odds));
            }
            // Cells are row-major: column i % perSide, row i / perSide, centred half a stride in.
            // Cell 9 of an 8x8 grid at stride 4 is centred at (6, 6).
            const float cx = (static_cast<float>(i % perSide) + 0.5f) * stride;
            const float cy = (static_cast<float>(i / perSide) + 0.5f) * stride;
            float distance[4];
            // Each side has 11 bins. The distance is the softmax-weighted mean bin index times the
            // stride, and subtracting the top value keeps exp from overflowing. With mean 2 at
            // stride 4 the distance is 8, so cell 9 would span (-2, -2) to (14, 14), that is
            // -0.0625 to 0.4375 of side 32.
            for (int s = 0; s < 4; ++s) {
                const float* b = &bins.data[static_cast<size_t>(i) * 44 + s * 11];
                const float top = *std::max_element(b, b + 11);
                double sum = 0.0, weighted = 0.0;
                for (int k = 0; k < 11; ++k) {
                    const double e = std::exp(static_cast<double>(b[k] - top));
                    sum += e;
                    weighted += e * k;
                }
                distance[s] = static_cast<float>(weighted / sum) * stride;
            }
            cell.corner[0] = (cx - distance[0]) / side;
            cell.corner[1] = (cy - distance[1]) / side;
            cell.corner[2] = (cx + distance[2]) / side;
            cell.corner[3] = (cy + distance[3]) / side;
            cells.push_back(cell);
        }
    }
    return cells;
}

// Compares the network's class scores, decoded boxes and detection rows with the expected cells.
void ExpectNetworkGives(cv::dnn::Net& net, const cv::Mat& blob, const std::vector<Cell>& cells, double scoreTolerance,
                        double cornerTolerance) {
    // The blob goes in as the layer named "data", and the four named outputs come out in request
    // order. Each cell has 21 scores and 4 location values, and 8 priorbox values of which only
    // the first half of the output is read.
    net.setInput(blob, "data");
    std::vector<cv::Mat> outs;
    net.forward(outs, std::vector<cv::String>{"mbox_conf", "mbox_loc", "mbox_priorbox", "detection_out"});
    const cv::Mat& conf = outs[0];
    const cv::Mat& loc = outs[1];
    const cv::Mat& priors = outs[2];
    const cv::Mat& detections = outs[3];
    ASSERT_EQ(conf.total(), cells.size() * 21);
    ASSERT_EQ(loc.total(), cells.size() * 4);
    ASSERT_EQ(priors.total(), cells.size() * 8);

    double worstScore = 0.0, worstCorner = 0.0;
    for (size_t i = 0; i < cells.size(); ++i) {
        for (int v = 1; v < 21; ++v)
            worstScore = std::max(worstScore, std::abs(conf.ptr<float>()[i * 21 + v] - static_cast<double>(cells[i].score[v])));
        // The background label, 0, must score essentially nothing.
        EXPECT_LT(conf.ptr<float>()[i * 21], 1e-9) << "the background label scores";
        for (int k = 0; k < 4; ++k) {
            // A decoded corner is taken as the prior's value plus the location output.
            const double decoded = priors.ptr<float>()[i * 4 + k] + loc.ptr<float>()[i * 4 + k];
            worstCorner = std::max(worstCorner, std::abs(decoded - cells[i].corner[k]));
        }
    }
    EXPECT_LT(worstScore, scoreTolerance);
    EXPECT_LT(worstCorner, cornerTolerance);

    // Every row found is a cell's label, score and clipped box, and the best of all is among
    // them. Rows of zeros fill the table to its 100 rows.
    const cv::Mat rows(detections.size[2], detections.size[3], CV_32F, const_cast<uchar*>(detections.data));
    float best = 0.0f;
    for (const Cell& c : cells)
        for (int v = 1; v < 21; ++v) best = std::max(best, c.score[v]);
    float highest = 0.0f;
    int found = 0;
    for (int r = 0; r < rows.rows; ++r) {
        const float* row = rows.ptr<float>(r);
        if (cv::countNonZero(rows.row(r)) == 0) continue;
        ++found;
        const int label = static_cast<int>(row[1]);
        ASSERT_GE(label, 1);
        ASSERT_LT(label, 21);
        EXPECT_GT(row[2], 0.05f);
        highest = std::max(highest, row[2]);
        // A row matches a cell with the same label's score within tolerance and all four corners,
        // clamped to 0..1, within tolerance.
        const auto match = std::find_if(cells.begin(), cells.end(), [&](const Cell& c) {
            if (std::abs(c.score[label] - row[2]) > scoreTolerance) return false;
            for (int k = 0; k < 4; ++k)
                if (std::abs(std::clamp(c.corner[k], 0.0f, 1.0f) - row[3 + k]) > cornerTolerance) return false;
            return true;
        });
        EXPECT_NE(match, cells.end()) << "row " << r << ": label " << label << " score " << row[2];
    }
    EXPECT_GT(found, 0);
    // The highest row score must equal the best cell score, so the strongest cell is never lost.
    EXPECT_NEAR(highest, best, scoreTolerance);
}

// The same blob feeds both the network and the graph evaluator, so any difference comes from the
// network rather than from input preparation.
cv::Mat PortraitBlob() {
    const auto read = platform::ReadImageFile(QString::fromStdString(testing_support::PortraitPhotoPath()));
    EXPECT_FALSE(read.image.isNull()) << read.error;
    cv::Mat rgb;
    cv::cvtColor(MatFromUIImage(read.image), rgb, cv::COLOR_RGBA2RGB);
    return MakeSSDInputBlob(rgb);
}

// Builds a small graph in the model's form: nodes, float16 weights and the manifest.
class GraphBuilder {
public:
    // The fixed seed makes the random weights identical on every run.
    explicit GraphBuilder(unsigned seed) : random_(seed) {}

    std::string Node(const std::string& op, const std::vector<std::string>& inputs, json attr = json::object()) {
        // The node count keeps growing, so each name is unique.
        const std::string name = op + "_" + std::to_string(nodes_.size());
        json node{{"name", name}, {"op", op}, {"input", inputs}};
        if (!attr.empty()) node["attr"] = attr;
        nodes_.push_back(node);
        return name;
    }
    // Values are appended in the same order as the manifest, which is the order ReadConstants
    // reads them back.
    std::string IntConst(const std::vector<int>& shape, const std::vector<int>& values) {
        const std::string name = "const_" + std::to_string(nodes_.size());
        nodes_.push_back({{"name", name}, {"op", "Const"}});
        manifest_.push_back({{"name", name}, {"shape", shape}, {"dtype", "int32"}});
        for (int v : values) bytes_.append(reinterpret_cast<const char*>(&v), 4);
        return name;
    }
    std::string FloatConst(const std::vector<int>& shape, const std::vector<float>& values) {
        const std::string name = "const_" + std::to_string(nodes_.size());
        nodes_.push_back({{"name", name}, {"op", "Const"}});
        manifest_.push_back({{"name", name}, {"shape", shape}, {"dtype", "float32"}});
        for (float v : values) bytes_.append(reinterpret_cast<const char*>(&v), 4);
        return name;
    }
    // Random weights in [low, high), stored as float16.
    std::string HalfConst(const std::vector<int>& shape, float low, float high) {
        const std::string name = "const_" + std::to_string(nodes_.size());
        nodes_.push_back({{"name", name}, {"op", "Const"}});
        manifest_.push_back({{"name", name},
                             {"shape", shape},
                             {"dtype", "float32"},
                             {"quantization", {{"dtype", "float16"}, {"original_dtype", "float32"}}}});
        size_t count = 1;
        for (int d : shape) count *= static_cast<size_t>(d);
        std::uniform_real_distribution<float> uniform(low, high);
        for (size_t i = 0; i < count; ++i) {
            // Values are rounded to float16 before storing, so the evaluator and the converter see
            // identical weights.
            const uint16_t bits = cv::float16_t(uniform(random_)).bits();
            bytes_.append(reinterpret_cast<const char*>(&bits), 2);
        }
        return name;
    }
    std::string Input(int side) {
        // An NCHW placeholder of shape 1x3 by side by side, named input_1.
        nodes_.push_back({{"name", "input_1"},
                          {"op", "Placeholder"},
                          {"attr",
                           {{"shape", {{"shape", {{"dim", {{{"size", "1"}}, {{"size", "3"}}, {{"size", std::to_string(side)}}, {{"size", std::to_string(side)}}}}}}}},
                            {"dtype", {{"type", "DT_FLOAT"}}}}}});
        return "input_1";
    }
    void Output(const std::string& name) { outputs_.push_back(name); }

    // The signature lists each output as "name:0", and all weights go in one group stored in
    // tiny.bin.
    void Write(const fs::path& folder) const {
        json signature = json::object();
        for (const std::string& o : outputs_) signature[o + ":0"] = {{"name", o + ":0"}};
        const json model{{"format", "graph-model"},
                         {"signature", {{"outputs", signature}}},
                         {"modelTopology", {{"node", nodes_}}},
                         {"weightsManifest", json::array({{{"paths", {"tiny.bin"}}, {"weights", manifest_}}})}};
        std::ofstream(folder / "tiny.json") << model.dump();
        std::ofstream(folder / "tiny.bin", std::ios::binary) << bytes_;
    }

private:
    std::mt19937 random_;
    json nodes_ = json::array();
    json manifest_ = json::array();
    std::string bytes_;
    std::vector<std::string> outputs_;
};

const json kNhwc = {{"s", "TkhXQw=="}};   // "NHWC"
const json kValid = {{"s", "VkFMSUQ="}};  // "VALID"

// Four integers written as strings, the form AttrInts reads.
json Ints4(int a, int b, int c, int d) {
    return {{"list", {{"i", {std::to_string(a), std::to_string(b), std::to_string(c), std::to_string(d)}}}}};
}

// NCHW in and out: the pad, the transposes around the convolution, its bias, the leaky ReLU.
std::string ConvBlock(GraphBuilder& g, const std::string& x, int in, int out, int kernel, int stride, bool activate = true) {
    // For kernels above 1, one pixel of padding on each side of H and W keeps the size at stride 1
    // and halves it at stride 2: 32 becomes 34, then 16. The convolution runs in NHWC between two
    // transposes, so the block takes and gives NCHW.
    std::string t = x;
    if (kernel > 1) t = g.Node("Pad", {x, g.IntConst({4, 2}, {0, 0, 0, 0, 1, 1, 1, 1})});
    t = g.Node("Transpose", {t, g.IntConst({4}, {0, 2, 3, 1})});
    const std::string conv = g.Node("Conv2D", {t, g.HalfConst({kernel, kernel, in, out}, -0.4f, 0.4f)},
                                    {{"strides", Ints4(1, stride, stride, 1)}, {"padding", kValid},
                                     {"data_format", kNhwc}, {"dilations", Ints4(1, 1, 1, 1)}});
    const std::string biased = g.Node("Add", {conv, g.HalfConst({out}, -0.2f, 0.2f)});
    const std::string back = g.Node("Transpose", {biased, g.IntConst({4}, {0, 3, 1, 2})});
    return activate ? g.Node("LeakyRelu", {back}, {{"alpha", {{"f", 0.1}}}}) : back;
}

std::string ResizeBlock(GraphBuilder& g, const std::string& x, int side) {
    // The resize runs in NHWC, so the block takes and gives NCHW like ConvBlock.
    const std::string t = g.Node("Transpose", {x, g.IntConst({4}, {0, 2, 3, 1})});
    const std::string r = g.Node("ResizeBilinear", {t, g.IntConst({2}, {side, side})},
                                 {{"half_pixel_centers", {{"b", true}}}, {"align_corners", {{"b", false}}}});
    return g.Node("Transpose", {r, g.IntConst({4}, {0, 3, 1, 2})});
}

// One head level: the 124-channel convolution split into class scores and box bins, shaped as
// the model's outputs.
std::pair<std::string, std::string> HeadBlock(GraphBuilder& g, const std::string& x, int channels) {
    // 124 channels are 80 scores and 44 bins, four sides of 11 each. The bias leans negative, so
    // most scores stay low. Both outputs end as [1, cells, channels], the layout ExpectedCells
    // reads.
    const std::string t = g.Node("Transpose", {x, g.IntConst({4}, {0, 2, 3, 1})});
    const std::string conv = g.Node("Conv2D", {t, g.HalfConst({1, 1, channels, 124}, -0.5f, 0.5f)},
                                    {{"strides", Ints4(1, 1, 1, 1)}, {"padding", kValid}, {"data_format", kNhwc}});
    const std::string biased = g.Node("Add", {conv, g.HalfConst({124}, -2.5f, 0.5f)});
    const std::string back = g.Node("Transpose", {biased, g.IntConst({4}, {0, 3, 1, 2})});
    const std::string split = g.Node("SplitV", {back, g.IntConst({2}, {80, 44}), g.IntConst({}, {1})},
                                     {{"num_split", {{"i", "2"}}}});
    const std::string scores = g.Node("Sigmoid", {split});
    const std::string scoreRows = g.Node("Reshape", {scores, g.IntConst({3}, {1, 80, -1})});
    const std::string scoreOut = g.Node("Identity", {g.Node("Transpose", {scoreRows, g.IntConst({3}, {0, 2, 1})})});
    // Port 1 of the split is the 44 bin channels.
    const std::string binRows = g.Node("Reshape", {split + ":1", g.IntConst({3}, {1, 44, -1})});
    const std::string binOut = g.Node("Identity", {g.Node("Transpose", {binRows, g.IntConst({3}, {0, 2, 1})})});
    g.Output(scoreOut);
    g.Output(binOut);
    return {scoreOut, binOut};
}

int RunConverter(const fs::path& model, const fs::path& folder) {
    // Each path is wrapped in single quotes for the shell. The result is std::system's status,
    // which the tests expect to be 0 on success.
    const std::string command = std::string("'") + LUMETTO_DETECTOR_NET_CONVERTER + "' '" + model.string() + "' '" +
                                folder.string() + "'";
    return std::system(command.c_str());
}

}  // namespace

TEST(DetectorNetConverter, SmallGraphGivesWhatTheGraphComputes) {
    constexpr int kSide = 32;
    GraphBuilder g(7);
    const std::string input = g.Input(kSide);
    const std::string stem = ConvBlock(g, input, 3, 8, 3, 2);  // 16 x 16
    // The border of minus infinity never wins the following pool, so the 18-wide padded input
    // pools to 8.
    const std::string padded = g.Node("PadV2", {stem, g.IntConst({4, 2}, {0, 0, 0, 0, 1, 1, 1, 1}),
                                                g.FloatConst({}, {-std::numeric_limits<float>::infinity()})});
    const std::string pooled = g.Node(
        "Transpose",
        {g.Node("MaxPool", {g.Node("Transpose", {padded, g.IntConst({4}, {0, 2, 3, 1})})},
                {{"ksize", Ints4(1, 3, 3, 1)}, {"strides", Ints4(1, 2, 2, 1)}, {"padding", kValid}, {"data_format", kNhwc}}),
         g.IntConst({4}, {0, 3, 1, 2})});  // 8 x 8
    const std::string branch = ConvBlock(g, pooled, 8, 8, 3, 1);
    // Axis 1 is the channel axis of NCHW, giving 16 channels at 8x8.
    const std::string fine = g.Node("ConcatV2", {branch, pooled, g.IntConst({}, {1})});  // 16 channels, 8 x 8
    const std::string coarse = ConvBlock(g, fine, 16, 16, 3, 2);                         // 4 x 4
    // Adds the 8x8 upsampling of the 4x4 level to the fine level; both have 16 channels.
    const std::string up = g.Node("Add", {ResizeBlock(g, coarse, 8), fine});
    const std::string lateral = ConvBlock(g, up, 16, 16, 1, 1, false);
    const std::string down = g.Node("Add", {ResizeBlock(g, lateral, 4), coarse});
    // The finest level comes first, the order ExpectedCells expects.
    const auto level8 = HeadBlock(g, lateral, 16);
    const auto level4 = HeadBlock(g, down, 16);

    const fs::path folder = testing_support::MakeTempDir("converter");
    g.Write(folder);
    // The converter has to exit with 0 and write both network files into the folder.
    ASSERT_EQ(RunConverter(folder / "tiny.json", folder), 0);
    cv::dnn::Net net = cv::dnn::readNetFromCaffe((folder / "MobileNetSSD_deploy.prototxt").string(),
                                                 (folder / "MobileNetSSD_deploy.caffemodel").string());
    ASSERT_FALSE(net.empty());

    std::ifstream in(folder / "tiny.json");
    const json model = json::parse(in);
    const cv::Mat blob = PortraitBlob();
    // The evaluator's input is the same blob, resized to the graph's 32 side.
    GraphEvaluator graph(model, ReadConstants(model, folder), ModelInput(blob, kSide));
    const std::vector<Cell> cells = ExpectedCells(graph, {level8, level4}, kSide);
    ASSERT_EQ(cells.size(), 8u * 8u + 4u * 4u);
    // 64 cells from the 8x8 level and 16 from the 4x4 level.
    ExpectNetworkGives(net, blob, cells, 1e-5, 1e-5);
}

TEST(DetectorNetConverter, RefusesAGraphItCannotConvert) {
    GraphBuilder g(3);
    const std::string input = g.Input(32);
    // A transpose to a layout other than NHWC.
    g.Output(g.Node("Identity", {g.Node("Transpose", {input, g.IntConst({4}, {0, 1, 3, 2})})}));
    const fs::path folder = testing_support::MakeTempDir("converter-refused");
    g.Write(folder);
    // A refusal must exit with a nonzero status and leave no network files behind.
    EXPECT_NE(RunConverter(folder / "tiny.json", folder), 0);
    EXPECT_FALSE(fs::exists(folder / "MobileNetSSD_deploy.prototxt"));
    EXPECT_FALSE(fs::exists(folder / "MobileNetSSD_deploy.caffemodel"));
}

// The network the build converted from the model package, against the package's own graph.
TEST(DetectorNetConverter, BundledNetworkGivesWhatTheModelGraphComputesOnThePortrait) {
    const fs::path package = testing_support::DetectorPackageDir();
    const fs::path bundle = testing_support::DetectorBundleDir();
    // Without both the package graph and the converted network, the test ends through
    // LUMETTO_END_WITHOUT_DETECTOR_NETWORK with the reason.
    if (!fs::exists(package / "models" / "nanodet.json") || !fs::exists(bundle / "MobileNetSSD_deploy.caffemodel")) {
        LUMETTO_END_WITHOUT_DETECTOR_NETWORK("no model package in " << package << ": scripts/setup could not fetch it");
    }
    cv::dnn::Net net = cv::dnn::readNetFromCaffe((bundle / "MobileNetSSD_deploy.prototxt").string(),
                                                 (bundle / "MobileNetSSD_deploy.caffemodel").string());
    ASSERT_FALSE(net.empty());
    std::ifstream in(package / "models" / "nanodet.json");
    const json model = json::parse(in);
    const cv::Mat blob = PortraitBlob();
    // The package graph reads a 416-wide input.
    GraphEvaluator graph(model, ReadConstants(model, package / "models"), ModelInput(blob, 416));
    // The graph's outputs from the finest level: scores Identity, Identity_1, Identity_2 and bins
    // Identity_3, Identity_4, Identity_5.
    const std::vector<Cell> cells =
        ExpectedCells(graph, {{"Identity", "Identity_3"}, {"Identity_1", "Identity_4"}, {"Identity_2", "Identity_5"}}, 416);
    // 416 divided by 8, 16 and 32 gives 52, 26 and 13 cells per side.
    ASSERT_EQ(cells.size(), 52u * 52u + 26u * 26u + 13u * 13u);
    // Measured: 1.1e-6 in score, 2.2e-6 of the side (under a thousandth of a pixel) in corners.
    ExpectNetworkGives(net, blob, cells, 2e-5, 2e-5);
}
