// The octonion multiplication table, derived from its rule and checked against the table written
// out, for every form of the product.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/octonion/octonion.hpp"

namespace qor::octonion::detail {

// e_i · e_j = s · e_k.
struct Unit {
  std::uint8_t k;
  std::int8_t s;  // +1 or -1; 0 only while the table is being derived
  friend constexpr bool operator==(Unit, Unit) = default;
};

using Row = std::array<Unit, kComponents>;
using Table = std::array<Row, kComponents>;

inline constexpr std::size_t kImaginaryUnits = kComponents - 1;

// The seven triples (t, t+1, t+3) with indices reduced into 1 .. 7.
constexpr std::size_t reduce(std::size_t n) { return (n - 1) % kImaginaryUnits + 1; }

// e_0 is the identity on both sides, every imaginary unit squares to -e_0, and each triple
// (a, b, c) multiplies cyclically to the third unit with +1 and in reverse order with -1.
// The triples cover every ordered pair of distinct imaginary units exactly once.
constexpr Table derive_table() {
  Table t{};
  for (std::size_t i = 0; i < kComponents; ++i) {
    t[0][i] = {static_cast<std::uint8_t>(i), +1};
    t[i][0] = {static_cast<std::uint8_t>(i), +1};
  }
  for (std::size_t i = 1; i < kComponents; ++i) t[i][i] = {0, -1};
  for (std::size_t first = 1; first <= kImaginaryUnits; ++first) {
    const std::array<std::size_t, 3> triple = {first, reduce(first + 1), reduce(first + 3)};
    for (std::size_t r = 0; r < triple.size(); ++r) {
      const std::size_t p = triple[r];
      const std::size_t q = triple[(r + 1) % 3];
      const auto o = static_cast<std::uint8_t>(triple[(r + 2) % 3]);
      t[p][q] = {o, +1};
      t[q][p] = {o, -1};
    }
  }
  return t;
}

inline constexpr Table kTable = derive_table();

constexpr Unit pos(std::uint8_t k) { return {k, +1}; }
constexpr Unit neg(std::uint8_t k) { return {k, -1}; }

// The table written out, row e_i, column e_j; the derivation must reproduce it entry for entry.
inline constexpr Table kWrittenTable = {{
    {pos(0), pos(1), pos(2), pos(3), pos(4), pos(5), pos(6), pos(7)},
    {pos(1), neg(0), pos(4), pos(7), neg(2), pos(6), neg(5), neg(3)},
    {pos(2), neg(4), neg(0), pos(5), pos(1), neg(3), pos(7), neg(6)},
    {pos(3), neg(7), neg(5), neg(0), pos(6), pos(2), neg(4), pos(1)},
    {pos(4), pos(2), neg(1), neg(6), neg(0), pos(7), pos(3), neg(5)},
    {pos(5), neg(6), pos(3), neg(2), neg(7), neg(0), pos(1), pos(4)},
    {pos(6), pos(5), neg(7), pos(4), neg(3), neg(1), neg(0), pos(2)},
    {pos(7), pos(3), pos(6), neg(1), pos(5), neg(4), neg(2), neg(0)},
}};
static_assert(kTable == kWrittenTable);

// Each row and each column is a permutation of the units, with every sign ±1: so a row adds at
// most one term to each output component.
constexpr bool is_signed_permutation_table(const Table& t) {
  for (std::size_t a = 0; a < kComponents; ++a) {
    std::array<bool, kComponents> in_row{};
    std::array<bool, kComponents> in_column{};
    for (std::size_t b = 0; b < kComponents; ++b) {
      if (t[a][b].s * t[a][b].s != 1 || t[b][a].s * t[b][a].s != 1) return false;
      if (t[a][b].k >= kComponents || t[b][a].k >= kComponents) return false;
      if (in_row[t[a][b].k] || in_column[t[b][a].k]) return false;
      in_row[t[a][b].k] = true;
      in_column[t[b][a].k] = true;
    }
  }
  return true;
}
static_assert(is_signed_permutation_table(kTable));

}  // namespace qor::octonion::detail
