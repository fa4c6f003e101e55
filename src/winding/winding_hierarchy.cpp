#include "winding_hierarchy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "foundation/thread_pool.h"
#include "plain_sum.h"
#include "term_sum.h"
#include "winding_terms.h"

namespace quor {

namespace {

// Below this many simplices the plain sum is used. (Measured: a closed
// 20-triangle mesh already answers about ten times faster by ray crossings.)
constexpr uint32_t min_simplices = 8;
// Most simplices per leaf.
constexpr uint32_t leaf_size = 8;
// From this many simplices on, subtrees are built in parallel.
constexpr uint32_t parallel_build = 16384;
// A node's fan stands in for its simplices only at points this fraction of the
// node's largest extent away from its box: the fan's own edges then stay well
// away from p, so that its terms are as well conditioned as the ones they replace.
constexpr double far_margin = 0.25;
// Depth of the traversal stacks: the tree is balanced (median splits), so its
// depth is below 33 for fewer than 2^32 simplices.
constexpr int stack_size = 96;
// A node keeps its closing fan only when the fan has at most 1/fan_ratio of the
// node's simplices: smaller savings do not repay the memory (and the fan's terms
// are no cheaper than the simplices' own).
constexpr uint64_t fan_ratio = 4;
// A mesh with at most 1/closure_ratio as many boundary edges (2D: points) as
// simplices counts ray crossings and adds the strips closing its boundary.
constexpr uint64_t closure_ratio = 8;
// 3D strips cost about 0.9 ns each per point, against 6 ns per exact term: so
// at tolerance 0 they beat the closing fans (at least one term per boundary
// edge of a far node) whatever the boundary. Below coarse_tolerance they beat
// the far field's walk up to about cheap_strips + m / 4 of them for m
// simplices, and at most 8 cheap_strips: the walk costs 4 to 17 us per point
// on soups and half-flipped spheres of 400 to 27,000 triangles, 29 to 57 us at
// 1e-6 on a 75,000-triangle scan with 5% to 20% of its faces taken out (where
// 20% is the break-even, about 36,000 strips), besides its build (0.5 to 0.8 s
// there). From coarse_tolerance on the far field gets cheap (on that scan with
// 10% of its faces out, 14 us per point at 1e-3 and 7 us at 0.05, against the
// strips' 21 us), and the strips serve up to cheap_strips alone. (In 2D a
// strip costs about 10 ns and the far field well under 1 us.)
constexpr uint64_t cheap_strips = 8192;
constexpr double coarse_tolerance = 1e-3;

template <typename T> inline T &component(Vec2<T> &v, uint32_t i) {
    return i == 0 ? v.x : v.y;
}
template <typename T> inline T &component(Vec3<T> &v, uint32_t i) {
    return i == 0 ? v.x : (i == 1 ? v.y : v.z);
}
template <typename T> inline T component(const Vec2<T> &v, uint32_t i) {
    return i == 0 ? v.x : v.y;
}
template <typename T> inline T component(const Vec3<T> &v, uint32_t i) {
    return i == 0 ? v.x : (i == 1 ? v.y : v.z);
}

// v rounded to a float not above it, and not below it.
inline float float_below(double v) {
    const float f = float(v);
    return double(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}
inline float float_above(double v) {
    const float f = float(v);
    return double(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// The box [lo, hi] as the ray from a point along +x sees it: the largest x,
// then the least and largest of each other coordinate, rounded outward.
template <typename Vec>
inline void ray_box(const Vec &lo, const Vec &hi, uint32_t dim, float *box) {
    box[0] = float_above(double(component(hi, 0)));
    for (uint32_t k = 1; k < dim; ++k) {
        box[2 * k - 1] = float_below(double(component(lo, k)));
        box[2 * k] = float_above(double(component(hi, k)));
    }
}

// Whether the ray from p along +x can meet a box given as ray_box() gives it.
template <typename T> inline bool ray_meets(const float *box, Vec2<T> p) {
    return p.x <= box[0] && p.y >= box[1] && p.y <= box[2];
}
template <typename T> inline bool ray_meets(const float *box, Vec3<T> p) {
    return p.x <= box[0] && p.y >= box[1] && p.y <= box[2] && p.z >= box[3] && p.z <= box[4];
}

template <typename Vec> inline bool all_finite(const Vec &v, uint32_t dim) {
    for (uint32_t i = 0; i < dim; ++i)
        if (!std::isfinite(component(v, i))) return false;
    return true;
}

// The term of one simplex (D corners from `c`) at p.
template <typename T> inline T term(const Vec2<T> *c, Vec2<T> p) {
    return segment_angle(c[0], c[1], p);
}
template <typename T> inline T term(const Vec3<T> *c, Vec3<T> p) {
    return half_solid_angle(c[0], c[1], c[2], p);
}

// Adds the terms of the n simplices from `c` at p to *sigma, one at a time, or
// in 3D given `exact` (where an expansion may stand in for far nodes, so that
// these values need not have the plain sum's bits) to that running sum in
// double of the point's exact terms (term_sum.h), added to sigma at the end.
template <typename T, typename Vec>
inline void add_terms(const Vec *c, uint32_t n, Vec p, HalfSolidAngleSum<T> *exact, T *sigma) {
    constexpr uint32_t dim = std::is_same_v<Vec, Vec3<T>> ? 3 : 2;
    if constexpr (dim == 3)
        if (exact) {
            exact->add(c, n, p);
            return;
        }
    for (uint32_t i = 0; i < n; ++i, c += dim)
        *sigma = term(c, p) + *sigma;
}

template <typename T> inline T plain(const MeshView<T> &mesh, Vec2<T> p) {
    return winding_number_2d(mesh, p);
}
template <typename T> inline T plain(const MeshView<T> &mesh, Vec3<T> p) {
    return winding_number_3d(mesh, p);
}

// A boundary chain with integer multiplicities, sorted by key. In 3D a key is an
// undirected edge (lo << 32 | hi) and the multiplicity counts lo -> hi; in 2D a
// key is a vertex and the multiplicity counts segment ends minus segment starts.
struct ChainEntry {
    uint64_t key;
    int64_t multiplicity;
};
using Chain = std::vector<ChainEntry>;

void add_edge(Chain &chain, uint32_t u, uint32_t v) {
    if (u == v) return;
    chain.push_back(u < v ? ChainEntry{uint64_t(u) << 32 | v, 1}
                          : ChainEntry{uint64_t(v) << 32 | u, -1});
}

// Sorts and sums equal keys, dropping those that cancel.
void settle(Chain &chain) {
    std::sort(chain.begin(), chain.end(),
              [](const ChainEntry &a, const ChainEntry &b) { return a.key < b.key; });
    size_t out = 0;
    for (size_t i = 0; i < chain.size();) {
        ChainEntry e{chain[i].key, 0};
        for (; i < chain.size() && chain[i].key == e.key; ++i)
            e.multiplicity += chain[i].multiplicity;
        if (e.multiplicity != 0) chain[out++] = e;
    }
    chain.resize(out);
}

Chain merge(const Chain &a, const Chain &b) {
    Chain out;
    out.reserve(a.size() + b.size());
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].key < b[j].key)) {
            out.push_back(a[i++]);
        } else if (i == a.size() || b[j].key < a[i].key) {
            out.push_back(b[j++]);
        } else {
            int64_t m = a[i].multiplicity + b[j].multiplicity;
            if (m != 0) out.push_back({a[i].key, m});
            ++i, ++j;
        }
    }
    return out;
}

} // namespace

template <typename T, uint32_t D> struct WindingHierarchy<T, D>::Builder {
    WindingHierarchy &h;
    double tolerance;
    std::vector<uint32_t> canonical; // vertex index -> lowest index at the same position
    // The simplices with their centroids, in leaf order once the tree is built
    // (kept together, so that the splits read them in sequence).
    struct Item {
        Vec centroid;
        uint32_t simplex;
    };
    std::vector<Item> items;

    // Grows the box [lo, hi] to hold q (finite: plain comparisons will do).
    static void grow(Vec &lo, Vec &hi, const Vec &q) {
        for (uint32_t k = 0; k < D; ++k) {
            const T v = component(q, k);
            if (v < component(lo, k)) component(lo, k) = v;
            if (v > component(hi, k)) component(hi, k) = v;
        }
    }

    Vec position(uint32_t i) const {
        if constexpr (D == 2)
            return vertex2(h.mesh_.vertices, i);
        else
            return vertex3(h.mesh_.vertices, i);
    }
    uint32_t corner(uint32_t simplex, uint32_t c) const {
        return canonical[h.mesh_.simplices[D * simplex + c]];
    }

    // False when a vertex that a simplex uses is not finite.
    bool weld() {
        const MeshView<T> &mesh = h.mesh_;
        const size_t num_indices = size_t(D) * mesh.num_simplices;
        uint32_t max_index = *std::max_element(mesh.simplices, mesh.simplices + num_indices);
        std::vector<uint8_t> seen(size_t(max_index) + 1, 0);
        for (size_t i = 0; i < num_indices; ++i)
            seen[mesh.simplices[i]] = 1;
        std::vector<uint32_t> used;
        for (uint64_t i = 0; i <= max_index; ++i)
            if (seen[i]) used.push_back(uint32_t(i));
        for (uint32_t i : used)
            if (!all_finite(position(i), D)) return false;
        auto before = [&](uint32_t a, uint32_t b) {
            Vec pa = position(a), pb = position(b);
            for (uint32_t k = 0; k < D; ++k)
                if (component(pa, k) != component(pb, k))
                    return component(pa, k) < component(pb, k);
            return a < b;
        };
        auto same = [&](uint32_t a, uint32_t b) {
            Vec pa = position(a), pb = position(b);
            for (uint32_t k = 0; k < D; ++k)
                if (component(pa, k) != component(pb, k)) return false;
            return true;
        };
        std::sort(used.begin(), used.end(), before);
        canonical.assign(size_t(max_index) + 1, 0);
        for (size_t i = 0; i < used.size(); ++i)
            canonical[used[i]] =
                (i > 0 && same(used[i - 1], used[i])) ? canonical[used[i - 1]] : used[i];
        return true;
    }

    void add_boundary(Chain &chain, uint32_t s) const {
        if constexpr (D == 2) {
            uint32_t a = corner(s, 0), b = corner(s, 1);
            if (a != b) {
                chain.push_back({b, 1});
                chain.push_back({a, -1});
            }
        } else {
            uint32_t a = corner(s, 0), b = corner(s, 1), c = corner(s, 2);
            add_edge(chain, a, b);
            add_edge(chain, b, c);
            add_edge(chain, c, a);
        }
    }

    // The fan closing `chain`: simplices of D vertex indices from one boundary
    // vertex (the apex) that have the chain as their boundary. In 3D a triangle
    // apex -> u -> v per boundary edge u -> v not touching the apex; in 2D a
    // segment apex -> v per end v and v -> apex per start. Repeated per unit of
    // multiplicity.
    std::vector<uint32_t> fan_indices(const Chain &chain) const {
        std::vector<uint32_t> fan;
        if (chain.empty()) return fan;
        const uint32_t apex = uint32_t(D == 2 ? chain[0].key : chain[0].key >> 32);
        for (const ChainEntry &e : chain) {
            uint32_t u = uint32_t(e.key >> 32), v = uint32_t(e.key);
            if (D == 2 ? v == apex : (u == apex || v == apex)) continue;
            for (int64_t k = 0; k < std::llabs(e.multiplicity); ++k) {
                if constexpr (D == 2) {
                    fan.push_back(e.multiplicity > 0 ? apex : v);
                    fan.push_back(e.multiplicity > 0 ? v : apex);
                } else {
                    fan.push_back(apex);
                    fan.push_back(e.multiplicity > 0 ? u : v);
                    fan.push_back(e.multiplicity > 0 ? v : u);
                }
            }
        }
        return fan;
    }

    // The number of simplices of the fan closing `chain`.
    static uint64_t fan_size(const Chain &chain) {
        if (chain.empty()) return 0;
        const uint32_t apex = uint32_t(D == 2 ? chain[0].key : chain[0].key >> 32);
        uint64_t size = 0;
        for (const ChainEntry &e : chain) {
            uint32_t u = uint32_t(e.key >> 32), v = uint32_t(e.key);
            if (!(D == 2 ? v == apex : (u == apex || v == apex)))
                size += uint64_t(std::llabs(e.multiplicity));
        }
        return size;
    }

    // The number of strips closing `chain` through infinity that a query
    // evaluates: one per edge (2D: point), whatever its multiplicity (in 3D
    // each unit above one costs a complex product more, in 2D nothing).
    static uint64_t strip_count(const Chain &chain) { return chain.size(); }

    // Whether the strips of a boundary of `count` strips answer faster than
    // what the m simplices' walk would do without them.
    bool use_strips(uint64_t count, uint64_t m) const {
        if (count * closure_ratio <= m) return true;
        if (D == 2) return false;
        if (tolerance == 0) return true;
        return count <= (tolerance >= coarse_tolerance
                             ? cheap_strips
                             : std::min(cheap_strips + m / 4, 8 * cheap_strips));
    }

    // The strips closing `chain`: in 2D its points with their multiplicities;
    // in 3D its edges with their multiplicities (an edge of two faces that
    // point the same way, twice), joined into trails (each vertex of a trail
    // then serves two strips).
    ClosingStrips<T, D> strips(const Chain &chain) const {
        std::vector<Vec> points;
        std::vector<uint32_t> starts;
        std::vector<int32_t> weights;
        if constexpr (D == 2) {
            for (const ChainEntry &e : chain) {
                points.push_back(position(uint32_t(e.key)));
                weights.push_back(int32_t(e.multiplicity));
            }
        } else {
            // u -> v with its multiplicity, sorted by u.
            struct Edge {
                uint32_t first, second;
                int32_t multiplicity;
                bool operator<(const Edge &o) const {
                    return first != o.first ? first < o.first : second < o.second;
                }
            };
            std::vector<Edge> edges;
            bool repeated = false;
            for (const ChainEntry &e : chain) {
                const uint32_t lo = uint32_t(e.key >> 32), hi = uint32_t(e.key);
                const int32_t times = int32_t(std::llabs(e.multiplicity));
                repeated = repeated || times > 1;
                edges.push_back(e.multiplicity > 0 ? Edge{lo, hi, times} : Edge{hi, lo, times});
            }
            std::sort(edges.begin(), edges.end());
            // next[i]: the first edge from edges[i]'s start not yet taken, or
            // edges.size() (kept per run of equal starts, in its first entry).
            std::vector<uint32_t> next(edges.size());
            for (uint32_t i = 0; i < edges.size(); ++i)
                next[i] = (i > 0 && edges[i - 1].first == edges[i].first) ? next[i - 1] : i;
            std::vector<bool> taken(edges.size(), false);
            auto take_from = [&](uint32_t vertex) -> uint32_t {
                auto it = std::lower_bound(edges.begin(), edges.end(), Edge{vertex, 0, 0});
                if (it == edges.end() || it->first != vertex) return uint32_t(edges.size());
                uint32_t &first = next[uint32_t(it - edges.begin())];
                while (first < edges.size() && edges[first].first == vertex && taken[first])
                    ++first;
                if (first == edges.size() || edges[first].first != vertex)
                    return uint32_t(edges.size());
                return first;
            };
            for (uint32_t i = 0; i < edges.size(); ++i) {
                if (taken[i]) continue;
                starts.push_back(uint32_t(points.size()));
                points.push_back(position(edges[i].first));
                if (repeated) weights.push_back(0);
                for (uint32_t e = i; e < edges.size(); e = take_from(edges[e].second)) {
                    taken[e] = true;
                    points.push_back(position(edges[e].second));
                    if (repeated) weights.push_back(edges[e].multiplicity);
                }
            }
            starts.push_back(uint32_t(points.size()));
        }
        return ClosingStrips<T, D>(points, std::move(starts), std::move(weights));
    }

    // Stores the fan closing the node's boundary `chain` in `fans` when it has
    // at most count / fan_ratio simplices (count: the node's); sets the node's
    // fan range (in `fans`).
    void make_fan(uint32_t index, const Chain &chain, uint32_t count, std::vector<Vec> &fans) {
        Node &node = h.nodes_[index];
        node.fan_first = uint32_t(fans.size() / D);
        node.fan_count = no_fan;
        const uint64_t size = fan_size(chain);
        if (size * fan_ratio > count) {
            auto fanless = [&](const Node &n) { return n.fan_count == no_fan && n.fan_first > 0; };
            const bool below =
                node.count > 0 || (fanless(h.nodes_[index + 1]) && fanless(h.nodes_[node.right]));
            node.fan_first = below ? count : 0;
            return;
        }
        for (uint32_t i : fan_indices(chain))
            fans.push_back(position(i));
        node.fan_count = uint32_t(size);
    }

    // The number of nodes of a subtree over `count` simplices (the splits depend
    // on the count alone, so that subtrees can be placed before they are built).
    static uint32_t node_count(uint32_t count) {
        // Level by level: the subtrees of one depth have c or c + 1 simplices,
        // `low` of them c and `high` c + 1.
        uint64_t nodes = 0, low = 1, high = 0;
        for (uint32_t c = count; low + high > 0;) {
            nodes += low + high;
            // Children: c splits into c / 2 and c - c / 2, c + 1 into (c + 1) / 2
            // and c + 1 - (c + 1) / 2; all lie in {c / 2, c / 2 + 1}.
            const uint32_t h = c / 2;
            uint64_t next_low = 0, next_high = 0;
            auto add = [&](uint32_t size, uint64_t times) {
                (size == h ? next_low : next_high) += times;
            };
            if (c > leaf_size) add(h, low), add(c - h, low);
            if (c + 1 > leaf_size && high > 0)
                add((c + 1) / 2, high), add(c + 1 - (c + 1) / 2, high);
            c = h, low = next_low, high = next_high;
        }
        return uint32_t(nodes);
    }

    // Orders items[first, first + count) so that its first half holds the
    // lesser centroids along the axis where they spread most; makes node
    // `index` the inner node of the two halves.
    void split(uint32_t first, uint32_t count, uint32_t index) {
        Vec clo = items[first].centroid, chi = clo;
        for (uint32_t i = first; i < first + count; ++i)
            grow(clo, chi, items[i].centroid);
        uint32_t axis = 0;
        for (uint32_t k = 1; k < D; ++k)
            if (component(chi, k) - component(clo, k) > component(chi, axis) - component(clo, axis))
                axis = k;
        const uint32_t half = count / 2;
        std::nth_element(items.begin() + first, items.begin() + first + half,
                         items.begin() + first + count, [&](const Item &a, const Item &b) {
                             return component(a.centroid, axis) < component(b.centroid, axis);
                         });
        Node &node = h.nodes_[index];
        node.first = first;
        node.count = 0;
        node.right = index + 1 + node_count(half);
    }

    // The box, margin and fan of node `index` (boundary `chain`, `count`
    // simplices); an inner node's box from its children's.
    void complete(uint32_t index, Vec lo, Vec hi, const Chain &chain, uint32_t count,
                  std::vector<Vec> &fans) {
        Node &node = h.nodes_[index];
        if (node.count == 0) {
            lo = h.nodes_[index + 1].lo, hi = h.nodes_[index + 1].hi;
            grow(lo, hi, h.nodes_[node.right].lo);
            grow(lo, hi, h.nodes_[node.right].hi);
        }
        T extent = T(0);
        for (uint32_t k = 0; k < D; ++k)
            extent = std::max(extent, component(hi, k) - component(lo, k));
        node.lo = lo;
        node.hi = hi;
        node.margin = T(far_margin) * extent;
        make_fan(index, chain, count, fans);
    }

    // Builds the subtree over items[first, first + count) as nodes [index,
    // index + node_count(count)), its fans into `fans`; returns its boundary.
    Chain build(uint32_t first, uint32_t count, uint32_t index, std::vector<Vec> &fans) {
        Chain chain;
        Vec lo{}, hi{};
        if (count <= leaf_size) {
            Node &node = h.nodes_[index];
            node.first = first;
            node.count = count;
            // The splits above sorted these simplices once per level: about 16
            // terms' time in all.
            checkpoint_after(uint64_t(count) * 16);
            lo = hi = position(corner(items[first].simplex, 0));
            for (uint32_t i = first; i < first + count; ++i) {
                for (uint32_t c = 0; c < D; ++c)
                    grow(lo, hi, position(corner(items[i].simplex, c)));
                add_boundary(chain, items[i].simplex);
            }
            settle(chain);
        } else {
            split(first, count, index);
            const uint32_t half = count / 2;
            Chain left = build(first, half, index + 1, fans);
            Chain right = build(first + half, count - half, h.nodes_[index].right, fans);
            chain = merge(left, right);
        }
        complete(index, lo, hi, chain, count, fans);
        return chain;
    }

    // The whole tree: its top `depth` levels split here, the subtrees below them
    // built in parallel (each into its own fans, joined in order afterwards),
    // then the top levels completed. The tree is the same for every thread count.
    struct Subtree {
        uint32_t first, count, index;
        Chain chain;
        std::vector<Vec> fans;
    };
    void plan(uint32_t first, uint32_t count, uint32_t index, uint32_t depth,
              std::vector<Subtree> &subtrees) {
        if (depth == 0 || count <= leaf_size) {
            subtrees.push_back({first, count, index, {}, {}});
            return;
        }
        split(first, count, index);
        plan(first, count / 2, index + 1, depth - 1, subtrees);
        plan(first + count / 2, count - count / 2, h.nodes_[index].right, depth - 1, subtrees);
    }
    Chain join(uint32_t first, uint32_t count, uint32_t index, uint32_t depth,
               std::vector<Subtree> &subtrees, size_t &next) {
        if (depth == 0 || count <= leaf_size) return std::move(subtrees[next++].chain);
        Chain left = join(first, count / 2, index + 1, depth - 1, subtrees, next);
        Chain right = join(first + count / 2, count - count / 2, h.nodes_[index].right, depth - 1,
                           subtrees, next);
        Chain chain = merge(left, right);
        complete(index, Vec{}, Vec{}, chain, count, h.fans_);
        return chain;
    }
    Chain build_tree(uint32_t m) {
        h.nodes_.assign(node_count(m), Node{});
        const uint32_t depth = m >= parallel_build ? 4 : 0;
        std::vector<Subtree> subtrees;
        plan(0, m, 0, depth, subtrees);
        parallel_for(uint32_t(subtrees.size()), [&](uint32_t k) {
            Subtree &t = subtrees[k];
            t.chain = build(t.first, t.count, t.index, t.fans);
        });
        for (Subtree &t : subtrees) {
            const uint32_t offset = uint32_t(h.fans_.size() / D);
            const uint32_t end = t.index + node_count(t.count);
            for (uint32_t i = t.index; i < end; ++i)
                if (h.nodes_[i].fan_count != no_fan) h.nodes_[i].fan_first += offset;
            h.fans_.insert(h.fans_.end(), t.fans.begin(), t.fans.end());
        }
        size_t next = 0;
        return join(0, m, 0, depth, subtrees, next);
    }

    // Appends the ray node of inner node `index` (and those of its subtree, in
    // preorder) and returns its position.
    uint32_t ray_node(uint32_t index) {
        const uint32_t at = uint32_t(h.ray_nodes_.size());
        h.ray_nodes_.push_back({});
        const uint32_t children[2] = {index + 1, h.nodes_[index].right};
        for (uint32_t c = 0; c < 2; ++c) {
            const Node &child = h.nodes_[children[c]];
            RayNode &node = h.ray_nodes_[at];
            ray_box(child.lo, child.hi, D, node.box[c]);
            node.count[c] = child.count;
            if (child.count > 0)
                node.child[c] = child.first;
            else
                h.ray_nodes_[at].child[c] = ray_node(children[c]); // may reallocate
        }
        return at;
    }

    void run() {
        const uint32_t m = h.mesh_.num_simplices;
        if (m < min_simplices || !weld()) return;
        // The build's loops report no progress of their own: the caller's loops
        // that follow count.
        ProgressPhase silent(ProgressPhase::silent);
        items.resize(m);
        for_each_index(m, 20, [&](uint64_t s) {
            Vec sum = position(corner(uint32_t(s), 0));
            for (uint32_t c = 1; c < D; ++c)
                sum = sum + position(corner(uint32_t(s), c));
            items[s] = {sum / T(D), uint32_t(s)};
        });
        Chain root = build_tree(m);
        h.closed_ = root.empty();
        // A mesh with a small boundary counts crossings too, with the strips
        // that close its boundary through infinity.
        if (!h.closed_ && use_strips(strip_count(root), m)) h.strips_ = strips(root);
        h.nodes_.shrink_to_fit();
        h.fans_.shrink_to_fit();
        h.corners_.resize(size_t(D) * m);
        h.ray_boxes_.resize(size_t(ray_box_size) * m);
        for_each_index(m, 30, [&](uint64_t i) {
            const uint32_t simplex = items[i].simplex;
            Vec lo = position(corner(simplex, 0)), hi = lo;
            for (uint32_t c = 0; c < D; ++c) {
                h.corners_[size_t(D) * i + c] = position(corner(simplex, c));
                grow(lo, hi, h.corners_[size_t(D) * i + c]);
            }
            ray_box(lo, hi, D, &h.ray_boxes_[size_t(ray_box_size) * i]);
        });
        ray_box(h.nodes_[0].lo, h.nodes_[0].hi, D, h.ray_root_);
        h.ray_nodes_.reserve(h.nodes_.size() / 2);
        if (h.nodes_[0].count == 0) ray_node(0);
        // Meshes that count ray crossings sum terms only at points near the
        // surface, where no expansion would do.
        if (tolerance > 0 && !h.closed_ && h.strips_.empty()) {
            std::vector<typename FarField<T, D>::Range> ranges(h.nodes_.size());
            node_ranges(0, 0, m, ranges);
            h.far_ = FarField<T, D>(h.corners_.data(), ranges, tolerance);
        }
    }

    // The simplices of node `index` and of its subtree, which covers `count`
    // simplices from `first` on, into `ranges`.
    void node_ranges(uint32_t index, uint32_t first, uint32_t count,
                     std::vector<typename FarField<T, D>::Range> &ranges) const {
        const bool leaf = h.nodes_[index].count > 0;
        ranges[index] = {first, count, leaf ? 0 : h.nodes_[index].right};
        if (leaf) return;
        node_ranges(index + 1, first, count / 2, ranges);
        node_ranges(h.nodes_[index].right, first + count / 2, count - count / 2, ranges);
    }
};

template <typename T, uint32_t D>
WindingHierarchy<T, D>::WindingHierarchy(const MeshView<T> &mesh, double tolerance)
    : mesh_(mesh), scaling_(mesh, D) {
    mesh_ = scaling_.mesh();
    Builder{*this, tolerance, {}, {}}.run();
}

// A checkpoint every 2^12 terms or so (checkpoint_after() itself checks less often).
template <typename T, uint32_t D> inline void WindingHierarchy<T, D>::Work::add(uint64_t n) {
    if ((terms += n) >= 4096) flush();
}
template <typename T, uint32_t D> inline void WindingHierarchy<T, D>::Work::flush() {
    const uint64_t n = terms;
    terms = 0;
    checkpoint_after(n);
}

template <typename T, uint32_t D> T WindingHierarchy<T, D>::plain_sum(Vec p, Work &work) const {
    work.add(mesh_.num_simplices);
    return plain(mesh_, p);
}

template <typename T, uint32_t D>
template <uint32_t Lanes>
void WindingHierarchy<T, D>::fan_sums(const Vec *points, uint32_t count, T *sums,
                                      Work &work) const {
    using Far = FarField<T, D>;
    static_assert(Lanes <= 32, "a lane mask is 32 bits");
    // Each lane (point) does at each node what it would do walked alone, in
    // the same order (the walks below pop nodes in increasing index, which is
    // preorder, and a lane leaves only whole subtrees), so its value has the
    // bits of its own walk; the lanes share the node fetches.
    T sigma[Lanes];
    // 3D: the exact terms where an expansion may stand in (2D adds them to
    // sigma).
    struct NoSum {};
    std::conditional_t<D == 3, HalfSolidAngleSum<T>, NoSum> exact_sums[Lanes];
    const bool far_field = !far_.empty();
    // With a far field, two phases: the walk from the root stops at each
    // lane's cut (far_field.h), evaluating what lies above it exactly, and
    // collects the cut nodes' weights; then the subtree of each cut node is
    // walked by its lane with its share of the tolerance, a lane joining
    // the walk at its cut nodes (in 2D the root is the cut: the first walk
    // ends there). Without, the first walk is all.
    static thread_local std::vector<typename Far::Cut> cut_lists[Lanes];
    // (One look-up of the thread's lists; none in 2D, which needs none.)
    std::vector<typename Far::Cut> *cuts = D == 3 ? cut_lists : nullptr;
    double weights[Lanes];
    size_t next[Lanes]; // per lane, its next cut node to walk from
    typename Far::Reach reach[Lanes];
    typename Far::Budget budget[Lanes];
    for (uint32_t i = 0; i < count; ++i) {
        sigma[i] = T(0);
        if (D == 3) cuts[i].clear();
        weights[i] = 0;
        next[i] = 0;
    }
    // A lane mask's first lane and the mask without it (a lone point's lane
    // is 0).
    auto first_lane = [](uint32_t lanes) {
        return Lanes == 1 ? 0 : uint32_t(__builtin_ctz(lanes));
    };
    auto next_lanes = [](uint32_t lanes) { return Lanes == 1 ? 0 : lanes & (lanes - 1); };
    // A node, the lanes that visit it, and per lane its parent's distance (0
    // above the cut).
    struct Entry {
        uint32_t index, lanes;
        double distance[Lanes];
    };
    Entry stack[stack_size];
    int top = 0;
    stack[top].index = 0;
    stack[top].lanes = count == 32 ? ~0u : (1u << count) - 1;
    for (uint32_t i = 0; i < Lanes; ++i)
        stack[top].distance[i] = 0;
    ++top;
    // In the second phase, the least node where a lane's next cut subtree starts.
    constexpr uint32_t none = 0xFFFFFFFFu;
    uint32_t upcoming = none;
    auto find_upcoming = [&] {
        upcoming = none;
        for (uint32_t i = 0; i < count; ++i)
            if (next[i] < cuts[i].size()) upcoming = std::min(upcoming, cuts[i][next[i]].node);
    };
    bool second = false;
    if (far_field && D == 2) { // the root is every lane's cut: the walk starts below it
        second = true;
        for (uint32_t i = 0; i < count; ++i) {
            typename Far::Cut cut;
            far_.place(0, points[i], &cut);
            budget[i] = far_.budget(cut.weight);
            reach[i] = far_.reach(budget[i], cut);
            stack[0].distance[i] = cut.distance;
        }
    }
    for (;;) {
        // The stack holds disjoint subtrees, the least index on top: a cut
        // node joins the entry of its index or goes on top.
        if (upcoming != none && (top == 0 || stack[top - 1].index >= upcoming)) {
            if (top == 0 || stack[top - 1].index > upcoming) stack[top++] = {upcoming, 0, {}};
            Entry &entry = stack[top - 1];
            for (uint32_t i = 0; i < count; ++i)
                if (next[i] < cuts[i].size() && cuts[i][next[i]].node == upcoming) {
                    const typename Far::Cut &cut = cuts[i][next[i]++];
                    reach[i] = far_.reach(budget[i], cut);
                    entry.lanes |= 1u << i;
                    entry.distance[i] = cut.distance;
                }
            find_upcoming();
        }
        if (top == 0) {
            if (second || !far_field) break;
            second = true;
            for (uint32_t i = 0; i < count; ++i)
                budget[i] = far_.budget(weights[i]);
            find_upcoming();
            if (upcoming == none) break;
            continue;
        }
        const Entry &entry = stack[--top];
        const uint32_t index = entry.index;
        const Node &node = nodes_[index];
        uint32_t below = 0; // the lanes that go on to the children
        // (Copied whole: each entry's distances are all set, its lanes' meaningful.)
        double distances[Lanes];
        std::memcpy(distances, entry.distance, sizeof distances);
        bool fars[Lanes];
        // First, per lane, the fan's test; then (below the cut) the
        // decisions on the node's expansion, made together, and the
        // expansions of the lanes that take it, evaluated together.
        uint32_t deciding = 0;
        for (uint32_t lanes = entry.lanes; lanes != 0; lanes = next_lanes(lanes)) {
            const uint32_t i = first_lane(lanes);
            const Vec p = points[i];
            bool far = false;
            if (node.fan_count != no_fan)
                for (uint32_t k = 0; k < D; ++k)
                    far = far || component(p, k) < component(node.lo, k) - node.margin ||
                          component(p, k) > component(node.hi, k) + node.margin;
            fars[i] = far;
            // A fan of at most one simplex is cheaper than an expansion, and exact.
            if (far_field && distances[i] > 0 && !(far && node.fan_count <= 1)) deciding |= 1u << i;
        }
        typename Far::Expansion expansions[Lanes];
        double values[Lanes];
        uint32_t taken = 0;                                   // the lanes whose expansions stand in
        if (Lanes == 1 || (deciding & (deciding - 1)) == 0) { // one lane (or none): alone
            const uint32_t i = first_lane(deciding | 1u << 31);
            if (deciding != 0 &&
                far_.add(index, points[i], reach[i], &distances[i], &sigma[i], &budget[i]))
                taken = deciding;
        } else {
            const uint32_t expanding =
                far_.decide(index, deciding, points, reach, distances, budget, expansions);
            if (expanding != 0) far_.evaluate(index, expanding, expansions, values);
            for (uint32_t lanes = expanding; lanes != 0; lanes &= lanes - 1) {
                const uint32_t i = uint32_t(__builtin_ctz(lanes));
                if (far_.take(expansions[i], values[i], &sigma[i], &budget[i])) taken |= 1u << i;
            }
        }
        for (uint32_t lanes = entry.lanes; lanes != 0; lanes = next_lanes(lanes)) {
            const uint32_t i = first_lane(lanes);
            const Vec p = points[i];
            double &distance = distances[i];
            const bool far = fars[i];
            HalfSolidAngleSum<T> *exact = nullptr;
            if constexpr (D == 3)
                if (far_field) exact = &exact_sums[i];
            bool hopeless = false;
            if (far_field) {
                if (distance == 0) {
                    typename Far::Cut cut;
                    const typename Far::Place place = far_.place(index, p, &cut);
                    if (place == Far::Place::cut) {
                        cuts[i].push_back(cut);
                        weights[i] += cut.weight;
                        continue;
                    }
                    hopeless = place == Far::Place::hopeless;
                } else {
                    if (taken >> i & 1) {
                        work.add(2); // an expansion costs about two terms
                        continue;
                    }
                    hopeless = node.count == 0 && node.fan_count == no_fan &&
                               far_.hopeless(index, p, reach[i]);
                }
            }
            if (far) {
                work.add(node.fan_count);
                add_terms(fans_.data() + size_t(D) * node.fan_first, node.fan_count, p, exact,
                          &sigma[i]);
                if (distance > 0) far_.exact(index, distance, &budget[i]);
                continue;
            }
            // A leaf, or a subtree that keeps no fan where no expansion can
            // stand in: its simplices in one run, in the order the walk would
            // take them.
            uint32_t run = node.count;
            if (run == 0 && node.fan_count == no_fan && (!far_field || hopeless))
                run = node.fan_first;
            if (run > 0) {
                // (In blocks, so that a run over a huge mesh still checks for a stop.)
                const Vec *c = corners_.data() + size_t(D) * node.first;
                for (uint32_t done = 0; done < run;) {
                    const uint32_t block = std::min(run - done, uint32_t(1) << 16);
                    work.add(block);
                    add_terms(c, block, p, exact, &sigma[i]);
                    c += size_t(D) * block, done += block;
                }
                if (distance > 0) far_.exact(index, distance, &budget[i]);
                continue;
            }
            below |= 1u << i;
        }
        if (below == 0) continue;
        // (Both children are visited soon: their nodes are fetched meanwhile.)
        __builtin_prefetch(&nodes_[node.right]);
        __builtin_prefetch(&nodes_[index + 1]);
        if (far_field) far_.prefetch(node.right), far_.prefetch(index + 1);
        const uint32_t children[2] = {node.right, index + 1};
        for (uint32_t child : children) {
            Entry &pushed = stack[top++];
            pushed.index = child, pushed.lanes = below;
            std::memcpy(pushed.distance, distances, sizeof distances);
        }
    }
    for (uint32_t i = 0; i < count; ++i)
        if constexpr (D == 3)
            sums[i] = exact_sums[i].empty() ? sigma[i] : T(exact_sums[i].value() + sigma[i]);
        else
            sums[i] = sigma[i];
}

namespace {

// The signed crossing of the ray p + t (1, 0), t > 0, with the segment c[0] ->
// c[1]: +1 upwards, -1 downwards, 0 none. False when p lies within rounding of
// the segment, where the count would not be certain.
template <typename T> inline bool ray_crossing(const Vec2<T> *c, Vec2<T> p, int64_t *count) {
    const T eps = std::numeric_limits<T>::epsilon();
    const Vec2<T> a = c[0], b = c[1];
    const bool up_a = a.y > p.y, up_b = b.y > p.y; // exact: the half-open rule
    const bool straddles = up_a != up_b;
    // Off the segment's box, p is certainly not on it and (not straddling) not crossed.
    if (!straddles && (p.x < std::fmin(a.x, b.x) || p.x > std::fmax(a.x, b.x) ||
                       p.y < std::fmin(a.y, b.y) || p.y > std::fmax(a.y, b.y)))
        return true;
    const Vec2<T> A = a - p, B = b - p;
    const T s = A.x * B.y - A.y * B.x;
    // The differences, both products and the subtraction round: 4 eps of the
    // magnitudes bound the error; twice that for safety.
    const T bound = T(8) * eps * (std::fabs(A.x * B.y) + std::fabs(A.y * B.x));
    if (!(std::fabs(s) > bound)) return false;
    if (straddles && (s > T(0)) == up_b) *count += up_b ? 1 : -1;
    return true;
}

// The same for the ray p + t (1, 0, 0) and the triangle c[0], c[1], c[2]: +1 when
// it leaves through the side that (b - a) x (c - a) faces, -1 when it enters.
template <typename T> inline bool ray_crossing(const Vec3<T> *c, Vec3<T> p, int64_t *count) {
    const T eps = std::numeric_limits<T>::epsilon();
    const T k = T(8) * eps;
    const Vec3<T> A = c[0] - p, B = c[1] - p, C = c[2] - p;
    // Twice the signed areas, in the (y, z) plane, of the triangles that p's
    // projection forms with each edge; p's projection is inside when all three
    // have one sign, and their sum is twice the normal's x component.
    const T w[3] = {B.y * C.z - B.z * C.y, C.y * A.z - C.z * A.y, A.y * B.z - A.z * B.y};
    const T m[3] = {std::fabs(B.y * C.z) + std::fabs(B.z * C.y),
                    std::fabs(C.y * A.z) + std::fabs(C.z * A.y),
                    std::fabs(A.y * B.z) + std::fabs(A.z * B.y)};
    bool positive = false, negative = false, uncertain = false;
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(w[i]) > k * m[i]))
            uncertain = true;
        else if (w[i] > T(0))
            positive = true;
        else
            negative = true;
    }
    if (positive && negative) return true; // certainly outside the projection
    if (uncertain) return false;
    // The crossing lies at t = det(A, B, C) / n.x; det is the triple product.
    const T det =
        ((T(0) + A.x * w[0]) + A.y * (B.z * C.x - B.x * C.z)) + A.z * (B.x * C.y - B.y * C.x);
    const T perm = std::fabs(A.x) * m[0] +
                   std::fabs(A.y) * (std::fabs(B.z * C.x) + std::fabs(B.x * C.z)) +
                   std::fabs(A.z) * (std::fabs(B.x * C.y) + std::fabs(B.y * C.x));
    if (!(std::fabs(det) > T(2) * k * perm)) return false;
    if ((det > T(0)) == positive) *count += positive ? 1 : -1;
    return true;
}

} // namespace

template <typename T, uint32_t D>
bool WindingHierarchy<T, D>::leaf_crossings(uint32_t first, uint32_t count, Vec p,
                                            int64_t *crossings) const {
    const float *box = ray_boxes_.data() + size_t(ray_box_size) * first;
    const Vec *c = corners_.data() + size_t(D) * first;
    for (uint32_t i = 0; i < count; ++i, box += ray_box_size, c += D)
        // Off its box the ray certainly misses the simplex.
        if (ray_meets(box, p) && !ray_crossing(c, p, crossings)) return false;
    return true;
}

template <typename T, uint32_t D>
bool WindingHierarchy<T, D>::count_crossings(Vec p, int64_t *count, Work &work) const {
    *count = 0;
    const Node &root = nodes_[0];
    if (!ray_meets(ray_root_, p)) return true;
    if (root.count > 0) {
        work.add(root.count);
        return leaf_crossings(root.first, root.count, p, count);
    }
    // The simplices tested, counted here and handed on once.
    uint64_t tested = 0;
    uint32_t stack[stack_size];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const RayNode &node = ray_nodes_[stack[--top]];
        for (uint32_t c = 0; c < 2; ++c) {
            if (!ray_meets(node.box[c], p)) continue;
            if (node.count[c] == 0) {
                stack[top++] = node.child[c];
                continue;
            }
            tested += node.count[c];
            if (!leaf_crossings(node.child[c], node.count[c], p, count)) {
                work.add(tested);
                return false;
            }
        }
    }
    work.add(tested);
    return true;
}

template <typename T, uint32_t D> int WindingHierarchy<T, D>::crossing_parity(Vec p) const {
    if (!all_finite(p, D)) return -1;
    Vec scaled;
    bool far = false;
    p = *scaling_.apply(&p, 1, &scaled, &far);
    if (far) return 0; // so far out that no ray from it meets the mesh
    int64_t crossings = 0;
    if (nodes_.empty()) { // too small for a hierarchy: every simplex
        Vec c[D];
        for (uint32_t s = 0; s < mesh_.num_simplices; ++s) {
            for (uint32_t k = 0; k < D; ++k) {
                load_corner(mesh_.vertices, mesh_.simplices, s, k, c[k]);
                if (!all_finite(c[k], D)) return -1;
            }
            if (!ray_crossing(c, p, &crossings)) return -1;
        }
    } else {
        Work work;
        const bool certain = count_crossings(p, &crossings, work);
        work.flush();
        if (!certain) return -1;
    }
    // A crossing adds +1 or -1, which have the same parity.
    return int(crossings & 1);
}

template <typename T, uint32_t D> T WindingHierarchy<T, D>::winding_number_by_fans(Vec p) const {
    p = p * scaling_.scale();
    Work work;
    T value;
    if (nodes_.empty() || !all_finite(p, D))
        value = plain_sum(p, work);
    else
        fan_sums<1>(&p, 1, &value, work), value /= T(two_pi);
    work.flush();
    return value;
}

template <typename T, uint32_t D> T WindingHierarchy<T, D>::winding_number(Vec p) const {
    T value;
    winding_numbers(&p, 1, &value);
    return value;
}

// Whether the n points lie in a box whose sides are at most 1/16 of the
// mesh's box (Monte Carlo's samples of one voxel do; random points do not).
template <typename T, uint32_t D>
bool WindingHierarchy<T, D>::close_together(const Vec *p, uint32_t n) const {
    for (uint32_t k = 0; k < D; ++k) {
        T lo = component(p[0], k), hi = lo;
        for (uint32_t j = 1; j < n; ++j)
            lo = std::fmin(lo, component(p[j], k)), hi = std::fmax(hi, component(p[j], k));
        if (!((hi - lo) * T(16) <= component(nodes_[0].hi, k) - component(nodes_[0].lo, k)))
            return false;
    }
    return true;
}

template <typename T, uint32_t D>
void WindingHierarchy<T, D>::winding_numbers(const Vec *points, uint32_t count, T *values) const {
    Vec scaled[batch];
    bool far[batch] = {};
    points = scaling_.apply(points, count, scaled, far);
    double strips[batch];
    bool certain[batch];
    if (!strips_.empty()) {
        if (count == 1)
            strips_.template winding_numbers<1>(points, 1, strips, certain);
        else
            strips_.template winding_numbers<batch>(points, count, strips, certain);
    }
    Work work{uint64_t(count) * strips_.size()};
    // The points that sum terms, walked together.
    uint32_t pack[batch], packed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Vec p = points[i];
        int64_t crossings;
        if (nodes_.empty() || !all_finite(p, D))
            values[i] = plain_sum(p, work);
        else if (closed_ && count_crossings(p, &crossings, work))
            values[i] = T(crossings);
        else if (!strips_.empty() && certain[i] && count_crossings(p, &crossings, work))
            values[i] = T(double(crossings) + strips[i]);
        else
            pack[packed++] = i;
    }
    if (packed > 0) {
        Vec p[batch];
        T sums[batch];
        for (uint32_t j = 0; j < packed; ++j)
            p[j] = points[pack[j]];
        // Points far apart share few nodes, and sharing the walk then costs
        // more than it saves (the values are the same either way).
        if (packed == 1 || !close_together(p, packed))
            for (uint32_t j = 0; j < packed; ++j)
                fan_sums<1>(p + j, 1, sums + j, work);
        else
            fan_sums<batch>(p, packed, sums, work);
        for (uint32_t j = 0; j < packed; ++j)
            values[pack[j]] = sums[j] / T(two_pi);
    }
    for (uint32_t i = 0; i < count; ++i)
        if (far[i]) values[i] = T(0);
    work.flush();
}

template class WindingHierarchy<float, 2>;
template class WindingHierarchy<double, 2>;
template class WindingHierarchy<float, 3>;
template class WindingHierarchy<double, 3>;

} // namespace quor
