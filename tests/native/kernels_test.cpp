// Bit-exact checks of the octonion, spectral flow and lattice kernels and their batch maps.
//
// Built by the project's CMake, with the compile options of the module (tests/native_drivers.py
// does this for the suite), from the repository root:
//   cmake -S . -B build/native -DQOR_PYTHON_MODULES=OFF -DQOR_NATIVE_TESTS=ON
//     -DCMAKE_BUILD_TYPE=Release && cmake --build build/native --target kernels_test
// The failure entry points come from failure_stub.hpp (the real ones report through Python): they
// throw qor::Failure with the real messages and remember where the failed check was.
//
// Floats are compared by their bits. Where the result is only "a NaN" (its sign and payload are
// free), any NaN is accepted; everything else, -0.0 included, must match exactly.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// GCC 12 at -O3 misreads the inlined "literal" + std::string&& of libstdc++ as an overlapping
// memcpy; the messages here are built that way.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bodies/bodies.hpp"
#include "bodies/types.hpp"
#include "check.hpp"
#include "failure_stub.hpp"
#include "kernels/lattice/lattice.hpp"
#include "kernels/octonion/octonion.hpp"
#include "kernels/spectral/spectral.hpp"
#include "kernels/sum_of_squares.hpp"
#include "runtime/failure.hpp"

namespace {

using qor::FloatVec;
using qor::Octonion;
using qor::Pair;
using qor::Trajectory;
using qor::Vectors;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using qor::test::bits;
using qor::test::check;
using qor::test::show;

// Exact bits, except that an expected NaN accepts any NaN.
bool same(double actual, double expected) {
  if (std::isnan(expected)) return std::isnan(actual);
  return bits(actual) == bits(expected);
}

template <class Values>
std::string show_all(const Values& values) {
  std::string out = "[";
  for (double v : values) out += show(v) + ", ";
  return out + "]";
}

template <class A, class B>
bool same_all(const A& actual, const B& expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i)
    if (!same(actual[i], expected[i])) return false;
  return true;
}

void check_values(const std::vector<double>& actual, const std::vector<double>& expected,
                  const std::string& what) {
  check(same_all(actual, expected),
        what + ": got " + show_all(actual) + ", expected " + show_all(expected));
}

void check_octonion(const Octonion& actual, const Octonion& expected, const std::string& what) {
  check(same_all(actual, expected),
        what + ": got " + show_all(actual) + ", expected " + show_all(expected));
}

std::string show_pairs(const Trajectory& t) {
  std::string out = "[";
  for (const Pair& p : t) out += "(" + show(p.x) + ", " + show(p.y) + ") ";
  return out + "]";
}

bool same_pairs(const Trajectory& actual, const Trajectory& expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i)
    if (!same(actual[i].x, expected[i].x) || !same(actual[i].y, expected[i].y)) return false;
  return true;
}

void check_pairs(const Trajectory& actual, const Trajectory& expected, const std::string& what) {
  check(same_pairs(actual, expected),
        what + ": got " + show_pairs(actual) + ", expected " + show_pairs(expected));
}

// Runs body and returns the message of the qor::Failure it ends in, or nothing if it returns.
std::optional<std::string> failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const qor::Failure& f) {
    return f.message;
  } catch (const std::exception& e) {
    return std::string("a std::exception: ") + e.what();
  }
  return std::nullopt;
}

void check_fails(const std::function<void()>& body, const std::string& message,
                 const std::string& what) {
  const std::optional<std::string> got = failure_of(body);
  check(got == message, what + ": expected failure \"" + message + "\", got " +
                            (got ? "\"" + *got + "\"" : std::string("no failure")));
}

Vectors batch_of(const std::vector<FloatVec>& vectors) {
  Vectors b;
  for (const FloatVec& v : vectors) {
    for (double x : v) b.push_value(x);
    b.close_vector();
  }
  return b;
}

std::string bounds_message(std::size_t len) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(len);
}

// ---------------------------------------------------------------------------------------------
// Octonions

FloatVec unit(std::size_t k, double s = 1.0) {
  FloatVec v(8, 0.0);
  v[k] = s;
  return v;
}

Octonion as_octonion(const FloatVec& v) {
  Octonion o{};
  for (std::size_t i = 0; i < 8; ++i) o[i] = v[i];
  return o;
}

// The multiplication table written out, row e_i, column e_j, each entry "±k" for ±e_k.
constexpr const char* kWrittenRows[8] = {
    "+0 +1 +2 +3 +4 +5 +6 +7", "+1 -0 +4 +7 -2 +6 -5 -3", "+2 -4 -0 +5 +1 -3 +7 -6",
    "+3 -7 -5 -0 +6 +2 -4 +1", "+4 +2 -1 -6 -0 +7 +3 -5", "+5 -6 +3 -2 -7 -0 +1 +4",
    "+6 +5 -7 +4 -3 -1 -0 +2", "+7 +3 +6 -1 +5 -4 -2 -0",
};

void test_octonion_basis_products() {
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      const char* entry = kWrittenRows[i] + 3 * j;
      const double s = entry[0] == '+' ? 1.0 : -1.0;
      const std::size_t k = static_cast<std::size_t>(entry[1] - '0');
      check_octonion(qor::bodies::octonion_mul(unit(i), unit(j)), as_octonion(unit(k, s)),
                     "e" + std::to_string(i) + " * e" + std::to_string(j));
    }
  }
  // The worked example, spelled out: the zero components are +0.0, not -0.0.
  check_octonion(qor::bodies::octonion_mul(unit(2), unit(1)),
                 {0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0}, "e2 * e1 = -e4");
}

void test_octonion_non_associative() {
  using qor::bodies::octonion_mul;
  auto product = [](const FloatVec& a, const FloatVec& b) {
    const Octonion p = octonion_mul(a, b);
    return FloatVec(p.begin(), p.end());
  };
  check_octonion(octonion_mul(product(unit(1), unit(2)), unit(3)), as_octonion(unit(6, -1.0)),
                 "(e1 e2) e3 = -e6");
  check_octonion(octonion_mul(unit(1), product(unit(2), unit(3))), as_octonion(unit(6, +1.0)),
                 "e1 (e2 e3) = +e6");
}

void test_octonion_identity() {
  using qor::bodies::octonion_mul;
  // Every kind of component: -0.0 (which comes out +0.0), NaN, ±inf, a subnormal, extremes.
  const FloatVec x = {-0.0, kNaN, kInf, -kInf, 5e-324, -1.5, 1e308, 0.0};
  const Octonion x_out = {0.0, kNaN, kInf, -kInf, 5e-324, -1.5, 1e308, 0.0};
  check_octonion(octonion_mul(unit(0), x), x_out, "e0 * x");
  check_octonion(octonion_mul(x, unit(0)), x_out, "x * e0");
}

void test_octonion_zero_skipping() {
  struct Case {
    const char* what;
    FloatVec a;
    FloatVec b;
    Octonion expected;
  };
  const Case cases[] = {
      {"a zero shields a NaN in a",
       {kNaN, 0, 0, 0, 0, 0, 0, 0},
       {1, 0, 0, 0, 0, 0, 0, 0},
       {kNaN, 0, 0, 0, 0, 0, 0, 0}},
      {"no NaN from inf x 0",
       {kInf, 0, 0, 0, 0, 0, 0, 0},
       {0, 1, 0, 0, 0, 0, 0, 0},
       {0, kInf, 0, 0, 0, 0, 0, 0}},
      {"a zero row never reads b", FloatVec(8, -0.0), FloatVec(8, kNaN), {}},
      {"-0.0 in b is skipped",
       {1, 0, 0, 0, 0, 0, 0, 0},
       {-0.0, kNaN, -0.0, 0, 0, 0, 0, 0},
       {0, kNaN, 0, 0, 0, 0, 0, 0}},
      {"an underflowing term leaves +0.0", unit(1, 1e-200), unit(2, -1e-200), {}},
      {"a zero a with an empty b", FloatVec(8, 0.0), {}, {}},
      {"a -0.0 a with an empty b", FloatVec(8, -0.0), {}, {}},
      {"components past the eighth are ignored",
       {1, 2, 0, 0, 0, 0, 0, 0, kNaN, kInf},
       {0, 0, 3, 0, 0, 0, 0, 0, kNaN},
       {0, 0, 3, 0, 6, 0, 0, 0}},
  };
  for (const Case& c : cases)
    check_octonion(qor::bodies::octonion_mul(c.a, c.b), c.expected, c.what);
}

// Accumulators start at +0.0 and a term can only be ±0.0 when it underflows or has a zero
// factor, so no component is ever -0.0, whatever the signs.
void test_octonion_never_negative_zero() {
  const double values[] = {0.0, -0.0, 1e-200, -1e-200, 1e-170, -1e-170, 1.0, -1.0};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int negative_zeros = 0;
  for (int round = 0; round < 20000; ++round) {
    FloatVec a(8), b(8);
    for (double& v : a) v = values[next() % 8];
    for (double& v : b) v = values[next() % 8];
    for (double v : qor::octonion::product(a, b)) negative_zeros += bits(v) == bits(-0.0);
  }
  check(negative_zeros == 0, "random signed tiny products: " + std::to_string(negative_zeros) +
                                 " components came out -0.0");
}

// Terms reach out[0] in ascending i (each e_i e_i = -e_0 with b_i = -1 adds +a_i): a tiny term
// after 1.0 is rounded away, two tiny terms before it add up first.
void test_octonion_accumulation_order() {
  const double t = std::ldexp(1.0, -53);
  const FloatVec b = {1, -1, -1, 0, 0, 0, 0, 0};
  const double big_first = qor::octonion::product(FloatVec{1, t, t, 0, 0, 0, 0, 0}, b)[0];
  const double big_last = qor::octonion::product(FloatVec{t, t, 1, 0, 0, 0, 0, 0}, b)[0];
  check(same(big_first, 1.0), "1 + t + t in that order is 1.0: got " + show(big_first));
  check(same(big_last, 1.0000000000000002),
        "t + t + 1 in that order is 1 + 2^-52: got " + show(big_last));
}

void test_octonion_bounds_failures() {
  struct Case {
    const char* what;
    FloatVec a;
    FloatVec b;
    std::size_t short_len;
  };
  const FloatVec eight = {1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"a of 1, b of 8", {1.0}, eight, 1},
      {"a e0, b of 3: a non-zero a[i] reads all of b", unit(0), {1, 2, 3}, 3},
      {"a empty, b empty", {}, {}, 0},
      {"a empty, b of 8", {}, eight, 0},
      {"a of 3, b of 8", {1, 2, 3}, eight, 3},
      {"a of 3 zeros, b of 1: b is never read", {0.0, -0.0, 0.0}, {1.0}, 3},
      {"a NaN is not skipped, so b fails first", {kNaN}, {1, 2}, 2},
      {"a short with a non-zero, b short too: b fails", {-0.0, 1.0}, {}, 0},
      {"first non-zero at a[5], b of 3", unit(5), {1, 2, 3}, 3},
      {"a of 8, b of 7", eight, {1, 2, 3, 4, 5, 6, 7}, 7},
  };
  for (const Case& c : cases) {
    qor::last_failure_file.clear();
    check_fails([&] { qor::bodies::octonion_mul(c.a, c.b); }, bounds_message(c.short_len), c.what);
    // The report names the kernel's own check, not the checked-read helper.
    check(qor::last_failure_file.ends_with("octonion/octonion.cpp"),
          std::string(c.what) + ": failure located in \"" + qor::last_failure_file + "\"");
  }
}

void test_octonion_mul_n() {
  using qor::bodies::octonion_mul_n;
  const std::vector<FloatVec> left = {unit(1), unit(2), {1, 2, 3, 4, 5, 6, 7, 8}, unit(4), unit(5)};
  const std::vector<FloatVec> right = {unit(2), unit(1), {-1, 0.5, 0, 2, -0.0, 3, 1e300, kInf}};
  for (const auto& [l, r] : {std::pair{left, right}, std::pair{right, left}}) {
    const std::vector<Octonion> got = octonion_mul_n(batch_of(l), batch_of(r));
    check(got.size() == 3, "batches of " + std::to_string(l.size()) + " and " +
                               std::to_string(r.size()) + " give " + std::to_string(got.size()));
    for (std::size_t p = 0; p < got.size() && p < 3; ++p)
      check_octonion(got[p], qor::octonion::product(l[p], r[p]),
                     "pair " + std::to_string(p) + " in order");
  }
  check(octonion_mul_n(batch_of({}), batch_of(left)).empty(), "empty left batch gives []");
  check(octonion_mul_n(batch_of(left), batch_of({})).empty(), "empty right batch gives []");

  const std::vector<FloatVec> good(6, unit(3));
  std::vector<FloatVec> bad_left = good;
  bad_left[2] = {1, 2, 3};
  check_fails([&] { octonion_mul_n(batch_of(bad_left), batch_of(good)); }, bounds_message(3),
              "third left vector of 3 components");
  bad_left[4] = {1};
  check_fails([&] { octonion_mul_n(batch_of(bad_left), batch_of(good)); }, bounds_message(3),
              "pairs 2 and 4 fail: the lower index's message");
  check(octonion_mul_n(batch_of(good), batch_of(good)).size() == 6, "next call works");
}

void test_octonion_norm_n() {
  const std::vector<FloatVec> points = {{3, 4},   {},        {0, 0},    {-0.0},  {1e200, 1e200},
                                        {1e-200}, {1, kNaN}, {1, 2, 2}, {-kInf}, {kInf, kNaN}};
  const std::vector<double> expected = {5.0, -0.0, 0.0, 0.0, kInf, 0.0, kNaN, 3.0, kInf, kNaN};
  check_values(qor::bodies::octonion_norm_n(batch_of(points)), expected, "octonion_norm_n");
  check(qor::bodies::octonion_norm_n(batch_of({})).empty(), "octonion_norm_n([]) is []");
}

// ---------------------------------------------------------------------------------------------
// Spectral flow

constexpr double kFloor = 1e-300;
// exp(0) - ln(1e-300): the step from x = 0 for every y that is raised to the floor.
constexpr double kFromFloor = 691.7755278982137;

void test_spectral_step() {
  struct Case {
    double x, y;
    Pair expected;
  };
  const double above_limit = std::nextafter(709.78, kInf);
  const double below_floor = std::nextafter(-kFloor, -kInf);
  const Case cases[] = {
      {0.0, 1.0, {1.0, 1.0}},
      {0.0, 0.0, {kFloor, kFromFloor}},
      {0.0, -0.0, {kFloor, kFromFloor}},
      {0.0, -kFloor, {kFloor, kFromFloor}},
      {0.0, -0.5e-300, {kFloor, kFromFloor}},
      {0.0, -5e-324, {kFloor, kFromFloor}},
      {0.0, -1.0, {1.0, 1.0}},
      {0.0, 1e-310, {1e-310, 714.8013788281542}},
      {709.78, 1.0, {1.0, 1.7928227943945155e308}},
      {1000.0, 1.0, {1.0, 999.9999999999998}},
      {-kInf, 1.0, {1.0, 0.0}},
      {kInf, 1.0, {1.0, kInf}},
      {kInf, -3.0, {3.0, kInf}},
      {kInf, kInf, {kInf, kNaN}},
      {kInf, -kInf, {kInf, kNaN}},
      {0.0, kInf, {kInf, -kInf}},
      {0.0, -kInf, {kInf, -kInf}},
      {-7.5, kInf, {kInf, -kInf}},
      {kNaN, 1.0, {1.0, kNaN}},
      {kNaN, -2.0, {2.0, kNaN}},
      {0.0, kNaN, {kNaN, kNaN}},
      {kNaN, kNaN, {kNaN, kNaN}},
  };
  for (const Case& c : cases) {
    const Pair got = qor::bodies::spectral_flow_step(c.x, c.y);
    check(same(got.x, c.expected.x) && same(got.y, c.expected.y),
          "step(" + show(c.x) + ", " + show(c.y) + ") = (" + show(got.x) + ", " + show(got.y) +
              "), expected (" + show(c.expected.x) + ", " + show(c.expected.y) + ")");
  }

  // The new x alone, for the b rule: mirrored below -1e-300, positive y never raised.
  const std::pair<double, double> b_cases[] = {
      {below_floor, -below_floor}, {-1e300, 1e300}, {5e-324, 5e-324}, {1e-301, 1e-301}};
  for (const auto& [y, b] : b_cases) {
    const Pair got = qor::bodies::spectral_flow_step(0.0, y);
    check(same(got.x, b), "b for y = " + show(y) + " is " + show(got.x) + ", expected " + show(b));
  }

  // Φ jumps at the limit: just above it exp(ln x) is near x, not near DBL_MAX.
  const double jump = qor::bodies::spectral_flow_step(above_limit, 1.0).y;
  check(jump > 709.0 && jump < 710.0, "just above 709.78 the exponent is ln x: " + show(jump));
}

void test_spectral_trajectories() {
  using qor::bodies::spectral_flow_n;
  struct Case {
    const char* what;
    Pair start;
    std::uint64_t n_steps;
    Trajectory expected;
  };
  const double payload_nan = std::bit_cast<double>(0xFFF8000000001234ull);
  const Case cases[] = {
      {"three steps from (0, 1)",
       {0.0, 1.0},
       3,
       {{0.0, 1.0}, {1.0, 1.0}, {1.0, 2.718281828459045}, {2.718281828459045, 1.718281828459045}}},
      {"no steps: a y0 of -0.0 is kept", {0.0, -0.0}, 0, {{0.0, -0.0}}},
      {"no steps: x0 above the limit and y0 < 0 kept", {1000.0, -1.0}, 0, {{1000.0, -1.0}}},
      {"a NaN in y: (NaN, NaN) from then on",
       {0.0, kNaN},
       3,
       {{0.0, kNaN}, {kNaN, kNaN}, {kNaN, kNaN}, {kNaN, kNaN}}},
      {"a NaN in x: (b, NaN), then (NaN, NaN)",
       {kNaN, 1.0},
       4,
       {{kNaN, 1.0}, {1.0, kNaN}, {kNaN, kNaN}, {kNaN, kNaN}, {kNaN, kNaN}}},
      {"from (+inf, +inf)", {kInf, kInf}, 2, {{kInf, kInf}, {kInf, kNaN}, {kNaN, kNaN}}},
      {"from (0, 0)", {0.0, 0.0}, 1, {{0.0, 0.0}, {kFloor, kFromFloor}}},
  };
  for (const Case& c : cases) {
    const Trajectory got = spectral_flow_n(c.start.x, c.start.y, {c.n_steps});
    check_pairs(got, c.expected, c.what);
    check(got.capacity() == c.n_steps + 1,
          std::string(c.what) + ": capacity " + std::to_string(got.capacity()));
  }

  // The start is stored bit for bit, a NaN's payload included.
  const Trajectory kept = spectral_flow_n(payload_nan, -0.0, {0});
  check(kept.size() == 1 && bits(kept[0].x) == bits(payload_nan) && bits(kept[0].y) == bits(-0.0),
        "no steps: the start's exact bits are kept");

  // A long trajectory keeps its one reservation, and each new x is the previous b.
  const std::uint64_t n = 5000;
  const Trajectory long_run = spectral_flow_n(0.5, -2.0, {n});
  check(long_run.size() == n + 1 && long_run.capacity() == n + 1,
        "5000 steps: size " + std::to_string(long_run.size()) + ", capacity " +
            std::to_string(long_run.capacity()));
  int wrong_x = 0;
  for (std::size_t k = 0; k + 1 < long_run.size(); ++k) {
    const double y = long_run[k].y;
    const double b = (y > 0.0 || std::isnan(y)) ? y : std::fmax(std::fabs(y), kFloor);
    wrong_x += !same(long_run[k + 1].x, b);
  }
  check(wrong_x == 0, "each new x is the previous b: " + std::to_string(wrong_x) + " differ");
}

void test_spectral_capacity() {
  using qor::bodies::spectral_flow_batch;
  using qor::bodies::spectral_flow_n;
  const std::uint64_t limit = 576460752303423487ull;
  for (std::uint64_t n : {limit, limit + 1, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    check_fails([&] { spectral_flow_n(0.0, 1.0, {n}); }, "capacity overflow",
                "spectral_flow_n with n_steps " + std::to_string(n));
    check_fails([&] { spectral_flow_batch({{0.0, 1.0}, {2.0, 3.0}}, {n}); }, "capacity overflow",
                "spectral_flow_batch with n_steps " + std::to_string(n));
    check(spectral_flow_batch({}, {n}).empty(),
          "spectral_flow_batch([]) with n_steps " + std::to_string(n));
  }
  // One below the limit is no capacity failure: the reservation of 2^63 - 16 bytes is tried and
  // refused. Run in a child with a small address space, so that a trajectory that grew instead of
  // reserving would end there instead of filling the machine. The sanitizers' allocators end the
  // process on such a request instead of throwing, so this check needs the plain allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("note: the refused reservation is not checked under a sanitizer\n");
  return;
#endif
  const pid_t child = fork();
  if (child == 0) {
    const rlimit small = {std::size_t{1} << 32, std::size_t{1} << 32};
    setrlimit(RLIMIT_AS, &small);
    alarm(60);
    try {
      spectral_flow_n(0.0, 1.0, {limit - 1});
    } catch (const std::bad_alloc&) {
      _exit(0);
    } catch (...) {
      _exit(2);
    }
    _exit(3);
  }
  int status = 0;
  const bool waited = child > 0 && waitpid(child, &status, 0) == child;
  check(waited && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "n_steps one below the limit reaches the allocator and is refused (child status " +
            std::to_string(status) + ")");
}

void test_spectral_batch() {
  using qor::bodies::spectral_flow_batch;
  const std::vector<Trajectory> got = spectral_flow_batch({{0.0, 1.0}, {0.0, 0.0}}, {1});
  check(got.size() == 2, "two starts give two trajectories");
  if (got.size() == 2) {
    check_pairs(got[0], {{0.0, 1.0}, {1.0, 1.0}}, "batch trajectory 0");
    check_pairs(got[1], {{0.0, 0.0}, {kFloor, kFromFloor}}, "batch trajectory 1");
  }
  check(spectral_flow_batch({}, {0}).empty(), "spectral_flow_batch([], 0)");

  // Inner list i is what spectral_flow_n gives for starts[i], in order.
  const qor::Pairs starts = {{0.0, 1.0},    {709.78, 1.0},  {1000.0, -0.0}, {kNaN, 2.0},
                             {-kInf, kInf}, {0.25, 1e-310}, {3.0, -4.0}};
  const std::vector<Trajectory> many = spectral_flow_batch(starts, {40});
  check(many.size() == starts.size(), "one trajectory per start");
  for (std::size_t i = 0; i < many.size() && i < starts.size(); ++i)
    check_pairs(many[i], qor::bodies::spectral_flow_n(starts[i].x, starts[i].y, {40}),
                "batch trajectory " + std::to_string(i) + " equals spectral_flow_n");
}

// ---------------------------------------------------------------------------------------------
// Batches large enough to be split over the workers: result i belongs to input i.

void test_batch_order() {
  const std::size_t n = 10000;
  std::vector<FloatVec> points, lefts, rights;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(i);
    points.push_back({3 * v, 4 * v, 0.5});
    lefts.push_back(unit(0, v));
    rights.push_back(unit(i % 8, -1.0));
  }
  const Vectors point_batch = batch_of(points);
  const FloatVec squares = qor::bodies::e8_norms_squared_n(point_batch);
  const FloatVec norms = qor::bodies::octonion_norm_n(batch_of(lefts));
  const std::vector<Octonion> products =
      qor::bodies::octonion_mul_n(batch_of(lefts), batch_of(rights));
  std::size_t misplaced = squares.size() == n && norms.size() == n && products.size() == n ? 0 : n;
  for (std::size_t i = 0; i < n && misplaced < n; ++i) {
    const double v = static_cast<double>(i);
    // 25 v^2 + 0.25 is exact for these v; the product v e0 · -e_k is -v e_k (+0.0 for v = 0).
    misplaced += !same(squares[i], 25 * v * v + 0.25) || !same(norms[i], v) ||
                 !same_all(products[i], as_octonion(unit(i % 8, i == 0 ? 0.0 : -v)));
  }
  check(misplaced == 0, "10000-element batches: " + std::to_string(misplaced) + " out of place");

  qor::Pairs starts;
  for (std::size_t i = 0; i < 500; ++i) starts.push_back({static_cast<double>(i) / 7, -1.0 * i});
  const std::vector<Trajectory> trajectories = qor::bodies::spectral_flow_batch(starts, {3});
  std::size_t differing = trajectories.size() == starts.size() ? 0 : starts.size();
  for (std::size_t i = 0; i < starts.size() && differing < starts.size(); ++i)
    differing +=
        !same_pairs(trajectories[i], qor::bodies::spectral_flow_n(starts[i].x, starts[i].y, {3}));
  check(differing == 0, "500 trajectories: " + std::to_string(differing) + " differ from single");
}

// ---------------------------------------------------------------------------------------------
// Lattice norms

void test_lattice_constants() {
  check(bits(qor::lattice::e8_min_norm_squared()) == 0x4000000000000000ull,
        "e8_min_norm_squared is 2.0: " + show(qor::lattice::e8_min_norm_squared()));
  check(bits(qor::lattice::leech_min_norm_squared()) == 0x4010000000000000ull,
        "leech_min_norm_squared is 4.0: " + show(qor::lattice::leech_min_norm_squared()));
}

void test_lattice_norms() {
  using qor::bodies::e8_norms_squared_n;
  const double t = std::ldexp(1.0, -27);
  struct Case {
    const char* what;
    std::vector<FloatVec> points;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"no points", {}, {}},
      {"an empty point is -0.0", {{}}, {-0.0}},
      {"signed zeros give +0.0", {{0.0, -0.0}, {-0.0}}, {0.0, 0.0}},
      {"3-4-5", {{3.0, 4.0}}, {25.0}},
      {"E8 minimal vectors",
       {{1, 1, 0, 0, 0, 0, 0, 0},
        {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5},
        {-1, 0, 0, 0, 0, 0, 0, 1}},
       {2.0, 2.0, 2.0}},
      {"mixed dimensions", {{1.0}, {1.0, 2.0, 2.0}, {}}, {1.0, 9.0, -0.0}},
      {"additions run in index order",
       {{1.0, t, t, t, t}, {t, t, t, t, 1.0}},
       {1.0, 1.0000000000000002}},
      {"no guard against overflow or underflow", {{1e200}, {1e-200}}, {kInf, 0.0}},
      {"NaN and infinities are data",
       {{1.0, kNaN}, {kInf}, {-kInf, 1.0}, {kInf, kNaN}},
       {kNaN, kInf, kInf, kNaN}},
  };
  for (const Case& c : cases)
    check_values(e8_norms_squared_n(batch_of(c.points)), c.expected, c.what);

  // The shared routine on its own: the same chain that both norms use.
  check(same(qor::sum_of_squares(std::span<const double>{}), -0.0), "sum_of_squares of nothing");
  const FloatVec tail = {t, t, t, t, 1.0};
  check(same(qor::sum_of_squares(tail), 1.0000000000000002), "sum_of_squares in index order");
}

// ---------------------------------------------------------------------------------------------
// The per-element kernels on their own, as a boundary that writes its own outputs calls them.

void test_element_kernels() {
  // A trajectory fills an output of any size: none, the start alone, or the start and its steps.
  const Trajectory three = qor::bodies::spectral_flow_n(0.0, 1.0, {2});
  for (std::size_t size = 0; size <= 3; ++size) {
    std::vector<Pair> out(size, Pair{kNaN, kNaN});
    qor::spectral::trajectory({0.0, 1.0}, out);
    check_pairs(out, Trajectory(three.begin(), three.begin() + static_cast<long>(size)),
                "trajectory into " + std::to_string(size) + " pairs");
  }
  check(qor::spectral::trajectory_length(0) == 1 && qor::spectral::trajectory_length(41) == 42,
        "trajectory_length is n_steps + 1");
  check_fails([] { qor::spectral::trajectory_length(576460752303423487ull); }, "capacity overflow",
              "trajectory_length at the limit");
  const Pair s = qor::spectral::step(1000.0, -0.0);
  const Pair body = qor::bodies::spectral_flow_step(1000.0, -0.0);
  check(bits(s.x) == bits(body.x) && bits(s.y) == bits(body.y), "step is the body's step");

  // The norms of single vectors, the same chain as their batches.
  const FloatVec v = {1.0, std::ldexp(1.0, -27), std::ldexp(1.0, -27), 2.0};
  check(same(qor::octonion::norm(v), qor::bodies::octonion_norm_n(batch_of({v}))[0]),
        "octonion::norm is the batch's norm");
  check(same(qor::octonion::norm(std::span<const double>{}), -0.0), "norm of nothing is -0.0");
  check(same(qor::lattice::norm_squared(v), qor::sum_of_squares(v)),
        "lattice::norm_squared is the sum of squares");
  check(same(qor::lattice::norm_squared(std::span<const double>{}), -0.0),
        "norm_squared of nothing is -0.0");
}

// A group that ends in a failure it did not expect counts as one failed check, and the others
// still run.
void run_group(const char* name, void (*group)()) {
  try {
    group();
  } catch (const qor::Failure& f) {
    check(false, std::string(name) + " ended in the failure \"" + f.message + "\"");
  } catch (const std::exception& e) {
    check(false, std::string(name) + " ended in " + e.what());
  }
}

}  // namespace

int main() {
  const std::pair<const char*, void (*)()> groups[] = {
      {"octonion basis products", test_octonion_basis_products},
      {"octonion non-associativity", test_octonion_non_associative},
      {"octonion identity", test_octonion_identity},
      {"octonion zero skipping", test_octonion_zero_skipping},
      {"octonion no -0.0", test_octonion_never_negative_zero},
      {"octonion accumulation order", test_octonion_accumulation_order},
      {"octonion bounds failures", test_octonion_bounds_failures},
      {"octonion_mul_n", test_octonion_mul_n},
      {"octonion_norm_n", test_octonion_norm_n},
      {"spectral step", test_spectral_step},
      {"spectral trajectories", test_spectral_trajectories},
      {"spectral capacity", test_spectral_capacity},
      {"spectral batch", test_spectral_batch},
      {"batch order", test_batch_order},
      {"lattice constants", test_lattice_constants},
      {"lattice norms", test_lattice_norms},
      {"per-element kernels", test_element_kernels},
  };
  for (const auto& [name, group] : groups) run_group(name, group);
  return qor::test::summary();
}
