// Differential checks of the element-parallel octonion and sum-of-squares kernels: every route
// (forced explicitly), every tail length, packed, strided, unaligned and in-place operands, against
// a literal transcription of the defined order with its zero skips, bit for bit, NaN payloads
// included. Where two NaNs meet in one operation the left one wins (the running sum, the left
// factor) on every route; the transcription says so explicitly, so that it does not depend on
// how a compiler orders the operands of a commutative operation.
//
// Run: ./lanes_diff [rounds [seed]]   (default 200 rounds of random batches, seed 1)

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "failure_stub.hpp"
#include "kernels/clifford/clifford.hpp"
#include "kernels/clifford/laid_out.hpp"
#include "kernels/lattice/lattice.hpp"
#include "kernels/octonion/octonion.hpp"
#include "kernels/octonion/products.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"
#include "kernels/squares/sums.hpp"
#include "kernels/sum_of_squares.hpp"

namespace {

using qor::simd::Route;
using qor::test::check;

constexpr std::size_t kOct = 8;

// ---------------------------------------------------------------------------
// The transcription.

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

bool is_nan(double v) { return (bits(v) & 0x7FFF'FFFF'FFFF'FFFF) > 0x7FF0'0000'0000'0000; }
double quieted(double v) { return from_bits(bits(v) | 0x0008'0000'0000'0000); }

// left × right and left + right where the left NaN wins. With at most one NaN operand the result
// is that NaN quieted whatever the order, and without NaNs the operations commute.
double times(double left, double right) { return is_nan(left) ? quieted(left) : left * right; }
double plus(double left, double right) { return is_nan(left) ? quieted(left) : left + right; }

// e_i · e_j = s · e_k, from the written table.
struct Unit {
  int s;
  std::size_t k;
};
constexpr Unit P(std::size_t k) { return {+1, k}; }
constexpr Unit N(std::size_t k) { return {-1, k}; }
constexpr Unit kTable[kOct][kOct] = {
    {P(0), P(1), P(2), P(3), P(4), P(5), P(6), P(7)},
    {P(1), N(0), P(4), P(7), N(2), P(6), N(5), N(3)},
    {P(2), N(4), N(0), P(5), P(1), N(3), P(7), N(6)},
    {P(3), N(7), N(5), N(0), P(6), P(2), N(4), P(1)},
    {P(4), P(2), N(1), N(6), N(0), P(7), P(3), N(5)},
    {P(5), N(6), P(3), N(2), N(7), N(0), P(1), P(4)},
    {P(6), P(5), N(7), P(4), N(3), N(1), N(0), P(2)},
    {P(7), P(3), P(6), N(1), P(5), N(4), N(2), N(0)},
};

std::array<double, kOct> model_product(const double* a, const double* b) {
  std::array<double, kOct> out;
  out.fill(+0.0);
  for (std::size_t i = 0; i < kOct; ++i) {
    const double x = a[i];
    if (x == 0.0) continue;
    for (std::size_t j = 0; j < kOct; ++j) {
      const double y = b[j];
      if (y == 0.0) continue;
      const Unit u = kTable[i][j];
      out[u.k] = plus(out[u.k], times(times(static_cast<double>(u.s), x), y));
    }
  }
  return out;
}

double model_sum(const double* v, std::size_t length) {
  double acc = -0.0;
  for (std::size_t c = 0; c < length; ++c) acc = plus(acc, times(v[c], v[c]));
  return acc;
}

// ---------------------------------------------------------------------------
// Values

std::uint64_t state = 1;
std::uint64_t next() {  // splitmix64
  std::uint64_t z = (state += 0x9E37'79B9'7F4A'7C15);
  z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9;
  z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EB;
  return z ^ (z >> 31);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kSpecials[] = {
    +0.0,
    -0.0,
    kInf,
    -kInf,
    from_bits(0x7FF8'0000'0000'0001),  // quiet NaNs with payloads, of both signs
    from_bits(0xFFF8'0000'0000'BEEF),
    from_bits(0x7FF0'0000'0000'0002),  // signaling: quieted by any operation
    from_bits(0x7FF8'0000'0000'0000),
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    from_bits(0x000F'FFFF'FFFF'FFFF),  // the largest subnormal
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    1e-160,  // squares and products that underflow
    1e160,   // and overflow
    1.0,
    -1.0,
};

// A value from a mix whose share of zeros and specials varies from batch to batch.
double value(unsigned zeros_in_16, unsigned specials_in_16) {
  const unsigned roll = static_cast<unsigned>(next() % 16);
  if (roll < zeros_in_16) return (next() & 1) != 0 ? -0.0 : +0.0;
  if (roll < zeros_in_16 + specials_in_16)
    return kSpecials[next() % (sizeof kSpecials / sizeof kSpecials[0])];
  // A random finite double of moderate exponent, either sign.
  const double m = static_cast<double>(next() >> 11) * 0x1p-53;
  const int e = static_cast<int>(next() % 40) - 20;
  return ((next() & 1) != 0 ? -1.0 : 1.0) * std::ldexp(0.5 + m, e);
}

// ---------------------------------------------------------------------------
// Layouts: element p's component c at base + offset + p * step + c * inner, in a byte buffer.

struct Layout {
  const char* name;
  std::ptrdiff_t inner;  // bytes between components
  std::ptrdiff_t gap;    // extra bytes between elements
  std::size_t offset;    // bytes from an aligned start (1: every double unaligned)
  bool reversed;         // elements at descending addresses (a negative step)
};

const Layout kLayouts[] = {
    {"packed", 8, 0, 0, false},
    {"packed-unaligned", 8, 0, 1, false},
    {"gapped", 8, 24, 0, false},
    {"strided", 16, 8, 0, false},
    {"strided-unaligned", 24, 3, 5, false},
    {"reversed", 8, 0, 0, true},
};

struct Buffer {
  std::vector<char> bytes;
  qor::simd::Strided in;
  qor::simd::StridedOut out;
};

// n elements of `length` components laid out as `layout`, filled with fill(p, c).
template <class Fill>
Buffer make(const Layout& layout, std::size_t n, std::size_t length, Fill fill) {
  const std::ptrdiff_t width = std::max<std::ptrdiff_t>(
      layout.inner * static_cast<std::ptrdiff_t>(length == 0 ? 1 : length), 8);
  const std::ptrdiff_t step = width + layout.gap;
  Buffer buf;
  buf.bytes.assign(layout.offset + static_cast<std::size_t>(step) * (n + 1) + 64, '\x5a');
  char* start = buf.bytes.data() + layout.offset;
  char* base =
      layout.reversed ? start + step * static_cast<std::ptrdiff_t>(n == 0 ? 0 : n - 1) : start;
  const std::ptrdiff_t signed_step = layout.reversed ? -step : step;
  buf.in = {base, signed_step, layout.inner};
  buf.out = {base, signed_step, layout.inner};
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t c = 0; c < length; ++c)
      qor::simd::store(buf.out.at(p) + static_cast<std::ptrdiff_t>(c) * layout.inner, fill(p, c));
  return buf;
}

double read(const qor::simd::Strided& s, std::size_t p, std::size_t c) {
  return qor::simd::load(s.at(p) + static_cast<std::ptrdiff_t>(c) * s.inner);
}

std::vector<Route> routes() {
  std::vector<Route> found;
  for (const Route r : {Route::scalar, Route::avx2})
    if (qor::simd::supported(r)) found.push_back(r);
  return found;
}

std::string where(Route route, const Layout& layout, std::size_t n, std::size_t p) {
  return std::string(qor::simd::name(route)) + " " + layout.name + " n=" + std::to_string(n) +
         " p=" + std::to_string(p);
}

// ---------------------------------------------------------------------------
// Octonion products

// Every route and layout over batches of n pairs; with `in_place` the products overwrite a.
void product_batches(std::size_t n, unsigned zeros, unsigned specials, bool in_place) {
  std::vector<double> av(n * kOct), bv(n * kOct);
  for (double& v : av) v = value(zeros, specials);
  for (double& v : bv) v = value(zeros, specials);
  std::vector<std::array<double, kOct>> expected(n);
  for (std::size_t p = 0; p < n; ++p) {
    expected[p] = model_product(&av[p * kOct], &bv[p * kOct]);
    // The list API's kernel: the checked reads, then the same terms.
    const auto listed = qor::octonion::product({&av[p * kOct], kOct}, {&bv[p * kOct], kOct});
    check(std::memcmp(listed.data(), expected[p].data(), sizeof listed) == 0,
          "product() p=" + std::to_string(p));
  }
  for (const Route route : routes()) {
    for (const Layout& layout : kLayouts) {
      const auto from_a = [&](std::size_t p, std::size_t c) { return av[p * kOct + c]; };
      const auto from_b = [&](std::size_t p, std::size_t c) { return bv[p * kOct + c]; };
      Buffer a = make(layout, n, kOct, from_a);
      Buffer b = make(layout, n, kOct, from_b);
      Buffer out = make(layout, n, kOct, [](std::size_t, std::size_t) { return 7.0; });
      const qor::simd::StridedOut target = in_place ? a.out : out.out;
      qor::octonion::products(a.in, b.in, target, n, route);
      const qor::simd::Strided result = {target.base, target.step, target.inner};
      for (std::size_t p = 0; p < n; ++p) {
        bool same = true;
        for (std::size_t c = 0; c < kOct; ++c)
          same = same && bits(read(result, p, c)) == bits(expected[p][c]);
        check(same, "product " + where(route, layout, n, p) + (in_place ? " in place" : ""));
      }
      // Nothing outside the products is written.
      if (!in_place && n > 0 && layout.gap > 0) {
        const char* gap_byte = out.out.at(0) + layout.inner * static_cast<std::ptrdiff_t>(kOct);
        check(*gap_byte == '\x5a', "gap untouched " + where(route, layout, n, 0));
      }
    }
  }
}

// One special value at every component of either factor, against all-finite others: the masked
// and unmasked blocks and every lane position.
void product_specials() {
  for (const double special : kSpecials) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      for (std::size_t c = 0; c < kOct; ++c) {
        for (const bool left : {true, false}) {
          constexpr std::size_t n = 5;  // a full block and a tail of one
          std::vector<double> av(n * kOct), bv(n * kOct);
          for (double& v : av) v = value(4, 0);
          for (double& v : bv) v = value(4, 0);
          (left ? av : bv)[lane * kOct + c] = special;
          for (const Route route : routes()) {
            std::vector<double> out(n * kOct, 7.0);
            qor::octonion::products({reinterpret_cast<const char*>(av.data()), 64, 8},
                                    {reinterpret_cast<const char*>(bv.data()), 64, 8},
                                    {reinterpret_cast<char*>(out.data()), 64, 8}, n, route);
            for (std::size_t p = 0; p < n; ++p) {
              const auto e = model_product(&av[p * kOct], &bv[p * kOct]);
              check(std::memcmp(&out[p * kOct], e.data(), sizeof e) == 0,
                    std::string("special ") + qor::test::show(special) + " " +
                        qor::simd::name(route) + " lane " + std::to_string(lane) + " c " +
                        std::to_string(c) + (left ? " in a" : " in b") + " p " + std::to_string(p));
            }
          }
        }
      }
    }
  }
}

// A zero against ±inf and NaN takes no part (the skip), and -0.0 never appears.
void product_documented() {
  const double nan1 = from_bits(0x7FF8'0000'0000'0001);
  const double nan2 = from_bits(0x7FF8'0000'0000'0002);
  std::array<double, kOct> a{}, b{};
  a[0] = 0.0;
  a[1] = -0.0;
  b.fill(kInf);
  b[3] = nan1;
  std::vector<double> in(2 * kOct);
  for (const Route route : routes()) {
    double out[kOct];
    qor::octonion::products({reinterpret_cast<const char*>(a.data()), 64, 8},
                            {reinterpret_cast<const char*>(b.data()), 64, 8},
                            {reinterpret_cast<char*>(out), 64, 8}, 1, route);
    bool zeros = true;
    for (const double v : out) zeros = zeros && bits(v) == 0;
    check(zeros, std::string("zeros against inf and NaN give +0.0: ") + qor::simd::name(route));
  }
  // Two NaNs in one sum: the running sum's wins; in one product, the left factor's.
  std::array<double, kOct> x{}, y{};
  x[0] = nan1;
  x[1] = nan2;
  y[0] = 1.0;
  y[1] = from_bits(0x7FF8'0000'0000'0003);
  for (const Route route : routes()) {
    double out[kOct];
    qor::octonion::products({reinterpret_cast<const char*>(x.data()), 64, 8},
                            {reinterpret_cast<const char*>(y.data()), 64, 8},
                            {reinterpret_cast<char*>(out), 64, 8}, 1, route);
    // out[0] = x0 y0 - x1 y1: nan1 first; out[1] = x0 y1 + x1 y0: nan1 (the left factor) first.
    check(bits(out[0]) == bits(nan1) && bits(out[1]) == bits(nan1),
          std::string("NaN order: ") + qor::simd::name(route) + " " + qor::test::show(out[0]) +
              " " + qor::test::show(out[1]));
  }
}

// ---------------------------------------------------------------------------
// Sums of squares and norms

void sum_batches(std::size_t n, std::size_t length, unsigned zeros, unsigned specials) {
  std::vector<double> vv(n * length);
  for (double& v : vv) v = value(zeros, specials);
  std::vector<double> sums(n), roots(n);
  for (std::size_t p = 0; p < n; ++p) {
    sums[p] = model_sum(&vv[p * length], length);
    roots[p] = std::sqrt(sums[p]);
    const std::span<const double> one(&vv[p * length], length);
    check(bits(qor::sum_of_squares(one)) == bits(sums[p]) &&
              bits(qor::lattice::norm_squared(one)) == bits(sums[p]) &&
              bits(qor::octonion::norm(one)) == bits(roots[p]),
          "checked sum of squares p=" + std::to_string(p) + " length " + std::to_string(length));
  }
  for (const Route route : routes()) {
    for (const Layout& layout : kLayouts) {
      const Buffer v =
          make(layout, n, length, [&](std::size_t p, std::size_t c) { return vv[p * length + c]; });
      for (const auto finish : {qor::squares::Finish::sum, qor::squares::Finish::root}) {
        // Results spaced out as the layout spaces its elements, in a buffer of their own.
        const Layout result_layout = {layout.name, 8, layout.gap, layout.offset, layout.reversed};
        Buffer out = make(result_layout, n, 1, [](std::size_t, std::size_t) { return 7.0; });
        qor::squares::sums_of_squares(v.in, length, out.out, n, finish, route);
        const auto& expected = finish == qor::squares::Finish::sum ? sums : roots;
        for (std::size_t p = 0; p < n; ++p) {
          check(bits(read(out.in, p, 0)) == bits(expected[p]),
                std::string(finish == qor::squares::Finish::sum ? "sum " : "root ") +
                    where(route, layout, n, p) + " length " + std::to_string(length) + " got " +
                    qor::test::show(read(out.in, p, 0)) + " want " + qor::test::show(expected[p]));
        }
      }
    }
  }
}

void sum_documented() {
  const double nan1 = from_bits(0x7FF8'0000'0000'0001);
  const double nan2 = from_bits(0xFFF8'0000'0000'0002);
  const double t = 0x1p-27;
  struct Case {
    std::vector<double> v;
    double sum;
  };
  const Case cases[] = {
      {{}, -0.0},
      {{0.0, -0.0}, +0.0},
      {{3.0, 4.0}, 25.0},
      {{1.0, t, t, t, t}, 1.0},
      {{t, t, t, t, 1.0}, 1.0000000000000002},
      {{1e200}, kInf},
      {{1e-200}, +0.0},
      {{nan1, nan2, 1.0}, nan1},  // the first NaN stays
      {{kInf, nan2}, nan2},
  };
  for (const Case& k : cases) {
    const std::size_t length = k.v.size();
    for (const Route route : routes()) {
      for (std::size_t n = 1; n <= 17; ++n) {
        std::vector<double> vv;
        for (std::size_t p = 0; p < n; ++p) vv.insert(vv.end(), k.v.begin(), k.v.end());
        vv.push_back(0.0);  // a valid address for the empty vectors
        std::vector<double> out(n, 7.0);
        qor::squares::sums_of_squares(
            {reinterpret_cast<const char*>(vv.data()), static_cast<std::ptrdiff_t>(8 * length), 8},
            length, {reinterpret_cast<char*>(out.data()), 8, 0}, n, qor::squares::Finish::sum,
            route);
        bool same = true;
        for (const double o : out) same = same && bits(o) == bits(k.sum);
        check(same, std::string("documented sum ") + qor::simd::name(route) + " length " +
                        std::to_string(length) + " n " + std::to_string(n) + " got " +
                        qor::test::show(out[0]));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Geometric products of small algebras (every term laid out per batch)

std::vector<double> model_geometric(const double* a, const double* b,
                                    const std::vector<std::int8_t>& signature) {
  const std::size_t dim = std::size_t{1} << signature.size();
  std::vector<double> out(dim, +0.0);
  for (std::size_t j = 0; j < dim; ++j) {
    const double x = a[j];
    if (x == 0.0) continue;
    for (std::size_t k = 0; k < dim; ++k) {
      const double y = b[k];
      if (y == 0.0) continue;
      unsigned swaps = 0;
      for (std::size_t q = 0; q < signature.size(); ++q)
        if ((k >> q & 1) != 0) swaps += static_cast<unsigned>(std::popcount(j >> (q + 1)));
      double factor = swaps % 2 == 0 ? 1.0 : -1.0;
      for (std::size_t m = 0; m < signature.size(); ++m)
        if (((j & k) >> m & 1) != 0) factor = factor * static_cast<double>(signature[m]);
      out[j ^ k] = plus(out[j ^ k], times(times(factor, x), y));
    }
  }
  return out;
}

void small_geometric_batches(std::size_t n, unsigned zeros, unsigned specials) {
  const std::vector<std::vector<std::int8_t>> signatures = {
      {},        {1},           {-1},
      {0},       {1, 1},        {1, -1},
      {0, 1},    {-1, -1},      {3, -2},
      {1, 1, 1}, {1, 1, 1, 0},  {1, 1, 1, 1, -1},
      {0, 0, 0}, {-1, 2, 0, 1}, {1, -1, 0, 2, -3}};
  const auto& signature = signatures[next() % signatures.size()];
  const std::size_t dim = std::size_t{1} << signature.size();
  std::vector<double> av(n * dim), bv(n * dim);
  for (double& v : av) v = value(zeros, specials);
  for (double& v : bv) v = value(zeros, specials);
  std::vector<std::vector<double>> expected(n);
  const qor::clifford::Plan plan(signature);
  for (std::size_t p = 0; p < n; ++p) {
    expected[p] = model_geometric(&av[p * dim], &bv[p * dim], signature);
    // The general kernel agrees wherever no two NaNs can meet (its order of NaN operands is
    // its own outside the tabulated algebras).
    bool nan = false;
    for (std::size_t c = 0; c < dim; ++c)
      nan = nan || is_nan(av[p * dim + c]) || is_nan(bv[p * dim + c]);
    if (!nan) {
      const auto general = plan.product({&av[p * dim], dim}, {&bv[p * dim], dim});
      check(std::memcmp(general.data(), expected[p].data(), dim * sizeof(double)) == 0,
            "general geometric product p=" + std::to_string(p));
    }
  }
  for (const Route route : routes()) {
    for (const Layout& layout : kLayouts) {
      Buffer a =
          make(layout, n, dim, [&](std::size_t p, std::size_t c) { return av[p * dim + c]; });
      Buffer b =
          make(layout, n, dim, [&](std::size_t p, std::size_t c) { return bv[p * dim + c]; });
      Buffer out = make(layout, n, dim, [](std::size_t, std::size_t) { return 7.0; });
      qor::clifford::laid_out_products(signature, a.in, b.in, out.out, n, route);
      for (std::size_t p = 0; p < n; ++p) {
        bool same = true;
        for (std::size_t c = 0; c < dim; ++c)
          same = same && bits(read(out.in, p, c)) == bits(expected[p][c]);
        check(same, "geometric Cl(" + std::to_string(signature.size()) + ") " +
                        where(route, layout, n, p));
      }
    }
  }
}

// Mid-sized algebras (six to eight generators): one laid-out set of terms serves slices of a
// batch, as qor_numpy's loop uses it. The tabulated general kernel (a batch of kLaidOutPairs or
// more) passes on the left NaN too, so it agrees everywhere, NaN payloads included; the
// untabulated kernel, wherever no two NaNs can meet.
void dense_geometric_batches(std::size_t n, unsigned zeros, unsigned specials) {
  const std::vector<std::vector<std::int8_t>> signatures = {
      {1, 1, 1, 1, 1, 1},
      {1, 1, 1, 1, 1, 1, 1, 1},
      {1, 1, 1, 1, -1, -1, -1},
      {1, 1, 1, 0, 1, -1, 1, -1},  // a null generator in the middle
      {0, 0, 0, 0, 0, 0},
      {2, -3, 1, 0, 127, -128},  // factors past 1: the masked terms
                                 // whatever the values
      {-1, 1, -1, 1, -1, 1, 0, 1}};
  const auto& signature = signatures[next() % signatures.size()];
  const std::size_t dim = std::size_t{1} << signature.size();
  std::vector<double> av(n * dim), bv(n * dim);
  for (double& v : av) v = value(zeros, specials);
  for (double& v : bv) v = value(zeros, specials);
  std::vector<std::vector<double>> expected(n);
  const qor::clifford::Plan plan(signature);
  const qor::clifford::Plan tabulated(signature, qor::clifford::kLaidOutPairs);
  for (std::size_t p = 0; p < n; ++p) {
    expected[p] = model_geometric(&av[p * dim], &bv[p * dim], signature);
    const auto in_batch = tabulated.product({&av[p * dim], dim}, {&bv[p * dim], dim});
    check(std::memcmp(in_batch.data(), expected[p].data(), dim * sizeof(double)) == 0,
          "tabulated geometric product Cl(" + std::to_string(signature.size()) +
              ") p=" + std::to_string(p));
    bool nan = false;
    for (std::size_t c = 0; c < dim; ++c)
      nan = nan || is_nan(av[p * dim + c]) || is_nan(bv[p * dim + c]);
    if (!nan) {
      const auto general = plan.product({&av[p * dim], dim}, {&bv[p * dim], dim});
      check(std::memcmp(general.data(), expected[p].data(), dim * sizeof(double)) == 0,
            "general geometric product Cl(" + std::to_string(signature.size()) +
                ") p=" + std::to_string(p));
    }
  }
  const qor::clifford::LaidOutTerms terms(signature);
  for (const Route route : routes()) {
    for (const Layout& layout : kLayouts) {
      Buffer a =
          make(layout, n, dim, [&](std::size_t p, std::size_t c) { return av[p * dim + c]; });
      Buffer b =
          make(layout, n, dim, [&](std::size_t p, std::size_t c) { return bv[p * dim + c]; });
      Buffer out = make(layout, n, dim, [](std::size_t, std::size_t) { return 7.0; });
      // Two slices, as the pool cuts a batch: a tail inside each.
      const std::size_t cut = n / 3;
      terms.products(a.in, b.in, out.out, cut, route);
      const auto shifted = [cut](auto s) {
        s.base += static_cast<std::ptrdiff_t>(cut) * s.step;
        return s;
      };
      terms.products(shifted(a.in), shifted(b.in), shifted(out.out), n - cut, route);
      for (std::size_t p = 0; p < n; ++p) {
        bool same = true;
        for (std::size_t c = 0; c < dim; ++c)
          same = same && bits(read(out.in, p, c)) == bits(expected[p][c]);
        check(same, "geometric Cl(" + std::to_string(signature.size()) + ") " +
                        where(route, layout, n, p));
      }
      if (n > 0 && layout.gap > 0) {
        const char* gap_byte = out.out.at(n - 1) + layout.inner * static_cast<std::ptrdiff_t>(dim);
        check(*gap_byte == '\x5a', "gap untouched Cl(" + std::to_string(signature.size()) + ") " +
                                       where(route, layout, n, n - 1));
      }
    }
  }
  // The one-call form lays the same terms out for its batch alone.
  if (n > 0) {
    std::vector<double> out(dim, 7.0);
    constexpr std::ptrdiff_t kPacked = sizeof(double);
    qor::clifford::laid_out_products(
        signature, {reinterpret_cast<const char*>(av.data()), 0, kPacked},
        {reinterpret_cast<const char*>(bv.data()), 0, kPacked},
        {reinterpret_cast<char*>(out.data()), 0, kPacked}, 1, Route::scalar);
    check(std::memcmp(out.data(), expected[0].data(), dim * sizeof(double)) == 0,
          "laid_out_products Cl(" + std::to_string(signature.size()) + ")");
  }
}

void route_names() {
  check(qor::simd::parse("scalar") == Route::scalar, "parse scalar");
  check(qor::simd::parse("avx2") == Route::avx2, "parse avx2");
  check(!qor::simd::parse("AVX2") && !qor::simd::parse("") && !qor::simd::parse("avx512"),
        "parse refuses other names");
  check(qor::simd::supported(Route::scalar), "the scalar route always runs");
  check(qor::simd::supported(qor::simd::chosen()), "the chosen route runs here");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  state = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::printf("routes:");
  for (const Route r : routes()) std::printf(" %s", qor::simd::name(r));
  std::printf("\n");
  route_names();
  product_documented();
  product_specials();
  sum_documented();
  // Every tail length of every block size (4 lanes; 16 vectors in flight for the sums), dense and
  // sparse, finite and not.
  for (int round = 0; round < rounds; ++round) {
    const unsigned zeros = static_cast<unsigned>(next() % 12);
    const unsigned specials = round % 3 == 0 ? 0 : static_cast<unsigned>(next() % 6);
    const std::size_t n = static_cast<std::size_t>(round % 40);
    product_batches(n, zeros, specials, round % 5 == 4);
    const std::size_t length = static_cast<std::size_t>(next() % 19);
    sum_batches(n, length, zeros, specials);
    small_geometric_batches(n, zeros, specials);
    // The model costs dim^2 terms a pair: every fourth round, which still meets every tail length.
    if (round % 4 == 1)
      dense_geometric_batches(static_cast<std::size_t>(next() % 13), zeros, specials);
  }
  return qor::test::summary();
}
