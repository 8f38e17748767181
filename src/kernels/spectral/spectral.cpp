#include "kernels/spectral/spectral.hpp"

#include <bit>
#include <cmath>
#include <cstddef>

#include "runtime/failure.hpp"
#include "runtime/parallel_map.hpp"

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

// A trajectory holds two doubles a pair; n_steps + 1 pairs must fit in the largest allocation.
// (2^63 - 8) / 16 rounds down to 2^59 - 1 pairs.
static_assert(sizeof(Pair) == 2 * sizeof(double));
inline constexpr std::uint64_t kMaxPairs = max_alloc_bytes / sizeof(Pair);
static_assert(kMaxPairs == (std::uint64_t{1} << 59) - 1);
static_assert(kMaxPairs == 576460752303423487ull);

}  // namespace

// exp and log are the C library's double functions, called on run-time values: the build has no
// fast-math, so they are neither folded nor rewritten (exp(log(x)) stays two calls), and no
// operation is contracted.
Pair _phi(double x, double y) {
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

Trajectory _trajectory(Pair start, std::uint64_t n_steps) {
  // n_steps + 1 > kMaxPairs, written without forming n_steps + 1, which wraps for 2^64 - 1.
  if (n_steps >= kMaxPairs) fail_capacity();
  const std::size_t pairs = static_cast<std::size_t>(n_steps) + 1;

  Trajectory t;
  t.reserve(pairs);
  // The start is stored bit for bit; Φ applies only from the first step on.
  t.push_back(start);
  // Within the reservation: push_back never reallocates here.
  for (std::size_t k = 1; k < pairs; ++k) {
    const Pair previous = t[k - 1];
    t.push_back(_phi(previous.x, previous.y));
  }
  return t;
}

Pair spectral_flow_step(double x, double y) { return _phi(x, y); }

Trajectory spectral_flow_n(double x0, double y0, Count n_steps) {
  return _trajectory({x0, y0}, n_steps.value);
}

std::vector<Trajectory> spectral_flow_batch(const Pairs& starts, Count n_steps) {
  const std::uint64_t steps = n_steps.value;
  // A step is an exp and a log, some tens of operations each.
  constexpr std::uint64_t kStepOperations = 64;
  const Grain grain{steps < Grain::kLeafWork ? (steps + 1) * kStepOperations : Grain::kLeafWork};
  return parallel_map(
      starts, [steps](const Pair& start) { return _trajectory(start, steps); }, grain);
}

}  // namespace qor::spectral
