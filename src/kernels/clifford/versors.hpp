// Norms, inverses, square roots, exponentials and logarithms of compact multivectors in one pass
// per element: each the fixed sequence of compact products, selections and IEEE operations that
// qor_numpy's Python layer documents for it, step for step, so the bits are those of the steps
// made one after the other. The transcendental steps are the C library's (std::cos, std::sin,
// std::cosh, std::sinh, std::atan2, std::atanh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/clifford/compact.hpp"

namespace qor::clifford::compact {

// The sequences, each over the blade sets it is given (in this order; a is the operand's set):
enum class Versor : std::uint8_t {
  // a / sqrt(|<a ~a>_0|). Sets: a.
  normalize,
  // The Study step: S = a ~a on s (the scalar, then the grade-4 blades b),
  // (a (1 / sqrt(s0))) (1 + (0 - b) / (s0 + s0)). Sets: a, s, the result.
  normalize_study,
  // ~a / <a ~a>_0. Sets: a.
  inverse,
  // S = a ~a on s = (1, I): (~a / s0) (1 + ((0 - b) / s0) I). Sets: a, s, the result.
  inverse_study,
  // normalize(1 + a) on p = a ∪ {1}. Sets: a, p.
  sqrt,
  // normalize_study(1 + a) on p. Sets: a, p, s, the result.
  sqrt_study,
  // c(α) + s(α) a with α = <a a>_0: the result is (c, s a[0], s a[1], ...). Sets: a.
  exp,
  // exp of a bivector by its two commuting simple parts. Sets: a, s = (1, grade 4 of a a), g4,
  // the grade-2 set of C = <a b/2>_2, u = a ∪ that set.
  exp_split,
  // k(s, λ) X of a simple rotor or motor, X its grade 2, λ = <X X>_0. Sets: a, X's set.
  log,
  // X u + (X I) v of a 3D PGA motor. Sets: a, X's set, (I).
  log_motor,
  // k(s, λ) alone, (1),(1)->(1).
  log_factor,
  // m1 exp(t log(~m1 m2)) of 3D PGA motors: (m1),(m2),()->(m1's set), t one double, by log_motor
  // and exp_split. Sets: a, then log_motor's X and (I), then exp_split's s, g4, C's set, u, then
  // exp's result.
  interpolate,
  // The distance of two points, (3),(3)->(1): sqrt(max(d2, 0)) with d2 = -2.0 (up(a) . up(b)), the
  // points embedded as the conformal model embeds them and the dot the scalar product of the
  // vector set. A NaN d2 passes on; any other d2 not above zero (-0.0 included) gives +0.0. The
  // dot's own flags are not raised (as a product raises none). Sets: the conformal vector set.
  distance,
};

class Fused {
 public:
  // Refuses (a Failure) sets that do not fit the sequence.
  Fused(Versor kind, std::span<const std::int8_t> signature,
        const std::vector<std::vector<Bits>>& sets);

  std::size_t inputs() const noexcept {
    return b_size_ == 0 ? 1 : kind_ == Versor::interpolate ? 3 : 2;
  }
  std::size_t a_size() const noexcept { return a_size_; }
  std::size_t b_size() const noexcept { return b_size_; }
  // The third input's coefficients (an interpolation's t), where inputs() is 3.
  std::size_t c_size() const noexcept { return inputs() == 3 ? 1 : 0; }
  std::size_t out_size() const noexcept { return out_size_; }
  std::size_t operations() const noexcept { return operations_; }
  std::size_t scratch_size() const noexcept { return scratch_; }

  // out = the sequence on a (and b, for log_factor); out must not overlap a or b. With three
  // inputs, b holds the second's coefficients and then the third's.
  void apply(const double* a, const double* b, double* out, double* scratch) const noexcept;
  // Four at once, laid out as Product::apply_lanes lays its operands (scratch kLanes times as
  // much; b's lanes then c's, with three inputs); each lane gets the bits apply gives it.
  void apply_lanes(const double* a, const double* b, double* out, double* scratch) const noexcept;
  // Whether apply_rows runs blocks of rows through compiled products.
  bool rows() const noexcept { return rows_; }
  // Rows r < count, each row's coefficients contiguous at a + r * a_step bytes, b, c (a third
  // input's, where there is one) and out likewise (out's rows overlap none of the inputs');
  // scratch as apply's. Each row gets the bits apply gives it.
  void apply_rows(const double* a, const double* b, double* out, std::size_t count,
                  std::ptrdiff_t a_step, std::ptrdiff_t b_step, std::ptrdiff_t out_step,
                  double* scratch, const double* c = nullptr,
                  std::ptrdiff_t c_step = 0) const noexcept;

 private:
  // One element (W = 1) or W in lanes: the plain pass, then, where a result is a NaN, the pass
  // that fixes which NaN passes on (kNaNs).
  template <std::size_t W>
  void pass(const double* a, const double* b, double* out, double* scratch) const noexcept;
  template <std::size_t W, bool kNaNs>
  void run(const double* a, const double* b, double* out, double* scratch) const noexcept;
  template <std::size_t W, bool kNaNs>
  void normalize(const double* x, double* out, double* scratch) const noexcept;
  template <std::size_t W, bool kNaNs>
  void exp_split(const double* x, double* out, double* scratch) const noexcept;
  template <std::size_t W, bool kNaNs>
  void log_motor(const double* x, double* out, double* scratch) const noexcept;

  void distance_rows(const double* a, const double* b, double* out, std::size_t count,
                     std::ptrdiff_t a_step, std::ptrdiff_t b_step,
                     std::ptrdiff_t out_step) const noexcept;
  // One block of rows (at most kBlockRows) by the plain operations, each product through its
  // compiled rows, the block's scratch in `block`; a row whose result holds a NaN is the caller's
  // to redo.
  void block(const double* a, std::ptrdiff_t a_step, const double* b, std::ptrdiff_t b_step,
             const double* c, std::ptrdiff_t c_step, double* out, std::ptrdiff_t out_step,
             std::size_t rows, double* block) const noexcept;
  // apply on row r of a, b and c, b's and c's coefficients joined where there is a c.
  void apply_row(const double* a, std::ptrdiff_t a_step, const double* b, std::ptrdiff_t b_step,
                 const double* c, std::ptrdiff_t c_step, double* out, std::size_t r,
                 double* scratch) const noexcept;
  void normalize_block(const double* x, std::ptrdiff_t x_step, double* out, std::ptrdiff_t out_step,
                       std::size_t rows, double* block) const noexcept;
  void exp_split_block(const double* x, std::ptrdiff_t x_step, double* out, std::ptrdiff_t out_step,
                       std::size_t rows, double* block) const noexcept;
  void log_motor_block(const double* x, std::ptrdiff_t x_step, double* out, std::ptrdiff_t out_step,
                       std::size_t rows, double* block) const noexcept;

  Versor kind_;
  bool rows_ = false;
  std::size_t a_size_ = 1, b_size_ = 0, out_size_ = 1, operations_ = 0, scratch_ = 0;
  std::size_t p_size_ = 0;  // the normalised set's size (a's, or p's for a square root)
  std::size_t one_ = 0;     // the scalar's position in p
  // The kind's selections and products (on their listed terms, which run in lanes), in the order
  // its sequence takes them.
  std::vector<Selection> selections_;
  std::vector<Product> products_;
  // An interpolation's logarithm and exponential.
  std::vector<Fused> parts_;
};

}  // namespace qor::clifford::compact
