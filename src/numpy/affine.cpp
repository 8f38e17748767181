// The affine map of points by a 3 x 4 matrix [R | t], (3,4),(3)->(3): PGA's motor matrix on a point
// cloud. Each output component is ((R[i][0] x + R[i][1] y) + R[i][2] z) + t[i], in that order,
// every product rounded on its own (no fused multiply-add), so every element's bits are fixed by
// its operands alone, whatever the thread count.
#include "numpy/loop.hpp"

#include <cstddef>
#include <cstring>

#include "numpy/element_order.hpp"
#include "numpy/loops.hpp"
#include "runtime/elements.hpp"

namespace qor::numpy {
namespace {

// Whatever the operand's alignment.
inline double at(const char* p, npy_intp offset) {
  double v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

}  // namespace

int affine_points_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                       LoopArgs strides, NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  return guarded("affine_points", [&] {
    // strides: the three batch strides, then m's row and column, x's and out's component strides.
    const npy_intp sm = strides[0], sx = strides[1], so = strides[2];
    const npy_intp row = strides[3], col = strides[4], cx = strides[5], co = strides[6];
    const char* const m0 = data[0];
    const char* const x0 = data[1];
    char* const o0 = data[2];
    const BatchOperand outputs[] = {{o0, so, co, 3}};
    // The matrix as its three rows, each four doubles `col` apart.
    const BatchOperand inputs[] = {
        {m0, sm, col, 4}, {m0 + row, sm, col, 4}, {m0 + 2 * row, sm, col, 4}, {x0, sx, cx, 3}};
    const bool in_order = elements_depend(outputs, inputs, n);
    const auto body = [&](std::size_t lo, std::size_t hi) {
      // Locals of the body's own: a store through the output could alias the captures, which
      // would then be read again for every element.
      const npy_intp m_step = sm, x_step = sx, out_step = so, m_row = row, m_col = col,
                     x_inner = cx, out_inner = co;
      const char* const m_base = m0;
      const char* const x_base = x0;
      char* const out_base = o0;
      for (std::size_t p = lo; p < hi; ++p) {
        const auto k = static_cast<npy_intp>(p);
        const char* const m = m_base + k * m_step;
        const char* const x = x_base + k * x_step;
        // Every input read before any output is written: out may be x itself.
        const double x1 = at(x, 0), x2 = at(x, x_inner), x3 = at(x, 2 * x_inner);
        double r[3];
        for (npy_intp i = 0; i < 3; ++i) {
          const char* const mi = m + i * m_row;
          double s = at(mi, 0) * x1;
          s = s + at(mi, m_col) * x2;
          s = s + at(mi, 2 * m_col) * x3;
          r[i] = s + at(mi, 3 * m_col);
        }
        char* const o = out_base + k * out_step;
        for (npy_intp i = 0; i < 3; ++i) std::memcpy(o + i * out_inner, &r[i], sizeof(double));
      }
    };
    run_elements(n, body, ElementCost{24}, in_order);
  });
}

}  // namespace qor::numpy
