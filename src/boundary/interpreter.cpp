/*
 * Keeps the first claiming interpreter's id in one process-wide atomic and checks later claims
 * against it.
 */
#include "boundary/interpreter.hpp"

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qor {
namespace {

// The interpreter that first imported one of the modules; -1 while none has.
std::atomic<std::int64_t> owning_interpreter{-1};

}  // namespace

Claim claim_interpreter(const char* module) {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return {Claim::Kind::failed, {}};
  std::int64_t expected = -1;
  // A failed exchange loads the current owner into expected, so a repeated claim by the owner
  // still passes and only a different id is refused.
  if (!owning_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    return {Claim::Kind::refused,
            std::string(module) +
                " does not support sub-interpreters: qor_spectral_core and qor_runtime can "
                "only be imported in the interpreter that imported either of them first"};
  }
  return {Claim::Kind::claimed, {}};
}

}  // namespace qor
