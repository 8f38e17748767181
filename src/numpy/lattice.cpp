// qor_numpy's lattice loop: the squared norm of points of any dimension.
#include "numpy/loop.hpp"

#include "kernels/squares/sums.hpp"
#include "numpy/loops.hpp"
#include "numpy/vector_reduce.hpp"

namespace qor::numpy {

int norm_squared_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                      LoopArgs strides, NpyAuxData*) {
  return vector_reduce_loop("norm_squared", squares::Finish::sum, data, dimensions, strides);
}

}  // namespace qor::numpy
