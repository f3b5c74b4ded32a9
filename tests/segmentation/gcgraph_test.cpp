/*
 * Checks the max-flow graph GCGraph: small hand-built graphs pin down how terminal weights fold
 * into one signed value per vertex, the edge-list layout and the assertion messages, while random
 * grids and sparse graphs are compared against an independent Edmonds-Karp flow and checked for a
 * cut of equal capacity. A FlowProblem describes one problem once, so Build, ReferenceMaxFlow and
 * CutCapacity all read the same capacities.
 */
#include "segmentation/gcgraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <string>

namespace {

// Expects fn to raise OpenCV's assertion error with the given expression and function.
void ExpectAssertion(const std::function<void()>& fn, const std::string& expression,
                     const std::string& function) {
    try {
        fn();
        // Only cv::Exception is caught; any other exception leaves the function and gtest reports
        // it as a failure of the test.
        ADD_FAILURE() << "no error for " << expression;
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.err, expression);
        EXPECT_EQ(e.func, function);
    }
}

struct FlowProblem {
    int vertexCount = 0;
    std::vector<double> source, sink;  // terminal capacities per vertex
    struct Link {
        int i, j;
        double w, revw;
    };
    std::vector<Link> links;
};

// Independent maximum flow (Edmonds-Karp on a dense matrix) for small problems.
double ReferenceMaxFlow(const FlowProblem& p) {
    // The source and sink become two extra vertices after the problem's own, so problem indices
    // can be used in the matrix unchanged.
    const int n = p.vertexCount + 2, s = p.vertexCount, t = p.vertexCount + 1;
    std::vector<std::vector<double>> cap(n, std::vector<double>(n, 0));
    for (int v = 0; v < p.vertexCount; ++v) {
        cap[s][v] += p.source[v];
        cap[v][t] += p.sink[v];
    }
    for (const auto& l : p.links) {
        // Capacities are added rather than assigned, so a pair linked twice (random graphs can
        // repeat pairs) merges into one capacity.
        cap[l.i][l.j] += l.w;
        cap[l.j][l.i] += l.revw;
    }
    double flow = 0;
    for (;;) {
        std::vector<int> parent(n, -1);
        // parent[s] = s marks the source as visited, so the search never re-enters it.
        parent[s] = s;
        std::queue<int> q;
        q.push(s);
        while (!q.empty() && parent[t] < 0) {
            const int a = q.front();
            q.pop();
            for (int b = 0; b < n; ++b)
                if (parent[b] < 0 && cap[a][b] > 0) {
                    parent[b] = a;
                    q.push(b);
                }
        }
        // No augmenting path left, so the accumulated flow is the maximum.
        if (parent[t] < 0) return flow;
        double b = std::numeric_limits<double>::infinity();
        for (int v = t; v != s; v = parent[v]) b = std::min(b, cap[parent[v]][v]);
        for (int v = t; v != s; v = parent[v]) {
            cap[parent[v]][v] -= b;
            // The pushed amount becomes reverse residual capacity, which later paths may cancel.
            cap[v][parent[v]] += b;
        }
        flow += b;
    }
}

GCGraph Build(const FlowProblem& p) {
    GCGraph graph(p.vertexCount, 2 * static_cast<int>(p.links.size()));
    // Build's later calls use 0..vertexCount-1 as vertex ids, which holds only if addVertex hands
    // them out in order from 0.
    for (int v = 0; v < p.vertexCount; ++v) EXPECT_EQ(graph.addVertex(), v);
    for (int v = 0; v < p.vertexCount; ++v) graph.addTermWeights(v, p.source[v], p.sink[v]);
    for (const auto& l : p.links) graph.addEdges(l.i, l.j, l.w, l.revw);
    return graph;
}

// Capacity of the cut between the vertices for which inA holds and the others, in the
// original capacities.
double CutCapacity(const FlowProblem& p, const std::function<bool(int)>& inA) {
    double cut = 0;
    // A vertex on the source side is cut from the sink and pays its sink capacity; any other
    // vertex pays its source capacity.
    for (int v = 0; v < p.vertexCount; ++v) cut += inA(v) ? p.sink[v] : p.source[v];
    for (const auto& l : p.links) {
        // A link's forward capacity w counts only when i is on the source side and j is not; revw
        // counts in the opposite case.
        if (inA(l.i) && !inA(l.j)) cut += l.w;
        if (inA(l.j) && !inA(l.i)) cut += l.revw;
    }
    return cut;
}

}  // namespace

TEST(GCGraph, TerminalWeightsFoldIntoOneValue) {
    GCGraph graph;
    graph.addVertex();
    graph.addTermWeights(0, 5, 3);
    // Source 5 and sink 3 share 3 units that go straight through: totalFlow gains 3 and the vertex
    // keeps 5 - 3 = 2, positive for the source.
    EXPECT_EQ(graph.totalFlow, 3);
    EXPECT_EQ(graph.terminalWeights[0], 2);
    graph.addTermWeights(0, 0, 4);  // the kept 2 joins the source capacity
    EXPECT_EQ(graph.totalFlow, 5);
    EXPECT_EQ(graph.terminalWeights[0], -2);
}

TEST(GCGraph, TwoVerticesCutThroughTheirLink) {
    GCGraph graph(2, 2);
    graph.addVertex();
    graph.addVertex();
    graph.addTermWeights(0, 1, 0);
    graph.addTermWeights(1, 0, 1);
    graph.addEdges(0, 1, 0.5, 0.5);
    // One addEdges call leaves four entries, and the two vertices start their edge chains at
    // indices 2 and 3.
    ASSERT_EQ(graph.edgeList.size(), 4u);
    EXPECT_EQ(graph.vtcs[0].firstEdge, 2);
    EXPECT_EQ(graph.vtcs[1].firstEdge, 3);
    // Vertex 0 hangs on the source with 1 and vertex 1 on the sink with 1, so the link's 0.5
    // bounds the flow.
    EXPECT_EQ(graph.maxFlow(), 0.5);
    EXPECT_TRUE(graph.inSourceSegment(0));
    EXPECT_FALSE(graph.inSourceSegment(1));
}

TEST(GCGraph, GraphWithoutEdgesKeepsTheTerminalFlow) {
    GCGraph graph;
    for (int v = 0; v < 4; ++v) graph.addVertex();
    graph.addTermWeights(0, 5, 3);
    graph.addTermWeights(1, 0, 2);
    graph.addTermWeights(3, 1, 1);  // weight 0, flow 1
    // All of it is folded flow: 3 from vertex 0 and 1 from vertex 3. Vertex 1 keeps -2 toward the
    // sink.
    EXPECT_EQ(graph.maxFlow(), 4);
    EXPECT_TRUE(graph.inSourceSegment(0));
    EXPECT_FALSE(graph.inSourceSegment(1));
    // Vertex 2 has neither terminal weight nor links, yet it reports the source segment.
    EXPECT_TRUE(graph.inSourceSegment(2));
    EXPECT_TRUE(graph.inSourceSegment(3));
}

TEST(GCGraph, EmptyGraphHasNoFlow) {
    GCGraph graph;
    EXPECT_EQ(graph.maxFlow(), 0);
}

TEST(GCGraph, ChecksRaiseAssertionErrors) {
    GCGraph graph;
    graph.addVertex();
    graph.addVertex();
    // addEdges, addTermWeights and inSourceSegment all report the same range text for i.
    const std::string range_i = "i>=0 && i<(int)vtcs.size()";
    struct Case {
        std::function<void()> call;
        std::string expression, function;
    } cases[] = {
        {[&] { graph.addEdges(2, 0, 1, 1); }, range_i, "addEdges"},
        {[&] { graph.addEdges(-1, 0, 1, 1); }, range_i, "addEdges"},
        {[&] { graph.addEdges(0, 2, 1, 1); }, "j>=0 && j<(int)vtcs.size()", "addEdges"},
        {[&] { graph.addEdges(0, 1, -1, 1); }, "w>=0 && revw>=0", "addEdges"},
        {[&] { graph.addEdges(0, 1, 1, -0.5); }, "w>=0 && revw>=0", "addEdges"},
        {[&] { graph.addEdges(1, 1, 1, 1); }, "i != j", "addEdges"},
        {[&] { graph.addTermWeights(2, 1, 1); }, range_i, "addTermWeights"},
        {[&] { graph.inSourceSegment(-1); }, range_i, "inSourceSegment"},
    };
    for (const auto& c : cases) ExpectAssertion(c.call, c.expression, c.function);
    EXPECT_TRUE(graph.edgeList.empty());  // a refused pair adds nothing
}

// Random grids shaped like GrabCut's graphs and random sparse graphs: the flow equals an
// independent maximum flow, and both the source tree and the complement of the sink tree
// are sides of a cut of exactly that capacity. (Vertices that end in no tree keep the tree
// they last had, so inSourceSegment on them is history, not a minimum cut.)
TEST(GCGraph, MaxFlowEqualsMinimumCut) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> small(0, 9);
    for (int round = 0; round < 60; ++round) {
        FlowProblem p;
        // Even rounds build grids of 3..7 columns by 2..5 rows; odd rounds build sparse graphs of
        // 4..16 vertices.
        const bool grid = round % 2 == 0;
        const int cols = 3 + round % 5, rows = 2 + round % 4;
        p.vertexCount = grid ? cols * rows : 4 + round % 13;
        for (int v = 0; v < p.vertexCount; ++v) {
            // About four draws in ten give a zero capacity, so some vertices have no tie to a
            // terminal.
            p.source.push_back(small(rng) < 4 ? 0 : small(rng));
            p.sink.push_back(small(rng) < 4 ? 0 : small(rng));
        }
        if (grid) {
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const int v = y * cols + x;
                    auto link = [&](int u) {
                        const double w = small(rng) % 4;
                        p.links.push_back({v, u, w, w});
                    };
                    // Linking only to the left, upper-left, upper and upper-right neighbours adds
                    // each 8-connected pair once, with equal weights both ways.
                    if (x > 0) link(v - 1);
                    if (x > 0 && y > 0) link(v - cols - 1);
                    if (y > 0) link(v - cols);
                    if (y > 0 && x < cols - 1) link(v - cols + 1);
                }
        } else {
            std::uniform_int_distribution<int> vertex(0, p.vertexCount - 1);
            for (int k = 0; k < 3 * p.vertexCount; ++k) {
                const int i = vertex(rng), j = vertex(rng);
                // Self pairs are skipped because addEdges asserts i != j; revw in 0..2 makes the
                // sparse links asymmetric.
                if (i != j) p.links.push_back({i, j, double(small(rng)), double(small(rng) % 3)});
            }
        }
        GCGraph graph = Build(p);
        const double flow = graph.maxFlow();
        SCOPED_TRACE(round);
        // Exact equality holds because every capacity is a small integer, so the doubles are
        // summed without rounding.
        EXPECT_EQ(flow, ReferenceMaxFlow(p));
        auto inTree = [&](int v, int tree) {
            return graph.vtcs[v].parentEdge != 0 && graph.vtcs[v].tree == tree;
        };
        EXPECT_EQ(CutCapacity(p, [&](int v) { return inTree(v, 0); }), flow);
        EXPECT_EQ(CutCapacity(p, [&](int v) { return !inTree(v, 1); }), flow);
        for (int v = 0; v < p.vertexCount; ++v) {
            if (graph.vtcs[v].parentEdge != 0) {
                EXPECT_EQ(graph.inSourceSegment(v), inTree(v, 0));
            }
        }
    }
}

TEST(GCGraph, ClearKeepsStorageForRefilling) {
    GCGraph graph(3, 4);
    for (int v = 0; v < 3; ++v) graph.addVertex();
    graph.addTermWeights(0, 2, 0);
    graph.addTermWeights(2, 0, 2);
    graph.addEdges(0, 1, 1, 1);
    graph.addEdges(1, 2, 1, 1);
    const auto* vertices = graph.vtcs.data();
    const auto* edges = graph.edgeList.data();
    // Both links have capacity 1 and share vertex 1, so one unit gets through.
    EXPECT_EQ(graph.maxFlow(), 1);
    graph.clear();
    EXPECT_EQ(graph.totalFlow, 0);
    for (int v = 0; v < 3; ++v) graph.addVertex();
    graph.addTermWeights(0, 2, 0);
    graph.addTermWeights(2, 0, 2);
    graph.addEdges(0, 1, 3, 3);
    graph.addEdges(1, 2, 3, 3);
    // The same buffer addresses after refilling show that clear kept the allocated storage.
    EXPECT_EQ(graph.vtcs.data(), vertices);
    EXPECT_EQ(graph.edgeList.data(), edges);
    // With links of 3, the terminal capacities of 2 now bound the flow.
    EXPECT_EQ(graph.maxFlow(), 2);
}
