#pragma once
// Flow network for GrabCut: one vertex per pixel with its two terminal capacities folded into
// one signed value, undirected neighbour links as pairs of directed edges, and the
// Boykov-Kolmogorov maximum flow (two search trees, augmentation, adoption of orphans).

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

// Allocator of cache-line aligned storage (so that each edge pair shares one cache line);
// large blocks are asked to be backed by huge pages, which makes the first touch of a graph
// of a whole image cheap.
void* AllocateGraphStorage(size_t bytes);
void ReleaseGraphStorage(void* p, size_t bytes);

template <class T>
struct GraphStorageAllocator {
    using value_type = T;
    GraphStorageAllocator() = default;
    template <class U>
    GraphStorageAllocator(const GraphStorageAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(AllocateGraphStorage(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { ReleaseGraphStorage(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const GraphStorageAllocator<U>&) const { return true; }
};

class GCGraph {
public:
    // What the tree walks read of a vertex sits in one half cache line; the terminal
    // capacities, read once per vertex and per augmentation, live apart in terminalWeights.
    struct alignas(32) Vertex {
        int32_t next = -1;       // next vertex in the active queue; -1 when not queued
        int32_t parentEdge = 0;  // edge to the parent; -1 terminal, -2 orphan, 0 free
        int32_t parent = 0;      // the target of a positive parentEdge
        int32_t firstEdge = 0;   // first outgoing edge; 0 for none
        int32_t timestamp = 0;   // adoption pass in which distance was last exact
        int32_t distance = 0;    // edges to the terminal along the tree
        uint8_t tree = 0;        // 0 source tree, 1 sink tree
    };
    static_assert(sizeof(Vertex) == 32);

    struct Edge {
        int32_t target = 0;
        int32_t nextEdge = 0;  // next edge leaving the same vertex; 0 ends the chain
        double capacity = 0;   // residual capacity
    };

    GCGraph() = default;
    GCGraph(int vertexCount, int edgeCount) { reserve(vertexCount, edgeCount); }

    // Reserves room for the vertices and edges (plus the two placeholder edges); flow 0.
    void reserve(int vertexCount, int edgeCount);
    // Empties the graph but keeps its storage, so a graph of the same size refills without
    // allocating.
    void clear();

    int addVertex() {
        vtcs.emplace_back();
        terminalWeights.push_back(0);
        return static_cast<int>(vtcs.size()) - 1;
    }

    void addTermWeights(int i, double sourceW, double sinkW) {
        if (!(i >= 0 && i < static_cast<int>(vtcs.size())))
            fail("i>=0 && i<(int)vtcs.size()", "addTermWeights", __LINE__);
        foldTerminal(terminalWeights[i], sourceW, sinkW, totalFlow);
    }

    // Folds a source and a sink capacity into a vertex's signed terminal weight; what can flow
    // straight from the source through the vertex to the sink goes to the flow.
    static void foldTerminal(double& weight, double sourceW, double sinkW, double& flow) {
        if (weight > 0)
            sourceW += weight;
        else
            sinkW -= weight;
        flow += sourceW < sinkW ? sourceW : sinkW;
        weight = sourceW - sinkW;
    }

    void addEdges(int i, int j, double w, double revw) {
        const int count = static_cast<int>(vtcs.size());
        if (!(i >= 0 && i < count)) fail("i>=0 && i<(int)vtcs.size()", "addEdges", __LINE__);
        if (!(j >= 0 && j < count)) fail("j>=0 && j<(int)vtcs.size()", "addEdges", __LINE__);
        if (!(w >= 0 && revw >= 0)) fail("w>=0 && revw>=0", "addEdges", __LINE__);
        if (!(i != j)) fail("i != j", "addEdges", __LINE__);
        if (edgeList.empty()) edgeList.resize(2);
        const int forward = static_cast<int>(edgeList.size());
        edgeList.push_back(Edge{j, vtcs[i].firstEdge, w});
        vtcs[i].firstEdge = forward;
        edgeList.push_back(Edge{i, vtcs[j].firstEdge, revw});
        vtcs[j].firstEdge = forward + 1;
    }

    // Maximum flow; afterwards each vertex's tree tells its side of the minimum cut.
    double maxFlow();

    bool inSourceSegment(int i) const {
        if (!(i >= 0 && i < static_cast<int>(vtcs.size())))
            fail("i>=0 && i<(int)vtcs.size()", "inSourceSegment", __LINE__);
        return vtcs[i].tree == 0;
    }

    // Declared in this order so that destruction releases edgeList, then vtcs.
    std::vector<Vertex, GraphStorageAllocator<Vertex>> vtcs;
    // Residual terminal capacity of each vertex: > 0 to the source, < 0 to the sink.
    std::vector<double, GraphStorageAllocator<double>> terminalWeights;
    std::vector<Edge, GraphStorageAllocator<Edge>> edgeList;  // entries 0 and 1 are placeholders: edge 0 means none
    double totalFlow = 0;

private:
    // Raises OpenCV's assertion error (-215) with the failed expression.
    [[noreturn]] static void fail(const char* expression, const char* function, int line);
};

// The graph GrabCut builds over an image, with its neighbour links implied by the grid: each
// pixel is linked to its 8 neighbours, and the edges leave a vertex in the order in which
// GCGraph's chains hold them when the links are added pixel by pixel (left, upper-left, upper,
// upper-right). maxFlow runs the same steps as GCGraph::maxFlow, so the cut is the same; the
// vertex fields the tree walks read sit in small arrays of their own.
//
// The grid has a frame of one vertex around the image whose links have capacity 0: such a link
// is skipped wherever a missing one would be, and the frame joins no tree.
class GCGridGraph {
public:
    // A graph of rows x cols pixels with every link weight 0; restart before the terminal
    // weights.
    void reset(int rows, int cols);

    // The link between pixel (x, y) and its neighbour n (0 left, 1 upper-left, 2 upper,
    // 3 upper-right), with capacity w both ways. The neighbour must exist.
    void setLinkWeight(int x, int y, int n, double w) {
        const int e = linkEdge(x, y, n);
        weights_[e] = weights_[e ^ 1] = w;
    }

    // Capacities from the link weights, terminal weights and flow 0, every vertex free.
    void restart();

    // Folds the two terminal capacities into the pixel's vertex, as GCGraph::addTermWeights.
    void addTermWeights(int x, int y, double sourceW, double sinkW);

    double maxFlow();

    bool inSourceSegment(int x, int y) const { return tree_[vertexOf(x, y)] == 0; }
    double flow() const { return totalFlow_; }

private:
    int vertexOf(int x, int y) const { return (y + 1) * width_ + x + 1; }
    int linkEdge(int x, int y, int n) const;
    // The vertex an edge points to.
    int32_t target(int32_t e) const {
        const int32_t pair = e >> 1, owner = pair >> 2;
        return (e & 1) ? owner : owner + pairOffset_[pair & 3];
    }

    int width_ = 0, height_ = 0;  // with the frame
    int32_t pairOffset_[4] = {};  // per owned pair: right, lower-left, lower, lower-right
    // Edge e = 8 * vertex + edgeOffset_[d] and neighbour = vertex + vertexOffset_[d], for the
    // directions d in the order of the edge chain.
    int32_t edgeOffset_[8] = {}, vertexOffset_[8] = {};
    // Four edge pairs per vertex, toward its right, lower-left, lower and lower-right
    // neighbours; pair p holds edges 2p (away from its vertex) and 2p + 1 (toward it).
    std::vector<double, GraphStorageAllocator<double>> weights_, capacity_;
    std::vector<double, GraphStorageAllocator<double>> terminal_;
    // The edge to the parent (-1 terminal, -2 orphan, 0 free) and, for an edge, its target.
    struct Link {
        int32_t edge;
        int32_t parent;
    };
    std::vector<Link, GraphStorageAllocator<Link>> parent_;
    std::vector<int32_t, GraphStorageAllocator<int32_t>> next_;
    struct Stamp {
        int32_t timestamp;
        int32_t distance;
    };
    std::vector<Stamp, GraphStorageAllocator<Stamp>> stamp_;
    std::vector<uint8_t, GraphStorageAllocator<uint8_t>> tree_;
    std::vector<int32_t> orphans_, path_;
    double totalFlow_ = 0;
};
