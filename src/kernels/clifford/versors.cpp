#include "kernels/clifford/versors.hpp"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <type_traits>

#include "kernels/clifford/models.hpp"
#include "kernels/clifford/rules.hpp"
#include "kernels/clifford/versor_steps.hpp"
#include "kernels/simd/route.hpp"
#include "runtime/failure.hpp"

namespace qor::clifford::compact {
namespace {

// Roughly what a call of the C library's cos, atan2, ... costs, in the operations a loop counts.
constexpr std::size_t kTranscendental = 40;

// The rows a block of a sequence's steps takes at once, and the scratch doubles a row may need
// there: a block's scratch (64 KiB at most) stays on the stack and in the second-level cache.
constexpr std::size_t kBlock = 64;
constexpr std::size_t kMaxBlockScratch = 128;

std::vector<bool> no_flips(std::span<const Bits> out) { return std::vector<bool>(out.size()); }

std::vector<bool> reverse_flips_of(std::span<const Bits> out) {
  std::vector<bool> flips(out.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    flips[i] = reverse_flips(static_cast<unsigned>(std::popcount(out[i])));
  return flips;
}

std::size_t sets_of(Versor kind) {
  switch (kind) {
    case Versor::normalize:
    case Versor::inverse:
    case Versor::exp:
      return 1;
    case Versor::sqrt:
    case Versor::log:
      return 2;
    case Versor::normalize_study:
    case Versor::inverse_study:
    case Versor::log_motor:
      return 3;
    case Versor::sqrt_study:
      return 4;
    case Versor::exp_split:
      return 5;
    case Versor::log_factor:
      return 0;
    case Versor::interpolate:
      return 8;
    case Versor::distance:
      return 1;
  }
  return 0;
}

const std::vector<Bits> kScalar = {0};

// The IEEE operations of the sequences. Where a NaN meets another operand, which NaN passes on is
// fixed (kNaNs) whatever the compiler makes of the operation (it may swap a product's operands,
// or make x - y as x + (-y)): the left one, else the right one with its sign, as the products and
// sums pass them. Without kNaNs, the plain operation: it gives the same bits wherever its result
// is no NaN, so a pass whose results hold no NaN needs no other.
[[gnu::always_inline]] inline double nan_first(double l, double r, double plain) {
  return l != l ? l : r != r ? r : plain;
}
template <bool kNaNs>
[[gnu::always_inline]] inline double plus(double l, double r) {
  if constexpr (kNaNs) return nan_first(l, r, l + r);
  return l + r;
}
template <bool kNaNs>
[[gnu::always_inline]] inline double minus(double l, double r) {
  if constexpr (kNaNs) return nan_first(l, r, l - r);
  return l - r;
}
template <bool kNaNs>
[[gnu::always_inline]] inline double times(double l, double r) {
  if constexpr (kNaNs) return nan_first(l, r, l * r);
  return l * r;
}
template <bool kNaNs>
[[gnu::always_inline]] inline double over(double l, double r) {
  if constexpr (kNaNs) return nan_first(l, r, l / r);
  return l / r;
}

// c, s of a simple part whose square is λ: cos r and sin r / r (r = sqrt(|λ|)) where λ < 0,
// cosh r and sinh r / r where λ > 0, 1 and 1 where λ = 0, cosh r and λ where λ is NaN. Each
// function runs only where its branch is taken.
struct CosSinc {
  double c, s;
};
// (The root is taken in the branches that use it: the same value, and none where λ = 0.)
template <bool N>
[[gnu::always_inline]] inline CosSinc cos_sinc(double lambda) noexcept {
  if (lambda < 0.0) {
    const double r = std::sqrt(std::fabs(lambda));
    return {std::cos(r), over<N>(std::sin(r), r)};
  }
  if (lambda > 0.0) {
    const double r = std::sqrt(std::fabs(lambda));
    return {std::cosh(r), over<N>(std::sinh(r), r)};
  }
  if (lambda == 0.0) return {1.0, 1.0};
  return {std::cosh(std::sqrt(std::fabs(lambda))), lambda};
}

// cos_sinc<false>(λ) but for its division, r = sqrt(|λ|) given where λ is not ±0.0: c, and s,
// or where it returns true, the sine to divide by r (so that a block's divisions can run after
// its calls).
[[gnu::always_inline]] inline bool cos_sine(double lambda, double r, double& c,
                                            double& s) noexcept {
  if (lambda < 0.0) {
    c = std::cos(r);
    s = std::sin(r);
    return true;
  }
  if (lambda > 0.0) {
    c = std::cosh(r);
    s = std::sinh(r);
    return true;
  }
  if (lambda == 0.0) {
    c = s = 1.0;
    return false;
  }
  c = std::cosh(r);
  s = lambda;
  return false;
}

// r[k] = sqrt(|l[k]|) for k < n, two at a time; +0.0 without the root where l[k] is ±0.0 (its
// root is +0.0 and raises no flag) and so is the other of its pair.
inline void roots(const double* l, double* r, std::size_t n) noexcept {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0), zero = _mm_setzero_pd();
  for (; k + 2 <= n; k += 2) {
    // The quiet comparison: no flag for the NaNs of a sum.
    const __m128d x = _mm_loadu_pd(l + k);
    _mm_storeu_pd(r + k, _mm_movemask_pd(_mm_cmpneq_pd(x, zero)) != 0
                             ? _mm_sqrt_pd(_mm_andnot_pd(sign, x))
                             : zero);
  }
#endif
  for (; k < n; ++k) r[k] = l[k] != 0.0 ? std::sqrt(std::fabs(l[k])) : +0.0;
}

// k with log(s + X) = k X where X X = λ: atan2(r, s) / r (r = sqrt(|λ|)) where λ < 0,
// atanh(r / s) / r where λ > 0, 1 / s elsewhere.
template <bool N>
double log_factor(double s, double lambda) noexcept {
  const double r = std::sqrt(std::fabs(lambda));
  if (lambda < 0.0) return over<N>(std::atan2(r, s), r);
  if (lambda > 0.0) return over<N>(std::atanh(over<N>(r, s)), r);
  return over<N>(1.0, s);
}

// The floating-point flags of a span of code left as they were before it: what a product raises
// where the sequence stands for a product gufunc, which raises none.
class FlagsKept {
 public:
  FlagsKept() noexcept { std::fegetexceptflag(&saved_, FE_ALL_EXCEPT); }
  ~FlagsKept() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
  FlagsKept(const FlagsKept&) = delete;
  FlagsKept& operator=(const FlagsKept&) = delete;

 private:
  std::fexcept_t saved_;
};

// A distance from its d2: the NaN passes on, a d2 not above zero gives +0.0 (the comparison is
// the quiet one, which raises no flag for a NaN).
[[gnu::always_inline]] inline double distance_of(double d2) noexcept {
  return std::isgreater(d2, 0.0) || d2 != d2 ? std::sqrt(d2) : +0.0;
}

bool holds_nan(const double* v, std::size_t n) noexcept {
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) nan |= v[i] != v[i];
  return nan;
}

}  // namespace

Fused::Fused(Versor kind, std::span<const std::int8_t> signature,
             const std::vector<std::vector<Bits>>& sets)
    : kind_(kind) {
  if (sets.size() != sets_of(kind))
    fail("the fused sequence " + std::to_string(static_cast<int>(kind)) + " takes " +
         std::to_string(sets_of(kind)) + " blade sets, not " + std::to_string(sets.size()));
  for (const auto& set : sets)
    if (set.empty()) fail("a fused sequence's blade set is empty");
  const auto geometric = [&](const std::vector<Bits>& x, const std::vector<Bits>& y,
                             const std::vector<Bits>& into) {
    products_.emplace_back(signature, x, y, into, Operation::geometric, Engine::compiled);
  };
  const auto scalar = [&](const std::vector<Bits>& x) {
    products_.emplace_back(signature, x, x, kScalar, Operation::scalar, Engine::compiled);
  };
  const auto select = [&](const std::vector<Bits>& in, const std::vector<Bits>& out) {
    selections_.emplace_back(in, out, no_flips(out));
  };
  const auto reverse = [&](const std::vector<Bits>& x) {
    selections_.emplace_back(x, x, reverse_flips_of(x));
  };
  if (kind != Versor::log_factor) a_size_ = sets[0].size();
  if (kind == Versor::log_factor) b_size_ = 1;
  std::size_t terms = 0;
  switch (kind) {
    case Versor::normalize:
    case Versor::inverse:
      reverse(sets[0]);
      scalar(sets[0]);
      p_size_ = out_size_ = a_size_;
      scratch_ = a_size_ + 1;
      break;
    case Versor::normalize_study:
    case Versor::inverse_study:
      reverse(sets[0]);
      geometric(sets[0], sets[0], sets[1]);
      geometric(sets[0], sets[1], sets[2]);
      p_size_ = a_size_;
      out_size_ = sets[2].size();
      scratch_ = 2 * a_size_ + 2 * sets[1].size();
      break;
    case Versor::sqrt:
    case Versor::sqrt_study: {
      reverse(sets[1]);
      select(sets[0], sets[1]);
      if (kind == Versor::sqrt) {
        scalar(sets[1]);
        out_size_ = sets[1].size();
      } else {
        geometric(sets[1], sets[1], sets[2]);
        geometric(sets[1], sets[2], sets[3]);
        out_size_ = sets[3].size();
      }
      p_size_ = sets[1].size();
      std::size_t at = 0;
      while (at < sets[1].size() && sets[1][at] != 0) ++at;
      if (at == sets[1].size()) fail("a square root's set holds no scalar");
      one_ = at;
      // 1 + a, then what the normalisation needs.
      scratch_ = 3 * p_size_ + 2 * (kind == Versor::sqrt ? 1 : sets[2].size());
      break;
    }
    case Versor::exp:
      geometric(sets[0], sets[0], kScalar);
      out_size_ = 1 + a_size_;
      scratch_ = 1;
      terms += 2 * kTranscendental;
      break;
    case Versor::exp_split: {
      const auto& g4 = sets[2];
      if (sets[1].size() != 1 + g4.size()) fail("exp: the square's set is the scalar and g4");
      geometric(sets[0], sets[0], sets[1]);
      scalar(g4);
      geometric(sets[0], g4, sets[3]);
      select(sets[0], sets[4]);
      select(sets[3], sets[4]);
      out_size_ = 1 + sets[4].size() + g4.size();
      scratch_ = sets[1].size() + 1 + g4.size() + sets[3].size() + 2 * sets[4].size();
      terms += 5 * kTranscendental;
      break;
    }
    case Versor::log:
      select(sets[0], sets[1]);
      select(sets[0], kScalar);
      scalar(sets[1]);
      out_size_ = sets[1].size();
      scratch_ = sets[1].size() + 2;
      terms += kTranscendental;
      break;
    case Versor::log_motor:
      if (sets[2].size() != 1) fail("log: the pseudoscalar's set holds one blade");
      select(sets[0], sets[1]);
      select(sets[0], kScalar);
      select(sets[0], sets[2]);
      scalar(sets[1]);
      geometric(sets[1], sets[2], sets[1]);
      out_size_ = sets[1].size();
      scratch_ = 2 * sets[1].size() + 4;
      terms += kTranscendental;
      break;
    case Versor::log_factor:
      terms += kTranscendental;
      break;
    case Versor::interpolate: {
      const auto& x = sets[1];
      b_size_ = a_size_;
      reverse(sets[0]);
      geometric(sets[0], sets[0], sets[0]);
      geometric(sets[0], sets[7], sets[0]);
      parts_.emplace_back(Versor::log_motor, signature,
                          std::vector<std::vector<Bits>>{sets[0], x, sets[2]});
      parts_.emplace_back(Versor::exp_split, signature,
                          std::vector<std::vector<Bits>>{x, sets[3], sets[4], sets[5], sets[6]});
      if (parts_[1].out_size() != sets[7].size()) fail("interpolate: exp's result set");
      out_size_ = a_size_;
      // ~m1, ~m1 m2, its log, t times it, exp of that, then each part's own.
      scratch_ = 2 * a_size_ + 2 * x.size() + sets[7].size() +
                 std::max(parts_[0].scratch_size(), parts_[1].scratch_size());
      for (const Fused& part : parts_) terms += part.operations();
      break;
    }
    case Versor::distance: {
      constexpr auto model = Model::conformal_points;
      if (!rules::is_model_algebra(model, signature, sets[0], sets[0]))
        fail("distance: the set is not the conformal model's vector set");
      a_size_ = b_size_ = kCoordinates;
      out_size_ = 1;
      products_.emplace_back(signature, sets[0], sets[0], kScalar, Operation::scalar,
                             Engine::compiled);
      // The two embedded points.
      scratch_ = 2 * sets[0].size();
      rows_ = products_[0].compiled();
      terms += 2 * 8;
      break;
    }
  }
  for (const Product& p : products_) terms += 3 * p.terms() + p.out_size();
  for (const Selection& s : selections_) terms += s.out_size();
  operations_ = terms + out_size_;
  // Blocks of rows where every product of the sequence (its parts' included) runs compiled and a
  // block's scratch fits on the stack.
  if (kind != Versor::distance) {
    const auto compiled = [](const Product& p) { return p.compiled(); };
    const auto rows = [](const Fused& f) { return f.rows_; };
    rows_ = !products_.empty() && std::ranges::all_of(products_, compiled) &&
            std::ranges::all_of(parts_, rows) && scratch_ <= kMaxBlockScratch;
  }
  // Room after apply's own for a row's b and c joined (apply_row).
  if (kind == Versor::interpolate) scratch_ += b_size_ + 1;
}

namespace {

// One element (W = 1) or four in lanes (W = kLanes): coefficient i of lane l at [W * i + l].
// A product of the plain pass, or of the pass that fixes which NaN passes on.
template <std::size_t W, bool kNaNs>
void product(const Product& p, const double* x, const double* y, double* out) noexcept {
  if constexpr (W == 1) {
    p.apply(x, y, out, kNaNs);
  } else {
    p.apply_lanes(x, y, out, kNaNs);
  }
}
template <std::size_t W>
void select(const Selection& s, const double* x, double* out) noexcept {
  if constexpr (W == 1) {
    s.apply(x, out);
  } else {
    s.apply_lanes(x, out);
  }
}

}  // namespace

template <std::size_t W, bool N>
void Fused::normalize(const double* x, double* out, double* scratch) const noexcept {
  const std::size_t n = p_size_;
  double* const r = scratch;
  select<W>(selections_[0], x, r);
  if (products_.size() == 1) {
    double ns[W], nm[W];
    product<W, N>(products_[0], x, r, ns);
    for (std::size_t l = 0; l < W; ++l) nm[l] = std::sqrt(std::fabs(ns[l]));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t l = 0; l < W; ++l) out[W * i + l] = over<N>(x[W * i + l], nm[l]);
    return;
  }
  const Product& square = products_[0];
  const std::size_t ns = square.out_size();
  double* const s = r + W * n;
  double* const factor = s + W * ns;
  double* const y = factor + W * ns;
  product<W, N>(square, x, r, s);
  double inv[W];
  for (std::size_t l = 0; l < W; ++l) inv[l] = over<N>(1.0, std::sqrt(s[l]));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < W; ++l) y[W * i + l] = times<N>(x[W * i + l], inv[l]);
  for (std::size_t l = 0; l < W; ++l) factor[l] = 1.0;
  for (std::size_t k = 1; k < ns; ++k)
    for (std::size_t l = 0; l < W; ++l)
      factor[W * k + l] = over<N>(minus<N>(0.0, s[W * k + l]), plus<N>(s[l], s[l]));
  product<W, N>(products_[1], y, factor, out);
}

template <std::size_t W, bool N>
void Fused::exp_split(const double* x, double* out, double* scratch) const noexcept {
  const Product &square = products_[0], &b2 = products_[1], &cross = products_[2];
  const Selection &embed_b = selections_[0], &embed_c = selections_[1];
  const std::size_t g4 = square.out_size() - 1, nu = embed_b.out_size();
  double* const s = scratch;
  double* const h = s + W * square.out_size();
  double* const c = h + W * g4;
  double* const eb = c + W * cross.out_size();
  double* const ec = eb + W * nu;
  product<W, N>(square, x, x, s);
  double beta[W], p[W], q[W], cc[W], ss[W];
  product<W, N>(b2, s + W, s + W, beta);
  for (std::size_t k = 0; k < g4; ++k)
    for (std::size_t l = 0; l < W; ++l) h[W * k + l] = times<N>(s[W * (1 + k) + l], 0.5);
  product<W, N>(cross, x, h, c);
  for (std::size_t l = 0; l < W; ++l) {
    const double alpha = s[l];
    const double d = std::sqrt(minus<N>(times<N>(alpha, alpha), beta[l]));
    const double l1 = times<N>(plus<N>(alpha, d), 0.5);
    const double l2 = times<N>(minus<N>(alpha, d), 0.5);
    const CosSinc one = cos_sinc<N>(l1);
    const CosSinc two = cos_sinc<N>(l2);
    const bool flat = d == 0.0;
    p[l] = flat ? times<N>(one.c, one.s)
                : over<N>(minus<N>(times<N>(times<N>(two.c, one.s), l1),
                                   times<N>(times<N>(one.c, two.s), l2)),
                          d);
    q[l] = flat ? 0.0 : over<N>(minus<N>(times<N>(one.c, two.s), times<N>(two.c, one.s)), d);
    cc[l] = times<N>(one.c, two.c);
    ss[l] = times<N>(one.s, two.s);
  }
  select<W>(embed_b, x, eb);
  select<W>(embed_c, c, ec);
  for (std::size_t l = 0; l < W; ++l) out[l] = cc[l];
  for (std::size_t i = 0; i < nu; ++i)
    for (std::size_t l = 0; l < W; ++l)
      out[W * (1 + i) + l] = plus<N>(times<N>(p[l], eb[W * i + l]), times<N>(q[l], ec[W * i + l]));
  for (std::size_t k = 0; k < g4; ++k)
    for (std::size_t l = 0; l < W; ++l) out[W * (1 + nu + k) + l] = times<N>(ss[l], h[W * k + l]);
}

template <std::size_t W, bool N>
void Fused::log_motor(const double* x, double* out, double* scratch) const noexcept {
  const std::size_t nx = selections_[0].out_size();
  double* const xv = scratch;
  double* const ti = xv + W * nx;
  double s[W], p[W], lambda[W], u[W], v[W], one[W];
  select<W>(selections_[0], x, xv);
  select<W>(selections_[1], x, s);
  select<W>(selections_[2], x, p);
  product<W, N>(products_[0], xv, xv, lambda);
  for (std::size_t l = 0; l < W; ++l) {
    const double rr = std::sqrt(minus<N>(0.0, lambda[l]));
    const double theta = std::atan2(rr, s[l]);
    const bool flat = rr == 0.0;
    u[l] = flat ? over<N>(1.0, s[l]) : over<N>(theta, rr);
    v[l] = flat ? 0.0
                : over<N>(times<N>(p[l], minus<N>(times<N>(theta, s[l]), rr)),
                          times<N>(times<N>(rr, rr), rr));
    one[l] = 1.0;
  }
  product<W, N>(products_[1], xv, one, ti);
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t l = 0; l < W; ++l)
      out[W * i + l] = plus<N>(times<N>(u[l], xv[W * i + l]), times<N>(v[l], ti[W * i + l]));
}

template <std::size_t W, bool N>
void Fused::run(const double* a, const double* b, double* out, double* scratch) const noexcept {
  switch (kind_) {
    case Versor::normalize:
    case Versor::normalize_study:
      normalize<W, N>(a, out, scratch);
      return;
    case Versor::sqrt:
    case Versor::sqrt_study: {
      double* const y = scratch;
      select<W>(selections_[1], a, y);
      for (std::size_t l = 0; l < W; ++l) y[W * one_ + l] = plus<N>(y[W * one_ + l], 1.0);
      normalize<W, N>(y, out, y + W * p_size_);
      return;
    }
    case Versor::inverse: {
      double* const r = scratch;
      double ns[W];
      select<W>(selections_[0], a, r);
      product<W, N>(products_[0], a, r, ns);
      for (std::size_t i = 0; i < a_size_; ++i)
        for (std::size_t l = 0; l < W; ++l) out[W * i + l] = over<N>(r[W * i + l], ns[l]);
      return;
    }
    case Versor::inverse_study: {
      const Product& square = products_[0];
      const std::size_t ns = square.out_size();
      double* const r = scratch;
      double* const s = r + W * a_size_;
      double* const factor = s + W * ns;
      double* const y = factor + W * ns;
      select<W>(selections_[0], a, r);
      product<W, N>(square, a, r, s);
      for (std::size_t i = 0; i < a_size_; ++i)
        for (std::size_t l = 0; l < W; ++l) y[W * i + l] = over<N>(r[W * i + l], s[l]);
      for (std::size_t l = 0; l < W; ++l) factor[l] = 1.0;
      for (std::size_t k = 1; k < ns; ++k)
        for (std::size_t l = 0; l < W; ++l)
          factor[W * k + l] = over<N>(minus<N>(0.0, s[W * k + l]), s[l]);
      product<W, N>(products_[1], y, factor, out);
      return;
    }
    case Versor::exp: {
      double alpha[W];
      CosSinc cs[W];
      product<W, N>(products_[0], a, a, alpha);
      for (std::size_t l = 0; l < W; ++l) {
        cs[l] = cos_sinc<N>(alpha[l]);
        out[l] = cs[l].c;
      }
      for (std::size_t i = 0; i < a_size_; ++i)
        for (std::size_t l = 0; l < W; ++l) out[W * (1 + i) + l] = times<N>(cs[l].s, a[W * i + l]);
      return;
    }
    case Versor::exp_split:
      exp_split<W, N>(a, out, scratch);
      return;
    case Versor::log: {
      const std::size_t nx = selections_[0].out_size();
      double* const xv = scratch;
      double s[W], lambda[W], k[W];
      select<W>(selections_[0], a, xv);
      select<W>(selections_[1], a, s);
      product<W, N>(products_[0], xv, xv, lambda);
      for (std::size_t l = 0; l < W; ++l) k[l] = log_factor<N>(s[l], lambda[l]);
      for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t l = 0; l < W; ++l) out[W * i + l] = times<N>(k[l], xv[W * i + l]);
      return;
    }
    case Versor::log_motor:
      log_motor<W, N>(a, out, scratch);
      return;
    case Versor::log_factor:
      for (std::size_t l = 0; l < W; ++l) out[l] = log_factor<N>(a[l], b[l]);
      return;
    case Versor::distance: {
      const std::size_t n = products_[0].a_size();
      double* const u = scratch;
      double* const v = u + W * n;
      double dot[W];
      for (std::size_t l = 0; l < W; ++l) {
        conformal_point(a[l], a[W + l], a[2 * W + l], u + l, W);
        conformal_point(b[l], b[W + l], b[2 * W + l], v + l, W);
      }
      {
        const FlagsKept kept;
        product<W, N>(products_[0], u, v, dot);
      }
      for (std::size_t l = 0; l < W; ++l) out[l] = distance_of(times<N>(-2.0, dot[l]));
      return;
    }
    case Versor::interpolate: {
      const std::size_t nx = parts_[0].out_size();
      double* const r = scratch;
      double* const d = r + W * a_size_;
      double* const lg = d + W * a_size_;
      double* const tl = lg + W * nx;
      double* const e = tl + W * nx;
      double* const rest = e + W * parts_[1].out_size();
      select<W>(selections_[0], a, r);
      product<W, N>(products_[0], r, b, d);
      parts_[0].run<W, N>(d, nullptr, lg, rest);
      const double* const t = b + W * a_size_;
      for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t l = 0; l < W; ++l) tl[W * i + l] = times<N>(t[l], lg[W * i + l]);
      parts_[1].run<W, N>(tl, nullptr, e, rest);
      product<W, N>(products_[1], a, e, out);
      return;
    }
  }
}

template <std::size_t W>
void Fused::pass(const double* a, const double* b, double* out, double* scratch) const noexcept {
  run<W, false>(a, b, out, scratch);
  // A NaN in a result: the pass again, its NaNs passed on in the fixed order.
  if (holds_nan(out, W * out_size_)) run<W, true>(a, b, out, scratch);
}

void Fused::apply(const double* a, const double* b, double* out, double* scratch) const noexcept {
  pass<1>(a, b, out, scratch);
}

void Fused::apply_lanes(const double* a, const double* b, double* out,
                        double* scratch) const noexcept {
  pass<kLanes>(a, b, out, scratch);
}

namespace {

template <class T>
T* row_at(T* p, std::ptrdiff_t step, std::size_t r) noexcept {
  using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(p) + static_cast<std::ptrdiff_t>(r) * step);
}

constexpr std::ptrdiff_t bytes(std::size_t n) noexcept {
  return static_cast<std::ptrdiff_t>(n * sizeof(double));
}

// Selection s of each row of `in` into a block of its rows, `width` apart.
void select_rows(const Selection& s, const double* in, std::ptrdiff_t in_step, double* out,
                 std::size_t rows) noexcept {
  s.apply_rows(in, out, rows, in_step, bytes(s.out_size()));
}

// A selection's rows where a block reads them: in place where the selection is a window of its
// input's coefficients (no copy to make), else copied into `into`, their width apart.
struct Rows {
  const double* at;
  std::ptrdiff_t step;
};
Rows selected_rows(const Selection& s, const double* in, std::ptrdiff_t in_step, double* into,
                   std::size_t rows) noexcept {
  if (const auto first = s.window()) return {in + *first, in_step};
  select_rows(s, in, in_step, into, rows);
  return {into, bytes(s.out_size())};
}

// A selection of one coefficient into a column of the block: read in place where it is the
// input's own coefficient.
void select_column(const Selection& s, const double* in, std::ptrdiff_t in_step, double* out,
                   std::size_t rows) noexcept {
  if (const auto at = s.window()) {
    for (std::size_t r = 0; r < rows; ++r) out[r] = row_at(in, in_step, r)[*at];
    return;
  }
  select_rows(s, in, in_step, out, rows);
}

// Whether n doubles hold a NaN, by their bits (no comparison, no flag): with the sign cleared, a
// NaN's bits are above the infinity's, so the infinity's less them is negative.
bool holds_nan_bits(const double* v, std::size_t n) noexcept {
  constexpr std::uint64_t kInfinity = 0x7FF0'0000'0000'0000,
                          kMagnitude = kInfinity | 0xF'FFFF'FFFF'FFFF;
  std::uint64_t below = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // The same sums two at a time in integer lanes (no flag either).
  const __m128i infinity = _mm_set1_epi64x(static_cast<long long>(kInfinity));
  const __m128i magnitude = _mm_set1_epi64x(static_cast<long long>(kMagnitude));
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 2));
    lo = _mm_or_si128(lo, _mm_sub_epi64(infinity, _mm_and_si128(x, magnitude)));
    hi = _mm_or_si128(hi, _mm_sub_epi64(infinity, _mm_and_si128(y, magnitude)));
  }
  if (_mm_movemask_pd(_mm_castsi128_pd(_mm_or_si128(lo, hi))) != 0) return true;
#endif
  for (; i < n; ++i) below |= kInfinity - (std::bit_cast<std::uint64_t>(v[i]) & kMagnitude);
  return (below >> 63) != 0;
}

#if defined(__SSE2__)
// Two rows' values at v[0] and v[step] (doubles apart).
[[gnu::always_inline]] inline __m128d pair_at(const double* v, std::size_t step) noexcept {
  return _mm_loadh_pd(_mm_load_sd(v), v + step);
}
#endif

// x[k] = x[k] / y[k] where divide[k], k < n: two at a time where both take it.
[[gnu::always_inline]] inline void divide_where(double* x, const double* y, const bool* divide,
                                                std::size_t n) noexcept {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 2 <= n; k += 2) {
    if (divide[k] && divide[k + 1]) {
      _mm_storeu_pd(x + k, _mm_div_pd(_mm_loadu_pd(x + k), _mm_loadu_pd(y + k)));
    } else {
      if (divide[k]) x[k] = x[k] / y[k];
      if (divide[k + 1]) x[k + 1] = x[k + 1] / y[k + 1];
    }
  }
#endif
  for (; k < n; ++k)
    if (divide[k]) x[k] = x[k] / y[k];
}

// The element-wise steps of the blocks two rows at a time (versor_steps.hpp has them four at a
// time, and says what each computes): a pair's lanes run the operations its two rows run.
void halves(const double* s, std::size_t nsq, const double* beta, double* d, double* l1, double* l2,
            std::size_t rows) noexcept {
  std::size_t r = 0;
#if defined(__SSE2__)
  const __m128d half = _mm_set1_pd(0.5);
  for (; r + 2 <= rows; r += 2) {
    const __m128d alpha = pair_at(s + nsq * r, nsq);
    const __m128d dd = _mm_sqrt_pd(_mm_sub_pd(_mm_mul_pd(alpha, alpha), _mm_loadu_pd(beta + r)));
    _mm_storeu_pd(d + r, dd);
    _mm_storeu_pd(l1 + r, _mm_mul_pd(_mm_add_pd(alpha, dd), half));
    _mm_storeu_pd(l2 + r, _mm_mul_pd(_mm_sub_pd(alpha, dd), half));
  }
#endif
  for (; r < rows; ++r) {
    const double alpha = s[nsq * r];
    d[r] = std::sqrt(alpha * alpha - beta[r]);
    l1[r] = (alpha + d[r]) * 0.5;
    l2[r] = (alpha - d[r]) * 0.5;
  }
}

void factors(const double* c1, const double* s1, const double* c2, const double* s2,
             const double* l1, const double* l2, const double* d, double* p, double* q, double* cc,
             double* ss, std::size_t n) noexcept {
  using versor_steps::factors_row;
  const auto row = [&](std::size_t k) { factors_row(c1, s1, c2, s2, l1, l2, d, p, q, cc, ss, k); };
  std::size_t k = 0;
#if defined(__SSE2__)
  // Two rows at once where neither is flat (both take the divisions); else each its own branch.
  for (; k + 2 <= n; k += 2) {
    if (d[k] == 0.0 || d[k + 1] == 0.0) {
      row(k);
      row(k + 1);
      continue;
    }
    const __m128d oc = _mm_loadu_pd(c1 + k), os = _mm_loadu_pd(s1 + k);
    const __m128d tc = _mm_loadu_pd(c2 + k), ts = _mm_loadu_pd(s2 + k);
    const __m128d dd = _mm_loadu_pd(d + k);
    const __m128d ots = _mm_mul_pd(oc, ts), tos = _mm_mul_pd(tc, os);
    _mm_storeu_pd(p + k, _mm_div_pd(_mm_sub_pd(_mm_mul_pd(tos, _mm_loadu_pd(l1 + k)),
                                               _mm_mul_pd(ots, _mm_loadu_pd(l2 + k))),
                                    dd));
    _mm_storeu_pd(q + k, _mm_div_pd(_mm_sub_pd(ots, tos), dd));
    _mm_storeu_pd(cc + k, _mm_mul_pd(oc, tc));
    _mm_storeu_pd(ss + k, _mm_mul_pd(os, ts));
  }
#endif
  for (; k < n; ++k) row(k);
}

void log_roots(const double* lambda, double* rr, std::size_t n) noexcept {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 2 <= n; k += 2)
    _mm_storeu_pd(rr + k, _mm_sqrt_pd(_mm_sub_pd(_mm_setzero_pd(), _mm_loadu_pd(lambda + k))));
#endif
  for (; k < n; ++k) rr[k] = std::sqrt(0.0 - lambda[k]);
}

void log_factors(const double* rr, const double* theta, const double* s, const double* p, double* u,
                 double* v, std::size_t n) noexcept {
  using versor_steps::log_factors_row;
  const auto row = [&](std::size_t k) { log_factors_row(rr, theta, s, p, u, v, k); };
  std::size_t k = 0;
#if defined(__SSE2__)
  // Two rows at once where neither is flat (both take the same operations); else each its own.
  for (; k + 2 <= n; k += 2) {
    if (rr[k] == 0.0 || rr[k + 1] == 0.0) {
      row(k);
      row(k + 1);
      continue;
    }
    const __m128d rv = _mm_loadu_pd(rr + k), th = _mm_loadu_pd(theta + k);
    const __m128d sv = _mm_loadu_pd(s + k);
    _mm_storeu_pd(u + k, _mm_div_pd(th, rv));
    _mm_storeu_pd(v + k,
                  _mm_div_pd(_mm_mul_pd(_mm_loadu_pd(p + k), _mm_sub_pd(_mm_mul_pd(th, sv), rv)),
                             _mm_mul_pd(_mm_mul_pd(rv, rv), rv)));
  }
#endif
  for (; k < n; ++k) row(k);
}

// out[i] = u x[i] + v y[i] for i < n: the plain products and sum.
[[gnu::always_inline]] inline void combine(double* out, double u, const double* x, double v,
                                           const double* y, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d uu = _mm_set1_pd(u), vv = _mm_set1_pd(v);
  for (; i + 2 <= n; i += 2)
    _mm_storeu_pd(out + i, _mm_add_pd(_mm_mul_pd(uu, _mm_loadu_pd(x + i)),
                                      _mm_mul_pd(vv, _mm_loadu_pd(y + i))));
#endif
  for (; i < n; ++i) out[i] = u * x[i] + v * y[i];
}

// out[i] = u x[i] for i < n.
[[gnu::always_inline]] inline void scale(double* out, double u, const double* x,
                                         std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d uu = _mm_set1_pd(u);
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, _mm_mul_pd(uu, _mm_loadu_pd(x + i)));
#endif
  for (; i < n; ++i) out[i] = u * x[i];
}

}  // namespace

// The blocks run the steps of run<W, false> in the same order, a step over every row of the
// block before the next; a buffer of width n holds row r's coefficients at [n * r, n * r + n).

void Fused::normalize_block(const double* x, std::ptrdiff_t x_step, double* out,
                            std::ptrdiff_t out_step, std::size_t rows,
                            double* block) const noexcept {
  const std::size_t n = p_size_;
  double* const r = block;
  select_rows(selections_[0], x, x_step, r, rows);
  if (products_.size() == 1) {
    double* const ns = r + kBlock * n;
    products_[0].apply_rows(x, r, ns, rows, x_step, bytes(n), bytes(1));
    for (std::size_t k = 0; k < rows; ++k) {
      const double nm = std::sqrt(std::fabs(ns[k]));
      const double* const xr = row_at(x, x_step, k);
      double* const o = row_at(out, out_step, k);
      for (std::size_t i = 0; i < n; ++i) o[i] = xr[i] / nm;
    }
    return;
  }
  const Product& square = products_[0];
  const std::size_t ns = square.out_size();
  double* const s = r + kBlock * n;
  double* const factor = s + kBlock * ns;
  double* const y = factor + kBlock * ns;
  square.apply_rows(x, r, s, rows, x_step, bytes(n), bytes(ns));
  double inv[kBlock];
  for (std::size_t k = 0; k < rows; ++k) inv[k] = 1.0 / std::sqrt(s[ns * k]);
  for (std::size_t k = 0; k < rows; ++k) {
    const double* const sk = s + ns * k;
    const double* const xr = row_at(x, x_step, k);
    for (std::size_t i = 0; i < n; ++i) y[n * k + i] = xr[i] * inv[k];
    factor[ns * k] = 1.0;
    for (std::size_t j = 1; j < ns; ++j) factor[ns * k + j] = (0.0 - sk[j]) / (sk[0] + sk[0]);
  }
  products_[1].apply_rows(y, factor, out, rows, bytes(n), bytes(ns), out_step);
}

void Fused::exp_split_block(const double* x, std::ptrdiff_t x_step, double* out,
                            std::ptrdiff_t out_step, std::size_t rows,
                            double* block) const noexcept {
  const Product &square = products_[0], &b2 = products_[1], &cross = products_[2];
  const Selection &embed_b = selections_[0], &embed_c = selections_[1];
  const std::size_t nsq = square.out_size(), g4 = nsq - 1, nu = embed_b.out_size();
  const std::size_t nc = cross.out_size();
  double* const s = block;
  double* const h = s + kBlock * nsq;
  double* const c = h + kBlock * g4;
  double* const eb = c + kBlock * nc;
  double* const ec = eb + kBlock * nu;
  double* const beta = ec + kBlock * nu;
  square.apply_rows(x, x, s, rows, x_step, x_step, bytes(nsq));
  b2.apply_rows(s + 1, s + 1, beta, rows, bytes(nsq), bytes(nsq), bytes(1));
  // Each element-wise step a loop of its own over the block (the unconditional ones two rows at
  // a time), so that the rows' square roots, divisions and calls overlap. The flags are those of
  // the rows' own operations: a pair's lanes run the same operations on the same operands.
  double p[kBlock], q[kBlock], cc[kBlock], ss[kBlock], d[kBlock], l1[kBlock], l2[kBlock];
  double c1[kBlock], s1[kBlock], c2[kBlock], s2[kBlock], r1[kBlock], r2[kBlock];
  bool v1[kBlock], v2[kBlock];
  const bool wide = simd::chosen() == simd::Route::avx2;
  if (wide) {
    versor_steps::halves_avx2(s, nsq, beta, d, l1, l2, rows);
  } else {
    halves(s, nsq, beta, d, l1, l2, rows);
  }
  std::size_t r = 0;
#if defined(__SSE2__)
  if (g4 == 1)
    for (; r + 2 <= rows; r += 2)
      _mm_storeu_pd(h + r, _mm_mul_pd(pair_at(s + nsq * r + 1, nsq), _mm_set1_pd(0.5)));
#endif
  for (; r < rows; ++r)
    for (std::size_t j = 0; j < g4; ++j) h[g4 * r + j] = s[nsq * r + 1 + j] * 0.5;
  cross.apply_rows(x, h, c, rows, x_step, bytes(g4), bytes(nc));
  if (wide) {
    versor_steps::roots_avx2(l1, r1, rows);
    versor_steps::roots_avx2(l2, r2, rows);
  } else {
    roots(l1, r1, rows);
    roots(l2, r2, rows);
  }
  for (r = 0; r < rows; ++r) {
    v1[r] = cos_sine(l1[r], r1[r], c1[r], s1[r]);
    v2[r] = cos_sine(l2[r], r2[r], c2[r], s2[r]);
  }
  if (wide) {
    versor_steps::divide_where_avx2(s1, r1, v1, rows);
    versor_steps::divide_where_avx2(s2, r2, v2, rows);
    versor_steps::factors_avx2(c1, s1, c2, s2, l1, l2, d, p, q, cc, ss, rows);
  } else {
    divide_where(s1, r1, v1, rows);
    divide_where(s2, r2, v2, rows);
    factors(c1, s1, c2, s2, l1, l2, d, p, q, cc, ss, rows);
  }
  const Rows br = selected_rows(embed_b, x, x_step, eb, rows);
  select_rows(embed_c, c, bytes(nc), ec, rows);
  r = 0;
#if defined(__SSE2__)
  // A 3D PGA bivector's result (1, six bivectors, I): its row written as four pairs.
  if (nu == 6 && g4 == 1)
    for (; r < rows; ++r) {
      double* const o = row_at(out, out_step, r);
      const __m128d pp = _mm_set1_pd(p[r]), qq = _mm_set1_pd(q[r]);
      const double* const b = row_at(br.at, br.step, r);
      const double* const e = ec + 6 * r;
      const __m128d w01 =
          _mm_add_pd(_mm_mul_pd(pp, _mm_loadu_pd(b)), _mm_mul_pd(qq, _mm_loadu_pd(e)));
      const __m128d w23 =
          _mm_add_pd(_mm_mul_pd(pp, _mm_loadu_pd(b + 2)), _mm_mul_pd(qq, _mm_loadu_pd(e + 2)));
      const __m128d w45 =
          _mm_add_pd(_mm_mul_pd(pp, _mm_loadu_pd(b + 4)), _mm_mul_pd(qq, _mm_loadu_pd(e + 4)));
      const __m128d z = _mm_mul_sd(_mm_load_sd(ss + r), _mm_load_sd(h + r));
      _mm_storeu_pd(o, _mm_unpacklo_pd(_mm_load_sd(cc + r), w01));
      _mm_storeu_pd(o + 2, _mm_shuffle_pd(w01, w23, 1));
      _mm_storeu_pd(o + 4, _mm_shuffle_pd(w23, w45, 1));
      _mm_storeu_pd(o + 6, _mm_shuffle_pd(w45, z, 1));
    }
#endif
  for (; r < rows; ++r) {
    double* const o = row_at(out, out_step, r);
    o[0] = cc[r];
    combine(o + 1, p[r], row_at(br.at, br.step, r), q[r], ec + nu * r, nu);
    scale(o + 1 + nu, ss[r], h + g4 * r, g4);
  }
}

void Fused::log_motor_block(const double* x, std::ptrdiff_t x_step, double* out,
                            std::ptrdiff_t out_step, std::size_t rows,
                            double* block) const noexcept {
  const std::size_t nx = selections_[0].out_size();
  double* const xv = block;
  double* const ti = xv + kBlock * nx;
  double* const s = ti + kBlock * nx;
  double* const p = s + kBlock;
  double* const lambda = p + kBlock;
  double u[kBlock], v[kBlock];
  const Rows xr = selected_rows(selections_[0], x, x_step, xv, rows);
  select_column(selections_[1], x, x_step, s, rows);
  select_column(selections_[2], x, x_step, p, rows);
  products_[0].apply_rows(xr.at, xr.at, lambda, rows, xr.step, xr.step, bytes(1));
  double rr[kBlock], theta[kBlock];
  const bool wide = simd::chosen() == simd::Route::avx2;
  if (wide) {
    versor_steps::log_roots_avx2(lambda, rr, rows);
  } else {
    log_roots(lambda, rr, rows);
  }
  std::size_t r = 0;
  for (; r < rows; ++r) theta[r] = std::atan2(rr[r], s[r]);
  if (wide) {
    versor_steps::log_factors_avx2(rr, theta, s, p, u, v, rows);
  } else {
    log_factors(rr, theta, s, p, u, v, rows);
  }
  static constexpr double kOne = 1.0;
  products_[1].apply_rows(xr.at, &kOne, ti, rows, xr.step, 0, bytes(nx));
  // (A 3D PGA motor's six bivectors unrolled.)
  if (nx == 6)
    for (r = 0; r < rows; ++r)
      combine(row_at(out, out_step, r), u[r], row_at(xr.at, xr.step, r), v[r], ti + 6 * r, 6);
  else
    for (r = 0; r < rows; ++r)
      combine(row_at(out, out_step, r), u[r], row_at(xr.at, xr.step, r), v[r], ti + nx * r, nx);
}

void Fused::block(const double* a, std::ptrdiff_t a_step, const double* b, std::ptrdiff_t b_step,
                  const double* c, std::ptrdiff_t c_step, double* out, std::ptrdiff_t out_step,
                  std::size_t rows, double* block) const noexcept {
  switch (kind_) {
    case Versor::normalize:
    case Versor::normalize_study:
      normalize_block(a, a_step, out, out_step, rows, block);
      return;
    case Versor::sqrt:
    case Versor::sqrt_study: {
      const std::size_t n = p_size_;
      double* const y = block;
      select_rows(selections_[1], a, a_step, y, rows);
      for (std::size_t r = 0; r < rows; ++r) y[n * r + one_] = y[n * r + one_] + 1.0;
      normalize_block(y, bytes(n), out, out_step, rows, y + kBlock * n);
      return;
    }
    case Versor::inverse: {
      const std::size_t n = a_size_;
      double* const r = block;
      double* const ns = r + kBlock * n;
      select_rows(selections_[0], a, a_step, r, rows);
      products_[0].apply_rows(a, r, ns, rows, a_step, bytes(n), bytes(1));
      for (std::size_t k = 0; k < rows; ++k) {
        double* const o = row_at(out, out_step, k);
        for (std::size_t i = 0; i < n; ++i) o[i] = r[n * k + i] / ns[k];
      }
      return;
    }
    case Versor::inverse_study: {
      const Product& square = products_[0];
      const std::size_t n = a_size_, ns = square.out_size();
      double* const r = block;
      double* const s = r + kBlock * n;
      double* const factor = s + kBlock * ns;
      double* const y = factor + kBlock * ns;
      select_rows(selections_[0], a, a_step, r, rows);
      square.apply_rows(a, r, s, rows, a_step, bytes(n), bytes(ns));
      for (std::size_t k = 0; k < rows; ++k) {
        const double* const sk = s + ns * k;
        for (std::size_t i = 0; i < n; ++i) y[n * k + i] = r[n * k + i] / sk[0];
        factor[ns * k] = 1.0;
        for (std::size_t j = 1; j < ns; ++j) factor[ns * k + j] = (0.0 - sk[j]) / sk[0];
      }
      products_[1].apply_rows(y, factor, out, rows, bytes(n), bytes(ns), out_step);
      return;
    }
    case Versor::exp: {
      double* const alpha = block;
      products_[0].apply_rows(a, a, alpha, rows, a_step, a_step, bytes(1));
      for (std::size_t r = 0; r < rows; ++r) {
        const CosSinc cs = cos_sinc<false>(alpha[r]);
        const double* const x = row_at(a, a_step, r);
        double* const o = row_at(out, out_step, r);
        o[0] = cs.c;
        for (std::size_t i = 0; i < a_size_; ++i) o[1 + i] = cs.s * x[i];
      }
      return;
    }
    case Versor::exp_split:
      exp_split_block(a, a_step, out, out_step, rows, block);
      return;
    case Versor::log: {
      const std::size_t nx = selections_[0].out_size();
      double* const xv = block;
      double* const s = xv + kBlock * nx;
      double* const lambda = s + kBlock;
      select_rows(selections_[0], a, a_step, xv, rows);
      select_rows(selections_[1], a, a_step, s, rows);
      products_[0].apply_rows(xv, xv, lambda, rows, bytes(nx), bytes(nx), bytes(1));
      for (std::size_t r = 0; r < rows; ++r) {
        const double k = log_factor<false>(s[r], lambda[r]);
        double* const o = row_at(out, out_step, r);
        for (std::size_t i = 0; i < nx; ++i) o[i] = k * xv[nx * r + i];
      }
      return;
    }
    case Versor::log_motor:
      log_motor_block(a, a_step, out, out_step, rows, block);
      return;
    case Versor::interpolate: {
      const std::size_t na = a_size_, nx = parts_[0].out_size(), ne = parts_[1].out_size();
      double* const r = block;
      double* const d = r + kBlock * na;
      double* const lg = d + kBlock * na;
      double* const tl = lg + kBlock * nx;
      double* const e = tl + kBlock * nx;
      double* const rest = e + kBlock * ne;
      select_rows(selections_[0], a, a_step, r, rows);
      products_[0].apply_rows(r, b, d, rows, bytes(na), b_step, bytes(na));
      parts_[0].log_motor_block(d, bytes(na), lg, bytes(nx), rows, rest);
      for (std::size_t k = 0; k < rows; ++k) {
        const double t = *row_at(c, c_step, k);
        scale(tl + nx * k, t, lg + nx * k, nx);
      }
      parts_[1].exp_split_block(tl, bytes(nx), e, bytes(ne), rows, rest);
      products_[1].apply_rows(a, e, out, rows, a_step, bytes(ne), out_step);
      return;
    }
    case Versor::log_factor:
    case Versor::distance:
      return;
  }
}

void Fused::distance_rows(const double* a, const double* b, double* out, std::size_t count,
                          std::ptrdiff_t a_step, std::ptrdiff_t b_step,
                          std::ptrdiff_t out_step) const noexcept {
  // Blocks larger than the sequences' own: the flags kept around each block's dot cost a
  // save and a restore of the floating-point environment.
  constexpr std::size_t n = 5, kRows = 8 * kBlock;
  constexpr auto step = static_cast<std::ptrdiff_t>(n * sizeof(double));
  double u[kRows * n], v[kRows * n], d2[kRows];
  for (std::size_t r = 0; r < count; r += kRows) {
    const std::size_t block = std::min(kRows, count - r);
    for (std::size_t i = 0; i < block; ++i) {
      const double* const x = row_at(a, a_step, r + i);
      const double* const y = row_at(b, b_step, r + i);
      conformal_point<false>(x[0], x[1], x[2], u + n * i, 1);
      conformal_point<false>(y[0], y[1], y[2], v + n * i, 1);
    }
    {
      const FlagsKept kept;
      products_[0].apply_rows(u, v, d2, block, step, step, sizeof(double));
    }
    for (std::size_t i = 0; i < block; ++i) d2[i] = -2.0 * d2[i];
    std::size_t j = 0;
#if defined(__SSE2__)
    // Two at a time: a d2 with its sign set that is no NaN (below zero, or -0.0) becomes +0.0 by
    // its bits, the quiet NaN test raising no flag; the root of +0.0 is +0.0 and of a NaN the NaN,
    // so each is distance_of's.
    for (; j + 2 <= block; j += 2) {
      const __m128d x = _mm_loadu_pd(d2 + j);
      const __m128i high = _mm_srai_epi32(_mm_castpd_si128(x), 31);
      const __m128d sign = _mm_castsi128_pd(_mm_shuffle_epi32(high, _MM_SHUFFLE(3, 3, 1, 1)));
      const __m128d zero = _mm_andnot_pd(_mm_cmpunord_pd(x, x), sign);
      _mm_storeu_pd(d2 + j, _mm_sqrt_pd(_mm_andnot_pd(zero, x)));
    }
    for (std::size_t k = 0; k < j; ++k) *row_at(out, out_step, r + k) = d2[k];
#endif
    for (; j < block; ++j) *row_at(out, out_step, r + j) = distance_of(d2[j]);
    // The plain sums differ from the ordered ones only where two NaNs meet, which needs a NaN
    // coordinate; that makes h, and with it the dot, a NaN (an embedded point's e4 and e5 are
    // never both zero, so no zero skip drops it). So a pair whose distance is no NaN has the
    // ordered sums' bits; the others again, their NaNs passed on in order.
    for (std::size_t i = 0; i < block; ++i) {
      double* const o = row_at(out, out_step, r + i);
      if (*o != *o) {
        double scratch[2 * n];
        apply(row_at(a, a_step, r + i), row_at(b, b_step, r + i), o, scratch);
      }
    }
  }
}

void Fused::apply_row(const double* a, std::ptrdiff_t a_step, const double* b,
                      std::ptrdiff_t b_step, const double* c, std::ptrdiff_t c_step, double* out,
                      std::size_t r, double* scratch) const noexcept {
  const double* bc = row_at(b, b_step, r);
  if (c != nullptr) {
    // b's row and then c's, as apply takes them, in the room after apply's scratch.
    double* const joined = scratch + (scratch_ - b_size_ - 1);
    std::copy_n(bc, b_size_, joined);
    joined[b_size_] = *row_at(c, c_step, r);
    bc = joined;
  }
  apply(row_at(a, a_step, r), bc, out, scratch);
}

void Fused::apply_rows(const double* a, const double* b, double* out, std::size_t count,
                       std::ptrdiff_t a_step, std::ptrdiff_t b_step, std::ptrdiff_t out_step,
                       double* scratch, const double* c, std::ptrdiff_t c_step) const noexcept {
  if (kind_ == Versor::distance && rows_) {
    distance_rows(a, b, out, count, a_step, b_step, out_step);
    return;
  }
  if (!rows_) {
    for (std::size_t r = 0; r < count; ++r)
      apply_row(a, a_step, b, b_step, c, c_step, row_at(out, out_step, r), r, scratch);
    return;
  }
  double scratch_block[kBlock * kMaxBlockScratch];
  for (std::size_t r = 0; r < count; r += kBlock) {
    const std::size_t rows = std::min(kBlock, count - r);
    block(row_at(a, a_step, r), a_step, row_at(b, b_step, r), b_step,
          c == nullptr ? nullptr : row_at(c, c_step, r), c_step, row_at(out, out_step, r), out_step,
          rows, scratch_block);
    // A NaN in a row's result: the row again, its NaNs passed on in the fixed order (its operands
    // are untouched: out meets neither).
    if (out_step == bytes(out_size_) && !holds_nan_bits(row_at(out, out_step, r), rows * out_size_))
      continue;
    for (std::size_t k = r; k < r + rows; ++k) {
      double* const o = row_at(out, out_step, k);
      if (holds_nan(o, out_size_)) apply_row(a, a_step, b, b_step, c, c_step, o, k, scratch);
    }
  }
}

}  // namespace qor::clifford::compact
