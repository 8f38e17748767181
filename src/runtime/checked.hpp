// The one checked read through which every kernel reads its operands.
#pragma once

#include <cstddef>
#include <source_location>
#include <span>

#include "runtime/failure.hpp"

namespace qor {

// Reads v[i]; a read past the end is the bounds failure, reported at the
// caller's line (the kernel's own check).
template <class T>
[[gnu::always_inline]] inline T at(std::span<const T> v, std::size_t i,
                                   std::source_location where = std::source_location::current()) {
  if (i >= v.size()) [[unlikely]]
    fail_bounds(v.size(), i, where);
  return v[i];
}

}  // namespace qor
