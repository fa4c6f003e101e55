// How an entry of quor/voxelize.h reaches its kernel. Every kernel writes one
// axis order of cells (x-last for Monte Carlo, x-first for the closed form);
// on a grid of the other order the entry hands it the mesh with its axes
// reversed, (x, y, z) -> (z, y, x), and the corners of every simplex in
// reverse order so that its orientation stays (a reflection and a reversal).
// The kernel's grid of that mesh is then the caller's grid of the mesh itself,
// cell for cell, and the kernel keeps its own order of arithmetic and its
// contiguous writes. Tangents are read with their rows reversed; gradients are
// summed apart and added back, rows reversed, when the call ends (also when it
// ends early, so that the output holds the partial sums).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quor/domain_map.h"
#include "quor/grid.h"
#include "quor/threads.h"
#include "quor/voxelize.h"

namespace quor {

template <uint32_t D, typename T> class KernelCall {
  public:
    // The call of an entry on `grid` to a kernel of order `kernel_order`, with
    // `progress` installed (when set) while this lives.
    KernelCall(const Mesh<T> &mesh, const GridShape<D> &grid, AxisOrder kernel_order,
               const CallMonitor *progress);
    ~KernelCall();
    KernelCall(const KernelCall &) = delete;
    KernelCall &operator=(const KernelCall &) = delete;

    // The mesh as the kernel reads it.
    const Mesh<T> &mesh() const { return mesh_; }

    // The domain map as the kernel applies it.
    DomainMap<D> domain(const DomainMap<D> &map) const;

    // Tangents `d_vertices` (#n by D) as the kernel reads them.
    const T *tangent(const T *d_vertices);

    // Where the kernel adds the gradient meant for `d_vertices` (#n by D).
    T *gradient(T *d_vertices);

  private:
    bool reversed_;
    Mesh<T> mesh_;
    std::vector<T> vertices_, tangent_, gradient_;
    std::vector<uint32_t> simplices_;
    T *gradient_target_ = nullptr;
    std::optional<ScopedCallMonitor> monitor_;
};

} // namespace quor
