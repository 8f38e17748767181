// The one interpreter that the core library serves.
//
// The modules share process-wide Python objects (the FaultException class,
// the module objects they cache), which belong to the interpreter that made
// them. So the first interpreter to import any of qor_spectral_core and
// qor_runtime owns both, and every other interpreter is refused.
#pragma once

namespace qor {

// Claims the library for the calling interpreter, or throws the ImportError
// that refuses it (a PyError), naming `module`, the one being imported.
// Called with the interpreter lock held.
void claim_interpreter(const char* module);

}  // namespace qor
