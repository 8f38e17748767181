// What every boundary shares about errors: the value an error travels as
// until it is raised, and the skeleton of the guard around an entry point.
// The policy (which exception becomes which Python error) is each boundary's
// own: FaultException for the list API, NumPy's errors for arrays.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

namespace qor {

// An error found below the boundary, raised as `type` (one of the
// interpreter's static exception classes) once control is back at it.
struct ErrorValue {
  PyObject* type;
  std::string message;
};

// Runs `body` and keeps whatever it throws on this side of the boundary:
// `policy` runs inside the catch block, dispatches with `throw;` to handlers
// of its own and sets the interpreter's error. Returns whether `body` ran to
// its end. A policy that lets an exception out ends the process (noexcept),
// so a policy ends with catch (...).
template <class Body, class Policy>
bool guard_entry(Body&& body, Policy&& policy) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    std::forward<Policy>(policy)();
  }
  return false;
}

}  // namespace qor
