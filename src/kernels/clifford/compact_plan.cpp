#include "kernels/clifford/compact_plan.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/models.hpp"
#include "kernels/clifford/versors.hpp"

namespace qor::clifford::compact {
namespace {

// Each kind of plan as a loop sees it, in one place: its shape, one element and four in lanes where
// its calls differ from apply(a, b, out, scratch), and (for a sandwich) the batch that shares m.
// A new kind is described here and nowhere else.

// A product: three operations a term and a sum an output coefficient; on the dense route its
// kernel takes one product at a time. No scratch.
AnyPlan::Shape shape_of(const Product& p) {
  return {2,
          {p.a_size(), p.b_size(), p.out_size(), 0},
          3 * p.terms() + p.out_size(),
          0,
          !p.dense(),
          true,
          p.compiled()};
}
void apply_rows(const Product& p, const double* a, const double* b, double* out, std::size_t count,
                std::ptrdiff_t a_step, std::ptrdiff_t b_step, std::ptrdiff_t out_step,
                double*) noexcept {
  p.apply_rows(a, b, out, count, a_step, b_step, out_step);
}
void apply(const Product& p, const double* a, const double* b, double* out, double*) noexcept {
  p.apply(a, b, out);
}
void apply_lanes(const Product& p, const double* a, const double* b, double* out,
                 double*) noexcept {
  p.apply_lanes(a, b, out);
}
void apply32(const Product& p, const float* a, const float* b, float* out, float*) noexcept {
  p.apply(a, b, out);
}

// A selection: one input, a copy (or negation) an output coefficient. No scratch; its rows run
// where they lie.
AnyPlan::Shape shape_of(const Selection& s) {
  return {1, {s.in_size(), s.out_size(), 0, 0}, s.out_size(), 0, true, true, true};
}
void apply(const Selection& s, const double* in, const double*, double* out, double*) noexcept {
  s.apply(in, out);
}
void apply_rows(const Selection& s, const double* in, const double*, double* out, std::size_t count,
                std::ptrdiff_t in_step, std::ptrdiff_t, std::ptrdiff_t out_step, double*) noexcept {
  s.apply_rows(in, out, count, in_step, out_step);
}
void apply_lanes(const Selection& s, const double* in, const double*, double* out,
                 double*) noexcept {
  s.apply_lanes(in, out);
}
void apply32(const Selection& s, const float* in, const float*, float* out, float*) noexcept {
  s.apply(in, out);
}

// A sum or difference: one operation and a blend an output coefficient. No scratch; its rows run
// where they lie.
AnyPlan::Shape shape_of(const Sum& s) {
  return {2, {s.a_size(), s.b_size(), s.out_size(), 0}, 2 * s.out_size(), 0, true, true, true};
}
void apply(const Sum& s, const double* a, const double* b, double* out, double*) noexcept {
  s.apply(a, b, out);
}
void apply_lanes(const Sum& s, const double* a, const double* b, double* out, double*) noexcept {
  s.apply_lanes(a, b, out);
}
void apply32(const Sum& s, const float* a, const float* b, float* out, float*) noexcept {
  s.apply(a, b, out);
}

// A sandwich: both products' terms, with the intermediate and the reversed m in scratch.
AnyPlan::Shape shape_of(const Sandwich& w) {
  return {2,
          {w.m_size(), w.x_size(), w.out_size(), 0},
          3 * w.terms() + w.out_size(),
          w.scratch_size(),
          true,
          true,
          w.compiled()};
}
void apply_rows(const Sandwich& w, const double* m, const double* x, double* out, std::size_t count,
                std::ptrdiff_t m_step, std::ptrdiff_t x_step, std::ptrdiff_t out_step,
                double* scratch) noexcept {
  w.apply_rows(m, x, out, count, m_step, x_step, out_step, scratch);
}
const Sandwich* fixable(const Sandwich& w) noexcept { return w.fixable() ? &w : nullptr; }
void apply_fixed_lanes(const Sandwich&, const FixedSandwich& fixed, const double* x, double* out,
                       double* scratch) noexcept {
  fixed.apply_lanes(x, out, scratch);
}

// A model's sandwich: its points' coordinates in and out; float64 only (no apply32).
AnyPlan::Shape shape_of(const ModelSandwich& f) {
  return {2,
          {f.m_size(), f.x_size(), f.out_size(), 0},
          3 * f.terms() + kCoordinates,
          f.scratch_size(),
          true,
          false,
          f.compiled()};
}
void apply32(const ModelSandwich&, const float*, const float*, float*, float*) noexcept {}
void apply_rows(const ModelSandwich& f, const double* m, const double* xyz, double* out,
                std::size_t count, std::ptrdiff_t m_step, std::ptrdiff_t xyz_step,
                std::ptrdiff_t out_step, double* scratch) noexcept {
  f.apply_rows(m, xyz, out, count, m_step, xyz_step, out_step, scratch);
}
const Sandwich* fixable(const ModelSandwich& f) noexcept { return fixable(f.sandwich()); }
void apply_fixed_lanes(const ModelSandwich& f, const FixedSandwich& fixed, const double* xyz,
                       double* out, double* scratch) noexcept {
  f.apply_lanes(fixed, xyz, out, scratch);
}

// A fused sequence (versors.hpp): its own scratch, four elements in lanes; float64 only. An
// interpolation's t is its third input.
AnyPlan::Shape shape_of(const Fused& f) {
  constexpr std::size_t none = 0;
  const std::size_t n = f.inputs();
  const std::array<std::size_t, 4> sizes =
      n == 3   ? std::array{f.a_size(), f.b_size(), f.c_size(), f.out_size()}
      : n == 2 ? std::array{f.a_size(), f.b_size(), f.out_size(), none}
               : std::array{f.a_size(), f.out_size(), none, none};
  return {n, sizes, f.operations(), f.scratch_size(), true, false, f.rows()};
}
void apply_rows(const Fused& f, const double* a, const double* b, double* out, std::size_t count,
                std::ptrdiff_t a_step, std::ptrdiff_t b_step, std::ptrdiff_t out_step,
                double* scratch) noexcept {
  f.apply_rows(a, b, out, count, a_step, b_step, out_step, scratch);
}
void apply_rows3(const Fused& f, const double* a, const double* b, const double* c, double* out,
                 std::size_t count, std::ptrdiff_t a_step, std::ptrdiff_t b_step,
                 std::ptrdiff_t c_step, std::ptrdiff_t out_step, double* scratch) noexcept {
  f.apply_rows(a, b, out, count, a_step, b_step, out_step, scratch, c, c_step);
}
void apply32(const Fused&, const float*, const float*, float*, float*) noexcept {}

// What the kinds above leave to their own calls: apply(a, b, out, scratch), and no fixed operand.
template <class Kind>
void apply(const Kind& plan, const double* a, const double* b, double* out,
           double* scratch) noexcept {
  plan.apply(a, b, out, scratch);
}
template <class Kind>
void apply_lanes(const Kind& plan, const double* a, const double* b, double* out,
                 double* scratch) noexcept {
  plan.apply_lanes(a, b, out, scratch);
}
template <class Kind>
void apply32(const Kind& plan, const float* a, const float* b, float* out,
             float* scratch) noexcept {
  plan.apply(a, b, out, scratch);
}
template <class Kind>
void apply_rows(const Kind& plan, const double* a, const double* b, double* out, std::size_t count,
                std::ptrdiff_t a_step, std::ptrdiff_t b_step, std::ptrdiff_t out_step,
                double* scratch) noexcept {
  const auto at = [](auto* p, std::ptrdiff_t step, std::size_t r) {
    using Byte =
        std::conditional_t<std::is_const_v<std::remove_pointer_t<decltype(p)>>, const char, char>;
    return reinterpret_cast<decltype(p)>(reinterpret_cast<Byte*>(p) +
                                         static_cast<std::ptrdiff_t>(r) * step);
  };
  for (std::size_t r = 0; r < count; ++r)
    apply(plan, at(a, a_step, r), at(b, b_step, r), at(out, out_step, r), scratch);
}
// Only a fused sequence takes three inputs.
template <class Kind>
void apply_rows3(const Kind&, const double*, const double*, const double*, double*, std::size_t,
                 std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, double*) noexcept {
}
template <class Kind>
const Sandwich* fixable(const Kind&) noexcept {
  return nullptr;
}
template <class Kind>
void apply_fixed_lanes(const Kind&, const FixedSandwich&, const double*, double*,
                       double*) noexcept {}

}  // namespace

template <class Kind>
class AnyPlan::Of final : public AnyPlan::Body {
 public:
  explicit Of(Kind plan) : plan_(std::move(plan)) {}

  const Kind& plan() const noexcept { return plan_; }

  void apply(const double* a, const double* b, double* out,
             double* scratch) const noexcept override {
    compact::apply(plan_, a, b, out, scratch);
  }
  void apply_lanes(const double* a, const double* b, double* out,
                   double* scratch) const noexcept override {
    compact::apply_lanes(plan_, a, b, out, scratch);
  }
  void apply32(const float* a, const float* b, float* out, float* scratch) const noexcept override {
    compact::apply32(plan_, a, b, out, scratch);
  }
  void apply_rows(const double* a, const double* b, double* out, std::size_t count,
                  std::ptrdiff_t a_step, std::ptrdiff_t b_step, std::ptrdiff_t out_step,
                  double* scratch) const noexcept override {
    compact::apply_rows(plan_, a, b, out, count, a_step, b_step, out_step, scratch);
  }
  void apply_rows3(const double* a, const double* b, const double* c, double* out,
                   std::size_t count, std::ptrdiff_t a_step, std::ptrdiff_t b_step,
                   std::ptrdiff_t c_step, std::ptrdiff_t out_step,
                   double* scratch) const noexcept override {
    compact::apply_rows3(plan_, a, b, c, out, count, a_step, b_step, c_step, out_step, scratch);
  }
  const Sandwich* fixable() const noexcept override { return compact::fixable(plan_); }
  void apply_fixed_lanes(const FixedSandwich& fixed, const double* b, double* out,
                         double* scratch) const noexcept override {
    compact::apply_fixed_lanes(plan_, fixed, b, out, scratch);
  }

 private:
  Kind plan_;
};

template <class Kind>
AnyPlan::AnyPlan(Kind plan) {
  auto body = std::make_unique<const Of<Kind>>(std::move(plan));
  shape_ = shape_of(body->plan());
  body_ = std::move(body);
}

template AnyPlan::AnyPlan(Product);
template AnyPlan::AnyPlan(Selection);
template AnyPlan::AnyPlan(Sum);
template AnyPlan::AnyPlan(Sandwich);
template AnyPlan::AnyPlan(ModelSandwich);
template AnyPlan::AnyPlan(Fused);

}  // namespace qor::clifford::compact
