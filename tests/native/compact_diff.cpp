// Differential checks of compact products: every product of chosen blade sets against the dense
// product on the zero-extended operands, by every route of the dense kernel, bit for bit (memcmp);
// the outer product and the contractions against a literal transcription of the dense order with
// the blade rule applied; the fused sandwich against the two products it stands for.
//
// Where two NaNs meet in one operation, the compact products pass on the left one, as the dense
// routes of algebras of 2 to 8 generators do; those algebras get operands with NaN payloads of
// their own, the others only the NaN that arithmetic makes (0 × ∞), which has one set of bits.
//
// The compiled engine (machine code of a product's own terms, for batches of rows) against the term
// list, row by row, over rows with zeros, infinities, NaNs and overflowing products, at row steps
// of every sign, on several threads at once, where executable memory is refused, and with a fault
// planted in the emitted code, which the same comparison must catch.
//
// Run: ./compact_diff [cases [seed]]   (default 4000 random cases, seed 1)

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "clifford_support.hpp"
#include "failure_stub.hpp"
#include "kernels/clifford/clifford.hpp"
#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/compiled.hpp"
#include "kernels/clifford/engines.hpp"
#include "kernels/clifford/strategy.hpp"
#include "kernels/simd/route.hpp"
#include "runtime/code_pages.hpp"

namespace {

using qor::clifford::compact::Bits;
using qor::clifford::compact::Operation;
using qor::clifford::detail::Strategy;
using qor::test::check;
using qor::test::Coefficients;
using qor::test::literal_factor;
using qor::test::routes;
using qor::test::same_bits;
using qor::test::show;
using qor::test::Signature;
using Blades = std::vector<Bits>;

constexpr double kInf = std::numeric_limits<double>::infinity();

const Operation kOperations[] = {Operation::geometric,        Operation::outer,
                                 Operation::left_contraction, Operation::right_contraction,
                                 Operation::scalar,           Operation::inner,
                                 Operation::commutator,       Operation::anticommutator};

const char* name(Operation op) {
  switch (op) {
    case Operation::geometric:
      return "geometric";
    case Operation::outer:
      return "outer";
    case Operation::left_contraction:
      return "left contraction";
    case Operation::right_contraction:
      return "right contraction";
    case Operation::scalar:
      return "scalar";
    case Operation::inner:
      return "inner";
    case Operation::commutator:
      return "commutator";
    case Operation::anticommutator:
      return "anticommutator";
    case Operation::regressive:
      return "regressive";
  }
  return "?";
}

// The blade rules written out by grade, independently of the kernel's bit tests: the term J K of
// grades r and s belongs to the outer product when its blade has grade r + s, to the left
// contraction when it has grade s − r, to the right contraction when r − s, to the scalar product
// when 0.
bool literal_keeps(Operation op, Bits j, Bits k) {
  const int r = std::popcount(j), s = std::popcount(k), g = std::popcount(j ^ k);
  switch (op) {
    case Operation::geometric:
      return true;
    case Operation::outer:
      return g == r + s;
    case Operation::left_contraction:
      return g == s - r;
    case Operation::right_contraction:
      return g == r - s;
    case Operation::scalar:
      return g == 0;
    case Operation::inner:
      return g == (r > s ? r - s : s - r);
    case Operation::commutator:
    case Operation::anticommutator: {
      // Swapping blades of grades r and s sharing c = (r + s − g) / 2 generators: r s − c signs.
      const bool odd = ((r * s - (r + s - g) / 2) & 1) != 0;
      return odd == (op == Operation::commutator);
    }
    case Operation::regressive:
      return false;  // not a term onto j ^ k; tested through the Python layer
  }
  return false;
}

// The dense order, word for word, with the blade rule applied to each term, and the left NaN
// passed on where two meet.
Coefficients literal_product(const Coefficients& a, const Coefficients& b, const Signature& sig,
                             Operation op) {
  const std::size_t n = sig.size();
  const Bits dim = Bits{1} << n;
  Coefficients out(dim, +0.0);
  for (Bits j = 0; j < dim; ++j) {
    const double x = a[j];
    if (x == 0.0) continue;
    for (Bits k = 0; k < dim; ++k) {
      const double y = b[k];
      if (y == 0.0 || !literal_keeps(op, j, k)) continue;
      const double p = literal_factor(j, k, sig) * x;
      const double t = p != p ? p : p * y;
      double& r = out[j ^ k];
      r = r != r ? r : r + t;
    }
  }
  return out;
}

Coefficients extend(const Coefficients& v, const Blades& set, std::size_t n) {
  Coefficients dense(std::size_t{1} << n, +0.0);
  for (std::size_t i = 0; i < set.size(); ++i) dense[set[i]] = v[i];
  return dense;
}

Coefficients project(const Coefficients& dense, const Blades& set) {
  Coefficients v(set.size());
  for (std::size_t i = 0; i < set.size(); ++i) v[i] = dense[set[i]];
  return v;
}

std::string show(const Coefficients& v) {
  std::string text = "[";
  for (std::size_t i = 0; i < v.size() && i < 8; ++i)
    text += (i == 0 ? "" : ", ") + qor::test::show(v[i]);
  return text + (v.size() > 8 ? ", ...]" : "]");
}

struct Rng {
  std::mt19937_64 engine;

  std::size_t below(std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine));
  }

  // Mostly small integer squares, with null generators and the int8 extremes.
  Signature signature(std::size_t n) {
    static const std::int8_t kSquares[] = {1, 1, -1, -1, 0, 0, 2, -3, 5, 127, -128};
    Signature s(n);
    for (auto& e : s) e = kSquares[below(std::size(kSquares))];
    return s;
  }

  // A random subset of the blades, in a random order.
  Blades set(std::size_t n) {
    const std::size_t dim = std::size_t{1} << n;
    Blades all(dim);
    std::iota(all.begin(), all.end(), Bits{0});
    std::shuffle(all.begin(), all.end(), engine);
    all.resize(1 + below(dim));
    return all;
  }

  // Values with the special ones mixed in: a quarter ±0.0, and ±∞, NaNs with payloads and signs
  // of their own (where `payloads`) and subnormals about `rarity` times rarer than zeros, so that
  // large sets keep finite sums; the rest values whose products round.
  double value(bool payloads, std::size_t rarity) {
    if (below(4) == 0) return below(2) == 0 ? +0.0 : -0.0;
    if (below(rarity) == 0) {
      switch (below(3)) {
        case 0:
          return below(2) == 0 ? kInf : -kInf;
        case 1:
          if (payloads) {
            const Bits quiet = 0x7FF8'0000'0000'0000;
            const Bits sign = below(2) == 0 ? 0 : Bits{1} << 63;
            return std::bit_cast<double>(quiet | sign | (engine() & 0x0007'FFFF'FFFF'FFFF));
          }
          return kInf;
        default:
          return std::numeric_limits<double>::denorm_min() * static_cast<double>(1 + below(5));
      }
    }
    return std::uniform_real_distribution<double>(-4.0, 4.0)(engine);
  }

  Coefficients values(std::size_t count, bool payloads) {
    Coefficients v(count);
    const std::size_t rarity = 1 + count / 4;
    for (auto& x : v) x = value(payloads, rarity);
    return v;
  }
};

using qor::clifford::Engine;

Coefficients compact_product(const Signature& s, const Blades& as, const Blades& bs,
                             const Blades& outs, Operation op, const Coefficients& a,
                             const Coefficients& b, std::optional<Engine> engine = std::nullopt) {
  const qor::clifford::compact::Product product(s, as, bs, outs, op, engine);
  Coefficients out(outs.size(), 12345.0);  // every coefficient must be written
  product.apply(a.data(), b.data(), out.data());
  return out;
}

// Four lanes at once give each lane the bits of one product: the lanes hold the case and three
// variations of it (its operands reversed in order, negated, and with a NaN payload in lane 3).
template <class Plan, class Apply, class ApplyLanes>
void check_lanes(const Plan& plan, std::size_t in0, std::size_t in1, std::size_t out_size,
                 const Coefficients& a, const Coefficients& b, Apply&& apply,
                 ApplyLanes&& apply_lanes, const std::string& label) {
  constexpr std::size_t L = qor::clifford::compact::kLanes;
  std::vector<Coefficients> as(L, a), bs(L, b);
  std::reverse(as[1].begin(), as[1].end());
  for (auto& v : bs[2]) v = -v;
  if (!as[3].empty()) as[3][0] = std::bit_cast<double>(Bits{0x7FF8'0000'0000'0BAD});
  Coefficients la(L * in0), lb(L * in1), lout(L * out_size, 12345.0);
  for (std::size_t l = 0; l < L; ++l) {
    for (std::size_t i = 0; i < in0; ++i) la[L * i + l] = as[l][i];
    for (std::size_t i = 0; i < in1; ++i) lb[L * i + l] = bs[l][i];
  }
  apply_lanes(la.data(), lb.data(), lout.data());
  for (std::size_t l = 0; l < L; ++l) {
    Coefficients one(out_size, 12345.0);
    apply(as[l].data(), bs[l].data(), one.data());
    Coefficients lane(out_size);
    for (std::size_t i = 0; i < out_size; ++i) lane[i] = lout[L * i + l];
    check(same_bits(lane, one),
          label + " lane " + std::to_string(l) + ": got " + show(lane) + " want " + show(one));
  }
  static_cast<void>(plan);
}

// Every route of the dense kernel, on plans for a large batch too (where small algebras
// tabulate their factors).
void check_against_dense(const Signature& s, const Blades& as, const Blades& bs, const Blades& outs,
                         const Coefficients& a, const Coefficients& b, const Coefficients& got,
                         const std::string& label) {
  const std::size_t n = s.size();
  const Coefficients da = extend(a, as, n), db = extend(b, bs, n);
  for (const Strategy r : routes()) {
    for (const std::size_t pairs : {std::size_t{1}, std::size_t{64}}) {
      const auto plan = qor::clifford::detail::plan_via(r, s, pairs);
      const Coefficients dense = project(plan.product(da, db), outs);
      check(same_bits(got, dense),
            label + " against the dense product: got " + show(got) + " want " + show(dense));
    }
  }
}

void random_cases(int count, std::uint64_t seed) {
  Rng rng{std::mt19937_64(seed)};
  for (int c = 0; c < count; ++c) {
    const std::size_t n = rng.below(11);  // 0 .. 10 generators
    // Algebras whose dense routes pass on the left NaN take NaN payloads.
    const bool payloads = n >= 2 && n <= 8;
    const Signature s = rng.signature(n);
    const Blades as = rng.set(n), bs = rng.set(n);
    const Coefficients a = rng.values(as.size(), payloads), b = rng.values(bs.size(), payloads);
    for (const Operation op : kOperations) {
      const std::string label =
          std::string(name(op)) + " case " + std::to_string(c) + " sig " + show(s);
      // The exact closure, a random projection, and the closure with blades it cannot reach.
      const Blades closure = qor::clifford::compact::closure(as, bs, op, n);
      for (const Blades& outs : {closure, rng.set(n)}) {
        const Coefficients got = compact_product(s, as, bs, outs, op, a, b);
        // Both routes of a product give these bits, one product at a time and four at once.
        for (const Engine engine : {Engine::terms, Engine::dense}) {
          check(same_bits(compact_product(s, as, bs, outs, op, a, b, engine), got),
                label + " by engine " + std::to_string(static_cast<int>(engine)));
          const qor::clifford::compact::Product plan(s, as, bs, outs, op, engine);
          check_lanes(
              plan, as.size(), bs.size(), outs.size(), a, b,
              [&](const double* x, const double* y, double* o) { plan.apply(x, y, o); },
              [&](const double* x, const double* y, double* o) { plan.apply_lanes(x, y, o); },
              label + " by engine " + std::to_string(static_cast<int>(engine)));
        }
        const Coefficients literal =
            project(literal_product(extend(a, as, n), extend(b, bs, n), s, op), outs);
        check(same_bits(got, literal),
              label + " against the literal order: got " + show(got) + " want " + show(literal));
        if (op == Operation::geometric) check_against_dense(s, as, bs, outs, a, b, got, label);
      }
      // Blades outside the closure receive no term: they stay +0.0.
      const Coefficients dense_all = literal_product(extend(a, as, n), extend(b, bs, n), s, op);
      for (Bits blade = 0; blade < (Bits{1} << n); ++blade) {
        if (std::binary_search(closure.begin(), closure.end(), blade)) continue;
        check(std::bit_cast<Bits>(dense_all[blade]) == 0,
              label + ": blade " + std::to_string(blade) + " outside the closure is not +0.0");
      }
    }
  }
}

// The reverse, as the dense layout states it: (-1)^(k(k-1)/2) for grade k, by exact negation.
Coefficients reversed(const Coefficients& v, const Blades& set) {
  Coefficients r(v);
  for (std::size_t i = 0; i < set.size(); ++i)
    if ((std::popcount(set[i]) & 2) != 0) r[i] = -r[i];
  return r;
}

void sandwich_cases(int count, std::uint64_t seed) {
  Rng rng{std::mt19937_64(seed + 1)};
  for (int c = 0; c < count; ++c) {
    const std::size_t n = rng.below(9);
    const bool payloads = n >= 2;
    const Signature s = rng.signature(n);
    const Blades ms = rng.set(n), xs = rng.set(n), outs = rng.set(n);
    const Coefficients m = rng.values(ms.size(), payloads), x = rng.values(xs.size(), payloads);
    const qor::clifford::compact::Sandwich sandwich(s, ms, xs, outs);
    std::vector<double> scratch(sandwich.scratch_size());
    Coefficients got(outs.size(), 12345.0);
    sandwich.apply(m.data(), x.data(), got.data(), scratch.data());
    const std::string label = "sandwich case " + std::to_string(c) + " sig " + show(s);
    // Two compact products with the intermediate in full, the exact closure of m x.
    const Blades middle = qor::clifford::compact::closure(ms, xs, Operation::geometric, n);
    const Coefficients mx = compact_product(s, ms, xs, middle, Operation::geometric, m, x);
    const Coefficients two =
        compact_product(s, middle, ms, outs, Operation::geometric, mx, reversed(m, ms));
    check(same_bits(got, two),
          label + " against two products: got " + show(got) + " want " + show(two));
    std::vector<double> lane_scratch(qor::clifford::compact::kLanes * sandwich.scratch_size());
    check_lanes(
        sandwich, ms.size(), xs.size(), outs.size(), m, x,
        [&](const double* p, const double* q, double* o) {
          sandwich.apply(p, q, o, scratch.data());
        },
        [&](const double* p, const double* q, double* o) {
          sandwich.apply_lanes(p, q, o, lane_scratch.data());
        },
        label);
    // One m for four x's, its share of the terms made once: each lane has the bits of its own
    // sandwich (the x's vary as check_lanes varies them; m's zeros drop their terms).
    if (sandwich.fixable()) {
      constexpr std::size_t L = qor::clifford::compact::kLanes;
      const qor::clifford::compact::FixedSandwich fixed(sandwich, m.data());
      std::vector<Coefficients> xl(L, x);
      std::reverse(xl[1].begin(), xl[1].end());
      for (auto& v : xl[2]) v = -v;
      if (!xl[3].empty()) xl[3][0] = std::bit_cast<double>(Bits{0xFFF8'0000'0000'0BAD});
      Coefficients lx(L * xs.size()), lout(L * outs.size(), 12345.0);
      for (std::size_t l = 0; l < L; ++l)
        for (std::size_t i = 0; i < xs.size(); ++i) lx[L * i + l] = xl[l][i];
      std::vector<double> fixed_scratch(L * fixed.scratch_size());
      fixed.apply_lanes(lx.data(), lout.data(), fixed_scratch.data());
      for (std::size_t l = 0; l < L; ++l) {
        Coefficients one(outs.size(), 12345.0), lane(outs.size());
        sandwich.apply(m.data(), xl[l].data(), one.data(), scratch.data());
        for (std::size_t i = 0; i < outs.size(); ++i) lane[i] = lout[L * i + l];
        check(same_bits(lane, one), label + " fixed m, lane " + std::to_string(l) + ": got " +
                                        show(lane) + " want " + show(one));
      }
    }
    // And the dense products on the zero-extended operands.
    const auto plan = qor::clifford::Plan(s);
    const Coefficients dense_mx = plan.product(extend(m, ms, n), extend(x, xs, n));
    const Coefficients dense =
        project(plan.product(dense_mx, extend(reversed(m, ms), ms, n)), outs);
    check(same_bits(got, dense),
          label + " against the dense products: got " + show(got) + " want " + show(dense));
  }
}

// Products of vectors and bivectors in algebras no dense multivector fits: against the literal
// order over the listed blades (the dense order with its zero rows and columns left out).
void sparse_cases(std::uint64_t seed) {
  Rng rng{std::mt19937_64(seed + 2)};
  for (const std::size_t n : {24u, 40u, 59u}) {
    const Signature s = rng.signature(n);
    Blades vectors, bivectors;
    for (std::size_t i = 0; i < n; ++i) vectors.push_back(Bits{1} << i);
    for (std::size_t i = 0; i < n; i += 3)
      for (std::size_t j = i + 1; j < n; j += 5) bivectors.push_back(Bits{1} << i | Bits{1} << j);
    for (const Operation op : kOperations) {
      for (const auto& [as, bs] : {std::pair{vectors, vectors}, std::pair{vectors, bivectors},
                                   std::pair{bivectors, vectors}}) {
        const Blades outs = qor::clifford::compact::closure(as, bs, op, n);
        const Coefficients a = rng.values(as.size(), false), b = rng.values(bs.size(), false);
        const Coefficients got = compact_product(s, as, bs, outs, op, a, b);
        // The literal order over the listed blades.
        std::vector<std::size_t> rows(as.size());
        std::iota(rows.begin(), rows.end(), std::size_t{0});
        std::sort(rows.begin(), rows.end(), [&](auto x, auto y) { return as[x] < as[y]; });
        Coefficients want(outs.size(), +0.0);
        for (const std::size_t ia : rows) {
          const Bits j = as[ia];
          if (a[ia] == 0.0) continue;
          for (std::size_t ib = 0; ib < bs.size(); ++ib) {
            const Bits k = bs[ib];
            if (b[ib] == 0.0 || !literal_keeps(op, j, k)) continue;
            const double f = literal_factor(j, k, s);
            const std::size_t o = static_cast<std::size_t>(
                std::lower_bound(outs.begin(), outs.end(), j ^ k) - outs.begin());
            want[o] = want[o] + (f * a[ia]) * b[ib];
          }
        }
        check(same_bits(got, want), std::string(name(op)) + " in Cl(" + std::to_string(n) +
                                        "): got " + show(got) + " want " + show(want));
      }
    }
  }
}

// The NaN that arithmetic makes (0 × ∞), computed at run time as the products compute it.
double made_nan() {
  volatile double zero = 0.0;
  return zero * kInf;
}

// The cases worth naming: signs, metric factors, null generators meeting infinities.
void named_cases() {
  const auto one = [](const Signature& s, const Blades& as, const Blades& bs, const Blades& outs,
                      Operation op, const Coefficients& a, const Coefficients& b,
                      const Coefficients& want, const char* label) {
    check(same_bits(compact_product(s, as, bs, outs, op, a, b), want), label);
  };
  one({1, 1}, {1}, {2}, {3}, Operation::geometric, {1.0}, {1.0}, {1.0}, "e1 e2 = e12");
  one({1, 1}, {2}, {1}, {3}, Operation::geometric, {1.0}, {1.0}, {-1.0}, "e2 e1 = -e12");
  one({1, 1}, {3}, {3}, {0}, Operation::geometric, {1.0}, {1.0}, {-1.0}, "e12 e12 = -1");
  one({3}, {1}, {1}, {0}, Operation::geometric, {0.1}, {0.3}, {(3.0 * 0.1) * 0.3},
      "(3 x 0.1) x 0.3");
  // A null generator: the term stays, +0.0 for finite operands and NaN against an infinity.
  one({0}, {1}, {1}, {0}, Operation::geometric, {kInf}, {1.0}, {made_nan()}, "e0 inf e0 = NaN");
  one({0}, {1}, {1}, {0}, Operation::geometric, {2.0}, {1.0}, {+0.0}, "e0 e0 = +0.0");
  // A zero operand leaves its terms out, an infinite partner included.
  one({1}, {0, 1}, {0}, {0, 1}, Operation::geometric, {-0.0, kInf}, {kInf}, {+0.0, kInf},
      "-0.0 times inf is left out");
  one({1, 1}, {1, 2}, {1, 2}, {0, 3}, Operation::outer, {1.0, 2.0}, {3.0, 5.0},
      {+0.0, 1.0 * 5.0 + (-1.0 * 2.0) * 3.0}, "outer product of vectors");
  one({1, 1}, {1}, {3}, {2}, Operation::left_contraction, {1.0}, {1.0}, {1.0}, "e1 _| e12 = e2");
  one({1, 1}, {2}, {3}, {1}, Operation::left_contraction, {1.0}, {1.0}, {-1.0}, "e2 _| e12 = -e1");
  one({1, 1}, {3}, {1}, {2}, Operation::left_contraction, {1.0}, {1.0}, {+0.0}, "e12 _| e1 = 0");
  one({1, 1}, {3}, {2}, {1}, Operation::right_contraction, {1.0}, {1.0}, {1.0}, "e12 |_ e2 = e1");
}

// Rows of operands for the compiled engine: random values (zeros, infinities, NaNs and
// subnormals among them), and rows worth naming: all +0.0, all −0.0, one infinity or NaN among
// finite values, and values whose products overflow.
Coefficients rows_of(Rng& rng, std::size_t rows, std::size_t size, bool payloads) {
  Coefficients v(rows * size);
  for (std::size_t r = 0; r < rows; ++r) {
    Coefficients row = rng.values(size, payloads);
    switch (r % 8) {
      case 0:
        std::fill(row.begin(), row.end(), +0.0);
        break;
      case 1:
        std::fill(row.begin(), row.end(), -0.0);
        break;
      case 2:
        for (auto& x : row) x = std::uniform_real_distribution<double>(-4.0, 4.0)(rng.engine);
        row[rng.below(size)] = rng.below(2) == 0 ? kInf : -kInf;
        break;
      case 3:
        for (auto& x : row) x = std::uniform_real_distribution<double>(-4.0, 4.0)(rng.engine);
        row[rng.below(size)] =
            payloads ? std::bit_cast<double>(Bits{0xFFF8'0000'0000'0ACE}) : made_nan();
        break;
      case 4:
        for (auto& x : row) x = rng.below(2) == 0 ? 1e300 : -1e300;
        break;
      case 5:
      case 6:
        // Finite values, a quarter of them ±0.0 (values() makes a small row's specials common).
        for (auto& x : row) {
          x = std::uniform_real_distribution<double>(-4.0, 4.0)(rng.engine);
          if (rng.below(4) == 0) x = rng.below(2) == 0 ? +0.0 : -0.0;
        }
        break;
      default:
        break;
    }
    std::copy(row.begin(), row.end(), v.begin() + static_cast<std::ptrdiff_t>(r * size));
  }
  return v;
}

// A layout of rows in a buffer: the first row's position and the step between rows, in doubles.
struct RowLayout {
  std::ptrdiff_t first;
  std::ptrdiff_t step;
  const char* name;
};

// Rows of `size` doubles, `rows` of them, laid out contiguous, padded, backwards or all one (step
// 0).
std::vector<RowLayout> layouts(std::size_t rows, std::size_t size) {
  const auto n = static_cast<std::ptrdiff_t>(size), r = static_cast<std::ptrdiff_t>(rows);
  return {
      {0, n, "contiguous"}, {0, n + 3, "padded"}, {(r - 1) * n, -n, "backwards"}, {0, 0, "step 0"}};
}

// Places rows of `values` (rows × size, contiguous) into a buffer by `layout`.
Coefficients place(const Coefficients& values, std::size_t rows, std::size_t size,
                   const RowLayout& layout) {
  const std::size_t span =
      layout.step == 0 ? size : rows * static_cast<std::size_t>(std::abs(layout.step)) + size;
  Coefficients buffer(span, 7.0);
  for (std::size_t r = 0; r < (layout.step == 0 ? 1 : rows); ++r)
    for (std::size_t i = 0; i < size; ++i)
      buffer[static_cast<std::size_t>(layout.first + static_cast<std::ptrdiff_t>(r) * layout.step) +
             i] = values[r * size + i];
  return buffer;
}

// Compares `rows` outputs of the compiled plan on the laid-out operands with the term list's, row
// by row; returns how many rows differ (reported through check where `report`).
std::size_t compare_rows(const qor::clifford::compact::Product& compiled,
                         const qor::clifford::compact::Product& terms, const Coefficients& a,
                         const Coefficients& b, std::size_t rows, const RowLayout& la,
                         const RowLayout& lb, const std::string& label, bool report) {
  const std::size_t as = compiled.a_size(), bs = compiled.b_size(), os = compiled.out_size();
  const Coefficients pa = place(a, rows, as, la), pb = place(b, rows, bs, lb);
  const std::ptrdiff_t out_step = static_cast<std::ptrdiff_t>(os) + 1;
  Coefficients out(rows * static_cast<std::size_t>(out_step) + 1, 12345.0);
  constexpr std::ptrdiff_t kByte = sizeof(double);
  compiled.apply_rows(pa.data() + la.first, pb.data() + lb.first, out.data(), rows, la.step * kByte,
                      lb.step * kByte, out_step * kByte);
  std::size_t differ = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto row = [&](const Coefficients& v, const RowLayout& l) {
      return v.data() + l.first + static_cast<std::ptrdiff_t>(r) * l.step;
    };
    Coefficients want(os, 12345.0);
    terms.apply(row(pa, la), row(pb, lb), want.data());
    const Coefficients got(
        out.begin() + static_cast<std::ptrdiff_t>(r) * out_step,
        out.begin() + static_cast<std::ptrdiff_t>(r) * out_step + static_cast<std::ptrdiff_t>(os));
    const bool same = same_bits(got, want);
    differ += same ? 0 : 1;
    if (report)
      check(same, label + " row " + std::to_string(r) + " (" + la.name + ", " + lb.name +
                      "): got " + show(got) + " want " + show(want));
  }
  // Nothing past a row's own coefficients is written.
  for (std::size_t r = 0; r < rows; ++r)
    if (report)
      check(out[r * static_cast<std::size_t>(out_step) + os] == 12345.0,
            label + ": a gap between output rows was written");
  return differ;
}

void compiled_cases(int count, std::uint64_t seed) {
  using qor::clifford::compact::CompiledTerms;
  using qor::clifford::compact::Product;
  using qor::runtime::CodePages;
  Rng rng{std::mt19937_64(seed + 3)};
  const std::int8_t kUnit[] = {1, -1, 0};
  for (int c = 0; c < count; ++c) {
    const std::size_t n = rng.below(7);  // 0 .. 6 generators
    Signature s(n);
    for (auto& e : s) e = kUnit[rng.below(3)];
    const bool payloads = n >= 2;
    Blades as = rng.set(n), bs = rng.set(n);
    as.resize(std::min<std::size_t>(as.size(), qor::clifford::kMaxCompiledCoefficients));
    bs.resize(std::min<std::size_t>(bs.size(), qor::clifford::kMaxCompiledCoefficients));
    const Operation op = kOperations[rng.below(std::size(kOperations))];
    Blades outs = c % 2 == 0 ? qor::clifford::compact::closure(as, bs, op, n) : rng.set(n);
    outs.resize(std::min<std::size_t>(outs.size(), qor::clifford::kMaxCompiledCoefficients));
    const std::string label =
        std::string("compiled ") + name(op) + " case " + std::to_string(c) + " sig " + show(s);
    const Product compiled(s, as, bs, outs, op, Engine::compiled);
    const Product terms(s, as, bs, outs, op, Engine::terms);
    const Product chosen(s, as, bs, outs, op);
    check(compiled.compiled() && !terms.compiled(),
          label + ": a product of unit factors is compiled where forced, and only there");
    check(chosen.compiled() == (terms.terms() <= qor::clifford::kMaxCompiledTerms),
          label + ": choose_engine compiles a product of unit factors");
    const std::size_t rows = 1 + rng.below(40);
    const Coefficients a = rows_of(rng, rows, as.size(), payloads);
    const Coefficients b = rows_of(rng, rows, bs.size(), payloads);
    for (const RowLayout& la : layouts(rows, as.size()))
      for (const RowLayout& lb : layouts(rows, bs.size()))
        compare_rows(compiled, terms, a, b, rows, la, lb, label, true);
    // The engine chosen without forcing gives these bits too (its single products may take the
    // dense rows, which pass on the left NaN in these algebras).
    compare_rows(chosen, terms, a, b, rows, {0, static_cast<std::ptrdiff_t>(as.size()), "rows"},
                 {0, static_cast<std::ptrdiff_t>(bs.size()), "rows"}, label + " chosen", true);
  }
  // Sandwiches of rows, both products compiled (the reverse folded into the second's signs),
  // against one sandwich at a time.
  for (int c = 0; c < count; ++c) {
    const std::size_t n = rng.below(5);
    Signature s(n);
    for (auto& e : s) e = kUnit[rng.below(3)];
    const Blades ms = rng.set(n), xs = rng.set(n), outs = rng.set(n);
    const qor::clifford::compact::Sandwich sandwich(s, ms, xs, outs);
    const std::string label = "compiled sandwich case " + std::to_string(c) + " sig " + show(s);
    const bool small =
        std::max({ms.size(), xs.size(), outs.size(),
                  qor::clifford::compact::closure(ms, xs, Operation::geometric, n).size()}) <=
        qor::clifford::kMaxCompiledCoefficients;
    check(sandwich.compiled() == small, label + ": compiled where its sets are small");
    const std::size_t rows = 1 + rng.below(150);
    const Coefficients m = rows_of(rng, rows, ms.size(), n >= 2);
    const Coefficients x = rows_of(rng, rows, xs.size(), n >= 2);
    std::vector<double> scratch(sandwich.scratch_size());
    for (const RowLayout& lm : layouts(rows, ms.size())) {
      const Coefficients pm = place(m, rows, ms.size(), lm);
      const Coefficients px =
          place(x, rows, xs.size(), {0, static_cast<std::ptrdiff_t>(xs.size()), "rows"});
      Coefficients out(rows * outs.size(), 12345.0);
      constexpr std::ptrdiff_t kByte = sizeof(double);
      sandwich.apply_rows(pm.data() + lm.first, px.data(), out.data(), rows, lm.step * kByte,
                          static_cast<std::ptrdiff_t>(xs.size()) * kByte,
                          static_cast<std::ptrdiff_t>(outs.size()) * kByte, scratch.data());
      for (std::size_t r = 0; r < rows; ++r) {
        Coefficients want(outs.size(), 12345.0);
        sandwich.apply(pm.data() + lm.first + static_cast<std::ptrdiff_t>(r) * lm.step,
                       px.data() + r * xs.size(), want.data(), scratch.data());
        const Coefficients got(out.begin() + static_cast<std::ptrdiff_t>(r * outs.size()),
                               out.begin() + static_cast<std::ptrdiff_t>((r + 1) * outs.size()));
        check(same_bits(got, want), label + " row " + std::to_string(r) + " (" + lm.name +
                                        "): got " + show(got) + " want " + show(want));
      }
    }
  }
  // A factor of another magnitude is not compiled, even where forced.
  {
    const Signature two = {2};
    const Blades e1 = {1}, scalar = {0};
    const Product p(two, e1, e1, scalar, Operation::geometric, Engine::compiled);
    check(!p.compiled(), "a factor of 2 is not compiled");
  }
  // A null generator's term, left out of the code: its operand's infinity still makes the row
  // the term list's NaN.
  {
    const Signature null = {0};
    const Blades e0 = {1}, scalar = {0};
    const Product p(null, e0, e0, scalar, Operation::geometric, Engine::compiled);
    const Product t(null, e0, e0, scalar, Operation::geometric, Engine::terms);
    check(p.compiled(), "e0 e0 is compiled");
    const Coefficients a = {2.0, kInf, -0.0, 3.0}, b = {1.0, 1.0, kInf, -0.0};
    compare_rows(p, t, a, b, 4, {0, 1, "rows"}, {0, 1, "rows"}, "e0 e0 by rows", true);
  }
  // PGA: vectors ∧ vectors, and motors × motors, for the checks that follow.
  const Signature pga = {0, 1, 1, 1};
  const Blades vectors = {1, 2, 4, 8};
  const Blades even = {0, 3, 5, 6, 9, 10, 12, 15};
  const Blades bivectors = qor::clifford::compact::closure(vectors, vectors, Operation::outer, 4);
  // Several threads through one plan's code at once.
  {
    const Product p(pga, even, even, even, Operation::geometric, Engine::compiled);
    const Product t(pga, even, even, even, Operation::geometric, Engine::terms);
    constexpr std::size_t kThreads = 4, kRows = 500;
    std::vector<Coefficients> as(kThreads), bs(kThreads);
    for (std::size_t i = 0; i < kThreads; ++i) {
      as[i] = rows_of(rng, kRows, even.size(), true);
      bs[i] = rows_of(rng, kRows, even.size(), true);
    }
    std::vector<std::size_t> differ(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        differ[i] = compare_rows(p, t, as[i], bs[i], kRows, {0, 8, "rows"}, {0, 8, "rows"},
                                 "threads", false);
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < kThreads; ++i)
      check(differ[i] == 0, "thread " + std::to_string(i) + ": " + std::to_string(differ[i]) +
                                " rows differ from the term list");
  }
  // Where executable memory is refused, the plan keeps the term list, with the same bits.
  {
    CodePages::refuse_for_testing(true);
    const Product p(pga, vectors, vectors, bivectors, Operation::outer, Engine::compiled);
    const Product chosen(pga, vectors, vectors, bivectors, Operation::outer);
    CodePages::refuse_for_testing(false);
    check(!p.compiled() && !chosen.compiled(), "refused executable memory: nothing compiled");
    const Product t(pga, vectors, vectors, bivectors, Operation::outer, Engine::terms);
    const Coefficients a = rows_of(rng, 30, 4, true), b = rows_of(rng, 30, 4, true);
    compare_rows(p, t, a, b, 30, {0, 4, "rows"}, {0, 4, "rows"}, "refused", true);
    compare_rows(chosen, t, a, b, 30, {0, 4, "rows"}, {0, 4, "rows"}, "refused, chosen", true);
  }
  // A compiled sandwich maps the code it runs and no more: the first product's and the second's
  // on m with the reverse's signs, not the second's own or the reverse's (neither ever runs); the
  // code goes with the plan.
  {
    const Blades points = {14, 13, 11, 7};  // e123, e023, e013, e012
    const std::size_t before = CodePages::live_for_testing();
    {
      const qor::clifford::compact::Sandwich sandwich(pga, even, points, points);
      const std::size_t mapped = CodePages::live_for_testing() - before;
      check(sandwich.compiled() && mapped == 2,
            "a compiled motor sandwich maps two pieces of code, got " + std::to_string(mapped));
    }
    check(CodePages::live_for_testing() == before, "a sandwich's code is unmapped with it");
  }
  // A fault planted in the code (the first term's sign flipped) must show in the comparison.
  {
    CompiledTerms::plant_fault_for_testing(true);
    const Product p(pga, vectors, vectors, bivectors, Operation::outer, Engine::compiled);
    CompiledTerms::plant_fault_for_testing(false);
    const Product t(pga, vectors, vectors, bivectors, Operation::outer, Engine::terms);
    const Coefficients a = rows_of(rng, 30, 4, false), b = rows_of(rng, 30, 4, false);
    const std::size_t differ =
        compare_rows(p, t, a, b, 30, {0, 4, "rows"}, {0, 4, "rows"}, "planted", false);
    check(p.compiled() && differ > 0,
          "the planted fault is caught: " + std::to_string(differ) + " of 30 rows differ");
    std::printf("planted fault (first term's sign flipped): %zu of 30 rows differ\n", differ);
  }
}

// Each form of the compiled terms, made directly, against the term list row by row: group and
// tail lengths (rows 0 to 13, so every tail of 0 to 3 rows after whole groups of four), each
// layout, and rows of finite values with one +0.0, −0.0, infinity, NaN or overflowing row placed
// at each lane of a group; then the fault planted in each form. The redo after a stop is the
// caller's: here as Product::apply_rows does it.
std::size_t run_form(const qor::clifford::compact::CompiledTerms& code,
                     const qor::clifford::compact::Product& terms, const Coefficients& pa,
                     const Coefficients& pb, const RowLayout& la, const RowLayout& lb,
                     std::size_t rows, const std::string& label, bool report) {
  const std::size_t os = terms.out_size();
  const auto out_step = static_cast<std::ptrdiff_t>(os + 1);
  Coefficients out(rows * static_cast<std::size_t>(out_step) + 1, 12345.0);
  constexpr std::ptrdiff_t kByte = sizeof(double);
  const auto row = [](auto* p, std::ptrdiff_t step, std::size_t r) {
    return p + static_cast<std::ptrdiff_t>(r) * step;
  };
  const double* const a0 = pa.data() + la.first;
  const double* const b0 = pb.data() + lb.first;
  std::size_t r = 0;
  while (r < rows) {
    r += code.run(row(a0, la.step, r), row(b0, lb.step, r), row(out.data(), out_step, r), rows - r,
                  la.step * kByte, lb.step * kByte, out_step * kByte);
    if (r == rows) break;
    terms.apply(row(a0, la.step, r), row(b0, lb.step, r), row(out.data(), out_step, r));
    ++r;
  }
  std::size_t differ = 0;
  for (std::size_t k = 0; k < rows; ++k) {
    Coefficients want(os, 12345.0);
    terms.apply(row(a0, la.step, k), row(b0, lb.step, k), want.data());
    const Coefficients got(
        out.begin() + static_cast<std::ptrdiff_t>(k) * out_step,
        out.begin() + static_cast<std::ptrdiff_t>(k) * out_step + static_cast<std::ptrdiff_t>(os));
    const bool same =
        same_bits(got, want) && out[k * static_cast<std::size_t>(out_step) + os] == 12345.0;
    differ += same ? 0 : 1;
    if (report)
      check(same, label + " row " + std::to_string(k) + " of " + std::to_string(rows) + " (" +
                      la.name + ", " + lb.name + "): got " + show(got) + " want " + show(want));
  }
  return differ;
}

void compiled_form_cases(std::uint64_t seed) {
  using qor::clifford::compact::CompiledTerms;
  using qor::clifford::compact::Product;
  using Form = CompiledTerms::Form;
  Rng rng{std::mt19937_64(seed + 5)};
  std::vector<Form> forms = {Form::scalar};
  if (qor::simd::supported(qor::simd::Route::avx2)) forms.push_back(Form::four_rows);
  check(CompiledTerms::chosen_form() ==
            (qor::simd::chosen() == qor::simd::Route::avx2 ? Form::four_rows : Form::scalar),
        "the four-row form is the AVX2 route's");
  const Signature pga = {0, 1, 1, 1};
  const Signature cga = {1, 1, 1, 1, -1};
  const Blades vectors = {1, 2, 4, 8};
  const Blades even = {0, 3, 5, 6, 9, 10, 12, 15};
  const Blades cvectors = {1, 2, 4, 8, 16};
  struct Case {
    Signature s;
    Blades a, b;
    Operation op;
    const char* name;
  };
  // Small sets whose operands all stay in registers, and motors, whose operands spill to the
  // stack in the four-row form; a null generator's terms of factor 0 among them.
  const Case cases[] = {
      {pga, vectors, vectors, Operation::outer, "PGA v^v"},
      {pga, vectors, vectors, Operation::geometric, "PGA vv"},
      {pga, even, even, Operation::geometric, "PGA even even"},
      {cga, cvectors, cvectors, Operation::geometric, "CGA vv"},
      {pga, even, vectors, Operation::left_contraction, "PGA even _| v"},
  };
  const double specials[] = {+0.0,  -0.0,       kInf,
                             -kInf, made_nan(), std::bit_cast<double>(Bits{0xFFF8'0000'0000'0ACE}),
                             1e300};
  for (const Case& c : cases) {
    const Blades outs = qor::clifford::compact::closure(c.a, c.b, c.op, c.s.size());
    const Product terms(c.s, c.a, c.b, outs, c.op, Engine::terms);
    for (const Form form : forms) {
      const auto code =
          CompiledTerms::make(terms.term_list(), terms.term_starts(), c.a.size(), c.b.size(), form);
      const std::string label = std::string(c.name) + (form == Form::scalar ? " scalar" : " four");
      check(code != nullptr, label + ": compiled");
      if (!code) continue;
      for (std::size_t rows = 0; rows <= 13; ++rows) {
        // Finite rows, then each special at each row (so at each lane) in turn, in a or in b.
        for (std::size_t at = 0; at <= rows; ++at) {
          Coefficients a(rows * c.a.size()), b(rows * c.b.size());
          for (auto& x : a) x = std::uniform_real_distribution<double>(-4.0, 4.0)(rng.engine);
          for (auto& x : b) x = std::uniform_real_distribution<double>(-4.0, 4.0)(rng.engine);
          if (at < rows) {
            const double v = specials[rng.below(std::size(specials))];
            Coefficients& side = rng.below(2) == 0 ? a : b;
            const std::size_t size = &side == &a ? c.a.size() : c.b.size();
            if (v == 1e300) {
              for (std::size_t i = 0; i < size; ++i) side[at * size + i] = v;
            } else {
              side[at * size + rng.below(size)] = v;
            }
          }
          for (const RowLayout& la : layouts(rows, c.a.size()))
            for (const RowLayout& lb : layouts(rows, c.b.size()))
              if (rows > 0 || (la.step != 0 && lb.step != 0))
                run_form(*code, terms, place(a, rows, c.a.size(), la),
                         place(b, rows, c.b.size(), lb), la, lb, rows,
                         label + " special at " + std::to_string(at), true);
        }
      }
      // The fault planted in this form's code shows, in whole groups and in the tail.
      CompiledTerms::plant_fault_for_testing(true);
      const auto faulty =
          CompiledTerms::make(terms.term_list(), terms.term_starts(), c.a.size(), c.b.size(), form);
      CompiledTerms::plant_fault_for_testing(false);
      for (const std::size_t rows : {std::size_t{3}, std::size_t{8}}) {
        Coefficients a(rows * c.a.size()), b(rows * c.b.size());
        for (auto& x : a) x = std::uniform_real_distribution<double>(0.5, 4.0)(rng.engine);
        for (auto& x : b) x = std::uniform_real_distribution<double>(0.5, 4.0)(rng.engine);
        const RowLayout la{0, static_cast<std::ptrdiff_t>(c.a.size()), "rows"};
        const RowLayout lb{0, static_cast<std::ptrdiff_t>(c.b.size()), "rows"};
        const std::size_t differ = run_form(*faulty, terms, a, b, la, lb, rows, label, false);
        check(differ == rows, label + ": the planted fault shows in " + std::to_string(differ) +
                                  " of " + std::to_string(rows) + " rows");
        if (&c == &cases[0])
          std::printf("planted fault (%s form, %zu rows): %zu rows differ\n",
                      form == Form::scalar ? "scalar" : "four-row", rows, differ);
      }
    }
  }
}

// Compiled selections (reverse, involution, conversions with absent and negated blades) against
// one row at a time, by bytes: every value's bits, NaN payloads and signed zeros included, each
// layout; then a planted fault.
void selection_cases(int count, std::uint64_t seed) {
  using qor::clifford::compact::CompiledTerms;
  using qor::clifford::compact::Selection;
  Rng rng{std::mt19937_64(seed + 7)};
  for (int c = 0; c < count; ++c) {
    const std::size_t n = rng.below(7);
    const Blades in = rng.set(n), out = rng.set(n);
    std::vector<bool> flip(out.size());
    for (std::size_t i = 0; i < flip.size(); ++i) flip[i] = rng.below(2) == 0;
    const Selection s(in, out, flip);
    const std::string label = "selection case " + std::to_string(c);
    check(s.compiled(), label + ": compiled");
    const std::size_t rows = rng.below(12);
    const Coefficients x = rows_of(rng, rows, in.size(), true);
    for (const RowLayout& l : layouts(rows, in.size())) {
      if (rows == 0 && l.step == 0) continue;  // no row to share
      const Coefficients px = place(x, rows, in.size(), l);
      const auto out_step = static_cast<std::ptrdiff_t>(out.size() + 1);
      Coefficients got(rows * static_cast<std::size_t>(out_step) + 1, 12345.0);
      constexpr std::ptrdiff_t kByte = sizeof(double);
      s.apply_rows(px.data() + l.first, got.data(), rows, l.step * kByte, out_step * kByte);
      for (std::size_t r = 0; r < rows; ++r) {
        Coefficients want(out.size());
        s.apply(px.data() + l.first + static_cast<std::ptrdiff_t>(r) * l.step, want.data());
        const Coefficients row(got.begin() + static_cast<std::ptrdiff_t>(r) * out_step,
                               got.begin() + static_cast<std::ptrdiff_t>(r) * out_step +
                                   static_cast<std::ptrdiff_t>(out.size()));
        check(same_bits(row, want) &&
                  got[r * static_cast<std::size_t>(out_step) + out.size()] == 12345.0,
              label + " row " + std::to_string(r) + " (" + l.name + "): got " + show(row) +
                  " want " + show(want));
      }
    }
  }
  CompiledTerms::plant_fault_for_testing(true);
  const Blades even = {0, 3, 5, 6, 9, 10, 12, 15};
  const Selection faulty(even, even,
                         std::vector<bool>{false, true, true, true, true, true, true, false});
  CompiledTerms::plant_fault_for_testing(false);
  const Coefficients x = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
  Coefficients got(8), want(8);
  faulty.apply_rows(x.data(), got.data(), 1, 0, 0);
  faulty.apply(x.data(), want.data());
  check(faulty.compiled() && !same_bits(got, want), "the planted fault in a selection shows");
  std::printf("planted fault (selection, first output's sign): %s\n",
              same_bits(got, want) ? "not seen" : "seen");
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  named_cases();
  random_cases(count, seed);
  sandwich_cases(count, seed);
  sparse_cases(seed);
  compiled_cases(count, seed);
  compiled_form_cases(seed);
  selection_cases(count, seed);
  return qor::test::summary();
}
