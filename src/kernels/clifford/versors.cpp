#include "kernels/clifford/versors.hpp"

#include <bit>
#include <cmath>
#include <string>

#include "runtime/failure.hpp"

namespace qor::clifford::compact {
namespace {

// Roughly what a call of the C library's cos, atan2, ... costs, in the operations a loop counts.
constexpr std::size_t kTranscendental = 40;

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
  }
  return 0;
}

const std::vector<Bits> kScalar = {0};

// The IEEE operations of the sequences, with which of two NaNs passes on fixed whatever the
// compiler makes of them (it may swap a product's operands, or make x - y as x + (-y)): the left
// one, else the right one with its sign, as the products and sums pass them.
[[gnu::always_inline]] inline double nan_first(double l, double r, double plain) {
  return l != l ? l : r != r ? r : plain;
}
[[gnu::always_inline]] inline double plus(double l, double r) { return nan_first(l, r, l + r); }
[[gnu::always_inline]] inline double minus(double l, double r) { return nan_first(l, r, l - r); }
[[gnu::always_inline]] inline double times(double l, double r) { return nan_first(l, r, l * r); }
[[gnu::always_inline]] inline double over(double l, double r) { return nan_first(l, r, l / r); }

}  // namespace

CosSinc cos_sinc(double lambda) noexcept {
  const double r = std::sqrt(std::fabs(lambda));
  if (lambda < 0.0) return {std::cos(r), over(std::sin(r), r)};
  if (lambda > 0.0) return {std::cosh(r), over(std::sinh(r), r)};
  if (lambda == 0.0) return {1.0, 1.0};
  return {std::cosh(r), lambda};
}

double log_factor(double s, double lambda) noexcept {
  const double r = std::sqrt(std::fabs(lambda));
  if (lambda < 0.0) return over(std::atan2(r, s), r);
  if (lambda > 0.0) return over(std::atanh(over(r, s)), r);
  return over(1.0, s);
}

Fused::Fused(Versor kind, std::span<const std::int8_t> signature,
             const std::vector<std::vector<Bits>>& sets)
    : kind_(kind) {
  if (sets.size() != sets_of(kind))
    fail("a fused sequence takes " + std::to_string(sets_of(kind)) + " blade sets");
  for (const auto& set : sets)
    if (set.empty()) fail("a fused sequence's blade set is empty");
  const auto geometric = [&](const std::vector<Bits>& x, const std::vector<Bits>& y,
                             const std::vector<Bits>& into) {
    products_.emplace_back(signature, x, y, into, Operation::geometric);
  };
  const auto scalar = [&](const std::vector<Bits>& x) {
    products_.emplace_back(signature, x, x, kScalar, Operation::scalar);
  };
  const auto select = [&](const std::vector<Bits>& in, const std::vector<Bits>& out) {
    selections_.emplace_back(in, out, no_flips(out));
  };
  const auto reverse = [&](const std::vector<Bits>& x) {
    selections_.emplace_back(x, x, reverse_flips_of(x));
  };
  if (kind != Versor::log_factor) a_size_ = sets[0].size();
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
  }
  for (const Product& p : products_) terms += 3 * p.terms() + p.out_size();
  for (const Selection& s : selections_) terms += s.out_size();
  operations_ = terms + out_size_;
}

void Fused::normalize(const double* x, double* out, double* scratch) const noexcept {
  const std::size_t n = p_size_;
  double* const r = scratch;
  selections_[0].apply(x, r);
  if (products_.size() == 1) {
    double ns = 0.0;
    products_[0].apply(x, r, &ns);
    const double nm = std::sqrt(std::fabs(ns));
    for (std::size_t i = 0; i < n; ++i) out[i] = over(x[i], nm);
    return;
  }
  const Product& square = products_[0];
  double* const s = r + n;
  double* const factor = s + square.out_size();
  double* const y = factor + square.out_size();
  square.apply(x, r, s);
  const double s0 = s[0];
  const double inv = over(1.0, std::sqrt(s0));
  for (std::size_t i = 0; i < n; ++i) y[i] = times(x[i], inv);
  factor[0] = 1.0;
  for (std::size_t k = 1; k < square.out_size(); ++k)
    factor[k] = over(minus(0.0, s[k]), plus(s0, s0));
  products_[1].apply(y, factor, out);
}

void Fused::exp_split(const double* x, double* out, double* scratch) const noexcept {
  const Product &square = products_[0], &b2 = products_[1], &cross = products_[2];
  const Selection &embed_b = selections_[0], &embed_c = selections_[1];
  const std::size_t g4 = square.out_size() - 1, nu = embed_b.out_size();
  double* const s = scratch;
  double* const h = s + square.out_size();
  double* const c = h + g4;
  double* const eb = c + cross.out_size();
  double* const ec = eb + nu;
  square.apply(x, x, s);
  const double alpha = s[0];
  double beta = 0.0;
  b2.apply(s + 1, s + 1, &beta);
  const double d = std::sqrt(minus(times(alpha, alpha), beta));
  const double l1 = times(plus(alpha, d), 0.5);
  const double l2 = times(minus(alpha, d), 0.5);
  for (std::size_t k = 0; k < g4; ++k) h[k] = times(s[1 + k], 0.5);
  cross.apply(x, h, c);
  const CosSinc one = cos_sinc(l1);
  const CosSinc two = cos_sinc(l2);
  const bool flat = d == 0.0;
  const double p =
      flat ? times(one.c, one.s)
           : over(minus(times(times(two.c, one.s), l1), times(times(one.c, two.s), l2)), d);
  const double q = flat ? 0.0 : over(minus(times(one.c, two.s), times(two.c, one.s)), d);
  embed_b.apply(x, eb);
  embed_c.apply(c, ec);
  out[0] = times(one.c, two.c);
  for (std::size_t i = 0; i < nu; ++i) out[1 + i] = plus(times(p, eb[i]), times(q, ec[i]));
  const double ss = times(one.s, two.s);
  for (std::size_t k = 0; k < g4; ++k) out[1 + nu + k] = times(ss, h[k]);
}

void Fused::log_motor(const double* x, double* out, double* scratch) const noexcept {
  const std::size_t nx = selections_[0].out_size();
  double* const xv = scratch;
  double* const ti = xv + nx;
  double s = 0.0, p = 0.0, lambda = 0.0;
  selections_[0].apply(x, xv);
  selections_[1].apply(x, &s);
  selections_[2].apply(x, &p);
  products_[0].apply(xv, xv, &lambda);
  const double rr = std::sqrt(minus(0.0, lambda));
  const double theta = std::atan2(rr, s);
  const bool flat = rr == 0.0;
  const double u = flat ? over(1.0, s) : over(theta, rr);
  const double v =
      flat ? 0.0 : over(times(p, minus(times(theta, s), rr)), times(times(rr, rr), rr));
  const double one = 1.0;
  products_[1].apply(xv, &one, ti);
  for (std::size_t i = 0; i < nx; ++i) out[i] = plus(times(u, xv[i]), times(v, ti[i]));
}

void Fused::apply(const double* a, const double* b, double* out, double* scratch) const noexcept {
  switch (kind_) {
    case Versor::normalize:
    case Versor::normalize_study:
      normalize(a, out, scratch);
      return;
    case Versor::sqrt:
    case Versor::sqrt_study: {
      double* const y = scratch;
      selections_[1].apply(a, y);
      y[one_] = plus(y[one_], 1.0);
      normalize(y, out, y + p_size_);
      return;
    }
    case Versor::inverse: {
      double* const r = scratch;
      selections_[0].apply(a, r);
      double ns = 0.0;
      products_[0].apply(a, r, &ns);
      for (std::size_t i = 0; i < a_size_; ++i) out[i] = over(r[i], ns);
      return;
    }
    case Versor::inverse_study: {
      const Product& square = products_[0];
      double* const r = scratch;
      double* const s = r + a_size_;
      double* const factor = s + square.out_size();
      double* const y = factor + square.out_size();
      selections_[0].apply(a, r);
      square.apply(a, r, s);
      const double s0 = s[0];
      for (std::size_t i = 0; i < a_size_; ++i) y[i] = over(r[i], s0);
      factor[0] = 1.0;
      for (std::size_t k = 1; k < square.out_size(); ++k) factor[k] = over(minus(0.0, s[k]), s0);
      products_[1].apply(y, factor, out);
      return;
    }
    case Versor::exp: {
      double alpha = 0.0;
      products_[0].apply(a, a, &alpha);
      const CosSinc cs = cos_sinc(alpha);
      out[0] = cs.c;
      for (std::size_t i = 0; i < a_size_; ++i) out[1 + i] = times(cs.s, a[i]);
      return;
    }
    case Versor::exp_split:
      exp_split(a, out, scratch);
      return;
    case Versor::log: {
      const std::size_t nx = selections_[0].out_size();
      double* const xv = scratch;
      double s = 0.0, lambda = 0.0;
      selections_[0].apply(a, xv);
      selections_[1].apply(a, &s);
      products_[0].apply(xv, xv, &lambda);
      const double k = log_factor(s, lambda);
      for (std::size_t i = 0; i < nx; ++i) out[i] = times(k, xv[i]);
      return;
    }
    case Versor::log_motor:
      log_motor(a, out, scratch);
      return;
    case Versor::log_factor:
      out[0] = log_factor(a[0], b[0]);
      return;
  }
}

}  // namespace qor::clifford::compact
