/*
 * Provides the aligned storage both graphs use and runs the Boykov-Kolmogorov maximum flow twice:
 * GCGraph walks explicit edge chains, while GCGridGraph derives each vertex's eight neighbours and
 * edges from its index in a framed grid. Each solve queues every vertex with a nonzero terminal
 * weight as a root. It then grows the source and sink trees from the queue front until an edge
 * joins them, pushes the path's bottleneck through, and re-parents or frees the vertices cut off
 * by saturated edges before growing again. Edges come in pairs 2k and 2k + 1, so e ^ 1 is the
 * reverse edge. A grid graph is used as reset, link weights, restart, terminal weights, maxFlow,
 * then inSourceSegment.
 */
#include "segmentation/gcgraph.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include <sys/mman.h>

namespace {

// Blocks of at least 2 MiB take the huge-page path; smaller ones only get cache-line alignment.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr std::align_val_t kCacheLine{64};
constexpr std::align_val_t kHugePageAlignment{kHugePage};

}  // namespace

void* AllocateGraphStorage(size_t bytes) {
    if (bytes < kHugePage) return ::operator new(bytes, kCacheLine);
    // Rounds up to whole huge pages, 3 MiB becoming 4 MiB, so madvise covers whole pages.
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::operator new(rounded, kHugePageAlignment);
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint; without huge pages nothing changes
    return p;
}

// The alignment for delete comes from the same size test as in AllocateGraphStorage, so bytes must
// be the count the block was allocated with; GraphStorageAllocator passes it from n.
void ReleaseGraphStorage(void* p, size_t bytes) {
    if (bytes < kHugePage)
        ::operator delete(p, kCacheLine);
    else
        ::operator delete(p, kHugePageAlignment);
}

void GCGraph::fail(const char* expression, const char* function, int line) {
    cv::error(cv::Error::StsAssert, expression, function, __FILE__, line);
    // cv::error throws a cv::Exception, so control never gets here; the marker lets the function
    // keep its noreturn declaration.
    __builtin_unreachable();
}

namespace {

// A free-standing copy used by GCGridGraph::maxFlow, since GCGridGraph has no fail member.
[[noreturn]] void fail(const char* expression, const char* function, int line) {
    cv::error(cv::Error::StsAssert, expression, function, __FILE__, line);
    __builtin_unreachable();
}

}  // namespace

void GCGraph::reserve(int vertexCount, int edgeCount) {
    vtcs.reserve(static_cast<size_t>(vertexCount));
    terminalWeights.reserve(static_cast<size_t>(vertexCount));
    // Two extra edges for the placeholders at indices 0 and 1 that addEdges puts in front, which
    // keep edge 0 free to mean none.
    edgeList.reserve(static_cast<size_t>(edgeCount) + 2);
    totalFlow = 0;
}

void GCGraph::clear() {
    vtcs.clear();
    terminalWeights.clear();
    edgeList.clear();
    totalFlow = 0;
}

double GCGraph::maxFlow() {
    constexpr int32_t kTerminal = -1;
    constexpr int32_t kOrphan = -2;
    const int vertexCount = static_cast<int>(vtcs.size());
    if (vertexCount == 0) return totalFlow;

    Vertex* const vertices = vtcs.data();
    Edge* const edges = edgeList.data();

    // The active queue runs through the vertices' next links; the index one past the last
    // vertex ends it, so a queued vertex never has the link -1. While the trees grow or adopt,
    // the queue holds at least the vertex being grown, so last is always a queued vertex.
    const int32_t end = vertexCount;
    int32_t first = end;
    int32_t last = end;
    auto enqueue = [&](int32_t u) {
        vertices[u].next = end;
        vertices[last].next = u;
        last = u;
    };

    std::vector<Vertex*> orphans;
    std::vector<int32_t> path;  // parent edges of the current augmenting path
    double* const terminal = terminalWeights.data();
    int32_t pass = 0;

    // Each vertex with a nonzero terminal weight becomes a root at distance 1 in the tree its sign
    // picks, queued in index order; the rest start free.
    for (int i = 0; i < vertexCount; ++i) {
        Vertex* v = vertices + i;
        v->timestamp = 0;
        if (terminal[i] != 0) {
            if (last == end)
                first = i;
            else
                vertices[last].next = i;
            last = i;
            v->distance = 1;
            v->parentEdge = kTerminal;
            v->tree = terminal[i] < 0 ? 1 : 0;
        } else {
            v->parentEdge = 0;
        }
    }
    if (last != end) vertices[last].next = end;

    for (;;) {
        int32_t connecting = 0;

        // Growth: extend the trees from the front of the queue until they meet.
        while (first != end) {
            const int32_t vIndex = first;
            Vertex* v = vertices + vIndex;
            // A vertex freed by adoption while still queued has parentEdge 0 and is just dropped
            // from the queue.
            if (v->parentEdge != 0) {
                const uint8_t vt = v->tree;
                for (int32_t e = v->firstEdge; e != 0; e = edges[e].nextEdge) {
                    // A source-tree vertex needs capacity on its edge to u, a sink-tree vertex on
                    // u's edge back to it.
                    if (edges[e ^ vt].capacity == 0) continue;
                    const int32_t uIndex = edges[e].target;
                    Vertex* u = vertices + uIndex;
                    if (u->parentEdge == 0) {
                        u->tree = vt;
                        // u hangs by the reverse edge, leading from u to v, so the edge's target
                        // is u's parent.
                        u->parentEdge = e ^ 1;
                        u->parent = vIndex;
                        u->timestamp = v->timestamp;
                        u->distance = v->distance + 1;
                        if (u->next < 0) enqueue(uIndex);
                        continue;
                    }
                    if (u->tree != vt) {
                        // Whichever tree v is in, e ^ vt is the edge leading from the source tree
                        // into the sink tree. Real edges start at 2, so a found edge is positive.
                        connecting = e ^ vt;
                        break;
                    }
                    // Re-hang u under v when that shortens u's path and v's distance is at least
                    // as recent.
                    if (u->distance > v->distance + 1 && u->timestamp <= v->timestamp) {
                        u->parentEdge = e ^ 1;
                        u->parent = vIndex;
                        u->timestamp = v->timestamp;
                        u->distance = v->distance + 1;
                    }
                }
                // Breaking before the dequeue leaves v at the front, so the next growth round
                // rescans it from its first edge.
                if (connecting > 0) break;
            }
            first = v->next;
            v->next = -1;
        }

        if (connecting <= 0) break;

        // Bottleneck along the source side (k = 1), then the sink side (k = 0), keeping the
        // path's parent edges for the augmentation. The minimum only falls, so testing it at
        // the end of each side fails exactly when a step would.
        double minWeight = edges[connecting].capacity;
        if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
        int32_t roots[2];
        size_t sideEnd[2];
        path.clear();
        for (int k = 1; k >= 0; --k) {
            // k = 1 starts at the source-side end of the connecting edge and k = 0 at its
            // sink-side end. Each walk follows parents up to the root, whose parentEdge -1 ends
            // it.
            int32_t vIndex = edges[connecting ^ k].target;
            for (int32_t e = vertices[vIndex].parentEdge; e >= 0; e = vertices[vIndex].parentEdge) {
                path.push_back(e);
                // Flow runs parent to child on the source side, through e ^ 1, and child to parent
                // on the sink side, through e itself.
                minWeight = std::min(minWeight, edges[e ^ k].capacity);
                vIndex = vertices[vIndex].parent;
            }
            sideEnd[k] = path.size();
            roots[k] = vIndex;
            if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
            // The root's remaining terminal capacity bounds the path as well.
            minWeight = std::min(minWeight, std::fabs(terminal[vIndex]));
            if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
        }

        // Augmentation; saturated tree edges and emptied roots make orphans. The vertex whose
        // parent edge is e is the target of e's reverse.
        edges[connecting].capacity -= minWeight;
        edges[connecting ^ 1].capacity += minWeight;
        totalFlow += minWeight;
        size_t at = 0;
        for (int k = 1; k >= 0; --k) {
            for (; at < sideEnd[k]; ++at) {
                const int32_t e = path[at];
                // The opposite direction of each path edge gains what the flow direction loses.
                edges[e ^ (k ^ 1)].capacity += minWeight;
                if ((edges[e ^ k].capacity -= minWeight) == 0) {
                    Vertex* v = vertices + edges[e ^ 1].target;
                    orphans.push_back(v);
                    v->parentEdge = kOrphan;
                }
            }
            const int32_t root = roots[k];
            // The source root's positive weight falls and the sink root's negative weight rises by
            // minWeight. A source root at 5 with minWeight 5 drops to 0 and becomes an orphan.
            terminal[root] = terminal[root] + minWeight * (1 - k * 2);
            if (terminal[root] == 0) {
                orphans.push_back(vertices + root);
                vertices[root].parentEdge = kOrphan;
            }
        }

        // Adoption: find new parents for the orphans, or free them.
        ++pass;
        while (!orphans.empty()) {
            Vertex* v = orphans.back();
            orphans.pop_back();
            const uint8_t vt = v->tree;
            int32_t bestEdge = 0;
            int32_t minDistance = INT_MAX;

            for (int32_t e = v->firstEdge; e != 0; e = edges[e].nextEdge) {
                // A candidate parent needs capacity toward v for a source-tree orphan, or capacity
                // from v for a sink-tree one.
                if (edges[e ^ (vt ^ 1)].capacity == 0) continue;
                int32_t uIndex = edges[e].target;
                const Vertex* u = vertices + uIndex;
                if (u->tree != vt || u->parentEdge == 0) continue;
                int32_t d = 0;
                // Walks toward the root counting steps. It stops at a vertex already measured this
                // pass, at a root (stamped distance 1) or at an orphan, which rules the candidate
                // out. Example: u hanging from a root reaches the root with d = 2, and v gets 3
                // after the increment below.
                for (;;) {
                    Vertex* w = vertices + uIndex;
                    if (w->timestamp == pass) {
                        d += w->distance;
                        break;
                    }
                    const int32_t up = w->parentEdge;
                    ++d;
                    if (up < 0) {
                        if (up == kOrphan) {
                            d = INT_MAX - 1;
                        } else {
                            w->timestamp = pass;
                            w->distance = 1;
                        }
                        break;
                    }
                    uIndex = w->parent;
                }
                // INT_MAX - 1 becomes INT_MAX here and fails. Otherwise the walked vertices get
                // exact distances for this pass, counting down from v's, so later walks stop
                // early.
                if (++d < INT_MAX) {
                    if (d < minDistance) {
                        minDistance = d;
                        bestEdge = e;
                    }
                    for (uIndex = edges[e].target; vertices[uIndex].timestamp != pass;
                         uIndex = vertices[uIndex].parent) {
                        vertices[uIndex].timestamp = pass;
                        vertices[uIndex].distance = --d;
                    }
                }
            }

            const int32_t vIndex = static_cast<int32_t>(v - vertices);
            // bestEdge leads from v to its new parent; 0 means none qualified and leaves v free.
            if ((v->parentEdge = bestEdge) > 0) {
                v->parent = edges[bestEdge].target;
                v->timestamp = pass;
                v->distance = minDistance;
                continue;
            }

            // Freeing v: same-tree neighbours that could reach v are queued so a tree can grow
            // back into it, and v's children become orphans in turn.
            v->timestamp = 0;
            for (int32_t e = v->firstEdge; e != 0; e = edges[e].nextEdge) {
                const int32_t uIndex = edges[e].target;
                Vertex* u = vertices + uIndex;
                const int32_t up = u->parentEdge;
                if (u->tree != vt || up == 0) continue;
                if (edges[e ^ (vt ^ 1)].capacity != 0 && u->next < 0) enqueue(uIndex);
                if (up > 0 && u->parent == vIndex) {
                    orphans.push_back(u);
                    u->parentEdge = kOrphan;
                }
            }
        }
    }
    return totalFlow;
}

// ---------------------------------------------------------------------------------------------
// GCGridGraph

void GCGridGraph::reset(int rows, int cols) {
    // The frame adds one vertex on each side: 480 rows by 640 columns give a 642 x 482 grid.
    width_ = cols + 2;
    height_ = rows + 2;
    const int W = width_;
    const size_t vertices = size_t(width_) * height_;
    // Each vertex has 8 edge slots indexed as int32_t, so every edge index must fit in INT_MAX.
    if (vertices * 8 + 8 > size_t(INT_MAX)) cv::error(cv::Error::StsBadArg, "image is too large", "reset", __FILE__, __LINE__);
    // Offsets from a vertex to the neighbours its own pairs 0 to 3 reach; target() selects one
    // through pair & 3.
    pairOffset_[0] = 1;
    pairOffset_[1] = W - 1;
    pairOffset_[2] = W;
    pairOffset_[3] = W + 1;
    // Chain order: the pixels after a vertex added their links to it later, newest first
    // (lower-right, lower, lower-left, right), then its own links, newest first (upper-right,
    // upper, upper-left, left). A link toward a later pixel is the vertex's own pair (edge 2p);
    // toward an earlier pixel it is that pixel's pair (edge 2p + 1).
    const int32_t offsets[8] = {W + 1, W, W - 1, 1, -W + 1, -W, -W - 1, -1};
    // Links toward later pixels use the vertex's own pair p as edge 2p, so lower-right (pair 3)
    // gives 6. Links toward earlier pixels use the neighbour's pair as edge 2p + 1: upper is the
    // upper pixel's lower pair, 8 * (v - W) + 5, written relative to 8 * v.
    const int32_t edges[8] = {6, 4, 2, 0, 8 * (-W + 1) + 3, 8 * -W + 5, 8 * (-W - 1) + 7, 8 * -1 + 1};
    for (int d = 0; d < 8; ++d) {
        vertexOffset_[d] = offsets[d];
        edgeOffset_[d] = edges[d];
    }
    // Weights start at 0, which leaves the frame links without capacity; the other arrays are only
    // sized here because restart overwrites them.
    weights_.assign(vertices * 8, 0.0);
    capacity_.resize(vertices * 8);
    terminal_.resize(vertices);
    parent_.resize(vertices);
    next_.resize(vertices + 1);
    stamp_.resize(vertices);
    tree_.resize(vertices);
}

int GCGridGraph::linkEdge(int x, int y, int n) const {
    static constexpr int kChainIndex[4] = {7, 6, 5, 4};  // left, upper-left, upper, upper-right
    // n = 0 (left) maps to chain direction 7, edge 8 * v - 7, the left pixel's pair 0 reversed.
    // setLinkWeight also writes its partner 8 * (v - 1), that pixel's forward edge.
    return 8 * vertexOf(x, y) + edgeOffset_[kChainIndex[n]];
}

void GCGridGraph::restart() {
    // Link weights persist across restarts, so the capacities can be refilled for new terminal
    // weights without setting the links again.
    std::copy(weights_.begin(), weights_.end(), capacity_.begin());
    std::fill(terminal_.begin(), terminal_.end(), 0.0);
    std::fill(parent_.begin(), parent_.end(), Link{0, 0});
    std::fill(next_.begin(), next_.end(), -1);
    std::fill(stamp_.begin(), stamp_.end(), Stamp{0, 0});
    std::fill(tree_.begin(), tree_.end(), uint8_t(0));
    totalFlow_ = 0;
}

void GCGridGraph::addTermWeights(int x, int y, double sourceW, double sinkW) {
    // The flow folded in here adds to totalFlow_, which restart zeroes, so terminal weights must
    // go in after restart.
    GCGraph::foldTerminal(terminal_[vertexOf(x, y)], sourceW, sinkW, totalFlow_);
}

double GCGridGraph::maxFlow() {
    constexpr int32_t kTerminal = -1;
    constexpr int32_t kOrphan = -2;
    // The count includes the frame. Frame vertices hold terminal weight 0 and links of capacity 0,
    // so growth never reaches them.
    const int32_t vertexCount = width_ * height_;
    if (vertexCount == 0) return totalFlow_;

    double* const cap = capacity_.data();
    double* const terminal = terminal_.data();
    Link* const link = parent_.data();
    int32_t* const next = next_.data();
    Stamp* const stamp = stamp_.data();
    uint8_t* const tree = tree_.data();

    const int32_t end = vertexCount;
    int32_t first = end;
    int32_t last = end;
    auto enqueue = [&](int32_t u) {
        next[u] = end;
        next[last] = u;
        last = u;
    };

    // The orphan and path buffers are members, so their storage is kept between solves.
    std::vector<int32_t>& orphans = orphans_;
    std::vector<int32_t>& path = path_;
    orphans.clear();
    int32_t pass = 0;

    for (int32_t i = 0; i < vertexCount; ++i) {
        stamp[i].timestamp = 0;
        if (terminal[i] != 0) {
            if (last == end)
                first = i;
            else
                next[last] = i;
            last = i;
            stamp[i].distance = 1;
            link[i].edge = kTerminal;
            tree[i] = terminal[i] < 0 ? 1 : 0;
        } else {
            link[i].edge = 0;
        }
    }
    if (last != end) next[last] = end;

    for (;;) {
        int32_t connecting = 0;

        // Growth: extend the trees from the front of the queue until they meet.
        while (first != end) {
            const int32_t v = first;
            if (link[v].edge != 0) {
                const uint8_t vt = tree[v];
                const int32_t base = 8 * v;
                for (int d = 0; d < 8; ++d) {
                    // Edge and neighbour come from the direction tables in chain order, so edges
                    // are visited in the order GCGraph's chains would hold them.
                    const int32_t e = base + edgeOffset_[d];
                    if (cap[e ^ vt] == 0) continue;
                    const int32_t u = v + vertexOffset_[d];
                    if (link[u].edge == 0) {
                        tree[u] = vt;
                        link[u] = Link{e ^ 1, v};
                        stamp[u].timestamp = stamp[v].timestamp;
                        stamp[u].distance = stamp[v].distance + 1;
                        if (next[u] < 0) enqueue(u);
                        continue;
                    }
                    if (tree[u] != vt) {
                        connecting = e ^ vt;
                        break;
                    }
                    if (stamp[u].distance > stamp[v].distance + 1 &&
                        stamp[u].timestamp <= stamp[v].timestamp) {
                        link[u] = Link{e ^ 1, v};
                        stamp[u].timestamp = stamp[v].timestamp;
                        stamp[u].distance = stamp[v].distance + 1;
                    }
                }
                if (connecting > 0) break;
            }
            first = next[v];
            next[v] = -1;
        }

        if (connecting <= 0) break;

        // Bottleneck along the source side (k = 1), then the sink side (k = 0).
        double minWeight = cap[connecting];
        if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
        int32_t roots[2];
        size_t sideEnd[2];
        path.clear();
        for (int k = 1; k >= 0; --k) {
            // target() decodes the vertex from the edge index in place of Edge::target.
            int32_t v = target(connecting ^ k);
            for (int32_t e = link[v].edge; e >= 0; e = link[v].edge) {
                path.push_back(e);
                minWeight = std::min(minWeight, cap[e ^ k]);
                v = link[v].parent;
            }
            sideEnd[k] = path.size();
            roots[k] = v;
            if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
            minWeight = std::min(minWeight, std::fabs(terminal[v]));
            if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
        }

        // Augmentation; saturated tree edges and emptied roots make orphans.
        cap[connecting] -= minWeight;
        cap[connecting ^ 1] += minWeight;
        totalFlow_ += minWeight;
        size_t at = 0;
        for (int k = 1; k >= 0; --k) {
            for (; at < sideEnd[k]; ++at) {
                const int32_t e = path[at];
                cap[e ^ (k ^ 1)] += minWeight;
                if ((cap[e ^ k] -= minWeight) == 0) {
                    const int32_t v = target(e ^ 1);
                    orphans.push_back(v);
                    link[v].edge = kOrphan;
                }
            }
            const int32_t root = roots[k];
            terminal[root] = terminal[root] + minWeight * (1 - k * 2);
            if (terminal[root] == 0) {
                orphans.push_back(root);
                link[root].edge = kOrphan;
            }
        }

        // Adoption: find new parents for the orphans, or free them.
        ++pass;
        while (!orphans.empty()) {
            const int32_t v = orphans.back();
            orphans.pop_back();
            const uint8_t vt = tree[v];
            const int32_t base = 8 * v;
            // bestParent is recorded during the scan rather than decoded from bestEdge afterwards.
            int32_t bestEdge = 0, bestParent = 0;
            int32_t minDistance = INT_MAX;

            for (int d = 0; d < 8; ++d) {
                const int32_t e = base + edgeOffset_[d];
                if (cap[e ^ (vt ^ 1)] == 0) continue;
                const int32_t u0 = v + vertexOffset_[d];
                if (tree[u0] != vt || link[u0].edge == 0) continue;
                int32_t u = u0;
                int32_t dist = 0;
                for (;;) {
                    if (stamp[u].timestamp == pass) {
                        dist += stamp[u].distance;
                        break;
                    }
                    const int32_t up = link[u].edge;
                    ++dist;
                    if (up < 0) {
                        if (up == kOrphan) {
                            dist = INT_MAX - 1;
                        } else {
                            stamp[u].timestamp = pass;
                            stamp[u].distance = 1;
                        }
                        break;
                    }
                    u = link[u].parent;
                }
                if (++dist < INT_MAX) {
                    if (dist < minDistance) {
                        minDistance = dist;
                        bestEdge = e;
                        bestParent = u0;
                    }
                    // The walked chain is restamped with exact distances for this pass, as in
                    // GCGraph.
                    for (u = u0; stamp[u].timestamp != pass; u = link[u].parent) {
                        stamp[u].timestamp = pass;
                        stamp[u].distance = --dist;
                    }
                }
            }

            if ((link[v].edge = bestEdge) > 0) {
                link[v].parent = bestParent;
                stamp[v].timestamp = pass;
                stamp[v].distance = minDistance;
                continue;
            }

            // A freed vertex keeps its tree value, but parentEdge 0 makes the growth, adoption and
            // freeing tests treat it as free.
            stamp[v].timestamp = 0;
            for (int d = 0; d < 8; ++d) {
                const int32_t u = v + vertexOffset_[d];
                const int32_t up = link[u].edge;
                if (tree[u] != vt || up == 0) continue;
                const int32_t e = base + edgeOffset_[d];
                if (cap[e ^ (vt ^ 1)] != 0 && next[u] < 0) enqueue(u);
                // Only children whose parent is v are orphaned; roots (-1) and vertices already
                // orphaned (-2) are left alone.
                if (up > 0 && link[u].parent == v) {
                    orphans.push_back(u);
                    link[u].edge = kOrphan;
                }
            }
        }
    }
    return totalFlow_;
}
