// Which engine computes a geometric product, and every threshold that decides it, each with its
// reason. The engines give the same bits; only speed depends on the choice:
// - laid_out: every term of the algebra laid out once for a call, a pair per lane of the chosen
//   instruction-set route (LaidOutTerms, small.hpp);
// - dense: the rows of Plan over whole operands, one pair at a time, optionally with the table of
//   signed factors of every pair of blades (clifford.hpp);
// - terms: a compact product's own list of the terms its blade sets reach (compact.hpp); its
//   geometric products may instead take the dense rows on zero-extended copies;
// - compiled: a compact product's terms as machine code of their own (compiled.hpp), for batches
//   of rows, with the term list (or the dense rows) for single products and rows it cannot take.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::clifford {

enum class Engine : std::uint8_t { laid_out, dense, terms, compiled };

// The algebras where every engine, the dense rows with or without their factor table included,
// passes on the left of two NaNs that meet in a term or a sum, so that a pair's bits never depend
// on the engine its batch takes; elsewhere the dense rows leave that to the compiler, and the
// choice depends on the pair alone. From two generators, where a result fills whole blocks of
// four; up to eight, whose factor table (dim^2 doubles, 512 KiB) a core's second-level cache
// still holds.
inline constexpr std::size_t kMinTabulatedGenerators = 2;
inline constexpr std::size_t kMaxTabulatedGenerators = 8;

constexpr bool nan_order_fixed(std::size_t generators) noexcept {
  return generators >= kMinTabulatedGenerators && generators <= kMaxTabulatedGenerators;
}

// Tabulating the factors costs about as much as a few products, so plans for fewer pairs do
// without.
inline constexpr std::size_t kFactorTablePairs = 32;

// Whether a dense plan for `pairs` pairs tabulates its factors.
constexpr bool tabulates_factors(std::size_t generators, std::size_t pairs) noexcept {
  return nan_order_fixed(generators) && pairs >= kFactorTablePairs;
}

// Algebras up to this size take the laid-out terms for any batch, even of one pair: laying them
// out costs less than a product.
inline constexpr std::size_t kMaxSmallGenerators = 5;

// Larger algebras up to kMaxLaidOutGenerators take them for strided batches of kLaidOutPairs or
// more, whose pairs fill the lanes side by side: there the laid-out table (dim^2 doubles) costs
// about as much as a few products. Pairs that come one at a time (the list API's vectors) fill
// one lane of four, and the dense rows with their factor table are faster.
inline constexpr std::size_t kMaxLaidOutGenerators = 8;
inline constexpr std::size_t kLaidOutPairs = 32;
static_assert(kMaxLaidOutGenerators <= kMaxTabulatedGenerators);

// The largest algebra whose compact geometric products may take the dense rows: the three
// zero-extended operands fit on a worker's stack.
inline constexpr std::size_t kMaxDenseRouteGenerators = 10;

// The pairs a compact product's dense plan is made for: many, so that in the algebras of
// kMinTabulatedGenerators..kMaxTabulatedGenerators it tabulates its factors.
inline constexpr std::size_t kDenseRoutePairs = 64;
static_assert(kDenseRoutePairs >= kFactorTablePairs);

// Listed terms run four products at a time, a lane each, about as fast per term as the dense rows
// run their 4^n (a batch of motor pairs in Cl(3,0,1), a quarter of the terms, is two to three
// times faster listed): the dense rows pay once the list holds more than 1/kDenseShare of them.
inline constexpr std::size_t kDenseShare = 2;

// Within the dense rows: a right operand is walked as a list of its coefficients that take part
// when it has at most dim / kListedTermCost of them, since a listed term costs about as much as
// this many coefficients of a row over blocks.
inline constexpr std::size_t kListedTermCost = 8;

// What the choice depends on.
struct Work {
  std::size_t generators;
  // How many pairs share the signature (and the plan made for it).
  std::size_t pairs = 1;
  // Whether those pairs are a strided batch that fills the lanes side by side.
  bool strided = false;
  // A compact product: operands that hold only chosen blades, by its own list of `terms` terms;
  // `geometric` when it keeps every term (only those may take the dense rows).
  bool compact = false;
  bool geometric = true;
  std::size_t terms = 0;
  // Whether every term's factor is ±1 or 0 (no generator squares to another value), and the
  // largest of the three blade sets.
  bool unit_factors = false;
  std::size_t largest_set = 0;
};

// Compact products compile their terms where every factor is ±1 or 0 (a sign is then a
// subtraction, and a zero factor adds nothing to finite sums), over sets of at most
// kMaxCompiledCoefficients coefficients, whose accumulators and operands stay near (their code a
// few KiB), and of at most kMaxCompiledTerms terms. The code is baseline x86-64 (SSE2 scalar), so
// it serves on every instruction-set route, QOR_KERNEL_ROUTE=scalar included, and on the AVX2
// route it runs four rows at a time (CompiledTerms::chosen_form, with its measurement); a system
// that refuses executable memory keeps the engine compiled_serves would have replaced.
inline constexpr std::size_t kMaxCompiledCoefficients = 32;
inline constexpr std::size_t kMaxCompiledTerms = 1024;

constexpr bool compiled_serves(const Work& work) noexcept {
  return work.compact && work.unit_factors && work.largest_set <= kMaxCompiledCoefficients &&
         work.terms <= kMaxCompiledTerms;
}

// Whether a compact product may take the dense rows at all (the differential tests force it
// wherever it may).
constexpr bool dense_rows_serve(const Work& work) noexcept {
  return work.geometric && work.generators >= kMinTabulatedGenerators &&
         work.generators <= kMaxDenseRouteGenerators;
}

// The engine for `work`. A compact product on the compiled engine also keeps the one chosen
// without it (choose_engine of the same work with unit_factors false) for what the code does not
// take.
constexpr Engine choose_engine(const Work& work) noexcept {
  const std::size_t n = work.generators;
  if (compiled_serves(work)) return Engine::compiled;
  if (work.compact) {
    const bool dense_pays =
        dense_rows_serve(work) && work.terms * kDenseShare > (std::size_t{1} << (2 * n));
    return dense_pays ? Engine::dense : Engine::terms;
  }
  if (n <= kMaxSmallGenerators) return Engine::laid_out;
  if (work.strided && n <= kMaxLaidOutGenerators && work.pairs >= kLaidOutPairs)
    return Engine::laid_out;
  return Engine::dense;
}

}  // namespace qor::clifford
