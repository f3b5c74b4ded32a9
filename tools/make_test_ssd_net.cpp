// Writes a small Caffe SSD network for the tests and benchmarks: MobileNetSSD_deploy.prototxt and
// MobileNetSSD_deploy.caffemodel in the given folder.
//
//   make_test_ssd_net <folder> [--convolutions]
//
// With --convolutions the input first goes through an ordinary 3x3 convolution (3 to 6 channels,
// with a ReLU), a depthwise 3x3 convolution (6 groups) and a 1x1 convolution back to 3 channels,
// each close to the identity with small fixed perturbations, so the rows below keep about their
// scores; the network then exercises the convolution kernels.
//
// Input "data" 1x3x300x300. An average pooling over 100x100 cells gives 27 features (channel c,
// cell row r, cell column k at c * 9 + r * 3 + k). Two inner products turn them into the box
// offsets (all zero, so every box is its prior) and the class scores. A PriorBox layer puts two
// priors on each cell of the 3x3 grid (a square of side 126.2 and a portrait box of 63.1 x 252.4
// about the cell centre, not clipped), and DetectionOutput (21 classes, background 0) emits:
//   label 3  on the portrait prior of cell (1, 2), score 0.2001;
//   label 8  on the square prior of cell (0, 0), score the mean blue of that cell;
//   label 12 on the square prior of cell (2, 2), score 0.2;
//   label 15 on the portrait prior of cell (1, 1), score the mean red of that cell.
// Every other score is 0.
#include "caffe_subset.pb.h"

#include <google/protobuf/text_format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace net = lumetto::caffe_subset;

namespace {

constexpr int kSide = 300;
constexpr int kCell = 100;
constexpr int kGrid = kSide / kCell;
constexpr int kFeatures = 3 * kGrid * kGrid;
constexpr int kPriorsPerCell = 2;
constexpr int kPriors = kGrid * kGrid * kPriorsPerCell;
constexpr int kClasses = 21;

enum PriorShape { kSquare = 0, kPortrait = 1 };
enum Channel { kRed = 0, kGreen = 1, kBlue = 2 };

struct Score {
    int cellRow, cellColumn;
    PriorShape shape;
    int label;
    int feature;  // -1: a constant score
    float bias;
};

int Feature(Channel channel, int row, int column) { return channel * kGrid * kGrid + row * kGrid + column; }

const std::vector<Score>& Scores() {
    static const std::vector<Score> scores{
        {1, 2, kPortrait, 3, -1, 0.2001f},
        {0, 0, kSquare, 8, Feature(kBlue, 0, 0), 0.0f},
        {2, 2, kSquare, 12, -1, 0.2f},
        {1, 1, kPortrait, 15, Feature(kRed, 1, 1), 0.0f},
    };
    return scores;
}

net::LayerParameter* AddLayer(net::NetParameter& n, const std::string& name, const std::string& type,
                              const std::vector<std::string>& bottoms) {
    net::LayerParameter* layer = n.add_layer();
    layer->set_name(name);
    layer->set_type(type);
    for (const std::string& b : bottoms) layer->add_bottom(b);
    layer->add_top(name);
    return layer;
}

void AddBlob(net::LayerParameter* layer, const std::vector<int64_t>& shape, const std::vector<float>& data) {
    net::BlobProto* blob = layer->add_blobs();
    for (int64_t d : shape) blob->mutable_shape()->add_dim(d);
    for (float v : data) blob->add_data(v);
}

// A small fixed perturbation in [-0.02, 0.02] for weight i.
float Perturbation(int i) { return 0.02f * static_cast<float>(((i * 7919 + 13) % 41) - 20) / 20.0f; }

// The three convolutions in front of the pooling; returns the name of their output.
std::string AddConvolutions(net::NetParameter& n) {
    constexpr int kWide = 6;
    net::LayerParameter* a = AddLayer(n, "conv_a", "Convolution", {"data"});
    a->mutable_convolution_param()->set_num_output(kWide);
    a->mutable_convolution_param()->add_kernel_size(3);
    a->mutable_convolution_param()->add_pad(1);
    std::vector<float> wa(kWide * 3 * 9);
    for (int o = 0; o < kWide; ++o)
        for (int i = 0; i < 3; ++i)
            for (int t = 0; t < 9; ++t) {
                const int k = (o * 3 + i) * 9 + t;
                wa[k] = Perturbation(k) + (i == o % 3 && t == 4 ? 1.0f : 0.0f);
            }
    AddBlob(a, {kWide, 3, 3, 3}, wa);
    AddBlob(a, {kWide}, std::vector<float>(kWide, 0.01f));
    AddLayer(n, "conv_a_relu", "ReLU", {"conv_a"});

    net::LayerParameter* dw = AddLayer(n, "conv_dw", "Convolution", {"conv_a_relu"});
    dw->mutable_convolution_param()->set_num_output(kWide);
    dw->mutable_convolution_param()->add_kernel_size(3);
    dw->mutable_convolution_param()->add_pad(1);
    dw->mutable_convolution_param()->set_group(kWide);
    std::vector<float> wd(kWide * 9);
    for (int k = 0; k < kWide * 9; ++k) wd[k] = Perturbation(k + 500) + (k % 9 == 4 ? 1.0f : 0.0f);
    AddBlob(dw, {kWide, 1, 3, 3}, wd);
    AddBlob(dw, {kWide}, std::vector<float>(kWide, 0.0f));

    net::LayerParameter* b = AddLayer(n, "conv_b", "Convolution", {"conv_dw"});
    b->mutable_convolution_param()->set_num_output(3);
    b->mutable_convolution_param()->add_kernel_size(1);
    std::vector<float> wb(3 * kWide);
    for (int o = 0; o < 3; ++o)
        for (int i = 0; i < kWide; ++i) wb[o * kWide + i] = Perturbation(o * kWide + i + 900) + (i % 3 == o ? 0.5f : 0.0f);
    AddBlob(b, {3, kWide, 1, 1}, wb);
    AddBlob(b, {3}, std::vector<float>(3, 0.0f));
    return "conv_b";
}

net::NetParameter BuildNetwork(bool convolutions) {
    net::NetParameter n;
    n.set_name("TestSSD");
    n.add_input("data");
    net::BlobShape* shape = n.add_input_shape();
    for (int64_t d : {1, 3, kSide, kSide}) shape->add_dim(d);

    const std::string features = convolutions ? AddConvolutions(n) : "data";
    net::LayerParameter* pool = AddLayer(n, "pool", "Pooling", {features});
    pool->mutable_pooling_param()->set_pool(net::PoolingParameter::AVE);
    pool->mutable_pooling_param()->set_kernel_size(kCell);
    pool->mutable_pooling_param()->set_stride(kCell);

    net::LayerParameter* loc = AddLayer(n, "mbox_loc", "InnerProduct", {"pool"});
    loc->mutable_inner_product_param()->set_num_output(kPriors * 4);
    AddBlob(loc, {kPriors * 4, kFeatures}, std::vector<float>(kPriors * 4 * kFeatures, 0.0f));
    AddBlob(loc, {kPriors * 4}, std::vector<float>(kPriors * 4, 0.0f));

    std::vector<float> weights(kPriors * kClasses * kFeatures, 0.0f);
    std::vector<float> biases(kPriors * kClasses, 0.0f);
    for (const Score& s : Scores()) {
        const int prior = (s.cellRow * kGrid + s.cellColumn) * kPriorsPerCell + s.shape;
        const int output = prior * kClasses + s.label;
        if (s.feature >= 0) weights[output * kFeatures + s.feature] = 1.0f;
        biases[output] = s.bias;
    }
    net::LayerParameter* conf = AddLayer(n, "mbox_conf", "InnerProduct", {"pool"});
    conf->mutable_inner_product_param()->set_num_output(kPriors * kClasses);
    AddBlob(conf, {kPriors * kClasses, kFeatures}, weights);
    AddBlob(conf, {kPriors * kClasses}, biases);

    net::LayerParameter* prior = AddLayer(n, "mbox_priorbox", "PriorBox", {"pool", "data"});
    net::PriorBoxParameter* pp = prior->mutable_prior_box_param();
    pp->add_min_size(126.2f);
    pp->add_aspect_ratio(0.25f);
    pp->set_flip(false);
    pp->set_clip(false);
    for (float v : {0.1f, 0.1f, 0.2f, 0.2f}) pp->add_variance(v);
    pp->set_offset(0.5f);

    net::LayerParameter* out = AddLayer(n, "detection_out", "DetectionOutput", {"mbox_loc", "mbox_conf", "mbox_priorbox"});
    net::DetectionOutputParameter* dp = out->mutable_detection_output_param();
    dp->set_num_classes(kClasses);
    dp->set_share_location(true);
    dp->set_background_label_id(0);
    dp->mutable_nms_param()->set_nms_threshold(0.45f);
    dp->mutable_nms_param()->set_top_k(100);
    dp->set_code_type(net::PriorBoxParameter::CENTER_SIZE);
    dp->set_keep_top_k(100);
    dp->set_confidence_threshold(0.01f);
    return n;
}

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    const bool convolutions = argc == 3 && std::string(argv[2]) == "--convolutions";
    if (argc != 2 && !convolutions) {
        std::fprintf(stderr, "usage: %s <output folder> [--convolutions]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);

    const net::NetParameter full = BuildNetwork(convolutions);

    // The description holds no weights; the weights file holds only names and blobs.
    net::NetParameter description = full;
    for (net::LayerParameter& layer : *description.mutable_layer()) layer.clear_blobs();
    net::NetParameter weights;
    weights.set_name(full.name());
    for (const net::LayerParameter& layer : full.layer()) {
        if (layer.blobs_size() == 0) continue;
        net::LayerParameter* copy = weights.add_layer();
        copy->set_name(layer.name());
        copy->set_type(layer.type());
        *copy->mutable_blobs() = layer.blobs();
    }

    std::string text;
    std::string binary;
    if (!google::protobuf::TextFormat::PrintToString(description, &text) || !weights.SerializeToString(&binary)) {
        std::fprintf(stderr, "cannot serialise the network\n");
        return 1;
    }
    if (!WriteFile(folder / "MobileNetSSD_deploy.prototxt", text) ||
        !WriteFile(folder / "MobileNetSSD_deploy.caffemodel", binary)) {
        std::fprintf(stderr, "cannot write the network files into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
