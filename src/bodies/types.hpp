// Native values of the list API: what a converted argument is, and what a body returns.
//
// The function table picks each parameter's converter and the result builder from these types,
// so a body is a plain C++ function over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/octonion/octonion.hpp"
#include "kernels/spectral/spectral.hpp"

namespace qor {

// A float vector: contiguous doubles in iteration order.
using FloatVec = std::vector<double>;

// A point pair (the point-pair parameter kind), and trajectories of them.
using Pair = spectral::Pair;
using Pairs = std::vector<Pair>;
using Trajectory = Pairs;

// A count (n_steps): an unsigned 64-bit integer, converted through __index__.
struct Count {
  std::uint64_t value;
};

// A signature vector: one signed 8-bit integer per generator.
using Signature = std::vector<std::int8_t>;

// An octonion result: eight doubles by value.
using Octonion = octonion::Octonion;

// Float vectors of their own lengths, stored back to back so that a list of them converts with
// a few allocations instead of one per vector.
class Vectors {
 public:
  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::span<const double> operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {values_.data() + begin, ends_[i] - begin};
  }

  // Building, in order: append the values of vector i, then close it.
  void reserve_vectors(std::size_t n) { ends_.reserve(n); }
  void reserve_values(std::size_t n) { values_.reserve(n); }
  void push_value(double v) { values_.push_back(v); }
  void close_vector() { ends_.push_back(values_.size()); }
  std::vector<double>& values() noexcept { return values_; }

 private:
  std::vector<double> values_;
  std::vector<std::size_t> ends_;
};

}  // namespace qor
