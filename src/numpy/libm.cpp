// The C library's sin, cos, sinh, cosh, log and atan2 over strided float64
// operands, element by element in order, each element's value the function's
// own. The loops pass the flags their elements raise on to NumPy (under
// np.errstate), from whichever thread ran them, as NumPy's own ufuncs do.
#include "numpy/loop.hpp"

#include <cmath>
#include <cstddef>
#include <span>

#include "numpy/element_order.hpp"
#include "numpy/libm.hpp"
#include "numpy/strided.hpp"
#include "runtime/elements.hpp"

namespace qor::numpy {
namespace {

// A C library call is some tens of operations.
constexpr ElementCost kCallCost{64};

struct Sin {
  static constexpr const char* name = "sin";
  static double of(double x) noexcept { return std::sin(x); }
};
struct Cos {
  static constexpr const char* name = "cos";
  static double of(double x) noexcept { return std::cos(x); }
};
struct Sinh {
  static constexpr const char* name = "sinh";
  static double of(double x) noexcept { return std::sinh(x); }
};
struct Cosh {
  static constexpr const char* name = "cosh";
  static double of(double x) noexcept { return std::cosh(x); }
};
struct Log {
  static constexpr const char* name = "log";
  // Below zero (-inf included) the NaN an invalid operation makes, with the same invalid flag:
  // C libraries differ in which NaN their log returns there (the release wheel binds an older
  // entry point than a build on a newer system does), the hardware's does not.
  static double of(double x) noexcept { return x < 0.0 ? (x - x) / (x - x) : std::log(x); }
};
struct Atan2 {
  static constexpr const char* name = "arctan2";
  static double of(double y, double x) noexcept { return std::atan2(y, x); }
};

// Elements [lo, hi) of an F of kIn operands, written to operand kIn.
template <class F, int kIn>
void apply(char* const* data, LoopArgs strides, std::size_t lo, std::size_t hi) {
  for (std::size_t i = lo; i < hi; ++i) {
    const double x = load(at_index(data[0], strides[0], i));
    if constexpr (kIn == 1) {
      store(at_index(data[1], strides[1], i), F::of(x));
    } else {
      const double y = load(at_index(data[1], strides[1], i));
      store(at_index(data[2], strides[2], i), F::of(x, y));
    }
  }
}

template <class F, int kIn>
int libm_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions, LoopArgs strides,
              NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  ElementFlags flags;
  return flags.raise_after(guarded(F::name, [&] {
    const auto body = [&](std::size_t lo, std::size_t hi) {
      flags.run([&] { apply<F, kIn>(data, strides, lo, hi); });
    };
    run_elements(n, body, kCallCost, elements_depend(data, strides, n, kIn, kIn + 1));
  }));
}

constexpr int D = NPY_DOUBLE;

constexpr LoopDef sin_loops[] = {{&libm_loop<Sin, 1>, {D, D}}};
constexpr LoopDef cos_loops[] = {{&libm_loop<Cos, 1>, {D, D}}};
constexpr LoopDef sinh_loops[] = {{&libm_loop<Sinh, 1>, {D, D}}};
constexpr LoopDef cosh_loops[] = {{&libm_loop<Cosh, 1>, {D, D}}};
constexpr LoopDef log_loops[] = {{&libm_loop<Log, 1>, {D, D}}};
constexpr LoopDef atan2_loops[] = {{&libm_loop<Atan2, 2>, {D, D, D}}};

constexpr UfuncDef unary(const char* name, const char* doc, std::span<const LoopDef> loops) {
  return {.name = name,
          .doc = doc,
          .nin = 1,
          .nout = 1,
          .loops = loops,
          .promoter = &promote<2, -1>,
          .floating_point_errors = true};
}

// Private: the models (qor_numpy._models) are their API.
const NamedUfunc table[] = {
    {"_libm_sin", unary("sin", "sin(x)\n\nThe C library's sin of each element.", sin_loops)},
    {"_libm_cos", unary("cos", "cos(x)\n\nThe C library's cos of each element.", cos_loops)},
    {"_libm_sinh", unary("sinh", "sinh(x)\n\nThe C library's sinh of each element.", sinh_loops)},
    {"_libm_cosh", unary("cosh", "cosh(x)\n\nThe C library's cosh of each element.", cosh_loops)},
    {"_libm_log", unary("log", "log(x)\n\nThe C library's log of each element.", log_loops)},
    {"_libm_arctan2",
     {.name = "arctan2",
      .doc = "arctan2(y, x)\n\nThe C library's atan2(y, x) of each pair of elements.",
      .nin = 2,
      .nout = 1,
      .loops = atan2_loops,
      .promoter = &promote<3, -1>,
      .floating_point_errors = true}},
};

}  // namespace

std::span<const NamedUfunc> libm_ufuncs() noexcept { return table; }

}  // namespace qor::numpy
