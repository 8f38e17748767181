// The loop of the compact multivector gufuncs: a batch through the ufunc's
// plan, four elements at a time in lanes and the rest one at a time, spread
// over the workers where the elements may run in any order.
#include "numpy/compact_loop.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ranges>
#include <vector>

#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/compact_plan.hpp"
#include "numpy/element_order.hpp"
#include "numpy/strided.hpp"
#include "runtime/elements.hpp"

namespace qor::numpy {
namespace {

namespace compact = clifford::compact;

const CompactUfunc& compact_of(PyArrayMethod_Context* context) {
  auto* ufunc = reinterpret_cast<PyUFuncObject*>(context->caller);
  return *static_cast<const CompactUfunc*>(ufunc->data[0]);
}

// Operand k's core step (k = nin: the result's). A third input is one double per element, with no
// core axis, so the result's core step follows the first two inputs'.
npy_intp core_step_of(LoopArgs strides, int nin, int k) {
  const int cored = std::min(nin, 2);
  if (k == nin) return strides[nin + 1 + cored];
  return k < 2 ? strides[nin + 1 + k] : static_cast<npy_intp>(sizeof(double));
}

// One piece of a batch: four elements at a time through the lanes of the
// plan, each operand's coefficients interleaved lane by lane, then the rest
// one at a time. Every element's bits are those of its own product either way.
// A third input is gathered right after the second, where the plan reads it.
class Piece {
 public:
  Piece(const compact::AnyPlan& plan, char* const* data, LoopArgs strides,
        const compact::FixedFirst* fixed, bool in_order)
      : plan_(plan),
        data_(data),
        strides_(strides),
        nin_(static_cast<int>(plan.inputs())),
        fixed_(fixed),
        in_order_(in_order),
        in0_(plan.size(0)),
        in1_(nin_ >= 2 ? plan.size(1) : 0),
        in2_(nin_ == 3 ? plan.size(2) : 0),
        out_(plan.out_size()),
        extra_(plan.scratch_size()) {
    // One allocation per piece: the operands, the result and a sandwich's
    // intermediate, each room for four elements.
    scratch_.resize(compact::kLanes * (in0_ + in1_ + in2_ + out_ + extra_));
  }

  void run(std::size_t lo, std::size_t hi) {
    std::size_t i = lo;
    if (rows(lo, hi)) return;
    if (!plan_.lanes()) {
      for (; i < hi; ++i) in_place(i);
      return;
    }
    for (; hi - i >= compact::kLanes; i += compact::kLanes) four(i);
    for (; i < hi; ++i) one(i);
  }

 private:
  static constexpr std::size_t L = compact::kLanes;

  const char* element(int k, std::size_t i) const { return at_index(data_[k], strides_[k], i); }
  // Operand k's core step (k = nin_: the result's).
  npy_intp core_step(int k) const { return core_step_of(strides_, nin_, k); }
  std::size_t length(int k) const {
    return k == nin_ ? out_ : k == 0 ? in0_ : k == 1 ? in1_ : in2_;
  }

  // A plan's scratch for one element (a sandwich's intermediate).
  double* middle() { return scratch_.data() + in0_ + in1_ + in2_ + out_; }

  // Whether operand k's elements from lo on are each contiguous aligned doubles, at aligned
  // steps: what the plan's compiled rows read and write in place.
  bool contiguous_rows(int k, std::size_t lo) const {
    const auto aligned = [](std::uintptr_t v) { return v % alignof(double) == 0; };
    const std::size_t n = length(k);
    return (n <= 1 || core_step(k) == static_cast<npy_intp>(sizeof(double))) &&
           aligned(reinterpret_cast<std::uintptr_t>(element(k, lo))) &&
           aligned(static_cast<std::uintptr_t>(strides_[k]));
  }

  // Elements [lo, hi) through the plan's rows, where it has them and the elements may
  // run in any order: straight from and into the arrays where the output meets no input, else
  // into a block of results first, each block's inputs read before its results are stored (as
  // four() reads its four). Returns whether it ran them.
  bool rows(std::size_t lo, std::size_t hi) {
    if (!plan_.rows() || fixed_ != nullptr || in_order_) return false;
    for (int k = 0; k < nin_; ++k)
      if (!contiguous_rows(k, lo)) return false;
    const auto count = hi - lo;
    // (A plan of one input reads no second: it gets the first again.)
    const int second = nin_ >= 2 ? 1 : 0;
    const auto* const a = reinterpret_cast<const double*>(element(0, lo));
    const auto* const b = reinterpret_cast<const double*>(element(second, lo));
    char* const po = at_index(data_[nin_], strides_[nin_], lo);
    const auto extent = [&](const char* p, int k) {
      return extent_of(p, strides_[k], count, length(k) * sizeof(double));
    };
    const Extent written = extent(po, nin_);
    bool apart = contiguous_rows(nin_, lo);
    for (int k = 0; k < nin_ && apart; ++k) apart = !overlaps(written, extent(element(k, lo), k));
    if (apart) {
      rows_into(lo, a, b, reinterpret_cast<double*>(po), count, strides_[nin_]);
      return true;
    }
    constexpr std::size_t kBlock = 64;
    block_.resize(kBlock * out_);
    const auto size = static_cast<npy_intp>(out_ * sizeof(double));
    const npy_intp step = core_step(nin_);
    for (std::size_t i = 0; i < count; i += kBlock) {
      const std::size_t m = std::min(kBlock, count - i);
      rows_into(lo + i, reinterpret_cast<const double*>(element(0, lo + i)),
                reinterpret_cast<const double*>(element(second, lo + i)), block_.data(), m, size);
      for (std::size_t r = 0; r < m; ++r) {
        char* const row = at_index(data_[nin_], strides_[nin_], lo + i + r);
        for (std::size_t k = 0; k < out_; ++k)
          store(row + static_cast<npy_intp>(k) * step, block_[out_ * r + k]);
      }
    }
    return true;
  }

  // The plan's rows r < count from element lo on, a and b its first two inputs' (the third's
  // found from lo), into out's rows out_step bytes apart.
  void rows_into(std::size_t lo, const double* a, const double* b, double* out, std::size_t count,
                 npy_intp out_step) {
    const int second = nin_ >= 2 ? 1 : 0;
    if (nin_ == 3) {
      plan_.apply_rows(a, b, reinterpret_cast<const double*>(element(2, lo)), out, count,
                       strides_[0], strides_[1], strides_[2], out_step, middle());
      return;
    }
    plan_.apply_rows(a, b, out, count, strides_[0], strides_[second], out_step, middle());
  }

  void four(std::size_t i) {
    double* const a = scratch_.data();
    double* const b = a + L * in0_;
    double* const result = b + L * (in1_ + in2_);
    double* const middle = result + L * out_;
    const npy_intp step0 = core_step(0), step1 = core_step(1);
    const std::size_t size0 = in0_, size1 = in1_;
    const bool gather0 = fixed_ == nullptr, gather1 = nin_ >= 2, gather2 = nin_ == 3;
    for (std::size_t l = 0; l < L; ++l) {
      // A fixed first operand is read once, for the whole batch.
      if (gather0) gather_lane(element(0, i + l), step0, size0, a + l);
      if (gather1) gather_lane(element(1, i + l), step1, size1, b + l);
      if (gather2) b[L * size1 + l] = load(element(2, i + l));
    }
    if (fixed_ != nullptr) {
      fixed_->apply_lanes(b, result, middle);
    } else {
      plan_.apply_lanes(a, b, result, middle);
    }
    // Every input is read before any output is written, so an output that is
    // an input, element for element, gets the right results.
    // (Steps and sizes in locals: a store through char* may alias the members.)
    char* const base = data_[nin_];
    const npy_intp batch_step = strides_[nin_], step = core_step(nin_);
    const std::size_t length = out_;
    for (std::size_t l = 0; l < L; ++l) {
      char* const po = at_index(base, batch_step, i + l);
      for (std::size_t k = 0; k < length; ++k)
        store(po + static_cast<npy_intp>(k) * step, result[L * k + l]);
    }
  }

  void one(std::size_t i) {
    double* const a = scratch_.data();
    double* const b = a + in0_;
    double* const result = b + in1_ + in2_;
    double* const middle = result + out_;
    gather_lane(element(0, i), core_step(0), in0_, a, 1);
    if (nin_ >= 2) gather_lane(element(1, i), core_step(1), in1_, b, 1);
    if (nin_ == 3) b[in1_] = load(element(2, i));
    plan_.apply(a, b, result, middle);
    char* const po = at_index(data_[nin_], strides_[nin_], i);
    for (std::size_t k = 0; k < out_; ++k)
      store(po + static_cast<npy_intp>(k) * core_step(nin_), result[k]);
  }

  // A plan that takes one element at a time (a product on the dense kernel)
  // reads contiguous operands where they lie and writes a contiguous result in
  // place when it meets no operand: the kernel reads its inputs while it writes.
  void in_place(std::size_t i) {
    // (A plan of three inputs reads its second and third joined: gathered.)
    if (nin_ == 3) return one(i);
    double* const a = scratch_.data();
    double* const b = a + in0_;
    double* const result = b + in1_;
    double* const middle = result + out_;
    const char* const pa = element(0, i);
    const char* const pb = nin_ == 2 ? element(1, i) : nullptr;
    char* const po = at_index(data_[nin_], strides_[nin_], i);
    const auto contiguous = [&](int k, std::size_t length) {
      return length <= 1 || core_step(k) == static_cast<npy_intp>(sizeof(double));
    };
    const double* const va = contiguous(0, in0_) ? reinterpret_cast<const double*>(pa)
                                                 : (gather_lane(pa, core_step(0), in0_, a, 1), a);
    const double* vb = nullptr;
    if (nin_ == 2) {
      vb = contiguous(1, in1_) ? reinterpret_cast<const double*>(pb)
                               : (gather_lane(pb, core_step(1), in1_, b, 1), b);
    }
    const VectorAt written = {po, core_step(nin_), out_};
    const VectorAt first = {pa, core_step(0), in0_};
    const bool direct = nin_ == 2 ? may_write_in_place(written, {first, {pb, core_step(1), in1_}})
                                  : may_write_in_place(written, {first});
    if (direct) {
      plan_.apply(va, vb, reinterpret_cast<double*>(po), middle);
      return;
    }
    plan_.apply(va, vb, result, middle);
    for (std::size_t k = 0; k < out_; ++k)
      store(po + static_cast<npy_intp>(k) * core_step(nin_), result[k]);
  }

  // `length` doubles `step` bytes apart from p, to every `spacing`-th double of out.
  static void gather_lane(const char* p, npy_intp step, std::size_t length, double* out,
                          std::size_t spacing = L) {
    if (step == static_cast<npy_intp>(sizeof(double))) {
      for (std::size_t k = 0; k < length; ++k)
        out[spacing * k] = load(p + static_cast<npy_intp>(k * sizeof(double)));
      return;
    }
    for (std::size_t k = 0; k < length; ++k)
      out[spacing * k] = load(p + static_cast<npy_intp>(k) * step);
  }

  const compact::AnyPlan& plan_;
  char* const* data_;
  LoopArgs strides_;
  int nin_;
  const compact::FixedFirst* fixed_;
  bool in_order_;
  std::size_t in0_, in1_, in2_, out_, extra_;
  std::vector<double> scratch_;
  std::vector<double> block_;
};

// Which elements must run in order: those whose output meets another element's input.
bool in_order_of(const compact::AnyPlan& plan, char* const* data, LoopArgs strides, std::size_t n) {
  const int nin = static_cast<int>(plan.inputs());
  const auto operand = [&](int k) {
    const auto size = k < nin ? plan.size(static_cast<std::size_t>(k)) : plan.out_size();
    return BatchOperand{data[k], strides[k], core_step_of(strides, nin, k), size};
  };
  return elements_depend(std::views::iota(nin, nin + 1) | std::views::transform(operand),
                         std::views::iota(0, nin) | std::views::transform(operand), n);
}

// Elements [lo, hi) in float32, one at a time: each element's operands read before its result is
// written, so an output that is an input, element for element, gets the right results.
void run_float32(const compact::AnyPlan& plan, char* const* data, LoopArgs strides, std::size_t lo,
                 std::size_t hi) {
  const int nin = static_cast<int>(plan.inputs());
  const std::size_t in0 = plan.size(0), in1 = nin >= 2 ? plan.size(1) : 0;
  const std::size_t in2 = nin == 3 ? plan.size(2) : 0;
  const std::size_t out = plan.out_size();
  std::vector<float> scratch(in0 + in1 + in2 + out + plan.scratch_size());
  float* const a = scratch.data();
  float* const b = a + in0;
  float* const result = b + in1 + in2;
  float* const middle = result + out;
  // (A third input is one float: its step is never taken.)
  const auto gather = [&](int k, std::size_t i, std::size_t length, float* into) {
    const char* const p = at_index(data[k], strides[k], i);
    const npy_intp step = core_step_of(strides, nin, k);
    for (std::size_t c = 0; c < length; ++c)
      std::memcpy(into + c, p + static_cast<npy_intp>(c) * step, sizeof(float));
  };
  for (std::size_t i = lo; i < hi; ++i) {
    gather(0, i, in0, a);
    if (nin >= 2) gather(1, i, in1, b);
    if (nin == 3) gather(2, i, in2, b + in1);
    plan.apply32(a, b, result, middle);
    char* const po = at_index(data[nin], strides[nin], i);
    const npy_intp step = core_step_of(strides, nin, nin);
    for (std::size_t c = 0; c < out; ++c)
      std::memcpy(po + static_cast<npy_intp>(c) * step, result + c, sizeof(float));
  }
}

}  // namespace

int compact_loop_float32(PyArrayMethod_Context* context, char* const* data, LoopArgs dimensions,
                         LoopArgs strides, NpyAuxData*) {
  const CompactUfunc& c = compact_of(context);
  const compact::AnyPlan& plan = c.plan;
  const auto n = static_cast<std::size_t>(dimensions[0]);
  return guarded(c.name.c_str(), [&] {
    const auto body = [&](std::size_t lo, std::size_t hi) {
      run_float32(plan, data, strides, lo, hi);
    };
    run_elements(n, body, ElementCost{plan.operations()}, in_order_of(plan, data, strides, n));
  });
}

int compact_loop(PyArrayMethod_Context* context, char* const* data, LoopArgs dimensions,
                 LoopArgs strides, NpyAuxData*) {
  const CompactUfunc& c = compact_of(context);
  const compact::AnyPlan& plan = c.plan;
  const auto n = static_cast<std::size_t>(dimensions[0]);
  const int nin = static_cast<int>(plan.inputs());
  ElementFlags flags;
  return flags.raise_after(guarded(c.name.c_str(), [&] {
    // One first operand for the whole batch (stride 0): its share of every
    // term is made once, unless the plan's compiled rows run it (faster still,
    // reading the shared operand as a row of step 0).
    std::optional<compact::FixedFirst> fixed;
    if (plan.fixable() && !plan.rows() && strides[0] == 0 && n >= compact::kLanes) {
      std::vector<double> first(plan.size(0));
      for (std::size_t k = 0; k < first.size(); ++k)
        first[k] = load(data[0] + static_cast<npy_intp>(k) * strides[nin + 1]);
      fixed.emplace(plan.fix_first(first.data()));
    }
    const compact::FixedFirst* const shared = fixed ? &*fixed : nullptr;
    const bool in_order = in_order_of(plan, data, strides, n);
    if (!c.reports_flags) {
      const auto body = [&](std::size_t lo, std::size_t hi) {
        Piece(plan, data, strides, shared, in_order).run(lo, hi);
      };
      run_elements(n, body, ElementCost{plan.operations()}, in_order);
      return;
    }
    const auto body = [&](std::size_t lo, std::size_t hi) {
      flags.run([&] { Piece(plan, data, strides, shared, in_order).run(lo, hi); });
    };
    run_elements(n, body, ElementCost{plan.operations()}, in_order);
  }));
}

}  // namespace qor::numpy
