#include "segmentation/gcgraph.h"

#include <algorithm>
#include <climits>
#include <cmath>

void GCGraph::fail(const char* expression, const char* function, int line) {
    cv::error(cv::Error::StsAssert, expression, function, __FILE__, line);
    __builtin_unreachable();
}

void GCGraph::reserve(int vertexCount, int edgeCount) {
    vtcs.reserve(static_cast<size_t>(vertexCount));
    edgeList.reserve(static_cast<size_t>(edgeCount) + 2);
    totalFlow = 0;
}

void GCGraph::clear() {
    vtcs.clear();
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

    // The active queue runs through the vertices' next links; the sentinel ends it, so a
    // queued vertex never has a null link.
    Vertex sentinel;
    Vertex* const end = &sentinel;
    Vertex* first = end;
    Vertex* last = end;
    sentinel.next = end;

    std::vector<Vertex*> orphans;
    int32_t pass = 0;

    for (int i = 0; i < vertexCount; ++i) {
        Vertex* v = vertices + i;
        v->timestamp = 0;
        if (v->terminalWeight != 0) {
            last = last->next = v;
            v->distance = 1;
            v->parentEdge = kTerminal;
            v->tree = v->terminalWeight < 0 ? 1 : 0;
        } else {
            v->parentEdge = 0;
        }
    }
    first = first->next;
    last->next = end;
    sentinel.next = nullptr;

    for (;;) {
        int32_t connecting = 0;

        // Growth: extend the trees from the front of the queue until they meet.
        while (first != end) {
            Vertex* v = first;
            if (v->parentEdge != 0) {
                const uint8_t vt = v->tree;
                for (int32_t e = v->firstEdge; e != 0; e = edges[e].nextEdge) {
                    if (edges[e ^ vt].capacity == 0) continue;
                    Vertex* u = vertices + edges[e].target;
                    if (u->parentEdge == 0) {
                        u->tree = vt;
                        u->parentEdge = e ^ 1;
                        u->timestamp = v->timestamp;
                        u->distance = v->distance + 1;
                        if (u->next == nullptr) {
                            u->next = end;
                            last = last->next = u;
                        }
                        continue;
                    }
                    if (u->tree != vt) {
                        connecting = e ^ vt;
                        break;
                    }
                    if (u->distance > v->distance + 1 && u->timestamp <= v->timestamp) {
                        u->parentEdge = e ^ 1;
                        u->timestamp = v->timestamp;
                        u->distance = v->distance + 1;
                    }
                }
                if (connecting > 0) break;
            }
            first = first->next;
            v->next = nullptr;
        }

        if (connecting <= 0) break;

        // Bottleneck along the source side (k = 1), then the sink side (k = 0).
        double minWeight = edges[connecting].capacity;
        if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
        for (int k = 1; k >= 0; --k) {
            Vertex* v = vertices + edges[connecting ^ k].target;
            for (;;) {
                const int32_t e = v->parentEdge;
                if (e < 0) break;
                minWeight = std::min(minWeight, edges[e ^ k].capacity);
                if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
                v = vertices + edges[e].target;
            }
            minWeight = std::min(minWeight, std::fabs(v->terminalWeight));
            if (!(minWeight > 0)) fail("minWeight > 0", "maxFlow", __LINE__);
        }

        // Augmentation; saturated tree edges and emptied roots make orphans.
        edges[connecting].capacity -= minWeight;
        edges[connecting ^ 1].capacity += minWeight;
        totalFlow += minWeight;
        for (int k = 1; k >= 0; --k) {
            Vertex* v = vertices + edges[connecting ^ k].target;
            for (;;) {
                const int32_t e = v->parentEdge;
                if (e < 0) break;
                edges[e ^ (k ^ 1)].capacity += minWeight;
                if ((edges[e ^ k].capacity -= minWeight) == 0) {
                    orphans.push_back(v);
                    v->parentEdge = kOrphan;
                }
                v = vertices + edges[e].target;
            }
            v->terminalWeight = v->terminalWeight + minWeight * (1 - k * 2);
            if (v->terminalWeight == 0) {
                orphans.push_back(v);
                v->parentEdge = kOrphan;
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
                Vertex* u = vertices + edges[e].target;
                if (u->tree != vt || u->parentEdge == 0) continue;
                int32_t d = 0;
                for (;;) {
                    if (u->timestamp == pass) {
                        d += u->distance;
                        break;
                    }
                    const int32_t up = u->parentEdge;
                    ++d;
                    if (up < 0) {
                        if (up == kOrphan) {
                            d = INT_MAX - 1;
                        } else {
                            u->timestamp = pass;
                            u->distance = 1;
                        }
                        break;
                    }
                    u = vertices + edges[up].target;
                }
                if (++d < INT_MAX) {
                    if (d < minDistance) {
                        minDistance = d;
                        bestEdge = e;
                    }
                    for (u = vertices + edges[e].target; u->timestamp != pass;
                         u = vertices + edges[u->parentEdge].target) {
                        u->timestamp = pass;
                        u->distance = --d;
                    }
                }
            }

            if ((v->parentEdge = bestEdge) > 0) {
                v->timestamp = pass;
                v->distance = minDistance;
                continue;
            }

            v->timestamp = 0;
            for (int32_t e = v->firstEdge; e != 0; e = edges[e].nextEdge) {
                Vertex* u = vertices + edges[e].target;
                const int32_t up = u->parentEdge;
                if (u->tree != vt || up == 0) continue;
                if (edges[e ^ (vt ^ 1)].capacity != 0 && u->next == nullptr) {
                    u->next = end;
                    last = last->next = u;
                }
                if (up > 0 && vertices + edges[up].target == v) {
                    orphans.push_back(u);
                    u->parentEdge = kOrphan;
                }
            }
        }
    }
    return totalFlow;
}
