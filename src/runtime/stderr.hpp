// The module's one writer to standard error (file descriptor 2), unbuffered and safe to call from
// any thread and on the way to an abort.
#pragma once

#include <string_view>

namespace qor::standard_error {

// Writes all of text, retrying short writes; gives up silently when standard error is gone.
void write_all(std::string_view text) noexcept;

// Writes the calling thread's stack, one frame a line.
void write_backtrace() noexcept;

}  // namespace qor::standard_error
