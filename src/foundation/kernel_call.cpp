/*
 * Decides once, in the constructor, whether the grid's axis order differs from the kernel's. If
 * the orders agree, the caller's pointers pass straight through and nothing is copied. Otherwise
 * the kernel works on reversed copies owned by this object, so it has to outlive the kernel's run,
 * and the gradient reaches the caller's array only in the destructor.
 */
#include "kernel_call.h"

#include <utility>

namespace quor {

namespace {

// Every row of `rows` (#n by D) with its components in reverse order.
template <uint32_t D, typename T> std::vector<T> reversed_rows(const T *rows, uint32_t n) {
    std::vector<T> out(size_t(n) * D);
    for (size_t i = 0; i < n; ++i)
        for (uint32_t a = 0; a < D; ++a)
            out[i * D + a] = rows[i * D + (D - 1 - a)];
    return out;
}

} // namespace

template <uint32_t D, typename T>
KernelCall<D, T>::KernelCall(const Mesh<T> &mesh, const GridShape<D> &grid, AxisOrder kernel_order,
                             const CallMonitor *progress)
    : reversed_(grid.order != kernel_order), mesh_(mesh) {
    if (progress) monitor_.emplace(*progress);
    if (!reversed_) return;
    vertices_ = reversed_rows<D>(mesh.vertices, mesh.num_vertices);
    // A simplex has D corners, as a vertex has D coordinates, so the same helper reverses both.
    simplices_ = reversed_rows<D>(mesh.simplices, mesh.num_simplices);
    mesh_.vertices = vertices_.data();
    mesh_.simplices = simplices_.data();
}

template <uint32_t D, typename T> KernelCall<D, T>::~KernelCall() {
    // Null unless gradient() ran on a reversed call, so other calls add nothing here. The caller's
    // array must still exist at this point.
    if (!gradient_target_) return;
    const size_t n = size_t(mesh_.num_vertices);
    for (size_t i = 0; i < n; ++i)
        for (uint32_t a = 0; a < D; ++a)
            gradient_target_[i * D + a] += gradient_[i * D + (D - 1 - a)];
}

template <uint32_t D, typename T>
DomainMap<D> KernelCall<D, T>::domain(const DomainMap<D> &map) const {
    if (!reversed_) return map;
    DomainMap<D> r = map;
    if constexpr (D == 2) {
        std::swap(r.center.x, r.center.y);
        std::swap(r.scale.x, r.scale.y);
    } else {
        // The middle axis y keeps its place when three axes are reversed.
        std::swap(r.center.x, r.center.z);
        std::swap(r.scale.x, r.scale.z);
    }
    return r;
}

template <uint32_t D, typename T> const T *KernelCall<D, T>::tangent(const T *d_vertices) {
    if (!reversed_) return d_vertices;
    tangent_ = reversed_rows<D>(d_vertices, mesh_.num_vertices);
    return tangent_.data();
}

template <uint32_t D, typename T> T *KernelCall<D, T>::gradient(T *d_vertices) {
    if (!reversed_) return d_vertices;
    // Starts from zero because the destructor adds this buffer to what the caller's array already
    // holds.
    gradient_.assign(size_t(mesh_.num_vertices) * D, T(0));
    gradient_target_ = d_vertices;
    return gradient_.data();
}

template class KernelCall<2, float>;
template class KernelCall<2, double>;
template class KernelCall<3, float>;
template class KernelCall<3, double>;

} // namespace quor
