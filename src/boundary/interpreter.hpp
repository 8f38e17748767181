// The one interpreter that the core library serves.
//
// The modules share process-wide Python objects (the FaultException class,
// the module objects they cache), which belong to the interpreter that made
// them. So the first interpreter to import any of qor_spectral_core and
// qor_runtime owns both, and every other interpreter is refused.
#pragma once

#include <string>

namespace qor {

struct Claim {
  enum class Kind {
    claimed,
    refused,  // `refusal` is the message of the ImportError to raise
    failed,   // the interpreter's id could not be read; its error is pending
  };
  Kind kind;
  std::string refusal;
};

// Claims the library for the calling interpreter; `module` names the one being
// imported. The outcome is a value so that each boundary raises it its own
// way (and nothing here makes a Python object in a refused interpreter).
// Called with the interpreter lock held.
Claim claim_interpreter(const char* module);

}  // namespace qor
