// Traceback for fatal errors in the checked build.
#pragma once

#include <string>

namespace tarsil::base {

// Writes the current call stack to standard error (checked build only;
// the release build writes nothing).
void print_trace();

// Reports a fatal internal error: the message, then the call stack in the
// checked build, then ends the run with an InternalFault carrying message.
[[noreturn]] void fatal_with_trace(const std::string& message);

}  // namespace tarsil::base
