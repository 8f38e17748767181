// Differential checks of the geometric product: every route of the fast kernel against a literal
// transcription of the defined algorithm, bit for bit (memcmp), failures by message; and a rough
// timing of both. The one freedom is the sign and payload of a NaN where two NaNs meet in one
// operation (see `same`); cases whose inputs hold no NaN but the default one are checked without
// it.
//
// Built by the project's CMake, with the compile options of the module (tests/native_drivers.py
// does this for the suite), from the repository root:
//   cmake -S . -B build/native -DQOR_PYTHON_MODULES=OFF -DQOR_NATIVE_TESTS=ON
//     -DCMAKE_BUILD_TYPE=Release && cmake --build build/native --target clifford_diff
// Run: build/native/clifford_diff [cases [seed]]   checks (default 20000 random cases, seed 1)
//      build/native/clifford_diff --bench [name [--fast-only]]   ns per pair, one thread
// The failure entry points come from failure_stub.hpp (the real ones report through Python): they
// throw qor::Failure with the real messages.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

#include "bodies/bodies.hpp"
#include "bodies/types.hpp"
#include "check.hpp"
#include "clifford_support.hpp"
#include "failure_stub.hpp"
#include "kernels/clifford/clifford.hpp"
#include "kernels/clifford/engines.hpp"
#include "kernels/clifford/strategy.hpp"
#include "runtime/checked.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_map.hpp"
#include "runtime/pool.hpp"
#include "runtime/thread_count.hpp"

namespace {

using qor::clifford::detail::Strategy;
using qor::simd::Route;
using qor::test::Coefficients;
using qor::test::literal_factor;
using qor::test::routes;
using qor::test::same_bits;
using qor::test::show;
using qor::test::Signature;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The defined order of terms, every read checked in order: each nonzero coefficient of a against
// each nonzero one of b, the term (factor x) y added to its blade; `factor` gives the signed
// factor of blades J and K.
template <class Factor>
Coefficients dense_order(std::span<const double> a, std::span<const double> b,
                         std::span<const std::int8_t> signature, const Factor& factor) {
  const std::size_t n = signature.size();
  if (n >= 60) qor::fail_capacity();
  const std::uint64_t dim = std::uint64_t{1} << n;
  Coefficients out(dim, +0.0);
  for (std::uint64_t j = 0; j < dim; ++j) {
    const double x = qor::at(a, j);
    if (x == 0.0) continue;
    for (std::uint64_t k = 0; k < dim; ++k) {
      const double y = qor::at(b, k);
      if (y == 0.0) continue;
      const double t = (factor(j, k) * x) * y;
      out[j ^ k] = out[j ^ k] + t;
    }
  }
  return out;
}

// The defined algorithm, word for word: no table, no shortcut.
[[gnu::noinline]] Coefficients literal_product(std::span<const double> a, std::span<const double> b,
                                               std::span<const std::int8_t> signature) {
  return dense_order(a, b, signature, [signature](std::uint64_t j, std::uint64_t k) {
    return literal_factor(j, k, signature);
  });
}

// The same, with the factor written as a plain compiled product would be: a popcount per set bit
// of K, the metric over the set bits of J & K. A second reference, and the baseline of the
// timings.
[[gnu::noinline]] Coefficients plain_product(std::span<const double> a, std::span<const double> b,
                                             std::span<const std::int8_t> signature) {
  return dense_order(a, b, signature, [signature](std::uint64_t j, std::uint64_t k) {
    unsigned c = 0;
    for (std::uint64_t bits = k; bits != 0; bits &= bits - 1)
      c += static_cast<unsigned>(std::popcount(j >> (std::countr_zero(bits) + 1)));
    double s = c % 2 == 0 ? +1.0 : -1.0;
    for (std::uint64_t bits = j & k; bits != 0; bits &= bits - 1)
      s = s * static_cast<double>(signature[static_cast<std::size_t>(std::countr_zero(bits))]);
    return s;
  });
}

// What a call gave: coefficients, a failure message, or no memory.
struct Outcome {
  enum class Kind { value, failure, no_memory } kind;
  Coefficients value;
  std::string message;

  template <class F>
  static Outcome of(F&& f) {
    try {
      return {Kind::value, f(), {}};
    } catch (const qor::Failure& failure) {
      return {Kind::failure, {}, failure.message};
    } catch (const std::bad_alloc&) {
      return {Kind::no_memory, {}, {}};
    }
  }

  static Outcome failed(std::string message) { return {Kind::failure, {}, std::move(message)}; }
};

// Coefficients that differ in their bits, and how many of those are NaN on both sides.
struct Difference {
  std::size_t bits = 0;
  std::size_t nan_only = 0;
  std::size_t first = 0;
};

Difference difference(const Coefficients& x, const Coefficients& y) {
  Difference d;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::memcmp(&x[i], &y[i], sizeof(double)) == 0) continue;
    if (d.bits++ == 0) d.first = i;
    d.nan_only += std::isnan(x[i]) && std::isnan(y[i]);
  }
  return d;
}

// NaN coefficients whose bits differ, seen so far; see `same`.
std::size_t nan_payload_differences = 0;

// Equal bits everywhere (memcmp), except that where two NaNs meet in one operation the sign and
// payload of the result are free (x86 keeps the first operand's, and which operand is first is the
// compiler's choice): a NaN then matches any NaN, and such cases are counted.
// With `strict`, for inputs whose NaNs all have the bits of the one NaN that arithmetic creates,
// every NaN must match to the bit as well.
bool same(const Outcome& x, const Outcome& y, bool strict = false) {
  if (x.kind != y.kind || x.message != y.message || x.value.size() != y.value.size()) return false;
  if (same_bits(x.value, y.value)) return true;
  if (strict) return false;
  const Difference d = difference(x.value, y.value);
  if (d.bits != d.nan_only) return false;
  nan_payload_differences += d.nan_only;
  return true;
}

std::string describe(const Outcome& o) {
  switch (o.kind) {
    case Outcome::Kind::failure:
      return "failure \"" + o.message + "\"";
    case Outcome::Kind::no_memory:
      return "bad_alloc";
    case Outcome::Kind::value:
      break;
  }
  std::string text = "[";
  for (std::size_t i = 0; i < o.value.size() && i < 8; ++i) {
    char hex[64];
    std::snprintf(hex, sizeof hex, "%s%a", i == 0 ? "" : ", ", o.value[i]);
    text += hex;
  }
  return text + (o.value.size() > 8 ? ", ...]" : "]");
}

std::string describe_difference(const Outcome& got, const Outcome& want) {
  if (got.kind != Outcome::Kind::value || want.kind != Outcome::Kind::value ||
      got.value.size() != want.value.size())
    return "got " + describe(got) + ", want " + describe(want);
  const Difference d = difference(got.value, want.value);
  char text[160];
  std::snprintf(
      text, sizeof text,
      "%zu coefficients differ (%zu NaN-only), first [%zu]: got %a (%016llx), want %a (%016llx)",
      d.bits, d.nan_only, d.first, got.value[d.first],
      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(got.value[d.first])),
      want.value[d.first],
      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(want.value[d.first])));
  return text;
}

using qor::test::check;

// The public entries for one pair, with a plan of its own: the product as a new result (its reads
// decided before the result is allocated), and written into a given one.
Coefficients public_product(std::span<const double> a, std::span<const double> b,
                            const Signature& s) {
  return qor::clifford::Plan(s).product(a, b);
}

Coefficients public_product_into(const Coefficients& a, const Coefficients& b, const Signature& s) {
  const qor::clifford::Plan plan(s);
  Coefficients out(plan.dimension(), kNaN);
  plan.product(a, b, out);
  return out;
}

// A batch by one route: one plan shared by every pair (none without pairs), mapped on the pool.
std::vector<Coefficients> product_n_via(Strategy route, const qor::Vectors& a,
                                        const qor::Vectors& b, const Signature& s) {
  std::optional<qor::clifford::Plan> plan;
  const std::size_t pairs = std::min(a.size(), b.size());
  if (pairs != 0) plan.emplace(qor::clifford::detail::plan_via(route, s, pairs));
  return qor::parallel_zip_map(a, b, [&plan](std::span<const double> l, std::span<const double> r) {
    return plan->product(l, r);
  });
}

std::string name(Strategy r) {
  std::string n = r.route == Route::avx2 ? "avx2" : "scalar";
  if (r.right_lists) n += "+lists";
  if (r.factor_table) n += "+table";
  return n;
}

// Every route and the public entry against the literal product.
void check_pair(const Coefficients& a, const Coefficients& b, const Signature& s,
                const std::string& label, bool strict) {
  const Outcome expected = Outcome::of([&] { return literal_product(a, b, s); });
  const auto compare = [&](const Outcome& got, const std::string& via) {
    check(same(got, expected, strict),
          label + " via " + via + " sig " + show(s) + " len " + std::to_string(a.size()) + "/" +
              std::to_string(b.size()) + ": " + describe_difference(got, expected));
  };
  // Where a batch's size can pick the route, the routes also agree with each other to the bit,
  // NaN signs and payloads included: where two NaNs meet, each passes on the same one.
  const bool batch_picks_route = s.size() >= qor::clifford::kMinTabulatedGenerators &&
                                 s.size() <= qor::clifford::kMaxTabulatedGenerators;
  std::optional<Outcome> first_route;
  for (const Strategy r : routes()) {
    const Outcome got =
        Outcome::of([&] { return qor::clifford::detail::geometric_product_via(r, a, b, s); });
    compare(got, name(r));
    if (!first_route) {
      first_route = got;
    } else if (batch_picks_route) {
      check(same(got, *first_route, true), label + " via " + name(r) + " against " +
                                               name(routes().front()) + " sig " + show(s) + ": " +
                                               describe_difference(got, *first_route));
    }
  }
  compare(Outcome::of([&] { return public_product(a, b, s); }), "default");
  compare(Outcome::of([&] { return public_product_into(a, b, s); }), "default into a result");
  compare(Outcome::of([&] { return plain_product(a, b, s); }), "plain reference");
}

// ------------------------------------------------------------------------------------------------
// Documented cases, with outcomes written out by hand.

Outcome ok(Coefficients v) { return {Outcome::Kind::value, std::move(v), {}}; }
Outcome bounds(std::size_t len) {
  return Outcome::failed("index out of bounds: the len is " + std::to_string(len) +
                         " but the index is " + std::to_string(len));
}

Coefficients blade(std::size_t n, std::size_t index, double value = 1.0) {
  Coefficients v(std::size_t{1} << n, 0.0);
  v[index] = value;
  return v;
}

void documented_cases() {
  struct Case {
    const char* what;
    Signature s;
    Coefficients a, b;
    Outcome want;
  };
  const double p127_8 = 127.0 * 127 * 127 * 127 * 127 * 127 * 127 * 127;  // rounds at the 8th step
  const std::vector<Case> cases = {
      {"g0 g1", {1, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}, ok({0, 0, 0, 1})},
      {"g1 g0", {1, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}, ok({0, 0, 0, -1})},
      {"(g0g1)^2 euclidean", {1, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, ok({-1, 0, 0, 0})},
      {"(g0g1)^2 lorentz", {1, -1}, {0, 0, 0, 1}, {0, 0, 0, 1}, ok({1, 0, 0, 0})},
      {"pseudoscalar^2", {1, 1, 1}, blade(3, 7), blade(3, 7), ok(blade(3, 0, -1.0))},
      {"complex i^2", {-1}, {0, 1}, {0, 1}, ok({-1, 0})},
      {"scaled square", {2}, {0, 1}, {0, 3}, ok({6, 0})},
      {"null square", {0}, {0, 1}, {0, 1}, ok({0, 0})},
      {"null square no -0", {0}, {0, -1}, {0, 1}, ok({0, 0})},
      {"null times inf", {0}, {0, kInf}, {0, 1}, ok({-kNaN, 0})},
      {"rounding order", {3}, {0, 0.1}, {0, 0.3}, ok({(3 * 0.1) * 0.3, 0})},
      {"reals", {}, {2}, {3}, ok({6})},
      {"reals surplus", {}, {2, 5}, {3, 7}, ok({6})},
      {"reals zero skips b", {}, {0}, {}, ok({0})},
      {"reals -0 skips nan", {}, {-0.0}, {kNaN}, ok({0})},
      {"reals empty a", {}, {}, {1}, bounds(0)},
      {"reals empty b", {}, {1}, {}, bounds(0)},
      {"zero a skips b", {1, 1}, {0, 0, 0, 0}, {}, ok({0, 0, 0, 0})},
      {"short a", {1, 1}, {1, 0, 0}, {1, 2, 3, 4}, bounds(3)},
      {"short b", {1, 1}, {1, 0, 0, 0}, {1, 1}, bounds(2)},
      {"short both fails on b", {1, 1}, {0, 0, 2}, {1}, bounds(1)},
      {"short zero a fails on a", {1, 1}, {0, -0.0}, {}, bounds(2)},
      {"60 generators", Signature(60, 1), {1}, {1}, Outcome::failed("capacity overflow")},
      {"60 generators, nothing read",
       Signature(60, 0),
       {},
       {},
       Outcome::failed("capacity overflow")},
      {"metric beyond 2^53", Signature(8, 127), blade(8, 255), blade(8, 255),
       ok(blade(8, 0, p127_8))},
  };
  // The default NaN of inf × 0 is negative on this machine; its sign is not part of the contract,
  // but both sides here come from the same operation.
  static_assert(std::bit_cast<std::uint64_t>(-kNaN) == 0xFFF8'0000'0000'0000);
  for (const Case& c : cases) {
    for (const Strategy r : routes())
      check(same(Outcome::of([&] {
                   return qor::clifford::detail::geometric_product_via(r, c.a, c.b, c.s);
                 }),
                 c.want, true),
            std::string("documented: ") + c.what + " via " + name(r));
    check(same(Outcome::of([&] { return literal_product(c.a, c.b, c.s); }), c.want, true),
          std::string("documented (literal): ") + c.what);
  }
  // 127^7 < 2^53 < 127^8: the metric of the 8-generator pseudoscalar is the first inexact one.
  check(std::fmod(p127_8, 127.0) != 0.0, "127^8 is rounded");
}

// ------------------------------------------------------------------------------------------------
// Random cases.

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Whether every NaN made is the default NaN (the one inf × 0 gives) rather than any NaN.
  void set_default_nan_only(bool only) { default_nan_only_ = only; }

  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  Signature signature(std::size_t n) {
    static constexpr std::int8_t kEntries[] = {-1, 0, 1, 2, 3, -128, 127};
    // Per signature, one kind of entries: units, units and nulls, large ones (metric products
    // beyond 2^53), the list above, or any byte. Only many distinct odd factors make the rounded
    // metric depend on the order of its factors, hence the last kind.
    const int style = static_cast<int>(below(5));
    Signature s(n);
    for (auto& e : s) {
      switch (style) {
        case 0:
          e = chance(0.5) ? 1 : -1;
          break;
        case 1:
          e = static_cast<std::int8_t>(static_cast<int>(below(3)) - 1);
          break;
        case 2:
          e = chance(0.6) ? static_cast<std::int8_t>(chance(0.5) ? 127 : -128) : 3;
          break;
        case 3:
          e = kEntries[below(std::size(kEntries))];
          break;
        default:
          e = static_cast<std::int8_t>(static_cast<int>(below(256)) - 128);
          break;
      }
    }
    return s;
  }

  // A coefficient that takes part; `awkward` is the chance of an awkward one.
  double value(double awkward) {
    if (!chance(awkward)) {
      switch (below(3)) {
        case 0:
          return static_cast<double>(static_cast<int>(below(9)) - 4);
        case 1:
          return std::uniform_real_distribution<double>(-1.0, 1.0)(rng_);
        default:
          return std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng_),
                            static_cast<int>(below(200)) - 100);
      }
    }
    const std::uint64_t sign = chance(0.5) ? std::uint64_t{1} << 63 : 0;
    const std::uint64_t mantissa = rng_() & ((std::uint64_t{1} << 52) - 1);
    switch (below(6)) {
      case 0:
        return std::bit_cast<double>(sign | (mantissa | 1));  // subnormal
      case 1:
        return std::bit_cast<double>(sign | 0x7FF0'0000'0000'0000);  // ±inf
      case 2:  // NaN, quiet or signalling, any sign and payload
        if (default_nan_only_) return -kNaN;
        return std::bit_cast<double>(sign | 0x7FF0'0000'0000'0000 | (mantissa | 1));
      case 3:
        return chance(0.5) ? 1e300 : -1e-300;  // products overflow or underflow
      case 4:
        return std::bit_cast<double>(sign | below(0x7FF) << 52 | (mantissa | 1));  // any finite
      default:
        return chance(0.5) ? std::numeric_limits<double>::max() : 0x1p-1022;
    }
  }

  // A multivector of dim coefficients: dense, sparse, one grade or one blade, with ±0.0 and
  // awkward values mixed in; then sometimes cut short or given surplus coefficients.
  Coefficients operand(std::size_t n, double awkward) {
    const std::size_t dim = std::size_t{1} << n;
    Coefficients v(dim, 0.0);
    static constexpr double kDensity[] = {0.0, 0.02, 0.1, 0.3, 0.6, 0.9, 1.0};
    const int shape = static_cast<int>(below(10));
    const double density = kDensity[below(std::size(kDensity))];
    for (std::size_t i = 0; i < dim; ++i) {
      bool present = false;
      if (shape == 0)
        present = std::popcount(i) == 1;  // a vector
      else if (shape == 1)
        present = std::popcount(i) % 2 == 0;  // even grades
      else
        present = chance(density);
      if (present)
        v[i] = value(awkward);
      else if (chance(0.3))
        v[i] = -0.0;
    }
    if (shape == 2) {  // one blade
      std::fill(v.begin(), v.end(), 0.0);
      v[below(dim)] = value(awkward);
    }
    const std::uint64_t cut = below(20);
    if (cut == 0)
      v.resize(below(dim + 1));
    else if (cut == 1)
      for (std::uint64_t extra = below(4) + 1; extra > 0; --extra) v.push_back(value(awkward));
    return v;
  }

  std::mt19937_64& engine() { return rng_; }

 private:
  std::mt19937_64 rng_;
  bool default_nan_only_ = false;
};

void random_cases(int count, std::uint64_t seed) {
  Generator g(seed);
  for (int c = 0; c < count; ++c) {
    const std::uint64_t band = g.below(100);
    // Mostly up to 8 generators, some 9 and 10, and a few past the metric table's 12 with a sparse
    // left operand (so the literal product stays affordable).
    std::size_t n = band < 85 ? g.below(9) : band < 98 ? 9 + g.below(2) : 13 + g.below(2);
    const double awkward = g.chance(0.5) ? 0.0 : 0.05;
    // Half the cases with awkward values make only the default NaN, so that all their NaNs must
    // match to the bit.
    const bool strict = awkward == 0.0 || g.chance(0.5);
    g.set_default_nan_only(strict);
    const Signature s = g.signature(n);
    Coefficients a = g.operand(n, awkward);
    Coefficients b = g.operand(n, awkward);
    if (n >= 13) {
      const std::size_t dim = std::size_t{1} << n;
      a.assign(dim, 0.0);
      // Rows with most generators set, so that J & K often reaches past the metric table.
      for (int rows = 0; rows < 6; ++rows)
        a[(dim - 1) & ~(g.below(dim) & g.below(dim))] = g.value(awkward);
    }
    check_pair(a, b, s, "random case " + std::to_string(c), strict);
  }
}

// Past the 12 generators of the metric table, with metric products that round: large odd
// factors, left blades holding both top generators and most others, right operands dense (rows
// over blocks) or sparse (listed rows). Then the order in which the top factors join matters.
void beyond_table_cases(std::uint64_t seed) {
  Generator g(seed ^ 0x5151'7A7A'0F0F'3C3C);
  for (int c = 0; c < 24; ++c) {
    const std::size_t n = 13 + g.below(2);
    const std::size_t dim = std::size_t{1} << n;
    Signature s(n);
    for (auto& e : s)
      e = static_cast<std::int8_t>((g.chance(0.5) ? 1 : -1) *
                                   (65 + 2 * static_cast<int>(g.below(31))));
    Coefficients a(dim, 0.0);
    const std::size_t top = (dim - 1) & ~(dim / 4 - 1);  // the top two generators
    for (int rows = 0; rows < 4; ++rows)
      a[top | ((dim / 4 - 1) & ~(g.below(dim) & g.below(dim)))] = g.value(0.0);
    Coefficients b(dim, 0.0);
    const double density = c % 2 == 0 ? 1.0 : 0.01;
    for (double& y : b)
      if (g.chance(density)) y = g.value(0.0);
    check_pair(a, b, s, "beyond the table " + std::to_string(c), true);
  }
}

// ------------------------------------------------------------------------------------------------
// Batches: the module body against pair-by-pair literal products.

void batch_cases(std::uint64_t seed) {
  Generator g(seed ^ 0x9E37'79B9'7F4A'7C15);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = g.below(7);
    const Signature s = g.signature(n);
    qor::Vectors a;
    qor::Vectors b;
    const std::size_t la = g.below(40);
    const std::size_t lb = g.below(40);
    std::vector<Coefficients> av, bv;
    for (std::size_t p = 0; p < std::max(la, lb); ++p) {
      av.push_back(g.operand(n, 0.05));
      bv.push_back(g.operand(n, 0.05));
    }
    for (std::size_t p = 0; p < la; ++p) {
      for (double v : av[p]) a.push_value(v);
      a.close_vector();
    }
    for (std::size_t p = 0; p < lb; ++p) {
      for (double v : bv[p]) b.push_value(v);
      b.close_vector();
    }
    // The first failing pair decides the outcome; otherwise every pair's result in order.
    Outcome want{Outcome::Kind::value, {}, {}};
    std::vector<Coefficients> results;
    for (std::size_t p = 0; p < std::min(la, lb); ++p) {
      Outcome one = Outcome::of([&] { return literal_product(av[p], bv[p], s); });
      if (one.kind != Outcome::Kind::value) {
        want = one;
        break;
      }
      results.push_back(std::move(one.value));
    }
    std::vector<Coefficients> got_results;
    Outcome got = Outcome::of([&] {
      got_results = qor::bodies::geometric_product_n(a, b, s);
      return Coefficients{};
    });
    bool ok = same(got, want);
    if (ok && want.kind == Outcome::Kind::value) {
      ok = got_results.size() == results.size();
      for (std::size_t p = 0; ok && p < results.size(); ++p)
        ok = same(Outcome{Outcome::Kind::value, got_results[p], {}},
                  Outcome{Outcome::Kind::value, results[p], {}});
    }
    check(ok, "batch round " + std::to_string(round) + " sig " + show(s) + " pairs " +
                  std::to_string(std::min(la, lb)) + ": got " + describe(got) + ", want " +
                  describe(want));
  }
}

// ------------------------------------------------------------------------------------------------
// Sizes: refused before anything is read, or an allocation the allocator cannot give.

// A pair whose reads all succeed in an algebra of 2^40 coefficients: both operands are views of
// 2^40 doubles (8 TiB reserved, of which only the page of the first is touched), the first 1.0.
// Its result cannot be had under an address-space limit far below the operands' reservation,
// whatever the system's overcommit, and the reads before it touch nothing more. False if the
// space cannot be reserved.
bool result_beyond_reach_is_no_memory() {
  constexpr std::size_t kGenerators = 40;
  constexpr std::size_t kDim = std::size_t{1} << kGenerators;
  void* const mapped = mmap(nullptr, kDim * sizeof(double), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return false;
  const std::span<double> operand(static_cast<double*>(mapped), kDim);
  operand[0] = 1.0;
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  std::size_t mapped_now = 0;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      if (std::strncmp(line, "VmSize:", 7) == 0) mapped_now = std::strtoull(line + 7, nullptr, 10);
    }
    std::fclose(status);
  }
  check(mapped_now * 1024 >= kDim * sizeof(double), "the operands' space is reserved");
  rlimit limited = saved;
  limited.rlim_cur = mapped_now * 1024 + (std::size_t{1} << 30);
  check(setrlimit(RLIMIT_AS, &limited) == 0, "address-space limit set");
  const Outcome o =
      Outcome::of([&] { return public_product(operand, operand, Signature(kGenerators, 1)); });
  setrlimit(RLIMIT_AS, &saved);
  munmap(mapped, kDim * sizeof(double));
  check(o.kind == Outcome::Kind::no_memory,
        "a result of 2^40 coefficients beyond the limit: bad_alloc, after the reads");
  return true;
}

void size_cases() {
  const Coefficients one = {1.0};
  const Coefficients none = {};
  const auto product = [](const Coefficients& a, const Coefficients& b, std::size_t n) {
    return Outcome::of([&] { return public_product(a, b, Signature(n, 1)); });
  };
  for (const std::size_t n : {60, 61, 64, 200}) {
    check(same(product(none, none, n), Outcome::failed("capacity overflow")),
          "capacity overflow at " + std::to_string(n));
  }
  // Operands too short for their algebra fail their read before the result (up to 2^62 bytes) is
  // asked for.
  for (const std::size_t n : {40, 59}) {
    check(same(product(one, one, n), bounds(1)), "b short at " + std::to_string(n));
    check(same(product({0.0, -0.0}, none, n), bounds(2)), "a short at " + std::to_string(n));
    check(same(product({0.0, 2.0}, none, n), bounds(0)), "b empty at " + std::to_string(n));
  }
  // (The sanitizers' allocators end the process on such a request instead of throwing.)
  constexpr bool kRefusedAllocationsThrow =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      false;
#else
      true;
#endif
  if (kRefusedAllocationsThrow && !result_beyond_reach_is_no_memory()) {
    std::printf("note: 8 TiB of address space could not be reserved; no allocation failure\n");
  }

  qor::Vectors empty;
  qor::Vectors pairs;
  for (int p = 0; p < 3; ++p) {
    pairs.push_value(1.0);
    pairs.close_vector();
  }
  const auto batch = [](const qor::Vectors& a, const qor::Vectors& b, std::size_t n) {
    std::vector<Coefficients> results;
    Outcome o = Outcome::of([&] {
      results = qor::bodies::geometric_product_n(a, b, Signature(n, -1));
      return Coefficients{};
    });
    return std::make_pair(o, results.size());
  };
  for (const std::size_t n : {0, 59, 60, 70}) {
    const auto [o1, size1] = batch(empty, pairs, n);
    const auto [o2, size2] = batch(pairs, empty, n);
    check(same(o1, Outcome{}) && size1 == 0 && same(o2, Outcome{}) && size2 == 0,
          "empty batch with " + std::to_string(n) + " generators gives []");
  }
  check(same(batch(pairs, pairs, 60).first, Outcome::failed("capacity overflow")),
        "batch with 60 generators");
  for (const std::size_t n : {40, 59}) {
    check(same(batch(pairs, pairs, n).first, bounds(1)),
          "batch with " + std::to_string(n) + " generators: the bounds failure from the workers");
  }
}

// ------------------------------------------------------------------------------------------------
// Timing.

// The best of five rounds of at least 100 ms each, per pair.
template <class F>
double ns_per_pair(std::size_t pairs_per_call, const F& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 5; ++round) {
    std::size_t pairs = 0;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    do {
      f();
      pairs += pairs_per_call;
      now = std::chrono::steady_clock::now();
    } while (now - start < std::chrono::milliseconds(100));
    best = std::min(best, std::chrono::duration<double, std::nano>(now - start).count() /
                              static_cast<double>(pairs));
  }
  return best;
}

// Timings of the benchmarks whose names contain `only`; with `fast_only`, of the kernel alone (for
// a profiler).
void bench(std::string_view only, bool fast_only) {
  // One worker: the map hands each batch to it whole.
  setenv(qor::pool::kThreadsVariable, "1", 1);
  enum class Shape { dense, vectors, zeros };
  struct Bench {
    const char* what;
    Signature s;
    Shape shape;
    std::size_t pairs;
  };
  const std::vector<Bench> benches = {
      {"Cl(8) dense", Signature(8, 1), Shape::dense, 64},
      {"Cl(8) dense, mixed signature", {1, -1, 0, 2, 3, -128, 127, 1}, Shape::dense, 64},
      {"Cl(10) vector x vector", Signature(10, 1), Shape::vectors, 256},
      {"Cl(10) dense", Signature(10, 1), Shape::dense, 4},
      {"Cl(3,0,1) dense", {1, 1, 1, 0}, Shape::dense, 1024},
      {"Cl(1,3) dense", {1, -1, -1, -1}, Shape::dense, 1024},
      {"Cl(4,1) dense", {1, 1, 1, 1, -1}, Shape::dense, 1024},
      {"Cl(3) dense", {1, 1, 1}, Shape::dense, 1024},
      {"Cl(10) zero x zero", Signature(10, 1), Shape::zeros, 256},
  };
  Generator g(7);
  std::printf("%-30s %12s %12s %12s %12s %8s %8s\n", "ns/pair, one thread", "literal", "plain",
              "portable", "avx2", "/literal", "/plain");
  for (const Bench& bm : benches) {
    if (std::string_view(bm.what).find(only) == std::string_view::npos) continue;
    const std::size_t dim = std::size_t{1} << bm.s.size();
    qor::Vectors a, b;
    for (std::size_t p = 0; p < bm.pairs; ++p) {
      for (qor::Vectors* side : {&a, &b}) {
        for (std::size_t i = 0; i < dim; ++i) {
          const bool present =
              bm.shape == Shape::dense || (bm.shape == Shape::vectors && std::popcount(i) == 1);
          side->push_value(present ? std::uniform_real_distribution<double>(-1, 1)(g.engine())
                                   : 0.0);
        }
        side->close_vector();
      }
    }
    volatile double sink = 0;
    // Results are kept until the batch is done, as the map keeps them.
    const double literal = fast_only ? kNaN : ns_per_pair(bm.pairs, [&] {
      std::vector<Coefficients> results;
      results.reserve(bm.pairs);
      for (std::size_t p = 0; p < bm.pairs; ++p)
        results.push_back(literal_product(a[p], b[p], bm.s));
      sink = sink + results[0][0];
    });
    const double plain = fast_only ? kNaN : ns_per_pair(bm.pairs, [&] {
      std::vector<Coefficients> results;
      results.reserve(bm.pairs);
      for (std::size_t p = 0; p < bm.pairs; ++p) results.push_back(plain_product(a[p], b[p], bm.s));
      sink = sink + results[0][0];
    });
    double fast[2] = {kNaN, kNaN};
    for (const Route route : {Route::scalar, Route::avx2}) {
      if (!qor::simd::supported(route)) continue;
      fast[route == Route::avx2] = ns_per_pair(
          bm.pairs, [&] { sink = sink + product_n_via({route, true, true}, a, b, bm.s)[0][0]; });
    }
    const double best = std::isnan(fast[1]) ? fast[0] : fast[1];
    std::printf("%-30s %12.1f %12.1f %12.1f %12.1f %7.1fx %7.1fx\n", bm.what, literal, plain,
                fast[0], fast[1], literal / best, plain / best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--bench") {
    const bool fast_only = argc > 3 && std::string_view(argv[3]) == "--fast-only";
    bench(argc > 2 ? argv[2] : "", fast_only);
    return 0;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::printf("routes:");
  for (const Strategy r : routes()) std::printf(" %s", name(r).c_str());
  std::printf("\n");
  documented_cases();
  size_cases();
  random_cases(count, seed);
  beyond_table_cases(seed);
  batch_cases(seed);
  std::printf("%zu NaN coefficients matched only as NaN\n", nan_payload_differences);
  return qor::test::summary();
}
