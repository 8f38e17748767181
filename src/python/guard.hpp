// Python exceptions on the module's side of the boundary, and the call guard.
//
// Argument errors travel as a `PyError` holding a pending exception; internal
// failures travel as a `Failure` (failure.hpp). The call guard around every
// entry point turns either into the interpreter's error indicator, so nothing
// unwinds into the interpreter.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include "boundary/error.hpp"
#include "boundary/interpreter.hpp"
#include "boundary/ref.hpp"
#include "runtime/failure.hpp"

namespace qor {

// A pending exception: lazy (a class and a message, the Python argument built
// only when raised), a fault (a FaultException with a message) or fetched (an
// instance taken from the interpreter).
class Pending {
 public:
  enum class Kind { lazy, fault, fetched };

  // `type` is one of the interpreter's static exception classes.
  static Pending lazy(PyObject* type, std::string message) {
    return Pending(Kind::lazy, type, std::move(message), Ref());
  }
  static Pending fault(std::string message) {
    return Pending(Kind::fault, nullptr, std::move(message), Ref());
  }
  static Pending fetched(Ref instance) {
    return Pending(Kind::fetched, nullptr, {}, std::move(instance));
  }

  Kind kind() const noexcept { return kind_; }
  // The instance of a fetched exception; null for the other kinds.
  PyObject* instance() const noexcept { return instance_.get(); }
  // The class: the lazy class, FaultException, or the instance's type.
  PyObject* type() const;
  // The message of a lazy exception or a fault; empty for a fetched one.
  const std::string& message() const noexcept { return message_; }

  // Sets the interpreter's error indicator. A failure here (the FaultException
  // class or an argument cannot be made) escapes as a Failure.
  void raise() &&;

 private:
  Pending(Kind kind, PyObject* type, std::string message, Ref instance)
      : kind_(kind), type_(type), message_(std::move(message)), instance_(std::move(instance)) {}
  Kind kind_;
  PyObject* type_;  // borrowed static class of a lazy exception; null otherwise
  std::string message_;
  Ref instance_;
};

// An argument error on its way to the call guard.
struct PyError {
  Pending pending;
};

[[noreturn]] inline void throw_lazy(PyObject* type, std::string message) {
  throw PyError{Pending::lazy(type, std::move(message))};
}

// Takes the interpreter's pending exception, or nothing when none is pending.
// A FaultException that Python code raised is not an ordinary error: its
// Python stack trace is printed and it comes back as a fault with its text,
// to be resumed rather than raised again. Throws nothing of its own.
std::optional<Pending> take_pending();

// After a failed interpreter call whose error the module passes on: takes the
// pending exception and throws it as a PyError, or a fault as the Failure it
// resumes (no new report); with none pending, a SystemError says so.
[[noreturn]] void throw_pending();

// After the interpreter failed to create an object the module asked for:
// prints the interpreter's error and fails with "Python API call failed".
[[noreturn]] void fail_after_interpreter_error(
    std::source_location where = std::source_location::current());

// The FaultException class, created on first need; aborts if it cannot be.
PyObject* fault_class();

// The text rule: str(obj) as UTF-8, lone surrogates replaced by U+FFFD; an
// object whose str() raises is reported as unraisable and described instead.
std::string text_of(PyObject* obj);

// Takes the interpreter's pending error and describes it in one line
// ("TypeError: ..."), for the message of an internal failure.
std::string describe_pending();

// The qualified name of a type as UTF-8, for messages.
std::string type_name(PyTypeObject* type);

namespace detail {
void raise_caught(Pending pending) noexcept;
void raise_failure(const std::string& message) noexcept;
[[noreturn]] void abort_uncaught() noexcept;
}  // namespace detail

// Runs an entry point's body, which returns a new reference, and keeps every
// failure on the module's side of the boundary.
template <class Body>
PyObject* call_guard(Body&& body) noexcept {
  // The C++ runtime keeps its exception state in this module's thread-local
  // storage, which the loader allocates on first use and aborts if it
  // cannot: make it exist now, before the call can use up the memory.
  [[maybe_unused]] const volatile int in_flight = std::uncaught_exceptions();
  PyObject* result = nullptr;
  guard_entry([&] { result = std::forward<Body>(body)().release(); },
              []() noexcept {
                try {
                  throw;
                } catch (PyError& e) {
                  detail::raise_caught(std::move(e.pending));
                } catch (Failure& f) {
                  detail::raise_failure(f.message);
                } catch (const std::bad_alloc&) {
                  // Native storage that cannot be obtained: the call ends with
                  // MemoryError and everything it made has already been
                  // released on the way out.
                  PyErr_NoMemory();
                } catch (const std::length_error&) {
                  // A size the allocator cannot even express: the same as running out.
                  PyErr_NoMemory();
                } catch (...) {
                  detail::abort_uncaught();
                }
              });
  return result;
}

// Claims the library for this interpreter (boundary/interpreter.hpp), or throws
// the error that refuses the import of `module`.
inline void claim_or_throw(const char* module) {
  Claim claim = claim_interpreter(module);
  if (claim.kind == Claim::Kind::failed) throw_pending();
  if (claim.kind == Claim::Kind::refused) throw_lazy(PyExc_ImportError, std::move(claim.refusal));
}

}  // namespace qor
