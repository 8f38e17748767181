// The rules of the compact products that the Python layer of qor_numpy asks for instead of
// restating them: the operations by name, which grades each sign flip negates, and the algebra and
// point set of each model of points. The operations' term rules themselves are compact::keeps and
// compact::closure, the complements' compact::complement_flips and compact::complement_closure;
// the generator limit is kMaxGenerators.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/models.hpp"

namespace qor::clifford::rules {

// The name of each compact::Operation, in the order of its values.
inline constexpr std::array<const char*, 9> kOperationNames = {
    "geometric", "outer",      "left_contraction", "right_contraction", "scalar",
    "inner",     "commutator", "anticommutator",   "regressive",
};
static_assert(kOperationNames.size() ==
              static_cast<std::size_t>(compact::Operation::regressive) + 1);

// The name of each compact::Complement, in the order of its values.
inline constexpr std::array<const char*, 3> kComplementNames = {"dual", "undual", "polarity"};
static_assert(kComplementNames.size() ==
              static_cast<std::size_t>(compact::Complement::polarity) + 1);

// The sign flips of a selection, each negating the blades of some grades.
enum class Flip : std::uint8_t { reverse, involute, conjugate };
inline constexpr std::array<const char*, 3> kFlipNames = {"reverse", "involute", "conjugate"};

// Whether `flip` negates a blade of this grade.
constexpr bool flips(Flip flip, unsigned grade) noexcept {
  switch (flip) {
    case Flip::reverse:
      return compact::reverse_flips(grade);
    case Flip::involute:
      return compact::involution_flips(grade);
    case Flip::conjugate:
      return compact::conjugate_flips(grade);
  }
  return false;
}
// Each flip depends on the grade modulo 4 only.
inline constexpr unsigned kFlipPeriod = 4;
static_assert([] {
  for (const Flip f : {Flip::reverse, Flip::involute, Flip::conjugate})
    for (unsigned grade = 0; grade < 64; ++grade)
      if (flips(f, grade) != flips(f, grade % kFlipPeriod)) return false;
  return true;
}());

// The algebra a model's points live in, and the blades of its point set, in their order on the
// last axis. The first generator's index only names the blades (PGA's e0 is generator 0).
struct ModelAlgebra {
  const char* name;
  std::array<std::int8_t, 5> signature;
  std::size_t generators;
  unsigned first;
  std::array<compact::Bits, 5> points;
  std::size_t point_count;

  constexpr std::span<const std::int8_t> signature_span() const noexcept {
    return std::span(signature).first(generators);
  }
  constexpr std::span<const compact::Bits> points_span() const noexcept {
    return std::span(points).first(point_count);
  }
};

inline constexpr std::array<ModelAlgebra, 2> kModels = {{
    // Cl(3,0,1), e0 null: the trivectors e123, e023, e013, e012.
    {"projective_points", {0, 1, 1, 1, 0}, 4, 0, {0b1110, 0b1101, 0b1011, 0b0111, 0}, 4},
    // Cl(4,1): the vectors e1, e2, e3, e4, e5.
    {"conformal_points", {1, 1, 1, 1, -1}, 5, 1, {0b00001, 0b00010, 0b00100, 0b01000, 0b10000}, 5},
}};
static_assert(kModels.size() == static_cast<std::size_t>(compact::Model::conformal_points) + 1);

constexpr const ModelAlgebra& model_algebra(compact::Model model) noexcept {
  return kModels[static_cast<std::size_t>(model)];
}

// Whether a sandwich's signature and point sets are those of the model: the check a model's
// sandwich makes of its sets, blades and order included, not only their sizes.
constexpr bool is_model_algebra(compact::Model model, std::span<const std::int8_t> signature,
                                std::span<const compact::Bits> x,
                                std::span<const compact::Bits> out) noexcept {
  const ModelAlgebra& a = model_algebra(model);
  const auto same = [](auto given, auto own) {
    return given.size() == own.size() && std::equal(given.begin(), given.end(), own.begin());
  };
  return same(signature, a.signature_span()) && same(x, a.points_span()) &&
         same(out, a.points_span());
}

// The model's own sets pass; the same blades in another order, or another model's algebra, do not.
static_assert([] {
  const ModelAlgebra& p = model_algebra(compact::Model::projective_points);
  const compact::Bits swapped[] = {0b1101, 0b1110, 0b1011, 0b0111};
  return is_model_algebra(compact::Model::projective_points, p.signature_span(), p.points_span(),
                          p.points_span()) &&
         !is_model_algebra(compact::Model::projective_points, p.signature_span(), swapped,
                           p.points_span()) &&
         !is_model_algebra(compact::Model::conformal_points, p.signature_span(), p.points_span(),
                           p.points_span());
}());

}  // namespace qor::clifford::rules
