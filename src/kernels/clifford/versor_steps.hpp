// The element-wise steps of the fused versor passes' blocks on the AVX2 route: four rows in one
// register where the four take the same operations, else each row its own, as versors.cpp runs
// them two at a time. Each row's values and flags are those of its own scalar steps (no fused
// multiply-add: the route enables none).
#pragma once

#include <cstddef>

namespace qor::clifford::compact::versor_steps {

// One row's steps, for a row that shares no register with others, on either route. (Static: each
// unit compiles its own copy for its own instruction set, so none is linked in for the other.)
// exp_split's factors of row k: p, q (flat where d = 0), c1 c2 and s1 s2.
[[gnu::always_inline]] static inline void factors_row(const double* c1, const double* s1,
                                                      const double* c2, const double* s2,
                                                      const double* l1, const double* l2,
                                                      const double* d, double* p, double* q,
                                                      double* cc, double* ss,
                                                      std::size_t k) noexcept {
  const bool flat = d[k] == 0.0;
  p[k] = flat ? c1[k] * s1[k] : ((c2[k] * s1[k]) * l1[k] - (c1[k] * s2[k]) * l2[k]) / d[k];
  q[k] = flat ? 0.0 : (c1[k] * s2[k] - c2[k] * s1[k]) / d[k];
  cc[k] = c1[k] * c2[k];
  ss[k] = s1[k] * s2[k];
}
// log_motor's u and v of row k from θ (flat where rr = 0).
[[gnu::always_inline]] static inline void log_factors_row(const double* rr, const double* theta,
                                                          const double* s, const double* p,
                                                          double* u, double* v,
                                                          std::size_t k) noexcept {
  const bool flat = rr[k] == 0.0;
  u[k] = flat ? 1.0 / s[k] : theta[k] / rr[k];
  v[k] = flat ? 0.0 : (p[k] * (theta[k] * s[k] - rr[k])) / ((rr[k] * rr[k]) * rr[k]);
}

// d = sqrt(α α - β), l1 = (α + d) 0.5, l2 = (α - d) 0.5 of rows r < rows, α = s[nsq r].
void halves_avx2(const double* s, std::size_t nsq, const double* beta, double* d, double* l1,
                 double* l2, std::size_t rows) noexcept;
// r[k] = sqrt(|l[k]|), or +0.0 without the root where l[k] and the others of its four are ±0.0.
void roots_avx2(const double* l, double* r, std::size_t n) noexcept;
// x[k] = x[k] / y[k] where divide[k].
void divide_where_avx2(double* x, const double* y, const bool* divide, std::size_t n) noexcept;
// exp_split's factors of rows k < n from the two parts' c and s: p, q (flat where d = 0), c1 c2
// and s1 s2.
void factors_avx2(const double* c1, const double* s1, const double* c2, const double* s2,
                  const double* l1, const double* l2, const double* d, double* p, double* q,
                  double* cc, double* ss, std::size_t n) noexcept;
// log_motor's rr = sqrt(0 - λ), and its u and v from θ (flat where rr = 0).
void log_roots_avx2(const double* lambda, double* rr, std::size_t n) noexcept;
void log_factors_avx2(const double* rr, const double* theta, const double* s, const double* p,
                      double* u, double* v, std::size_t n) noexcept;

}  // namespace qor::clifford::compact::versor_steps
