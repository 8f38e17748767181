// Compact multivectors: products of operands that hold only chosen blades, each a list of blade
// bitmasks in the caller's order (a "blade set"), into an output blade set.
//
// A compact product has the bits of the dense product on the zero-extended operands, coefficient
// for coefficient: a blade outside a set is a zero coefficient, which the dense product skips, so
// the terms that remain are the same terms, each ((sign × metric) × a[J]) × b[K], and they reach
// each output coefficient in the same ascending J. Within a row J each output coefficient receives
// at most one term, so a row's terms may come in any order. The outer product and the contractions
// are the geometric product's terms restricted by a rule on J and K, in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kernels/clifford/engines.hpp"
#include "kernels/clifford/limits.hpp"

namespace qor::clifford {
class Plan;
}  // namespace qor::clifford

namespace qor::clifford::compact {

using clifford::Bits;

// The products a lane-wise call makes at once.
inline constexpr std::size_t kLanes = 4;

// Which of the geometric product's terms a product keeps.
enum class Operation : std::uint8_t {
  geometric,          // every term
  outer,              // J & K == 0: disjoint blades
  left_contraction,   // J within K
  right_contraction,  // K within J
  scalar,             // J == K: the terms that reach the scalar
  inner,              // J within K or K within J: the symmetric inner product
  commutator,         // J K == −K J: the terms of (a b − b a) / 2, each once
  anticommutator,     // J K == K J: the terms of (a b + b a) / 2, each once
  // J | K every generator: undual(dual(J) ∧ dual(K)), onto J & K, of factor ±1 and no metric (so
  // it holds in degenerate algebras).
  regressive,
};

// Whether the term of blades j, k belongs to `op`; `whole` has a bit for each generator.
bool keeps(Operation op, Bits j, Bits k, Bits whole) noexcept;

// The blade the term j · k of `op` reaches: j ^ k, and j & k for the regressive product.
constexpr Bits reaches(Operation op, Bits j, Bits k) noexcept {
  return op == Operation::regressive ? j & k : j ^ k;
}

// The blade with every one of n generators.
constexpr Bits whole_blade(std::size_t generators) noexcept {
  return generators >= 64 ? ~Bits{0} : (Bits{1} << generators) - 1;
}

// The signed factor of the term j · k: the reordering sign times signature[m] for each m in j & k,
// in increasing m, as the dense product computes it. `squares` holds signature[m] as doubles.
double term_factor(std::span<const double> squares, Bits j, Bits k) noexcept;

// The factor of a term of `op`: term_factor, or for the regressive product the sign of
// undual(dual(J) ∧ dual(K)), ±1.0.
double term_factor(Operation op, std::span<const double> squares, Bits j, Bits k,
                   Bits whole) noexcept;

// One term of a plan: (factor × a[ia]) × b[ib], added into its output coefficient.
struct Term {
  double factor;
  std::uint32_t a;
  std::uint32_t b;
};

// A product runs by its own list of terms (Engine::terms), or, for geometric products of sets
// dense enough in an algebra small enough, by the dense rows on zero-extended copies
// (Engine::dense: the same terms in the same order, vectorised); batches of rows may also run its
// terms compiled to machine code (Engine::compiled, compiled.hpp). Without a forced engine,
// choose_engine picks by the count of terms and their factors (engines.hpp); the differential
// tests force each.

class FixedProduct;
class CompiledTerms;
class CompiledSelection;

// The product of a left set by a right set into an output set, under one signature. Blade sets are
// lists of distinct bitmasks below 2^generators; a term whose blade j xor k is not in the output
// set is left out (a projection). Const methods are safe from many threads at once.
class Product {
 public:
  Product(std::span<const std::int8_t> signature, std::span<const Bits> a, std::span<const Bits> b,
          std::span<const Bits> out, Operation op, std::optional<Engine> forced = std::nullopt)
      : Product(signature, a, b, out, op, forced, Code::map) {}

  std::size_t a_size() const noexcept { return a_size_; }
  std::size_t b_size() const noexcept { return b_size_; }
  std::size_t out_size() const noexcept { return out_size_; }
  std::size_t terms() const noexcept { return terms_.size(); }
  bool dense() const noexcept { return dense_ != nullptr; }
  // The listed terms, those of output coefficient o at [term_starts()[o], term_starts()[o + 1])
  // in the order they are summed (for the benchmarks' loops of the same terms).
  std::span<const Term> term_list() const noexcept { return terms_; }
  std::span<const std::uint32_t> term_starts() const noexcept { return starts_; }

  // out (out_size() coefficients) = a (a_size()) times b (b_size()); out must not overlap a or b.
  void apply(const double* a, const double* b, double* out) const noexcept;
  // The same in float32: the listed terms in the same order, each factor, product and sum rounded
  // to float32, with the same zero skips and NaN order (the dense route and the lanes are float64's
  // only).
  void apply(const float* a, const float* b, float* out) const noexcept;

  // Four products at once, one per lane: coefficient i of lane l is at [kLanes * i + l] of each
  // operand. Each lane gets the bits apply gives it.
  void apply_lanes(const double* a, const double* b, double* out) const noexcept;
  // The same, one element or four, told whether NaNs may meet: false only for a caller that keeps
  // no result holding a NaN (which NaN passes on then changes no bit it keeps), true for the
  // left-first order whatever the operands. The listed terms' route (not the dense one's).
  void apply(const double* a, const double* b, double* out, bool nans) const noexcept;
  void apply_lanes(const double* a, const double* b, double* out, bool nans) const noexcept;

  // Whether apply_rows runs the terms compiled (Engine::compiled, where the system allows it).
  bool compiled() const noexcept { return compiled_ != nullptr; }
  // Products of rows r < rows, each row's coefficients contiguous: a row at a + r * a_step bytes
  // (steps multiples of 8, 0 and negative included), b and out likewise; out's rows must not
  // overlap a's or b's. Each row gets the bits apply gives it.
  void apply_rows(const double* a, const double* b, double* out, std::size_t rows,
                  std::ptrdiff_t a_step, std::ptrdiff_t b_step,
                  std::ptrdiff_t out_step) const noexcept;

  // This product with its left (or right) operand fixed to `v`, for a batch that shares it; the
  // listed terms only (not for a product on the dense route).
  FixedProduct fix_left(const double* v) const;
  FixedProduct fix_right(const double* v) const;

 private:
  friend class Sandwich;
  // Whether choosing the compiled engine maps the code: a sandwich's second product leaves it to
  // the sandwich, which runs that product's terms compiled on m with the reverse's signs instead.
  enum class Code : bool { map, defer };
  Product(std::span<const std::int8_t> signature, std::span<const Bits> a, std::span<const Bits> b,
          std::span<const Bits> out, Operation op, std::optional<Engine> forced, Code code);

  template <bool kNaNs>
  void apply_terms(const double* a, const double* b, double* out) const noexcept;
  template <bool kNaNs>
  void apply_terms_lanes(const double* a, const double* b, double* out) const noexcept;
  template <bool kNaNs>
  void apply_terms(const float* a, const float* b, float* out) const noexcept;

  std::size_t a_size_;
  std::size_t b_size_;
  std::size_t out_size_;
  // The terms of output coefficient o are [starts_[o], starts_[o + 1]), in ascending left blade:
  // the order in which the dense product's rows reach it. Each coefficient is one sum, from +0.0.
  std::vector<Term> terms_;
  std::vector<std::uint32_t> starts_;
  // Each term's factor made in float32 (the same sequence as its double factor), term for term.
  std::vector<float> factors32_;
  // The dense route: the kernel's plan and each set's blades, which index its layout.
  std::shared_ptr<const Plan> dense_;
  std::vector<Bits> a_blades_, b_blades_, out_blades_;
  // Which sets are the dense layout itself, in its order: those need no zero-extended copy.
  bool a_whole_ = false, b_whole_ = false, out_whole_ = false;
  // The compiled engine's code, or null.
  std::shared_ptr<const CompiledTerms> compiled_;
  // Whether the compiled engine was chosen and its code left to the owner (Code::defer).
  bool deferred_ = false;
};

// A product whose one operand is the same for a whole batch, four products of the other operand
// at a time with the bits Product::apply_lanes gives them. A term that the fixed operand's ±0.0
// leaves out adds +0.0 to its sum, which changes no bit (a sum from +0.0 is never −0.0), so it is
// dropped; a fixed left coefficient's factor × a[J] is made once, as each term would make it.
class FixedProduct {
 public:
  // `v` holds the other operand's coefficients in lanes; out receives the products in lanes.
  void apply_lanes(const double* v, double* out) const noexcept;
  // The same, told whether a NaN may meet another: false only where no operand of the batch
  // holds one.
  void apply_lanes(const double* v, double* out, bool nans) const noexcept;
  bool holds_nan() const noexcept { return nan_; }

 private:
  friend class Product;
  // Left fixed: first is factor × a[J], index K's position. Right fixed: first is the factor,
  // second b[K], index J's position.
  struct Fixed {
    double first;
    double second;
    std::uint32_t index;
  };
  bool left_ = true;
  bool nan_ = false;  // whether the fixed operand holds a NaN
  std::size_t other_size_ = 0;
  std::vector<Fixed> terms_;
  std::vector<std::uint32_t> starts_;
};

// Every blade a term of `op` reaches from a set by b set, ascending bitmask, in an algebra of
// `generators` generators.
std::vector<Bits> closure(std::span<const Bits> a, std::span<const Bits> b, Operation op,
                          std::size_t generators);

// A signed selection: out[i] = a[source[i]] with its sign flipped where flip[i], or +0.0 where the
// blade is not in the input set. Conversions between sets, projections, reverse, involution and
// conjugation are all of this form; a sign flip is exact negation, NaNs included.
class Selection {
 public:
  // For each output blade, where to find it in `in` and whether to negate it.
  Selection(std::span<const Bits> in, std::span<const Bits> out, const std::vector<bool>& flip);
  // The same, output i taken from the input's blade from[i] (a complement: another blade).
  Selection(std::span<const Bits> in, std::span<const Bits> out, std::span<const Bits> from,
            const std::vector<bool>& flip);

  std::size_t in_size() const noexcept { return in_size_; }
  std::size_t out_size() const noexcept { return source_.size(); }

  void apply(const double* in, double* out) const noexcept;
  void apply(const float* in, float* out) const noexcept;
  // Four at once, laid out as Product::apply_lanes lays its operands.
  void apply_lanes(const double* in, double* out) const noexcept;
  // Rows r < rows from in + r * in_step into out + r * out_step (bytes, any step), each with
  // apply's bits: by the compiled selection where the system allows it. Out's rows must not
  // overlap in's.
  void apply_rows(const double* in, double* out, std::size_t rows, std::ptrdiff_t in_step,
                  std::ptrdiff_t out_step) const noexcept;
  // Whether apply_rows runs compiled.
  bool compiled() const noexcept { return compiled_ != nullptr; }
  // Where the selection copies consecutive input coefficients as they are (none negated or
  // absent), the first one's position: a block of rows may then read them in place.
  std::optional<std::size_t> window() const noexcept;

 private:
  friend class Sandwich;
  // Whether the selection maps code for apply_rows: a sandwich's reverse, which never runs by
  // rows (the compiled sandwich folds its signs into the second product's), maps none.
  enum class Code : bool { map, none };
  Selection(std::span<const Bits> in, std::span<const Bits> out, std::span<const Bits> from,
            const std::vector<bool>& flip, Code code);

  static constexpr std::uint32_t kAbsent = 0xFFFF'FFFF;
  std::size_t in_size_;
  std::vector<std::uint32_t> source_;
  std::vector<std::uint64_t> sign_;  // the sign bit where negated
  std::shared_ptr<const CompiledSelection> compiled_;
};

// The complements, each a signed selection from blade ~B to blade B (I the generators' product in
// order): dual, the right complement, e_J ∧ dual(e_J) = I; undual its inverse, the left
// complement, undual(e_J) ∧ e_J = I; polarity, a I⁻¹, defined where I² = ±1 (every generator
// squares to ±1; refused otherwise, a degenerate algebra's I having no inverse).
enum class Complement : std::uint8_t { dual, undual, polarity };

// Why a complement of kind `kind` is undefined under this signature (a message), or null.
const char* complement_refusal(Complement kind, std::span<const std::int8_t> signature) noexcept;
// Whether the complement of kind `kind` negates the blade it writes to `out` (taken from ~out).
bool complement_flips(Complement kind, std::span<const std::int8_t> signature, Bits out);
// The selection of a complement from `in` into `out`.
Selection complement(Complement kind, std::span<const std::int8_t> signature,
                     std::span<const Bits> in, std::span<const Bits> out);
// The blades a complement of `in` reaches, ascending bitmask.
std::vector<Bits> complement_closure(std::span<const Bits> in, std::size_t generators);

// The sum or the difference of two sets into an output set, blade by blade, a blade missing from
// an operand set being +0.0 there (the zero-extended operands' sum): out = x + y or x − y, where x
// is a NaN that NaN (quieted), so that which of two NaNs passes on does not depend on the route.
class Sum {
 public:
  Sum(std::span<const Bits> a, std::span<const Bits> b, std::span<const Bits> out, bool subtract);

  std::size_t a_size() const noexcept { return a_size_; }
  std::size_t b_size() const noexcept { return b_size_; }
  std::size_t out_size() const noexcept { return from_a_.size(); }

  void apply(const double* a, const double* b, double* out) const noexcept;
  void apply(const float* a, const float* b, float* out) const noexcept;
  // Four at once, laid out as Product::apply_lanes lays its operands.
  void apply_lanes(const double* a, const double* b, double* out) const noexcept;

 private:
  static constexpr std::uint32_t kAbsent = 0xFFFF'FFFF;
  std::size_t a_size_, b_size_;
  bool subtract_;
  std::vector<std::uint32_t> from_a_, from_b_;
};

// The fused sandwich (m · x) · ~m: the first product into the exact closure of m · x, kept at full
// precision, then by the reverse of m, into `out`. The same bits as the two products and the
// reverse made one after the other.
class Sandwich {
 public:
  Sandwich(std::span<const std::int8_t> signature, std::span<const Bits> m, std::span<const Bits> x,
           std::span<const Bits> out);

  std::size_t m_size() const noexcept { return first_.a_size(); }
  std::size_t x_size() const noexcept { return first_.b_size(); }
  std::size_t out_size() const noexcept { return second_.out_size(); }
  std::size_t terms() const noexcept { return first_.terms() + second_.terms(); }
  // Scratch doubles apply needs: the intermediate and the reversed m.
  std::size_t scratch_size() const noexcept { return first_.out_size() + m_size(); }
  // The size of the intermediate m x.
  std::size_t first_size() const noexcept { return first_.out_size(); }

  void apply(const double* m, const double* x, double* out, double* scratch) const noexcept;
  // The same in float32, the intermediate kept in float32.
  void apply(const float* m, const float* x, float* out, float* scratch) const noexcept;
  // Four at once, laid out as Product::apply_lanes lays its operands; scratch holds
  // kLanes * scratch_size() doubles.
  void apply_lanes(const double* m, const double* x, double* out, double* scratch) const noexcept;

  // Whether a batch that shares one m may take FixedSandwich (neither product is on the dense
  // route).
  bool fixable() const noexcept { return !first_.dense() && !second_.dense(); }

  // Whether apply_rows runs both products compiled: the first into a block of intermediates, the
  // second with the reverse's signs folded into its terms' (x · (−y) is exactly −(x · y)).
  bool compiled() const noexcept { return first_.compiled_ && second_reversed_; }
  // Sandwiches of rows, laid out as Product::apply_rows lays them; scratch as apply's. Each row
  // gets the bits apply gives it (a row either product's code stops at is computed by apply).
  void apply_rows(const double* m, const double* x, double* out, std::size_t rows,
                  std::ptrdiff_t m_step, std::ptrdiff_t x_step, std::ptrdiff_t out_step,
                  double* scratch) const noexcept;

 private:
  friend class FixedSandwich;
  Product first_;
  Selection reverse_;
  Product second_;
  // The second product's terms on m itself, each factor's sign flipped where the reverse flips
  // its blade; null unless both products are compiled.
  std::shared_ptr<const CompiledTerms> second_reversed_;
};

// A sandwich whose m is the same for a whole batch: m's factors and its reverse made once.
class FixedSandwich {
 public:
  // s.fixable() must hold.
  FixedSandwich(const Sandwich& s, const double* m);

  std::size_t x_size() const noexcept { return x_size_; }
  std::size_t out_size() const noexcept { return out_size_; }
  // Scratch doubles apply_lanes needs, times kLanes: the intermediate.
  std::size_t scratch_size() const noexcept { return middle_size_; }

  // Four x's at once, in lanes, with the bits Sandwich::apply_lanes gives them under this m.
  void apply_lanes(const double* x, double* out, double* scratch) const noexcept;

 private:
  std::size_t x_size_, middle_size_, out_size_;
  FixedProduct first_;
  FixedProduct second_;
};

// Whether reversing flips a blade of grade k: k (k - 1) / 2 odd, grades 2 and 3 mod 4.
constexpr bool reverse_flips(unsigned grade) noexcept { return (grade & 2) != 0; }
// Grade involution flips odd grades; Clifford conjugation is both.
constexpr bool involution_flips(unsigned grade) noexcept { return (grade & 1) != 0; }
constexpr bool conjugate_flips(unsigned grade) noexcept {
  return reverse_flips(grade) != involution_flips(grade);
}

}  // namespace qor::clifford::compact
