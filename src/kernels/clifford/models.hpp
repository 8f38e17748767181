// The sandwich of a model's points: (N, 3) coordinates embedded as multivectors, moved by (m x) ~m
// and read back to coordinates, in one pass over each point. Each step is the operation the
// model's own embedding, sandwich and extraction make one after the other, in the same order, so
// the fused pass has their bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/lanes.hpp"

namespace qor::clifford::compact {

// How coordinates become a multivector of the sandwich's x set and come back from its out set.
enum class Model : std::uint8_t {
  // Projective points on (e123, e023, e013, e012): (1, 0 - x, y, 0 - z); back as
  // ((0 - p1) / p0, p2 / p0, (0 - p3) / p0).
  projective_points,
  // Conformal points on (e1, e2, e3, e4, e5): (x, y, z, h - 0.5, h + 0.5) with
  // h = ((x x + y y) + z z) / 2; back as v_k / (v5 - v4).
  conformal_points,
};

// A point as the conformal model embeds it: (x, y, z, h - 0.5, h + 0.5) with
// h = ((x x + y y) + z z) / 2, coefficient k at v[spacing * k]. Where two NaNs meet in a sum the
// left one passes on, whichever operand order the compiler picks for the addition (kNaNs; without
// it, the plain sums, for a caller that redoes every point holding a NaN).
template <bool kNaNs = true>
inline void conformal_point(double x, double y, double z, double* v, std::size_t spacing) noexcept {
  const double half = detail::plus<kNaNs>(detail::plus<kNaNs>(x * x, y * y), z * z) / 2.0;
  v[0] = x;
  v[spacing] = y;
  v[2 * spacing] = z;
  v[3 * spacing] = half - 0.5;
  v[4 * spacing] = half + 0.5;
}

// The x set size a model embeds into and the out set size it reads from.
std::size_t embedded_size(Model model) noexcept;

inline constexpr std::size_t kCoordinates = 3;

class ModelSandwich {
 public:
  // Refuses sets whose sizes are not the model's.
  ModelSandwich(Model model, std::span<const std::int8_t> signature, std::span<const Bits> m,
                std::span<const Bits> x, std::span<const Bits> out);

  std::size_t m_size() const noexcept { return sandwich_.m_size(); }
  std::size_t x_size() const noexcept { return kCoordinates; }
  std::size_t out_size() const noexcept { return kCoordinates; }
  std::size_t terms() const noexcept { return sandwich_.terms(); }
  std::size_t scratch_size() const noexcept {
    return sandwich_.x_size() + sandwich_.out_size() + sandwich_.scratch_size();
  }

  // m holds m_size() coefficients, xyz and out three coordinates; out may be xyz.
  void apply(const double* m, const double* xyz, double* out, double* scratch) const noexcept;
  // Four at once, laid out as Product::apply_lanes lays its operands; scratch holds
  // kLanes * scratch_size() doubles.
  void apply_lanes(const double* m, const double* xyz, double* out, double* scratch) const noexcept;
  // The same, with m fixed for the batch (scratch_size() still suffices).
  void apply_lanes(const FixedSandwich& fixed, const double* xyz, double* out,
                   double* scratch) const noexcept;

  const Sandwich& sandwich() const noexcept { return sandwich_; }

  // Whether apply_rows runs the sandwich compiled (Sandwich::compiled, on point sets of at most
  // kMaxRowPoint coefficients).
  bool compiled() const noexcept {
    return sandwich_.compiled() && sandwich_.x_size() <= kMaxRowPoint &&
           sandwich_.out_size() <= kMaxRowPoint;
  }
  // Rows laid out as Product::apply_rows lays them, each point embedded, moved by the compiled
  // sandwich a block at a time, then extracted; a block's points are all read before any is
  // written, so out may be xyz, row for row. Each row gets the bits apply gives it.
  void apply_rows(const double* m, const double* xyz, double* out, std::size_t rows,
                  std::ptrdiff_t m_step, std::ptrdiff_t xyz_step, std::ptrdiff_t out_step,
                  double* scratch) const noexcept;

 private:
  static constexpr std::size_t kMaxRowPoint = 8;
  template <std::size_t kSpacing>
  void embed(const double* xyz, double* x) const noexcept;
  template <std::size_t kSpacing>
  void extract(const double* v, double* xyz) const noexcept;

  Model model_;
  Sandwich sandwich_;
};

}  // namespace qor::clifford::compact
