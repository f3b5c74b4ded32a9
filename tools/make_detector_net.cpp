// Converts the NanoDet object detector, a TF.js graph model (model JSON and its weight files),
// into the Caffe SSD network that the detector reads: MobileNetSSD_deploy.prototxt and
// MobileNetSSD_deploy.caffemodel in the given folder.
//
//   make_detector_net <model.json> <output folder>
//
// The network takes the detector's fixed blob "data" (1x3x300x300, R, G, B in 0..1) and gives
// "detection_out" in the 21 labels of the VOC MobileNet-SSD. Inside it:
// - a per-channel Scale makes the model's normalisation ((255 x - mean) / std per colour); the first
//   convolution reads the channels in reverse, as the model wants B, G, R;
// - two InnerProducts with the bilinear (half-pixel) matrix resize 300 to the model's side;
// - the graph's layers, which are NCHW with NHWC transposes around each convolution (layout only):
//   Pad + Conv2D + Add of a constant is one Convolution with pad and bias, LeakyRelu a ReLU with a
//   slope, PadV2(-inf) + MaxPool a padded MAX Pooling, ResizeBilinear x2 a replicate pad and a
//   per-channel Deconvolution, ResizeBilinear x0.5 a 2x2 average;
// - per head level, the last convolution's 80 class rows mapped onto the VOC labels with a Sigmoid,
//   and its 4 x 11 distance bins turned by Softmax and their expectation into corner offsets against
//   a square prior of the level's stride on each cell; DetectionOutput decodes and suppresses.
#include "caffe_subset.pb.h"

#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace net = lumetto::caffe_subset;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The side of the fixed input blob; the model's own side, read from its Placeholder, may differ
// and is reached by the resize layers.
constexpr int kBlobSide = 300;
// Label 0 is the background; CocoToVoc fills labels 1 to 20.
constexpr int kVocClasses = 21;
// The class rows of each head convolution, which come before its box rows.
constexpr int kCocoClasses = 80;
constexpr int kBins = 11;  // distance bins per box side
constexpr int kSides = 4;  // left, top, right, bottom
// The model's normalisation, per colour R, G, B (it reads B, G, R on 0..255).
constexpr std::array<double, 3> kMean{123.675, 116.28, 103.53};
constexpr std::array<double, 3> kStd{58.395, 57.12, 57.375};
// The logit of the background row: its score is never above any threshold.
constexpr float kBackgroundLogit = -30.0f;
// The model's scores are quality scores: rows up to about 0.38 are mostly false boxes on portraits.
// The class logits are shifted so that a score of kScoreFloor comes out as the detector's fixed
// threshold 0.2 (the order of the rows does not change).
constexpr double kScoreFloor = 0.4;
// With the shift, Logit(0.2) - Logit(0.4) = -1.386 + 0.405, about -0.981, is added to each kept
// class bias: a model score of 0.4 (logit -0.405) then gives -1.386, whose sigmoid is 0.2.
constexpr double kDetectorThreshold = 0.2;
// The inverse of the sigmoid; p must lie strictly between 0 and 1.
double Logit(double p) { return std::log(p / (1.0 - p)); }

// COCO class index to VOC label; the other COCO classes are dropped.
const std::map<int, int>& CocoToVoc() {
    // Twenty entries, with each VOC label 1 to 20 taken by exactly one COCO row; no COCO row
    // reaches label 0.
    static const std::map<int, int> table{
        {0, 15}, {1, 2},  {2, 7},   {3, 14}, {4, 1},   {5, 6},   {6, 19},  {8, 4},   {14, 3},  {15, 8},
        {16, 12}, {17, 13}, {18, 17}, {19, 10}, {39, 5}, {56, 9}, {57, 18}, {58, 16}, {60, 11}, {62, 20},
    };
    return table;
}

// Every conversion error ends as this exception, which main reports with the model's path.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

struct Tensor {
    std::vector<int64_t> shape;
    // Values in the order read from the weight files, dequantised to doubles.
    std::vector<double> data;
};

// How the graph's four axes map onto Caffe's NCHW blob; no layer is emitted to change it.
enum class Layout { NCHW, NHWC };

// What a graph tensor is in the Caffe network.
struct Value {
    // Constant holds a weight tensor and emits nothing; Blob names a Caffe top; Head marks an
    // output of the detection head's split, which BuildHead builds later.
    enum class Kind { Constant, Blob, Head } kind = Kind::Blob;
    Tensor constant;
    std::string blob;
    Layout layout = Layout::NCHW;
    // Channels, height and width of the tensor itself, whatever its layout.
    int c = 0, h = 0, w = 0;
    // A pad not yet made (it becomes the pad of the convolution or pooling that reads it).
    bool padded = false;
    int padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
    double padValue = 0.0;
    // The channels are R, G, B where the model reads B, G, R.
    bool reversedChannels = false;
    // The convolution layer (index) this is the output of, and whether its bias is still open.
    int convLayer = -1;
    // Set only by Convolution, whose bias blob holds zeros until an Add of a constant fills it; it
    // is cleared once filled, so a second Add of a constant fails.
    bool biasOpen = false;
};

struct HeadLevel {
    // Index of the head convolution in the network, whose blobs BuildHead later splits.
    int convLayer;
    // Grid size of the level; BuildHead requires it to be square.
    int h, w;
};

// Goes through OpenCV's half type, so each 16-bit pattern converts as an IEEE half value.
double HalfToDouble(uint16_t bits) {
    const cv::float16_t half = cv::float16_t::fromBits(bits);
    return static_cast<double>(static_cast<float>(half));
}

std::vector<char> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Throws, through Fail, when the file cannot be opened; a file of zero bytes gives an empty
    // vector.
    if (!in) Fail("cannot open " + path.string());
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each character adds 6 bits and each full 8 bits give one byte, so four characters make three
// bytes; decoding stops at the first '=' and leftover bits are dropped.
std::string Base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch == '=') break;
        const size_t v = alphabet.find(ch);
        // Whitespace and the characters of other base64 alphabets are rejected.
        if (v == std::string::npos) Fail("bad base64 attribute");
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

// The weights of the manifest, by name, read from the files beside the model.
std::map<std::string, Tensor> ReadWeights(const json& manifest, const fs::path& folder) {
    // Within a group, the path files are joined in order and the weights lie one after another
    // from offset 0; the offset starts again in each group.
    std::map<std::string, Tensor> weights;
    for (const json& group : manifest) {
        std::vector<char> bytes;
        for (const json& path : group.at("paths")) {
            const std::vector<char> part = ReadFile(folder / path.get<std::string>());
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        size_t offset = 0;
        for (const json& entry : group.at("weights")) {
            Tensor t;
            // A scalar, with an empty shape, holds one value.
            size_t count = 1;
            for (const json& d : entry.at("shape")) {
                t.shape.push_back(d.get<int64_t>());
                if (t.shape.back() < 0) Fail("negative weight dimension");
                count *= static_cast<size_t>(t.shape.back());
            }
            const std::string dtype = entry.at("dtype").get<std::string>();
            std::string stored = dtype;
            double scale = 1.0, minimum = 0.0;
            // A quantised weight is stored in the quantisation's type; float16 is only a narrower
            // float and takes no scale or minimum.
            if (entry.contains("quantization")) {
                const json& q = entry.at("quantization");
                stored = q.at("dtype").get<std::string>();
                if (stored != "float16") {
                    scale = q.at("scale").get<double>();
                    minimum = q.at("min").get<double>();
                }
            }
            // Bytes per stored value; float32, int32 and any other type take 4, and any other type
            // is rejected in the loop below at its first value.
            const size_t width = stored == "float16" || stored == "uint16" ? 2 : stored == "uint8" ? 1 : 4;
            if (offset + count * width > bytes.size()) Fail("weight file too short for " + entry.at("name").get<std::string>());
            const char* p = bytes.data() + offset;
            t.data.resize(count);
            for (size_t i = 0; i < count; ++i, p += width) {
                if (stored == "float16") {
                    uint16_t bits;
                    std::memcpy(&bits, p, 2);
                    t.data[i] = HalfToDouble(bits);
                } else if (stored == "uint16") {
                    uint16_t q;
                    std::memcpy(&q, p, 2);
                    // Dequantised as q x scale + min: a stored 200 with scale 0.01 and min -1
                    // gives 1.0.
                    t.data[i] = q * scale + minimum;
                } else if (stored == "uint8") {
                    t.data[i] = static_cast<uint8_t>(*p) * scale + minimum;
                } else if (stored == "float32") {
                    float f;
                    std::memcpy(&f, p, 4);
                    t.data[i] = f;
                } else if (stored == "int32") {
                    int32_t v;
                    std::memcpy(&v, p, 4);
                    t.data[i] = v;
                } else {
                    Fail("weight type " + stored + " is not handled");
                }
            }
            offset += count * width;
            weights[entry.at("name").get<std::string>()] = std::move(t);
        }
    }
    return weights;
}

// Output weights (out x in) of a bilinear resize with half-pixel centres and clamped edges.
std::vector<float> BilinearMatrix(int in, int out) {
    // Row o holds the weights of output o over the in inputs, so a layer that multiplies by it
    // resizes one axis.
    std::vector<float> m(static_cast<size_t>(out) * in, 0.0f);
    const double scale = static_cast<double>(in) / out;
    for (int o = 0; o < out; ++o) {
        // Half-pixel sampling: for in 4 and out 2, the scale is 2 and output 0 samples 0.5,
        // halfway between inputs 0 and 1.
        const double src = (o + 0.5) * scale - 0.5;
        const double floor = std::floor(src);
        // Clamping at the edges folds both weights onto one input: for in 2 and out 4, output 0
        // samples -0.25, so lo and hi are both 0 and it gets 0.25 + 0.75 = 1.
        const int lo = std::max(static_cast<int>(floor), 0);
        const int hi = std::min(static_cast<int>(std::ceil(src)), in - 1);
        const double lerp = src - floor;
        m[static_cast<size_t>(o) * in + lo] += static_cast<float>(1.0 - lerp);
        m[static_cast<size_t>(o) * in + hi] += static_cast<float>(lerp);
    }
    return m;
}

// Walks the graph depth first, from its outputs towards its inputs: each node's inputs are
// resolved, and their layers added, before its own, so the network's layers come out in an order
// Caffe can run. Each node's values are kept by name and port, so a node shared by several readers
// is converted once. The head's splits only record their levels; BuildHead then adds the class,
// box, prior and DetectionOutput layers.
class Converter {
public:
    Converter(const json& model, std::map<std::string, Tensor> weights) : weights_(std::move(weights)) {
        // Nodes are found by name; of two nodes with the same name, the later is kept.
        for (const json& node : model.at("modelTopology").at("node")) nodes_[node.at("name").get<std::string>()] = node;
        const json& outputs = model.at("signature").at("outputs");
        // Output names may carry a port, as "name:0"; only the node matters here.
        for (auto it = outputs.begin(); it != outputs.end(); ++it) outputNames_.push_back(StripPort(it.key()));
        network_.set_name("DetectorSSD");
    }

    net::NetParameter Convert() {
        // Every layer added is reachable from an output; graph nodes that no output reads are
        // never converted.
        for (const std::string& name : outputNames_) Resolve(name);
        // Fails unless at least one SplitV was met on the way.
        if (levels_.empty()) Fail("the graph has no detection head");
        BuildHead();
        return network_;
    }

private:
    static std::string StripPort(const std::string& name) {
        const size_t colon = name.find(':');
        return colon == std::string::npos ? name : name.substr(0, colon);
    }

    // The input's name and output index.
    static std::pair<std::string, int> InputRef(std::string name) {
        // A name beginning with '^' is a control input and gives an empty name, which Inputs
        // skips.
        if (!name.empty() && name[0] == '^') return {"", 0};
        const size_t colon = name.find(':');
        if (colon == std::string::npos) return {name, 0};
        return {name.substr(0, colon), std::stoi(name.substr(colon + 1))};
    }

    // Gives names such as conv1, relu2 and conv3: one counter for all stems keeps every name
    // unique.
    std::string NewName(const std::string& stem) { return stem + std::to_string(++counter_); }

    net::LayerParameter* AddLayer(const std::string& name, const std::string& type,
                                  const std::vector<std::string>& bottoms) {
        net::LayerParameter* layer = network_.add_layer();
        layer->set_name(name);
        layer->set_type(type);
        for (const std::string& b : bottoms) layer->add_bottom(b);
        // Each layer has one top, named like the layer, which later readers take as its blob.
        layer->add_top(name);
        return layer;
    }

    // Blobs are appended in order, so the first one added is a layer's weights and the second its
    // bias.
    static void AddBlob(net::LayerParameter* layer, const std::vector<int64_t>& shape, const std::vector<float>& data) {
        net::BlobProto* blob = layer->add_blobs();
        for (int64_t d : shape) blob->mutable_shape()->add_dim(d);
        for (float v : data) blob->add_data(v);
    }

    const Value& Resolve(const std::string& name, int port = 0) {
        const std::string key = name + ":" + std::to_string(port);
        // Memoised by "name:port"; the reference returned points into a std::map, so it stays
        // valid while further nodes are added.
        if (auto it = values_.find(key); it != values_.end()) return it->second;
        auto node = nodes_.find(name);
        if (node == nodes_.end()) Fail("the graph has no node " + name);
        // A name still being resolved on the current path means the graph loops back on itself.
        if (!visiting_.insert(name).second) Fail("the graph has a cycle at " + name);
        const std::vector<Value> outputs = ConvertNode(node->second);
        visiting_.erase(name);
        // Every output of the node is stored, so a later read of another port needs no second
        // conversion.
        for (size_t i = 0; i < outputs.size(); ++i) values_[name + ":" + std::to_string(i)] = outputs[i];
        auto it = values_.find(key);
        if (it == values_.end()) Fail("node " + name + " has no output " + std::to_string(port));
        return it->second;
    }

    std::vector<Value> Inputs(const json& node) {
        // Values are copied, so a converter may change its copy without touching the stored one.
        std::vector<Value> inputs;
        if (!node.contains("input")) return inputs;
        for (const json& in : node.at("input")) {
            const auto [name, port] = InputRef(in.get<std::string>());
            if (!name.empty()) inputs.push_back(Resolve(name, port));
        }
        return inputs;
    }

    static const json& Attr(const json& node, const std::string& name) {
        if (!node.contains("attr") || !node.at("attr").contains(name))
            Fail("node " + node.at("name").get<std::string>() + " lacks attribute " + name);
        return node.at("attr").at(name);
    }
    static std::string AttrString(const json& node, const std::string& name) {
        // String attributes are base64 in the model JSON.
        return Base64Decode(Attr(node, name).at("s").get<std::string>());
    }
    static std::vector<int64_t> AttrInts(const json& node, const std::string& name) {
        std::vector<int64_t> v;
        // Integers are stored as decimal strings; a list without "i" gives no values.
        const json& list = Attr(node, name).at("list");
        if (list.contains("i"))
            for (const json& i : list.at("i")) v.push_back(std::stoll(i.get<std::string>()));
        return v;
    }
    static bool AttrBool(const json& node, const std::string& name, bool fallback) {
        if (!node.contains("attr") || !node.at("attr").contains(name)) return fallback;
        // A missing attribute, or a missing "b" field, gives the fallback.
        return node.at("attr").at(name).value("b", fallback);
    }

    // Only a convolution or a pooling may read a pending pad, and only a convolution may read the
    // reversed image channels; every other reader fails here.
    static const Value& NeedBlob(const Value& v, const std::string& op) {
        if (v.kind != Value::Kind::Blob) Fail(op + " needs a tensor input");
        if (v.padded) Fail(op + " reads a pad that only a convolution or pooling can take");
        if (v.reversedChannels) Fail(op + " reads the input image before the first convolution");
        return v;
    }
    static const Tensor& NeedConstant(const Value& v, const std::string& op) {
        if (v.kind != Value::Kind::Constant) Fail(op + " needs a constant operand");
        return v.constant;
    }

    // Caffe axis of a 4-dimensional graph axis.
    static int CaffeAxis(const Value& v, int64_t axis) {
        // Negative axes count from the end: in NHWC, -1 is the channel axis 3, which is Caffe axis
        // 1, and NHWC height 1 is Caffe axis 2.
        if (axis < 0) axis += 4;
        if (axis < 0 || axis > 3) Fail("axis out of range");
        if (v.layout == Layout::NCHW) return static_cast<int>(axis);
        static const int fromNhwc[4] = {0, 2, 3, 1};
        return fromNhwc[axis];
    }

    // Keeps the layout and size but resets the pad, the channel order and the convolution link, so
    // the output of a ReLU or a sum cannot take a bias.
    Value Derived(const Value& from, const std::string& blob) {
        Value v;
        v.blob = blob;
        v.layout = from.layout;
        v.c = from.c;
        v.h = from.h;
        v.w = from.w;
        return v;
    }

    std::vector<Value> ConvertNode(const json& node) {
        const std::string op = node.at("op").get<std::string>();
        const std::string name = node.at("name").get<std::string>();
        // A constant is the weight of the same name in the manifest.
        if (op == "Const") {
            auto it = weights_.find(name);
            if (it == weights_.end()) Fail("constant " + name + " is not in the weights");
            Value v;
            v.kind = Value::Kind::Constant;
            v.constant = it->second;
            return {v};
        }
        if (op == "Placeholder") return {Input(node)};
        // Past the head's split only the graph's own output shaping follows (its shapes computed
        // in the graph): the head is built apart.
        if (node.contains("input") && !node.at("input").empty()) {
            const auto [first, port] = InputRef(node.at("input").at(0).get<std::string>());
            if (!first.empty() && Resolve(first, port).kind == Value::Kind::Head) {
                if (op != "Sigmoid" && op != "Reshape" && op != "Transpose" && op != "Identity")
                    Fail("unexpected " + op + " after the detection head's split");
                Value v;
                v.kind = Value::Kind::Head;
                return {v};
            }
        }
        // Inputs are resolved here, after the head check, so a head node's other inputs are never
        // converted.
        std::vector<Value> in = Inputs(node);
        // Passes its input through unchanged, with no layer.
        if (op == "Identity") {
            if (in.size() != 1) Fail("Identity needs one input");
            return {in[0]};
        }
        if (op == "Pad" || op == "PadV2") return {Pad(node, op, in)};
        if (op == "Transpose") return {Transpose(in)};
        if (op == "Conv2D") return {Convolution(node, in)};
        if (op == "Add" || op == "AddV2" || op == "BiasAdd") return {Add(in)};
        // A Relu gets Caffe's default slope of 0 by leaving the parameter unset; LeakyRelu's alpha
        // becomes the slope of the negative side.
        if (op == "LeakyRelu" || op == "Relu") {
            const Value& x = NeedBlob(in.at(0), op);
            const std::string top = NewName("relu");
            net::LayerParameter* layer = AddLayer(top, "ReLU", {x.blob});
            if (op == "LeakyRelu") layer->mutable_relu_param()->set_negative_slope(Attr(node, "alpha").at("f").get<float>());
            return {Derived(x, top)};
        }
        if (op == "Sigmoid") {
            const Value& x = NeedBlob(in.at(0), op);
            const std::string top = NewName("sigmoid");
            AddLayer(top, "Sigmoid", {x.blob});
            return {Derived(x, top)};
        }
        if (op == "MaxPool") return {MaxPool(node, in)};
        if (op == "ConcatV2") return {Concat(in)};
        if (op == "ResizeBilinear") return {Resize(node, in)};
        if (op == "SplitV") return HeadSplit(in);
        // Any operation not listed above fails the whole conversion.
        Fail("operation " + op + " (" + name + ") is not handled");
    }

    // The detector's blob, normalised and resized to the model's side, as the graph's input.
    Value Input(const json& node) {
        std::vector<int64_t> shape;
        // A dimension without a size reads as -1 and fails the check below.
        for (const json& d : Attr(node, "shape").at("shape").at("dim")) shape.push_back(std::stoll(d.value("size", "-1")));
        if (shape.size() != 4 || shape[1] != 3 || shape[2] <= 0 || shape[2] != shape[3])
            Fail("the model's input must be 1x3xSxS");
        side_ = static_cast<int>(shape[2]);

        // The network's only input is named "data" and is always 1x3x300x300.
        network_.add_input("data");
        net::BlobShape* input = network_.add_input_shape();
        for (int64_t d : {1, 3, kBlobSide, kBlobSide}) input->add_dim(d);

        net::LayerParameter* scale = AddLayer("normalise", "Scale", {"data"});
        scale->mutable_scale_param()->set_axis(1);
        scale->mutable_scale_param()->set_num_axes(1);
        scale->mutable_scale_param()->set_bias_term(true);
        std::vector<float> factors, offsets;
        // Per channel, x x 255 / std - mean / std = (255 x - mean) / std: red at 0.5 gives (127.5
        // - 123.675) / 58.395, about 0.066.
        for (int c = 0; c < 3; ++c) {
            factors.push_back(static_cast<float>(255.0 / kStd[c]));
            offsets.push_back(static_cast<float>(-kMean[c] / kStd[c]));
        }
        AddBlob(scale, {3}, factors);
        AddBlob(scale, {3}, offsets);

        // Rows, then (transposed) columns, then back.
        std::string previous = "normalise";
        // One matrix serves both passes because the blob is square: each pass maps 300 onto side_.
        const std::vector<float> matrix = BilinearMatrix(kBlobSide, side_);
        for (const char* stage : {"resize_columns", "resize_rows"}) {
            net::LayerParameter* ip = AddLayer(stage, "InnerProduct", {previous});
            ip->mutable_inner_product_param()->set_num_output(static_cast<uint32_t>(side_));
            ip->mutable_inner_product_param()->set_bias_term(false);
            // Axis 3 makes the InnerProduct multiply only the last axis, width, by the matrix; the
            // Permute after it swaps height and width, so the second pass resizes the other axis
            // and the second swap restores the order.
            ip->mutable_inner_product_param()->set_axis(3);
            AddBlob(ip, {side_, kBlobSide}, matrix);
            const std::string turned = std::string(stage) + "_turned";
            net::LayerParameter* permute = AddLayer(turned, "Permute", {stage});
            for (uint32_t o : {0u, 1u, 3u, 2u}) permute->mutable_permute_param()->add_order(o);
            previous = turned;
        }
        // Kept for PriorBox, which reads the image size from it, so the priors come out as
        // fractions of the model's side.
        imageBlob_ = previous;
        Value v;
        v.blob = previous;
        v.layout = Layout::NCHW;
        v.c = 3;
        v.h = v.w = side_;
        // Caffe channel 0 is red here, while the model's first convolution wants blue first;
        // Convolution swaps its filter's input channels instead of adding a layer.
        v.reversedChannels = true;
        return v;
    }

    // The paddings tensor gives the before and after amounts for each graph axis: for NHWC pads
    // [[0,0],[1,1],[1,1],[0,0]], top, bottom, left and right are all 1.
    Value Pad(const json& node, const std::string& op, const std::vector<Value>& in) {
        if (in.size() < 2) Fail(op + " needs its paddings");
        const Value& x = in[0];
        if (x.kind != Value::Kind::Blob || x.padded) Fail(op + " of an unexpected input");
        const Tensor& pads = NeedConstant(in[1], op);
        if (pads.data.size() != 8) Fail(op + " needs 4x2 paddings");
        Value v = x;
        // A padded value is no longer a convolution's output, so a later Add cannot reach back to
        // its bias.
        v.convLayer = -1;
        v.padded = true;
        v.padValue = 0.0;
        // PadV2's third input is the fill value, which MaxPool requires to be below -3e38.
        if (op == "PadV2") v.padValue = NeedConstant(in.at(2), op).data.at(0);
        for (int axis = 0; axis < 4; ++axis) {
            const int before = static_cast<int>(pads.data[axis * 2]), after = static_cast<int>(pads.data[axis * 2 + 1]);
            const int caffe = CaffeAxis(x, axis);
            if (caffe < 2) {
                if (before != 0 || after != 0) Fail(op + " pads the batch or channel axis");
            } else if (caffe == 2) {
                v.padTop = before;
                v.padBottom = after;
            } else {
                v.padLeft = before;
                v.padRight = after;
            }
        }
        if (node.contains("attr") && node.at("attr").contains("mode")) Fail(op + " with a mode is not handled");
        return v;
    }

    // Changes only the layout tag; any permutation other than the two between NCHW and NHWC, or a
    // repeat of the same direction, fails.
    static Value Transpose(const std::vector<Value>& in) {
        if (in.size() != 2) Fail("Transpose needs its permutation");
        const Tensor& perm = NeedConstant(in[1], "Transpose");
        Value v = in[0];
        if (v.kind != Value::Kind::Blob) Fail("Transpose of a constant");
        const std::vector<double> toNhwc{0, 2, 3, 1}, toNchw{0, 3, 1, 2};
        if (perm.data == toNhwc && v.layout == Layout::NCHW)
            v.layout = Layout::NHWC;
        else if (perm.data == toNchw && v.layout == Layout::NHWC)
            v.layout = Layout::NCHW;
        else
            Fail("a Transpose other than between NCHW and NHWC");
        return v;
    }

    Value Convolution(const json& node, const std::vector<Value>& in) {
        if (in.size() != 2) Fail("Conv2D needs input and filter");
        const Value& x = in[0];
        // The graph wraps each convolution in transposes, so its input must be tagged NHWC.
        if (x.kind != Value::Kind::Blob || x.layout != Layout::NHWC) Fail("Conv2D needs an NHWC tensor");
        if (AttrString(node, "data_format") != "NHWC" || AttrString(node, "padding") != "VALID")
            Fail("Conv2D must be NHWC with VALID padding (pads come from Pad)");
        const std::vector<int64_t> strides = AttrInts(node, "strides");
        if (strides.size() != 4 || strides[1] != strides[2]) Fail("Conv2D strides must be square");
        if (node.at("attr").contains("dilations"))
            for (int64_t d : AttrInts(node, "dilations"))
                if (d != 1) Fail("dilated Conv2D is not handled");
        const Tensor& filter = NeedConstant(in[1], "Conv2D");
        if (filter.shape.size() != 4) Fail("Conv2D filter must be HWIO");
        const int kh = static_cast<int>(filter.shape[0]), kw = static_cast<int>(filter.shape[1]);
        const int ci = static_cast<int>(filter.shape[2]), co = static_cast<int>(filter.shape[3]);
        if (ci != x.c) Fail("Conv2D filter does not match its input's channels");
        if (kh != kw) Fail("Conv2D filter must be square");
        int pad = 0;
        if (x.padded) {
            // One pad amount is set for all sides and Caffe pads with zeros, so only an even pad
            // of zeros can be folded in.
            if (x.padValue != 0.0 || x.padTop != x.padBottom || x.padLeft != x.padRight || x.padTop != x.padLeft)
                Fail("Conv2D after an uneven or non-zero pad");
            pad = x.padTop;
        }
        std::vector<float> weights(static_cast<size_t>(co) * ci * kh * kw);
        // The HWIO filter is reordered to Caffe's OIHW: element (y, xx, input i, output o) moves
        // from ((y x kw + xx) x ci + i) x co + o to ((o x ci + i) x kh + y) x kw + xx.
        for (int o = 0; o < co; ++o)
            for (int i = 0; i < ci; ++i)
                for (int y = 0; y < kh; ++y)
                    for (int xx = 0; xx < kw; ++xx) {
                        // For the reversed image, Caffe channel 0 (red) takes the filter's input
                        // channel 2, which is red in the model's blue-first order.
                        const int source = x.reversedChannels ? ci - 1 - i : i;
                        const size_t from = ((static_cast<size_t>(y) * kw + xx) * ci + source) * co + o;
                        weights[((static_cast<size_t>(o) * ci + i) * kh + y) * kw + xx] = static_cast<float>(filter.data[from]);
                    }
        const std::string top = NewName("conv");
        net::LayerParameter* layer = AddLayer(top, "Convolution", {x.blob});
        net::ConvolutionParameter* p = layer->mutable_convolution_param();
        p->set_num_output(static_cast<uint32_t>(co));
        p->set_bias_term(true);
        p->add_kernel_size(static_cast<uint32_t>(kh));
        p->add_stride(static_cast<uint32_t>(strides[1]));
        p->add_pad(static_cast<uint32_t>(pad));
        AddBlob(layer, {co, ci, kh, kw}, weights);
        // A zero bias, filled in by the Add of a constant that follows, if there is one.
        AddBlob(layer, {co}, std::vector<float>(static_cast<size_t>(co), 0.0f));
        Value v;
        v.blob = top;
        v.layout = Layout::NHWC;
        v.c = co;
        // Floor division, as in VALID: height 320, pad 1, kernel 3 and stride 2 give 319 / 2 + 1 =
        // 160.
        v.h = (x.h + 2 * pad - kh) / static_cast<int>(strides[1]) + 1;
        v.w = (x.w + 2 * pad - kw) / static_cast<int>(strides[1]) + 1;
        // The index of the layer just added, for Add and HeadSplit to find it again.
        v.convLayer = network_.layer_size() - 1;
        v.biasOpen = true;
        return v;
    }

    // A constant operand, on either side, becomes the bias of the convolution whose output the
    // other operand is, and no layer is added; two blobs of the same shape give an Eltwise sum.
    Value Add(const std::vector<Value>& in) {
        if (in.size() != 2) Fail("Add needs two inputs");
        const bool firstConstant = in[0].kind == Value::Kind::Constant;
        if (firstConstant || in[1].kind == Value::Kind::Constant) {
            const Value& x = firstConstant ? in[1] : in[0];
            const Tensor& bias = (firstConstant ? in[0] : in[1]).constant;
            if (x.kind != Value::Kind::Blob || x.convLayer < 0 || !x.biasOpen || x.layout != Layout::NHWC)
                Fail("Add of a constant other than a convolution's bias");
            if (static_cast<int>(bias.data.size()) != x.c) Fail("convolution bias of the wrong size");
            // Blob 1 is the bias that Convolution added.
            net::BlobProto* blob = network_.mutable_layer(x.convLayer)->mutable_blobs(1);
            for (int i = 0; i < x.c; ++i) blob->set_data(i, static_cast<float>(bias.data[i]));
            Value v = x;
            v.biasOpen = false;
            return v;
        }
        const Value& a = NeedBlob(in[0], "Add");
        const Value& b = NeedBlob(in[1], "Add");
        if (a.layout != b.layout || a.c != b.c || a.h != b.h || a.w != b.w) Fail("Add of tensors that differ");
        const std::string top = NewName("sum");
        AddLayer(top, "Eltwise", {a.blob, b.blob})->mutable_eltwise_param()->set_operation(net::EltwiseParameter::SUM);
        return Derived(a, top);
    }

    Value MaxPool(const json& node, const std::vector<Value>& in) {
        const Value& x = in.at(0);
        if (x.kind != Value::Kind::Blob || x.layout != Layout::NHWC) Fail("MaxPool needs an NHWC tensor");
        if (AttrString(node, "padding") != "VALID") Fail("MaxPool must be VALID (pads come from PadV2)");
        if (node.at("attr").contains("data_format") && AttrString(node, "data_format") != "NHWC")
            Fail("MaxPool must be NHWC");
        const std::vector<int64_t> k = AttrInts(node, "ksize"), s = AttrInts(node, "strides");
        if (k.size() != 4 || s.size() != 4 || k[1] != k[2] || s[1] != s[2] || k[0] != 1 || k[3] != 1)
            Fail("MaxPool must have a square window");
        int pad = 0;
        if (x.padded) {
            // Only a fill below -3e38, in effect minus infinity, is accepted: such a pad never
            // wins a maximum, which matches a pooling that leaves padded cells out.
            if (!(x.padValue < -3.0e38) || x.padTop != x.padBottom || x.padLeft != x.padRight || x.padTop != x.padLeft)
                Fail("MaxPool after an uneven or finite pad");
            pad = x.padTop;
        }
        const std::string top = NewName("maxpool");
        net::LayerParameter* layer = AddLayer(top, "Pooling", {x.blob});
        net::PoolingParameter* p = layer->mutable_pooling_param();
        p->set_pool(net::PoolingParameter::MAX);
        p->set_kernel_size(static_cast<uint32_t>(k[1]));
        p->set_stride(static_cast<uint32_t>(s[1]));
        p->set_pad(static_cast<uint32_t>(pad));
        // Floor rounding, matching the output size computed below.
        p->set_ceil_mode(false);
        Value v = Derived(x, top);
        v.h = (x.h + 2 * pad - static_cast<int>(k[1])) / static_cast<int>(s[1]) + 1;
        v.w = (x.w + 2 * pad - static_cast<int>(k[2])) / static_cast<int>(s[2]) + 1;
        return v;
    }

    // The last input is the axis; every other input must match the first in all sizes except the
    // one being joined.
    Value Concat(const std::vector<Value>& in) {
        if (in.size() < 2) Fail("ConcatV2 needs inputs and an axis");
        const Tensor& axisTensor = NeedConstant(in.back(), "ConcatV2");
        std::vector<std::string> bottoms;
        const Value& first = NeedBlob(in[0], "ConcatV2");
        const int axis = CaffeAxis(first, static_cast<int64_t>(axisTensor.data.at(0)));
        Value v = Derived(first, "");
        v.c = v.h = v.w = 0;
        for (size_t i = 0; i + 1 < in.size(); ++i) {
            const Value& x = NeedBlob(in[i], "ConcatV2");
            if (x.layout != first.layout) Fail("ConcatV2 of tensors in different layouts");
            const int dims[3] = {x.c, x.h, x.w};
            const int firstDims[3] = {first.c, first.h, first.w};
            for (int d = 0; d < 3; ++d)
                if (d + 1 != axis && dims[d] != firstDims[d]) Fail("ConcatV2 of tensors that differ");
            bottoms.push_back(x.blob);
            // Joined sizes add up: channels of 64 and 32 along NHWC axis 3, which is Caffe axis 1,
            // give 96.
            v.c = axis == 1 ? v.c + x.c : x.c;
            v.h = axis == 2 ? v.h + x.h : x.h;
            v.w = axis == 3 ? v.w + x.w : x.w;
        }
        if (axis == 0) Fail("ConcatV2 along the batch");
        v.blob = NewName("concat");
        AddLayer(v.blob, "Concat", bottoms)->mutable_concat_param()->set_axis(axis);
        return v;
    }

    // The first and last rows (axis 2) or columns (axis 3) of x repeated outside it.
    std::string ReplicatePad(const std::string& blob, int axis, int size) {
        // Slicing at 1 gives the first line, and slicing at size - 1 gives the last line as the
        // second top; concatenating the first line, the blob and the last line makes the axis size
        // + 2. At size 1, the blob is its own first and last line.
        std::string firstLine = blob, lastLine = blob;
        if (size > 1) {
            const std::string head = NewName("edge");
            net::LayerParameter* a = AddLayer(head, "Slice", {blob});
            a->add_top(head + "_rest");
            a->mutable_slice_param()->set_axis(axis);
            a->mutable_slice_param()->add_slice_point(1);
            const std::string tail = NewName("edge");
            net::LayerParameter* b = network_.add_layer();
            b->set_name(tail);
            b->set_type("Slice");
            b->add_bottom(blob);
            b->add_top(tail + "_rest");
            b->add_top(tail);
            b->mutable_slice_param()->set_axis(axis);
            b->mutable_slice_param()->add_slice_point(static_cast<uint32_t>(size - 1));
            firstLine = head;
            lastLine = tail;
        }
        const std::string top = NewName("edgepad");
        AddLayer(top, "Concat", {firstLine, blob, lastLine})->mutable_concat_param()->set_axis(axis);
        return top;
    }

    Value Resize(const json& node, const std::vector<Value>& in) {
        if (in.size() != 2) Fail("ResizeBilinear needs its size");
        const Value& x = NeedBlob(in[0], "ResizeBilinear");
        if (x.layout != Layout::NHWC) Fail("ResizeBilinear needs an NHWC tensor");
        if (!AttrBool(node, "half_pixel_centers", false) || AttrBool(node, "align_corners", false))
            Fail("ResizeBilinear must use half-pixel centres");
        const Tensor& size = NeedConstant(in[1], "ResizeBilinear");
        const int oh = static_cast<int>(size.data.at(0)), ow = static_cast<int>(size.data.at(1));
        Value v = Derived(x, "");
        v.h = oh;
        v.w = ow;
        // After padding by one line on each side to h + 2, the stride-2 deconvolution with kernel
        // 4 and pad 3 gives 2 x (h + 1) + 4 - 6 = 2h; for h 10, that is 20.
        if (oh == 2 * x.h && ow == 2 * x.w) {
            // Exact, edges included: the taps of a half-pixel x2 are 1/4, 3/4 about each source pixel.
            const std::string padded = ReplicatePad(ReplicatePad(x.blob, 2, x.h), 3, x.w);
            v.blob = NewName("upsample");
            net::LayerParameter* layer = AddLayer(v.blob, "Deconvolution", {padded});
            net::ConvolutionParameter* p = layer->mutable_convolution_param();
            p->set_num_output(static_cast<uint32_t>(x.c));
            p->set_bias_term(false);
            p->add_kernel_size(4);
            p->add_stride(2);
            p->add_pad(3);
            // One group per channel, so each channel is resized alone; the 4x4 kernel is the outer
            // product of the taps.
            p->set_group(static_cast<uint32_t>(x.c));
            const float taps[4] = {0.25f, 0.75f, 0.75f, 0.25f};
            std::vector<float> weights;
            for (int c = 0; c < x.c; ++c)
                for (int y = 0; y < 4; ++y)
                    for (int xx = 0; xx < 4; ++xx) weights.push_back(taps[y] * taps[xx]);
            AddBlob(layer, {x.c, 1, 4, 4}, weights);
        } else if (2 * oh == x.h && 2 * ow == x.w) {
            v.blob = NewName("downsample");
            net::PoolingParameter* p = AddLayer(v.blob, "Pooling", {x.blob})->mutable_pooling_param();
            p->set_pool(net::PoolingParameter::AVE);
            p->set_kernel_size(2);
            p->set_stride(2);
            p->set_ceil_mode(false);
        } else {
            Fail("ResizeBilinear other than x2 or x0.5");
        }
        return v;
    }

    std::vector<Value> HeadSplit(const std::vector<Value>& in) {
        if (in.size() != 3) Fail("SplitV needs sizes and an axis");
        const Value& x = in[0];
        // The bias must already be filled, so the head convolution's Add has to come before the
        // split.
        if (x.kind != Value::Kind::Blob || x.convLayer < 0 || x.biasOpen)
            Fail("SplitV of something other than a head convolution");
        const Tensor& sizes = NeedConstant(in[1], "SplitV");
        const int axis = CaffeAxis(x, static_cast<int64_t>(NeedConstant(in[2], "SplitV").data.at(0)));
        if (axis != 1 || sizes.data != std::vector<double>{kCocoClasses, kSides * kBins} || x.c != kCocoClasses + kSides * kBins)
            Fail("the head must split 80 class and 44 box channels");
        // Only the convolution's index and grid are recorded; both outputs are head values that
        // emit no layers.
        levels_.push_back({x.convLayer, x.h, x.w});
        Value v;
        v.kind = Value::Kind::Head;
        return {v, v};
    }

    void BuildHead() {
        // Largest grid, and so finest stride, first: scores, offsets and priors are concatenated
        // in this one order, so the i-th prior meets the i-th scores and offsets.
        std::sort(levels_.begin(), levels_.end(), [](const HeadLevel& a, const HeadLevel& b) { return a.h > b.h; });
        std::vector<std::string> scores, offsets, priors;
        for (size_t n = 0; n < levels_.size(); ++n) {
            const HeadLevel& level = levels_[n];
            // The stride is the model side over the grid: side 320 with a 40x40 level gives stride
            // 8 and the prefix head8_.
            if (level.h != level.w || side_ % level.h != 0) Fail("head level is not a whole stride of the input");
            const int stride = side_ / level.h;
            const std::string prefix = "head" + std::to_string(stride) + "_";

            // The level's convolution keeps the class rows mapped onto the VOC labels.
            net::LayerParameter* conv = network_.mutable_layer(level.convLayer);
            // Copies, because clear_blobs below drops the originals.
            const net::BlobProto weights = conv->blobs(0);
            const net::BlobProto bias = conv->blobs(1);
            // Weights per output channel, ci x kh x kw, in OIHW order; row r is output channel r.
            const int64_t rowLength = weights.shape().dim(1) * weights.shape().dim(2) * weights.shape().dim(3);
            auto row = [&](int r) {
                return std::vector<float>(weights.data().begin() + r * rowLength, weights.data().begin() + (r + 1) * rowLength);
            };
            std::vector<float> classWeights(static_cast<size_t>(kVocClasses * rowLength), 0.0f);
            // VOC labels that no COCO row reaches, label 0 among them, get zero weights and bias
            // -30, whose sigmoid is about 1e-13, below any threshold.
            std::vector<float> classBias(kVocClasses, kBackgroundLogit);
            for (const auto& [coco, voc] : CocoToVoc()) {
                const std::vector<float> r = row(coco);
                std::copy(r.begin(), r.end(), classWeights.begin() + voc * rowLength);
                classBias[voc] = static_cast<float>(bias.data(coco) + Logit(kDetectorThreshold) - Logit(kScoreFloor));
            }
            std::vector<float> boxWeights, boxBias;
            for (int r = kCocoClasses; r < kCocoClasses + kSides * kBins; ++r) {
                const std::vector<float> values = row(r);
                boxWeights.insert(boxWeights.end(), values.begin(), values.end());
                boxBias.push_back(bias.data(r));
            }
            // Taken before the layer is changed: the box convolution reuses the bottom and the
            // parameters, and the class layer keeps its name, which is also its top.
            const std::string bottom = conv->bottom(0);
            const net::ConvolutionParameter convParam = conv->convolution_param();
            const std::string classTop = conv->name();
            conv->clear_blobs();
            // The head convolution now gives only the 21 class logits; the 44 box rows move to a
            // new convolution on the same input.
            conv->mutable_convolution_param()->set_num_output(kVocClasses);
            AddBlob(conv, {kVocClasses, weights.shape().dim(1), weights.shape().dim(2), weights.shape().dim(3)}, classWeights);
            AddBlob(conv, {kVocClasses}, classBias);

            AddLayer(prefix + "score", "Sigmoid", {classTop});
            scores.push_back(Flattened(prefix + "score"));

            net::LayerParameter* box = AddLayer(prefix + "bins", "Convolution", {bottom});
            *box->mutable_convolution_param() = convParam;
            box->mutable_convolution_param()->set_num_output(kSides * kBins);
            AddBlob(box, {kSides * kBins, weights.shape().dim(1), weights.shape().dim(2), weights.shape().dim(3)}, boxWeights);
            AddBlob(box, {kSides * kBins}, boxBias);
            // Shaped N x 4 x 11 x (h x w), so the Softmax over axis 2 normalises the 11 bins of
            // each side in each cell.
            net::BlobShape* grouped = AddLayer(prefix + "bins_grouped", "Reshape", {prefix + "bins"})
                                          ->mutable_reshape_param()->mutable_shape();
            for (int64_t d : {0, kSides, kBins, -1}) grouped->add_dim(d);
            AddLayer(prefix + "bins_prob", "Softmax", {prefix + "bins_grouped"})->mutable_softmax_param()->set_axis(2);
            net::BlobShape* back = AddLayer(prefix + "bins_map", "Reshape", {prefix + "bins_prob"})
                                       ->mutable_reshape_param()->mutable_shape();
            // Back to 44 channels on the grid, side-major: channel s x 11 + k is bin k of side s.
            for (int64_t d : {0, kSides * kBins, level.h, level.w}) back->add_dim(d);

            // Corner offsets in image fractions: left and top = (1/2 - expected bin) x stride,
            // right and bottom = (expected bin - 1/2) x stride, against the prior's corners.
            net::LayerParameter* expect = AddLayer(prefix + "offsets", "Convolution", {prefix + "bins_map"});
            expect->mutable_convolution_param()->set_num_output(kSides);
            expect->mutable_convolution_param()->set_bias_term(true);
            expect->mutable_convolution_param()->add_kernel_size(1);
            // One bin in image fractions: stride 8 on side 320 gives 0.025.
            const double unit = static_cast<double>(stride) / side_;
            std::vector<float> expectWeights(kSides * kSides * kBins, 0.0f), expectBias(kSides);
            for (int s = 0; s < kSides; ++s) {
                const double sign = s < 2 ? -1.0 : 1.0;
                // Output s reads only its own 11 channels, each bin weighted by its index: the sum
                // is the expected bin, times the unit and the side's sign.
                for (int k = 0; k < kBins; ++k) expectWeights[s * kSides * kBins + s * kBins + k] = static_cast<float>(sign * k * unit);
                // The prior is a square of one stride about the cell centre, so the left corner is
                // centre - unit/2 + (1/2 - E) x unit = centre - E x unit; for E 2, the box edge
                // lies 2 strides left of the centre.
                expectBias[s] = static_cast<float>(-sign * 0.5 * unit);
            }
            AddBlob(expect, {kSides, kSides * kBins, 1, 1}, expectWeights);
            AddBlob(expect, {kSides}, expectBias);
            offsets.push_back(Flattened(prefix + "offsets"));

            // Reads the grid size from the class output and the image size from imageBlob_, so its
            // boxes are fractions of the model's side.
            net::LayerParameter* prior = AddLayer(prefix + "priors", "PriorBox", {classTop, imageBlob_});
            net::PriorBoxParameter* pp = prior->mutable_prior_box_param();
            pp->add_min_size(static_cast<float>(stride));
            pp->set_flip(false);
            pp->set_clip(false);
            // Variance 1 adds the offsets to the prior's corners unscaled.
            for (int i = 0; i < 4; ++i) pp->add_variance(1.0f);
            pp->set_step(static_cast<float>(stride));
            pp->set_offset(0.5f);
            priors.push_back(prefix + "priors");
        }
        AddLayer("mbox_loc", "Concat", offsets)->mutable_concat_param()->set_axis(1);
        AddLayer("mbox_conf", "Concat", scores)->mutable_concat_param()->set_axis(1);
        // PriorBox gives its corners on axis 2, after a channel for the variances, so the priors
        // join along that axis.
        AddLayer("mbox_priorbox", "Concat", priors)->mutable_concat_param()->set_axis(2);

        net::LayerParameter* out = AddLayer("detection_out", "DetectionOutput", {"mbox_loc", "mbox_conf", "mbox_priorbox"});
        net::DetectionOutputParameter* dp = out->mutable_detection_output_param();
        dp->set_num_classes(kVocClasses);
        dp->set_share_location(true);
        // Label 0 is the background and is kept out of the results.
        dp->set_background_label_id(0);
        dp->mutable_nms_param()->set_nms_threshold(0.6f);
        dp->mutable_nms_param()->set_top_k(1000);
        dp->set_code_type(net::PriorBoxParameter::CORNER);
        dp->set_keep_top_k(100);
        dp->set_confidence_threshold(0.05f);
        dp->set_clip(true);
    }

    // The blob as cells in row order, channels innermost, flattened behind the batch.
    std::string Flattened(const std::string& blob) {
        // This order matches PriorBox, which lists its priors cell by cell in row order.
        net::LayerParameter* permute = AddLayer(blob + "_cells", "Permute", {blob});
        for (uint32_t o : {0u, 2u, 3u, 1u}) permute->mutable_permute_param()->add_order(o);
        AddLayer(blob + "_flat", "Flatten", {blob + "_cells"})->mutable_flatten_param()->set_axis(1);
        return blob + "_flat";
    }

    std::map<std::string, json> nodes_;
    std::map<std::string, Tensor> weights_;
    std::vector<std::string> outputNames_;
    // Values by "name:port", filled by Resolve.
    std::map<std::string, Value> values_;
    // Nodes on the current resolve path, used to detect cycles.
    std::set<std::string> visiting_;
    std::vector<HeadLevel> levels_;
    net::NetParameter network_;
    std::string imageBlob_;
    int side_ = 0;
    int counter_ = 0;
};

bool WriteFile(const fs::path& path, const std::string& bytes) {
    // Written beside the target and renamed over it: a failed run leaves no half file.
    const fs::path temporary = path.string() + ".part";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) return false;
    }
    std::error_code ec;
    // The rename replaces an existing file of that name.
    fs::rename(temporary, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <model.json> <output folder>\n", argv[0]);
        return 2;
    }
    const fs::path modelPath(argv[1]);
    const fs::path folder(argv[2]);
    net::NetParameter full;
    try {
        const std::vector<char> text = ReadFile(modelPath);
        const json model = json::parse(text.begin(), text.end());
        // Weight file paths in the manifest are relative to the model's folder.
        Converter converter(model, ReadWeights(model.at("weightsManifest"), modelPath.parent_path()));
        full = converter.Convert();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot convert %s: %s\n", modelPath.c_str(), e.what());
        return 1;
    }

    // The description holds no weights; the weights file holds only names and blobs.
    net::NetParameter description = full;
    for (net::LayerParameter& layer : *description.mutable_layer()) layer.clear_blobs();
    net::NetParameter weights;
    weights.set_name(full.name());
    // Only layers with blobs go into the weights file, with their name and type, so a reader
    // matches them to the description by name.
    for (const net::LayerParameter& layer : full.layer()) {
        if (layer.blobs_size() == 0) continue;
        net::LayerParameter* copy = weights.add_layer();
        copy->set_name(layer.name());
        copy->set_type(layer.type());
        *copy->mutable_blobs() = layer.blobs();
    }
    std::string text, binary;
    // The description is written as protobuf text and the weights as binary protobuf.
    if (!google::protobuf::TextFormat::PrintToString(description, &text) || !weights.SerializeToString(&binary)) {
        std::fprintf(stderr, "cannot serialise the network\n");
        return 1;
    }
    std::error_code ec;
    // A folder that cannot be made is not reported here; the writes below then fail.
    fs::create_directories(folder, ec);
    if (!WriteFile(folder / "MobileNetSSD_deploy.caffemodel", binary) ||
        !WriteFile(folder / "MobileNetSSD_deploy.prototxt", text)) {
        std::fprintf(stderr, "cannot write the network files into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
