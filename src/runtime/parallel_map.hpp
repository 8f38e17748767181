// The ordered parallel map: one result per index, computed on the worker pool
// and collected in input order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/failure.hpp"
#include "runtime/pool.hpp"

namespace qor {

// What one element of a map costs, in rough arithmetic operations; it sets the
// fewest elements a leaf of the map gets (pool::run's min_leaf). A leaf of
// about kLeafWork operations, some microseconds, outweighs the hand-off of a
// piece to another worker (an offer, a steal, maybe a wake-up, the join).
// Only speed depends on it, never a result.
struct ElementCost {
  static constexpr std::size_t kLeafWork = std::size_t{1} << 14;

  std::size_t operations = kLeafWork;  // by default every element may be a leaf

  std::size_t min_leaf() const noexcept {
    const std::size_t ops = std::max<std::size_t>(operations, 1);
    return ops >= kLeafWork ? 1 : (kLeafWork + ops - 1) / ops;
  }
};

namespace detail {

// One map in flight: the result slots, the element computation, and the
// number of slots the leaves have written.
template <class R, class Element>
struct MapState {
  R* slots;
  const Element& element;  // element(i) is result i
  std::atomic<std::size_t> written{0};

  // The leaf: a plain loop over its slice, instantiated for each element
  // computation so that the computation inlines into it; only the call of the
  // leaf goes through the pool's function pointer. Every iteration writes its
  // own fresh slot and reads only the inputs, hence ivdep. A failing element
  // leaves the loop by its exception, and the leaf's count is never added.
  static void leaf(void* state, std::size_t lo, std::size_t hi) {
    MapState& map = *static_cast<MapState*>(state);
    R* const slots = map.slots;
    const Element& element = map.element;
#if !defined(__clang__)  // (clang warns where its counterpart finds no vector form)
#pragma GCC ivdep
#endif
    for (std::size_t i = lo; i < hi; ++i) slots[i] = element(i);
    map.written.fetch_add(hi - lo, std::memory_order_relaxed);
  }
};

template <class Element>
auto ordered_map(std::size_t n, const Element& element, ElementCost cost) {
  using R = std::remove_cvref_t<decltype(element(std::size_t{0}))>;
  // All n slots in one allocation, before any element is computed.
  std::vector<R> results(n);
  // Creates the pool on the first batch call, whatever n is.
  pool::threads();
  MapState<R, Element> map{results.data(), element};
  if (n <= 1) {
    MapState<R, Element>::leaf(&map, 0, n);
  } else {
    pool::run(n, &MapState<R, Element>::leaf, &map, cost.min_leaf());
  }
  const std::size_t written = map.written.load(std::memory_order_relaxed);
  if (written != n) {
    fail("expected " + std::to_string(n) + " total writes, but got " + std::to_string(written));
  }
  return results;
}

// One parallel_for in flight: the range computation.
template <class F>
struct ForState {
  const F& f;

  static void leaf(void* state, std::size_t lo, std::size_t hi) {
    static_cast<ForState*>(state)->f(lo, hi);
  }
};

}  // namespace detail

// result[i] = f(items[i]); Items has size() and operator[](size_t) const (e.g.
// qor::Vectors, std::vector<double>, std::span).
template <class Items, class F>
auto parallel_map(const Items& items, F&& f, ElementCost cost = {}) {
  return detail::ordered_map(items.size(), [&](std::size_t i) { return f(items[i]); }, cost);
}

// result[i] = f(left[i], right[i]) for i < min(len(left), len(right)); the
// surplus of the longer side is never read.
template <class L, class R, class F>
auto parallel_zip_map(const L& left, const R& right, F&& f, ElementCost cost = {}) {
  const std::size_t n = std::min<std::size_t>(left.size(), right.size());
  return detail::ordered_map(n, [&](std::size_t i) { return f(left[i], right[i]); }, cost);
}

// Calls f(lo, hi) over a partition of [0, n) into contiguous ranges on the pool, inline when n is
// below two leaves or the pool has one thread, and blocks until done; rethrows the failure of the
// lowest failing range. For callers that write their own outputs: f(lo, hi) handles exactly the
// indices [lo, hi). Safe to call from several outside threads at once.
template <class F>
void parallel_for(std::size_t n, const F& f, ElementCost cost = {}) {
  // Creates the pool on the first call, whatever n is.
  const std::size_t threads = pool::threads();
  if (n == 0) return;
  const std::size_t min_leaf = cost.min_leaf();
  if (threads == 1 || n < 2 * min_leaf) {
    f(std::size_t{0}, n);
    return;
  }
  detail::ForState<F> state{f};
  pool::run(n, &detail::ForState<F>::leaf, &state, min_leaf);
}

}  // namespace qor
