#include "segmentation/gcgraph.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include <sys/mman.h>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr std::align_val_t kCacheLine{64};
constexpr std::align_val_t kHugePageAlignment{kHugePage};

}  // namespace

void* AllocateGraphStorage(size_t bytes) {
    if (bytes < kHugePage) return ::operator new(bytes, kCacheLine);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::operator new(rounded, kHugePageAlignment);
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint; without huge pages nothing changes
    return p;
}

void ReleaseGraphStorage(void* p, size_t bytes) {
    if (bytes < kHugePage)
        ::operator delete(p, kCacheLine);
    else
        ::operator delete(p, kHugePageAlignment);
}

void GCGraph::fail(const char* expression, const char* function, int line) {
    cv::error(cv::Error::StsAssert, expression, function, __FILE__, line);
    __builtin_unreachable();
}

void GCGraph::reserve(int vertexCount, int edgeCount) {
    vtcs.reserve(static_cast<size_t>(vertexCount));
    terminalWeights.reserve(static_cast<size_t>(vertexCount));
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
            if (v->parentEdge != 0) {
                const uint8_t vt = v->tree;
                for (int32_t e = v->firstEdge; e != 0; e = edges[e].nextEdge) {
                    if (edges[e ^ vt].capacity == 0) continue;
                    const int32_t uIndex = edges[e].target;
                    Vertex* u = vertices + uIndex;
                    if (u->parentEdge == 0) {
                        u->tree = vt;
                        u->parentEdge = e ^ 1;
                        u->parent = vIndex;
                        u->timestamp = v->timestamp;
                        u->distance = v->distance + 1;
                        if (u->next < 0) enqueue(uIndex);
                        continue;
                    }
                    if (u->tree != vt) {
                        connecting = e ^ vt;
                        break;
                    }
                    if (u->distance > v->distance + 1 && u->timestamp <= v->timestamp) {
                        u->parentEdge = e ^ 1;
                        u->parent = vIndex;
                        u->timestamp = v->timestamp;
                        u->distance = v->distance + 1;
                    }
                }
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
            int32_t vIndex = edges[connecting ^ k].target;
            for (int32_t e = vertices[vIndex].parentEdge; e >= 0; e = vertices[vIndex].parentEdge) {
                path.push_back(e);
                minWeight = std::min(minWeight, edges[e ^ k].capacity);
                vIndex = vertices[vIndex].parent;
            }
            sideEnd[k] = path.size();
            roots[k] = vIndex;
            if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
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
                edges[e ^ (k ^ 1)].capacity += minWeight;
                if ((edges[e ^ k].capacity -= minWeight) == 0) {
                    Vertex* v = vertices + edges[e ^ 1].target;
                    orphans.push_back(v);
                    v->parentEdge = kOrphan;
                }
            }
            const int32_t root = roots[k];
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
                if (edges[e ^ (vt ^ 1)].capacity == 0) continue;
                int32_t uIndex = edges[e].target;
                const Vertex* u = vertices + uIndex;
                if (u->tree != vt || u->parentEdge == 0) continue;
                int32_t d = 0;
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
            if ((v->parentEdge = bestEdge) > 0) {
                v->parent = edges[bestEdge].target;
                v->timestamp = pass;
                v->distance = minDistance;
                continue;
            }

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
