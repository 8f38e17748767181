#include "kernels/spectral/spectral.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/failure.hpp"

namespace qor::spectral {
namespace {

// Above this x the exponent input is ln(x) instead of x. It lies just below
// ln(DBL_MAX) = 709.782712893384, so exp(a) is finite for every finite x. The double nearest to
// 709.78; the comparison is against exactly these bits.
inline constexpr double kExpInputLimit = 709.78;
static_assert(std::bit_cast<std::uint64_t>(kExpInputLimit) == 0x40862E3D70A3D70Aull);

// The smallest logarithm input that a y <= 0 can be raised to: the double nearest to 1e-300.
inline constexpr double kLogInputFloor = 1e-300;
static_assert(std::bit_cast<std::uint64_t>(kLogInputFloor) == 0x01A56E1FC2F8F359ull);

}  // namespace

// exp and log are the C library's double functions, called on run-time values: the build has no
// fast-math, so they are neither folded nor rewritten (exp(log(x)) stays two calls), and no
// operation is contracted.
Pair step(double x, double y) {
  // The strict comparison keeps x = 709.78 itself and lets a NaN x through unchanged (a NaN
  // fails the test); +inf takes ln(+inf) = +inf and -inf stays, so exp(a) is +inf and +0.0.
  const double a = x > kExpInputLimit ? std::log(x) : x;

  // A positive or NaN y is used as it is, subnormals below the floor included. For y <= 0
  // (-0.0 and -inf among them) the mirror |y| is used, raised to the floor when it is not above
  // it: ±0.0 gives the floor, -inf gives +inf.
  double b = y;
  if (!(y > 0.0) && !std::isnan(y)) {
    const double mirrored = std::fabs(y);
    b = mirrored > kLogInputFloor ? mirrored : kLogInputFloor;
  }

  const double e = std::exp(a);
  const double l = std::log(b);
  return {b, e - l};
}

std::size_t trajectory_length(std::uint64_t n_steps) {
  // n_steps + 1 > kMaxTrajectoryPairs, written without forming n_steps + 1, which wraps for
  // 2^64 - 1.
  if (n_steps >= kMaxTrajectoryPairs) fail_capacity();
  return static_cast<std::size_t>(n_steps) + 1;
}

void trajectory(Pair start, std::span<Pair> out) {
  if (out.empty()) return;
  // The start is stored bit for bit; Φ applies only from the first step on.
  out[0] = start;
  for (std::size_t k = 1; k < out.size(); ++k) {
    const Pair previous = out[k - 1];
    out[k] = step(previous.x, previous.y);
  }
}

}  // namespace qor::spectral
