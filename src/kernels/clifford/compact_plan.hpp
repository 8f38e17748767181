// One interface over the compact plans (Product, Selection, Sum, Sandwich, ModelSandwich, Fused),
// for a loop that runs any of them over a batch of elements: the sizes of its operands and result,
// its cost, the scratch it needs, one element or four in lanes, and a batch that shares its first
// operand. Which kind a plan is gets settled once, when it is taken in; compact_plan.cpp describes
// each kind, and nothing after that asks.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/models.hpp"

namespace qor::clifford::compact {

class FixedFirst;

class AnyPlan {
 public:
  // What a loop needs to know of a plan before it runs it.
  struct Shape {
    std::size_t inputs;                // 1 (a selection), 2, or 3 (the third one double)
    std::array<std::size_t, 4> sizes;  // coefficients of each input, then of the result
    std::size_t operations;            // per element: a batch's grain is cut by it
    std::size_t scratch;               // doubles apply needs; apply_lanes kLanes times as many
    bool lanes;                        // whether four elements in lanes is the way to run it
    bool float32 = true;               // whether apply32 runs it (a model's sandwich: float64 only)
    bool rows = false;                 // whether apply_rows is the way through a batch of rows
  };

  // Takes over a plan of one of the six kinds (instantiated for those alone).
  template <class Kind>
  explicit AnyPlan(Kind plan);

  // A third input, where there is one, is one double per element (an interpolation's t).
  std::size_t inputs() const noexcept { return shape_.inputs; }
  // Coefficients of input k, k < inputs().
  std::size_t size(std::size_t k) const noexcept { return shape_.sizes[k]; }
  std::size_t out_size() const noexcept { return shape_.sizes[shape_.inputs]; }
  std::size_t operations() const noexcept { return shape_.operations; }
  std::size_t scratch_size() const noexcept { return shape_.scratch; }
  // False for a product on the dense route: its kernel takes one product at a time.
  bool lanes() const noexcept { return shape_.lanes; }
  // Whether a batch that shares its first operand may take fix_first: a sandwich's m, where
  // neither of its products is on the dense route.
  bool fixable() const noexcept { return body_->fixable() != nullptr; }

  // out = the plan applied to a and b (b unused with one input); out must not overlap a or b.
  // With three inputs, b holds the second's coefficients and then the third's, as one operand
  // (in lanes too: the third's four values after the second's).
  void apply(const double* a, const double* b, double* out, double* scratch) const noexcept {
    body_->apply(a, b, out, scratch);
  }
  // The same in float32, one element at a time, where float32() holds; scratch as apply's, in
  // floats.
  bool float32() const noexcept { return shape_.float32; }
  void apply32(const float* a, const float* b, float* out, float* scratch) const noexcept {
    body_->apply32(a, b, out, scratch);
  }
  // Four at once, laid out as Product::apply_lanes lays its operands; each lane gets the bits
  // apply gives it.
  void apply_lanes(const double* a, const double* b, double* out, double* scratch) const noexcept {
    body_->apply_lanes(a, b, out, scratch);
  }
  // This plan with its first operand fixed to `a` for a whole batch; fixable() must hold.
  FixedFirst fix_first(const double* a) const;

  // Whether apply_rows is the fastest way through a batch of rows: a product's or a sandwich's
  // terms compiled, or a selection or a sum, read and written where its rows lie (four elements
  // gathered into lanes cost more than its own work).
  bool rows() const noexcept { return shape_.rows; }
  // Elements r < count, each element's coefficients contiguous at a + r * a_step bytes (aligned
  // doubles, steps multiples of 8, 0 and negative included), b and out likewise; out's elements
  // must not overlap a's or b's; scratch as apply's. Each gets the bits apply gives it.
  void apply_rows(const double* a, const double* b, double* out, std::size_t count,
                  std::ptrdiff_t a_step, std::ptrdiff_t b_step, std::ptrdiff_t out_step,
                  double* scratch) const noexcept {
    body_->apply_rows(a, b, out, count, a_step, b_step, out_step, scratch);
  }
  // The same for a plan of three inputs, the third's double at c + r * c_step bytes (aligned, the
  // step a multiple of 8); out's elements must not overlap c's either.
  void apply_rows(const double* a, const double* b, const double* c, double* out, std::size_t count,
                  std::ptrdiff_t a_step, std::ptrdiff_t b_step, std::ptrdiff_t c_step,
                  std::ptrdiff_t out_step, double* scratch) const noexcept {
    body_->apply_rows3(a, b, c, out, count, a_step, b_step, c_step, out_step, scratch);
  }

 private:
  friend class FixedFirst;
  // What each kind does its own way (compact_plan.cpp).
  class Body {
   public:
    virtual ~Body() = default;
    virtual void apply(const double* a, const double* b, double* out,
                       double* scratch) const noexcept = 0;
    virtual void apply_lanes(const double* a, const double* b, double* out,
                             double* scratch) const noexcept = 0;
    virtual void apply32(const float* a, const float* b, float* out,
                         float* scratch) const noexcept = 0;
    virtual void apply_rows(const double* a, const double* b, double* out, std::size_t count,
                            std::ptrdiff_t a_step, std::ptrdiff_t b_step, std::ptrdiff_t out_step,
                            double* scratch) const noexcept = 0;
    virtual void apply_rows3(const double* a, const double* b, const double* c, double* out,
                             std::size_t count, std::ptrdiff_t a_step, std::ptrdiff_t b_step,
                             std::ptrdiff_t c_step, std::ptrdiff_t out_step,
                             double* scratch) const noexcept = 0;
    // The sandwich whose m a batch may fix, or null.
    virtual const Sandwich* fixable() const noexcept = 0;
    virtual void apply_fixed_lanes(const FixedSandwich& fixed, const double* b, double* out,
                                   double* scratch) const noexcept = 0;
  };
  template <class Kind>
  class Of;

  std::unique_ptr<const Body> body_;
  Shape shape_;
};

// A plan whose first operand is the same for a whole batch: its share of every term made once.
// It refers to its plan, which must outlive it.
class FixedFirst {
 public:
  // Four second operands in lanes, with the bits AnyPlan::apply_lanes gives them under the fixed
  // first operand; scratch holds kLanes * the plan's scratch_size() doubles.
  void apply_lanes(const double* b, double* out, double* scratch) const noexcept {
    body_->apply_fixed_lanes(fixed_, b, out, scratch);
  }

 private:
  friend class AnyPlan;
  FixedFirst(const AnyPlan::Body& body, const double* a)
      : body_(&body), fixed_(*body.fixable(), a) {}

  const AnyPlan::Body* body_;
  FixedSandwich fixed_;
};

inline FixedFirst AnyPlan::fix_first(const double* a) const { return FixedFirst(*body_, a); }

}  // namespace qor::clifford::compact
