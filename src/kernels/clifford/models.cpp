/*
 * Moves 3-D points by a sandwich product: each point is expanded to multivector coefficients, the
 * sandwich computes its image, and the image is divided by its weight to give coordinates again.
 * The model fixed at construction selects the formulas at both ends. The single-point and
 * four-lane paths cut the caller's scratch into the embedded point, the moved point and the
 * sandwich's own workspace, in that order, so calls running at once need separate scratch. The row
 * path keeps its points in stack blocks when the sandwich is compiled and otherwise repeats the
 * single-point path.
 */
#include "kernels/clifford/models.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/lanes.hpp"
#include "kernels/clifford/rules.hpp"
#include "runtime/failure.hpp"

namespace qor::clifford::compact {

std::size_t embedded_size(Model model) noexcept { return rules::model_algebra(model).point_count; }

ModelSandwich::ModelSandwich(Model model, std::span<const std::int8_t> signature,
                             std::span<const Bits> m, std::span<const Bits> x,
                             std::span<const Bits> out)
    : model_(model), sandwich_(signature, m, x, out) {
  // The model's algebra and its point set, blade for blade in its order: the embedding below
  // writes those coefficients and no others.
  if (!rules::is_model_algebra(model, signature, x, out))
    fail("the point sets do not match the model");
}

// Coordinate c of a point is at xyz[kSpacing * c], coefficient k of its multivector at
// x[kSpacing * k]: one point, or one lane of four.
template <std::size_t kSpacing>
void ModelSandwich::embed(const double* xyz, double* x) const noexcept {
  constexpr std::size_t s = kSpacing;
  for (std::size_t l = 0; l < s; ++l) {
    const double px = xyz[l], py = xyz[s + l], pz = xyz[2 * s + l];
    if (model_ == Model::projective_points) {
      x[l] = 1.0;
      // 0 - x rather than -x: a zero coordinate stays +0.0.
      x[s + l] = 0.0 - px;
      x[2 * s + l] = py;
      x[3 * s + l] = 0.0 - pz;
    } else {
      // Starting at x + l with stride s puts coefficient k of lane l at x[s * k + l]. The point
      // (1, 2, 2) has h = 4.5 and becomes (1, 2, 2, 4, 5).
      conformal_point(px, py, pz, x + l, s);
    }
  }
}

// Dividing by the weight w cancels any common scale the sandwich leaves on the coefficients. A
// zero w is not special-cased, so the divisions then give infinities or NaNs.
template <std::size_t kSpacing>
void ModelSandwich::extract(const double* v, double* xyz) const noexcept {
  constexpr std::size_t s = kSpacing;
  for (std::size_t l = 0; l < s; ++l) {
    if (model_ == Model::projective_points) {
      const double w = v[l];
      const double px = (0.0 - v[s + l]) / w;
      const double py = v[2 * s + l] / w;
      const double pz = (0.0 - v[3 * s + l]) / w;
      xyz[l] = px;
      xyz[s + l] = py;
      xyz[2 * s + l] = pz;
    } else {
      // An embedded point has weight (h + 0.5) - (h - 0.5), nominally 1. Scaled by 4, (1, 2, 2, 4,
      // 5) becomes (4, 8, 8, 16, 20), so w = 4 and (1, 2, 2) comes back.
      const double w = v[4 * s + l] - v[3 * s + l];
      const double px = v[l] / w, py = v[s + l] / w, pz = v[2 * s + l] / w;
      xyz[l] = px;
      xyz[s + l] = py;
      xyz[2 * s + l] = pz;
    }
  }
}

void ModelSandwich::apply(const double* m, const double* xyz, double* out,
                          double* scratch) const noexcept {
  double* const x = scratch;
  double* const moved = x + sandwich_.x_size();
  embed<1>(xyz, x);
  sandwich_.apply(m, x, moved, moved + sandwich_.out_size());
  extract<1>(moved, out);
}

void ModelSandwich::apply_lanes(const double* m, const double* xyz, double* out,
                                double* scratch) const noexcept {
  double* const x = scratch;
  // Lanes are interleaved, so each region is kLanes times its single-point size: with 4 projective
  // coefficients, moved starts 16 doubles in.
  double* const moved = x + kLanes * sandwich_.x_size();
  embed<kLanes>(xyz, x);
  sandwich_.apply_lanes(m, x, moved, moved + kLanes * sandwich_.out_size());
  extract<kLanes>(moved, out);
}

void ModelSandwich::apply_lanes(const FixedSandwich& fixed, const double* xyz, double* out,
                                double* scratch) const noexcept {
  // The offsets come from sandwich_, so `fixed` must have been made for the same point sets.
  double* const x = scratch;
  double* const moved = x + kLanes * sandwich_.x_size();
  embed<kLanes>(xyz, x);
  fixed.apply_lanes(x, moved, moved + kLanes * sandwich_.out_size());
  extract<kLanes>(moved, out);
}

void ModelSandwich::apply_rows(const double* m, const double* xyz, double* out, std::size_t rows,
                               std::ptrdiff_t m_step, std::ptrdiff_t xyz_step,
                               std::ptrdiff_t out_step, double* scratch) const noexcept {
  // Steps count bytes, not doubles, hence the detour through char; a step of 0 yields the same row
  // for every r.
  const auto at = [](auto* p, std::ptrdiff_t step, std::size_t r) {
    using Byte =
        std::conditional_t<std::is_const_v<std::remove_pointer_t<decltype(p)>>, const char, char>;
    return reinterpret_cast<decltype(p)>(reinterpret_cast<Byte*>(p) +
                                         static_cast<std::ptrdiff_t>(r) * step);
  };
  if (!compiled()) {
    for (std::size_t r = 0; r < rows; ++r)
      apply(at(m, m_step, r), at(xyz, xyz_step, r), at(out, out_step, r), scratch);
    return;
  }
  constexpr std::size_t kBlock = 64;
  // compiled() caps both point sizes at kMaxRowPoint, which is what keeps a full block inside
  // these arrays.
  double x[kBlock * kMaxRowPoint], moved[kBlock * kMaxRowPoint];
  const std::size_t xs = sandwich_.x_size(), os = sandwich_.out_size();
  for (std::size_t r = 0; r < rows; r += kBlock) {
    // The last block may be short: 150 rows run as 64, 64 and 22.
    const std::size_t block = std::min(kBlock, rows - r);
    for (std::size_t i = 0; i < block; ++i) embed<1>(at(xyz, xyz_step, r + i), x + xs * i);
    // m keeps the caller's step, while x and moved are packed at their actual sizes, 32 bytes a
    // row for 4 coefficients.
    sandwich_.apply_rows(at(m, m_step, r), x, moved, block, m_step,
                         static_cast<std::ptrdiff_t>(xs * sizeof(double)),
                         static_cast<std::ptrdiff_t>(os * sizeof(double)), scratch);
    for (std::size_t i = 0; i < block; ++i) extract<1>(moved + os * i, at(out, out_step, r + i));
  }
}

}  // namespace qor::clifford::compact
