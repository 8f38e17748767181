// qor_numpy's Clifford loop: geometric_product, (d),(d),(m)->(d), with a
// signature of int8, int64 or uint64 entries.
#include "numpy/loop.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/clifford/clifford.hpp"
#include "kernels/clifford/engines.hpp"
#include "kernels/clifford/laid_out.hpp"
#include "numpy/element_order.hpp"
#include "numpy/loops.hpp"
#include "numpy/signature_check.hpp"
#include "numpy/strided.hpp"
#include "runtime/elements.hpp"

namespace qor::numpy {

// Before any output exists: the generator count and d == 2**m.
int geometric_product_core_dims(PyUFuncObject*, npy_intp* sizes) {
  const npy_intp d = sizes[0];
  const npy_intp m = sizes[1];
  if (m > static_cast<npy_intp>(clifford::kMaxGenerators)) {
    PyErr_Format(PyExc_ValueError,
                 "geometric_product: a signature of %zd generators is more than the %zu "
                 "supported",
                 static_cast<Py_ssize_t>(m), clifford::kMaxGenerators);
    return -1;
  }
  const npy_intp dim = npy_intp{1} << m;
  if (d != dim) {
    PyErr_Format(PyExc_ValueError,
                 "geometric_product: multivectors of %zd coefficients do not match a signature "
                 "of %zd generators, which needs 2**%zd = %zd",
                 static_cast<Py_ssize_t>(d), static_cast<Py_ssize_t>(m), static_cast<Py_ssize_t>(m),
                 static_cast<Py_ssize_t>(dim));
    return -1;
  }
  return 0;
}

namespace {

// Signature entries of one pair, as int8. For int64 input every entry must be
// in range; the check of the whole batch comes before any product.
template <class Entry>
void read_signature(const char* p, npy_intp step, std::size_t m, std::vector<std::int8_t>& out) {
  out.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    Entry v;
    std::memcpy(&v, p + static_cast<npy_intp>(k) * step, sizeof v);
    out[k] = static_cast<std::int8_t>(v);
  }
}

template <class Entry>
void check_signature_range(const char* p, npy_intp step, std::size_t m) {
  if constexpr (!std::is_same_v<Entry, std::int8_t>) {
    for (std::size_t k = 0; k < m; ++k) {
      Entry v;
      std::memcpy(&v, p + static_cast<npy_intp>(k) * step, sizeof v);
      bool below = false;
      if constexpr (std::is_signed_v<Entry>) below = v < std::numeric_limits<std::int8_t>::min();
      if (below || v > static_cast<Entry>(std::numeric_limits<std::int8_t>::max())) {
        throw signature_out_of_range(k, v);
      }
    }
  }
}

template <class Entry>
int geometric_product_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                           LoopArgs strides, NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  const auto d = static_cast<std::size_t>(dimensions[1]);
  const auto m = static_cast<std::size_t>(dimensions[2]);
  const npy_intp sa = strides[0], sb = strides[1], ss = strides[2], so = strides[3];
  const npy_intp ca = strides[4], cb = strides[5], cs = strides[6], co = strides[7];
  return guarded("geometric_product", [&] {
    // The call's signatures, whole, when NumPy may cut them into several
    // loop calls (one per pair): the first loop call checks them all before
    // any product, and the later ones find none.
    PyArrayObject* const all_signatures = take_pending_signatures();
    if (n == 0) return;
    if constexpr (!std::is_same_v<Entry, std::int8_t>) {
      if (all_signatures != nullptr) check_all_signatures<Entry>(all_signatures, m);
    }
    // One signature for the whole batch (stride 0): checked and planned once.
    const bool shared = ss == 0 || n == 1;
    for (std::size_t i = 0; i < (shared ? 1 : n); ++i)
      check_signature_range<Entry>(at_index(data[2], ss, i), cs, m);
    // The first pair's plan serves the whole batch when the signature is
    // shared; otherwise it only sizes the grain.
    std::vector<std::int8_t> first_signature;
    read_signature<Entry>(data[2], cs, m, first_signature);
    if (shared && clifford::choose_engine({.generators = m, .pairs = n, .strided = true}) ==
                      clifford::Engine::laid_out) {
      // The whole batch through one laid-out set of terms, a block of pairs at a time (capacity,
      // bounds and zero-fill are settled by the shape).
      const clifford::LaidOutTerms terms(first_signature);
      const simd::Strided a = {data[0], sa, ca};
      const simd::Strided b = {data[1], sb, cb};
      const simd::StridedOut out = {data[3], so, co};
      const bool in_order = elements_depend(out, d, {a, b}, d, n);
      const simd::Route route = route_for(in_order);
      const auto body = [&](std::size_t lo, std::size_t hi) {
        terms.products(from(a, lo), from(b, lo), from(out, lo), hi - lo, route);
      };
      run_elements(n, body, ElementCost{3 * d * d}, in_order);
      return;
    }
    const clifford::Plan first_plan(first_signature, shared ? n : 1);
    const clifford::Plan* const shared_plan = shared ? &first_plan : nullptr;

    const auto body = [&](std::size_t lo, std::size_t hi) {
      std::vector<double> a_scratch;
      std::vector<double> b_scratch;
      std::vector<double> out_scratch;
      // Pairs with their own signatures keep the last plan while the
      // signature repeats.
      std::vector<std::int8_t> signature;
      std::vector<std::int8_t> planned;
      std::optional<clifford::Plan> own_plan;
      for (std::size_t i = lo; i < hi; ++i) {
        const clifford::Plan* plan = shared_plan;
        if (plan == nullptr) {
          read_signature<Entry>(at_index(data[2], ss, i), cs, m, signature);
          if (!own_plan || signature != planned) {
            own_plan.emplace(signature, 1);
            planned = signature;
          }
          plan = &*own_plan;
        }
        const char* pa = at_index(data[0], sa, i);
        const char* pb = at_index(data[1], sb, i);
        char* po = at_index(data[2 + 1], so, i);
        if (clifford::choose_engine({.generators = m}) == clifford::Engine::laid_out) {
          // The terms the shared-signature batches take (one pair, read whole before its product
          // is written).
          clifford::laid_out_products(shared ? first_signature : signature, {pa, 0, ca},
                                      {pb, 0, cb}, {po, 0, co}, 1, simd::Route::scalar);
          continue;
        }
        const auto a = vector_at(pa, ca, d, a_scratch);
        const auto b = vector_at(pb, cb, d, b_scratch);
        // The product reads both operands while it writes, so it goes
        // straight into the output only when that is contiguous and no input.
        if (may_write_in_place({po, co, d}, {{pa, ca, d}, {pb, cb, d}})) {
          plan->product(a, b, {reinterpret_cast<double*>(po), d});
        } else {
          out_scratch.resize(d);
          plan->product(a, b, out_scratch);
          scatter(out_scratch, po, co);
        }
      }
    };
    const bool in_order =
        elements_depend({data[3], so, co}, d, {{data[0], sa, ca}, {data[1], sb, cb}}, d, n);
    run_elements(n, body, ElementCost{first_plan.operations_per_pair()}, in_order);
  });
}

}  // namespace

int geometric_product_int8_loop(PyArrayMethod_Context* context, char* const* data,
                                LoopArgs dimensions, LoopArgs strides, NpyAuxData* aux) {
  return geometric_product_loop<std::int8_t>(context, data, dimensions, strides, aux);
}

int geometric_product_int64_loop(PyArrayMethod_Context* context, char* const* data,
                                 LoopArgs dimensions, LoopArgs strides, NpyAuxData* aux) {
  return geometric_product_loop<std::int64_t>(context, data, dimensions, strides, aux);
}

int geometric_product_uint64_loop(PyArrayMethod_Context* context, char* const* data,
                                  LoopArgs dimensions, LoopArgs strides, NpyAuxData* aux) {
  return geometric_product_loop<std::uint64_t>(context, data, dimensions, strides, aux);
}

}  // namespace qor::numpy
