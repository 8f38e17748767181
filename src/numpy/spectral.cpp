// qor_numpy's spectral loop: one flow step of every pair. (spectral_flow, the
// trajectories, has its own argument handling: spectral_flow.cpp.)
#include "numpy/loop.hpp"

#include <cstddef>

#include "kernels/spectral/spectral.hpp"
#include "numpy/element_order.hpp"
#include "numpy/loops.hpp"
#include "numpy/strided.hpp"
#include "runtime/elements.hpp"

namespace qor::numpy {

// Operands 0 and 1 hold x and y, 2 and 3 receive the stepped pair; each moves by its own byte
// stride, so an input with stride 0 gives every element the same value.
int flow_step_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions, LoopArgs strides,
                   NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  return guarded("spectral_flow_step", [&] {
    const auto body = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        // Both inputs are read before either result is stored, so an output may share memory with
        // its own element's inputs.
        const double x = load(at_index(data[0], strides[0], i));
        const double y = load(at_index(data[1], strides[1], i));
        const spectral::Pair p = spectral::step(x, y);
        store(at_index(data[2], strides[2], i), p.x);
        store(at_index(data[3], strides[3], i), p.y);
      }
    };
    // The last argument tells whether elements depend on each other through shared memory, where
    // their order would change the results.
    run_elements(n, body, ElementCost{spectral::kStepOperations},
                 elements_depend(data, strides, n, 2, 4));
  });
}

}  // namespace qor::numpy
