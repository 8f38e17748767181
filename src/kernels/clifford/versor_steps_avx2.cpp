// The fused versor passes' element-wise steps on the AVX2 route (versor_steps.hpp).
#include "kernels/clifford/versor_steps.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstddef>

namespace qor::clifford::compact::versor_steps {
namespace {

// Lane l takes v[l * step], lowest lane first, so with step 2 the lanes hold v[0], v[2], v[4] and
// v[6]. That order matches a contiguous load, so lane l of each operand belongs to the same row.
[[gnu::always_inline]] inline __m256d strided(const double* v, std::size_t step) noexcept {
  return _mm256_setr_pd(v[0], v[step], v[2 * step], v[3 * step]);
}

}  // namespace

// The halves satisfy l1 + l2 = α and l1 - l2 = d up to rounding: α = -5 and β = 9 give d = 4, l1 =
// -0.5 and l2 = -4.5. Where α α is below β, the root is a NaN that passes into both halves.
void halves_avx2(const double* s, std::size_t nsq, const double* beta, double* d, double* l1,
                 double* l2, std::size_t rows) noexcept {
  const __m256d half = _mm256_set1_pd(0.5);
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const __m256d alpha = strided(s + nsq * r, nsq);
    const __m256d dd =
        _mm256_sqrt_pd(_mm256_sub_pd(_mm256_mul_pd(alpha, alpha), _mm256_loadu_pd(beta + r)));
    _mm256_storeu_pd(d + r, dd);
    _mm256_storeu_pd(l1 + r, _mm256_mul_pd(_mm256_add_pd(alpha, dd), half));
    _mm256_storeu_pd(l2 + r, _mm256_mul_pd(_mm256_sub_pd(alpha, dd), half));
  }
  // Up to three rows remain, and they take the same operations in the same grouping, so a row's
  // bits do not depend on which loop handles it.
  for (; r < rows; ++r) {
    const double alpha = s[nsq * r];
    d[r] = std::sqrt(alpha * alpha - beta[r]);
    l1[r] = (alpha + d[r]) * 0.5;
    l2[r] = (alpha - d[r]) * 0.5;
  }
}

void roots_avx2(const double* l, double* r, std::size_t n) noexcept {
  const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    // The quiet comparison: no flag for the NaNs of a sum.
    const __m256d x = _mm256_loadu_pd(l + k);
    // The unordered comparison counts a NaN as non-zero, so it reaches the root and stays a NaN.
    // One non-zero lane sends all four through: -4, 0, 9 and -0.0 give 2, 0, 3 and 0.
    _mm256_storeu_pd(r + k, _mm256_movemask_pd(_mm256_cmp_pd(x, zero, _CMP_NEQ_UQ)) != 0
                                ? _mm256_sqrt_pd(_mm256_andnot_pd(sign, x))
                                : zero);
  }
  for (; k < n; ++k) r[k] = l[k] != 0.0 ? std::sqrt(std::fabs(l[k])) : +0.0;
}

void divide_where_avx2(double* x, const double* y, const bool* divide, std::size_t n) noexcept {
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    // All four must be marked, since a register division would also change an unmarked x and could
    // raise a flag for its zero divisor.
    if (divide[k] && divide[k + 1] && divide[k + 2] && divide[k + 3]) {
      _mm256_storeu_pd(x + k, _mm256_div_pd(_mm256_loadu_pd(x + k), _mm256_loadu_pd(y + k)));
    } else {
      for (std::size_t j = k; j < k + 4; ++j)
        if (divide[j]) x[j] = x[j] / y[j];
    }
  }
  for (; k < n; ++k)
    if (divide[k]) x[k] = x[k] / y[k];
}

void factors_avx2(const double* c1, const double* s1, const double* c2, const double* s2,
                  const double* l1, const double* l2, const double* d, double* p, double* q,
                  double* cc, double* ss, std::size_t n) noexcept {
  const auto row = [&](std::size_t k) { factors_row(c1, s1, c2, s2, l1, l2, d, p, q, cc, ss, k); };
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    // One flat row sends its four to the scalar steps, which keep it from dividing by zero. A NaN
    // in d compares unequal to zero and stays on the register path, as it would count as not flat
    // in factors_row.
    if (d[k] == 0.0 || d[k + 1] == 0.0 || d[k + 2] == 0.0 || d[k + 3] == 0.0) {
      for (std::size_t j = k; j < k + 4; ++j) row(j);
      continue;
    }
    const __m256d oc = _mm256_loadu_pd(c1 + k), os = _mm256_loadu_pd(s1 + k);
    const __m256d tc = _mm256_loadu_pd(c2 + k), ts = _mm256_loadu_pd(s2 + k);
    const __m256d dd = _mm256_loadu_pd(d + k);
    const __m256d ots = _mm256_mul_pd(oc, ts), tos = _mm256_mul_pd(tc, os);
    _mm256_storeu_pd(p + k,
                     _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(tos, _mm256_loadu_pd(l1 + k)),
                                                 _mm256_mul_pd(ots, _mm256_loadu_pd(l2 + k))),
                                   dd));
    _mm256_storeu_pd(q + k, _mm256_div_pd(_mm256_sub_pd(ots, tos), dd));
    _mm256_storeu_pd(cc + k, _mm256_mul_pd(oc, tc));
    _mm256_storeu_pd(ss + k, _mm256_mul_pd(os, ts));
  }
  for (; k < n; ++k) row(k);
}

void log_roots_avx2(const double* lambda, double* rr, std::size_t n) noexcept {
  std::size_t k = 0;
  // Subtracting from +0.0, not flipping the sign, makes λ = +0.0 give a root of +0.0; a root of
  // -0.0 would turn the caller's atan2 to -π where s is negative.
  for (; k + 4 <= n; k += 4)
    _mm256_storeu_pd(
        rr + k, _mm256_sqrt_pd(_mm256_sub_pd(_mm256_setzero_pd(), _mm256_loadu_pd(lambda + k))));
  for (; k < n; ++k) rr[k] = std::sqrt(0.0 - lambda[k]);
}

void log_factors_avx2(const double* rr, const double* theta, const double* s, const double* p,
                      double* u, double* v, std::size_t n) noexcept {
  const auto row = [&](std::size_t k) { log_factors_row(rr, theta, s, p, u, v, k); };
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    if (rr[k] == 0.0 || rr[k + 1] == 0.0 || rr[k + 2] == 0.0 || rr[k + 3] == 0.0) {
      for (std::size_t j = k; j < k + 4; ++j) row(j);
      continue;
    }
    const __m256d rv = _mm256_loadu_pd(rr + k), th = _mm256_loadu_pd(theta + k);
    const __m256d sv = _mm256_loadu_pd(s + k);
    _mm256_storeu_pd(u + k, _mm256_div_pd(th, rv));
    // With s = 0 and rr = 2, θ is π/2, so u is π/4 and v is p (0 - 2) / 8 = -p/4. The cube is
    // grouped as in log_factors_row, which keeps the rounding equal.
    _mm256_storeu_pd(v + k, _mm256_div_pd(_mm256_mul_pd(_mm256_loadu_pd(p + k),
                                                        _mm256_sub_pd(_mm256_mul_pd(th, sv), rv)),
                                          _mm256_mul_pd(_mm256_mul_pd(rv, rv), rv)));
  }
  for (; k < n; ++k) row(k);
}

}  // namespace qor::clifford::compact::versor_steps
