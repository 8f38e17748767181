/*
 * Moves errors in both directions between the interpreter's error indicator and C++ exceptions.
 * Inward, throw_pending empties the indicator through take_pending and throws what it held;
 * outward, the handlers in call_guard reach Pending::raise through the two detail functions, which
 * fill the indicator again. Both directions depend on the one class held in fault_type, since its
 * identity is how a fault is recognised when it comes back from Python code.
 */
#include "python/guard.hpp"

#include <atomic>
#include <string_view>

#include "runtime/stderr.hpp"

namespace qor {
namespace {

// Written once and kept for the process's life. Atomic: without the
// interpreter lock two threads may make the class at once, and the first one
// stored is the class every thread raises and qor_runtime names.
std::atomic<PyObject*> fault_type{nullptr};

// The text before the last dot becomes the class's __module__ and the rest its __name__;
// PyErr_NewExceptionWithDoc rejects a name without a dot.
constexpr const char* fault_qualified_name = "qor_runtime.FaultException";
constexpr const char* fault_doc =
    "Raised when native code called from Python fails an internal check.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it is not swallowed by 'except Exception' and typically propagates\n"
    "all the way up and ends the interpreter.";

// Returns with the error indicator clear on every path, even when a conversion fails. A lone
// surrogate costs three replacement characters: U+D800 is encoded as ED A0 80, and the decoder
// replaces each of those bytes separately.
std::string utf8_replacing(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(utf8, size);
  // Lone surrogates: keep them as bytes, then decode those bytes again with
  // every invalid sequence replaced by U+FFFD.
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return "\xEF\xBF\xBD";
  }
  Ref fixed = Ref::steal(
      PyUnicode_DecodeUTF8(PyBytes_AsString(bytes.get()), PyBytes_Size(bytes.get()), "replace"));
  const char* utf8 = fixed ? PyUnicode_AsUTF8AndSize(fixed.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "\xEF\xBF\xBD";
  }
  return std::string(utf8, size);
}

}  // namespace

// Taking the exception also clears the indicator, which must happen before text_of, because str()
// may run Python code.
std::string describe_pending() {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return "no Python error was set";
  return type_name(Py_TYPE(exc.get())) + ": " + text_of(exc.get());
}

std::string type_name(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetQualName(type));
  Py_ssize_t size = 0;
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(utf8, size);
}

std::string text_of(PyObject* obj) {
  Ref str = Ref::steal(PyObject_Str(obj));
  if (!str) {
    // This also consumes the error, so the name lookup below starts with a clear indicator.
    PyErr_WriteUnraisable(obj);
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    Py_ssize_t size = 0;
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Clear();
      return "<unprintable object>";
    }
    return "<unprintable " + std::string(utf8, size) + " object>";
  }
  return utf8_replacing(str.get());
}

// Returns a borrowed reference, never null; the reference held by fault_type is not released.
PyObject* fault_class() {
  PyObject* known = fault_type.load(std::memory_order_acquire);
  if (known == nullptr) {
    PyObject* made =
        PyErr_NewExceptionWithDoc(fault_qualified_name, fault_doc, PyExc_BaseException, nullptr);
    if (made == nullptr) {
      // The class is what would report this, so there is no way on.
      std::string cause = describe_pending();
      try {
        fail("Failed to initialize new exception type.: " + cause);
      } catch (const Failure&) {
        detail::abort_uncaught();
      }
    }
    // When the exchange fails it writes the stored pointer into known, so the losing thread also
    // returns the winner's class.
    if (fault_type.compare_exchange_strong(known, made, std::memory_order_acq_rel)) {
      known = made;
    } else {
      Py_DECREF(made);  // another thread's class was stored first
    }
  }
  return known;
}

// The result is borrowed. For a fetched exception it is read from the instance, which raise()
// gives away, so ask before raising.
PyObject* Pending::type() const {
  switch (kind_) {
    case Kind::lazy:
      return type_;
    case Kind::fault:
      return fault_class();
    case Kind::fetched:
      break;
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(instance_.get()));
}

void Pending::raise() && {
  if (kind_ == Kind::fetched) {
    PyErr_SetRaisedException(instance_.release());
    return;
  }
  PyObject* type = kind_ == Kind::lazy ? type_ : fault_class();
  Ref message = Ref::steal(PyUnicode_FromStringAndSize(message_.data(), message_.size()));
  if (!message) fail_after_interpreter_error();
  if (kind_ == Kind::lazy) {
    PyErr_SetObject(type, message.get());
    return;
  }
  // FaultException carries its message as its one argument.
  Ref argument = Ref::steal(PyTuple_New(1));
  if (!argument) fail_after_interpreter_error();
  // The tuple takes over the message's reference, hence release(). PyErr_SetObject unpacks a tuple
  // into the constructor's arguments.
  PyTuple_SET_ITEM(argument.get(), 0, message.release());
  PyErr_SetObject(type, argument.get());
}

std::optional<Pending> take_pending() {
  PyObject* raw = PyErr_GetRaisedException();
  if (raw == nullptr) return std::nullopt;
  Ref exc = Ref::steal(raw);
  // The comparison is exact, so an instance of a subclass of FaultException is returned as an
  // ordinary fetched exception. The exception has already left the indicator, so fault_class can
  // create the class here without an error pending.
  if (Py_TYPE(exc.get()) != reinterpret_cast<PyTypeObject*>(fault_class())) {
    return Pending::fetched(std::move(exc));
  }
  Ref str = Ref::steal(PyObject_Str(exc.get()));
  std::string text;
  if (str) {
    text = utf8_replacing(str.get());
  } else {
    PyErr_Clear();
    text = "a FaultException raised by Python code could not be read";
  }
  standard_error::write_all(
      "\nresuming an internal failure: a FaultException was fetched from Python code\n"
      "Python stack trace below:\n");
  // Printing works from the indicator and clears it. The text had to be read earlier, as the
  // reference is given up here.
  PyErr_SetRaisedException(exc.release());
  PyErr_PrintEx(0);
  return Pending::fault(std::move(text));
}

void throw_pending() {
  std::optional<Pending> pending = take_pending();
  if (!pending) throw_lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
  if (pending->kind() == Pending::Kind::fault) resume_failure(pending->message());
  throw PyError{std::move(*pending)};
}

void fail_after_interpreter_error(std::source_location where) {
  // PyErr_Print is a fatal error when nothing is pending, hence the test.
  if (PyErr_Occurred()) PyErr_Print();
  fail("Python API call failed", where);
}

namespace detail {

void abort_uncaught() noexcept {
  report_and_abort(
      "a failure was not caught at the boundary to the interpreter; the process cannot go on");
}

// Runs inside call_guard's noexcept handler, so a Failure thrown by raise() must end here, with a
// report.
void raise_caught(Pending pending) noexcept {
  try {
    std::move(pending).raise();
  } catch (...) {
    abort_uncaught();
  }
}

void raise_failure(const std::string& message) noexcept {
  try {
    Pending::fault(message).raise();
  } catch (...) {
    abort_uncaught();
  }
}

}  // namespace detail
}  // namespace qor
