// The hook that tells the module's owners of interpreter objects that the interpreter
// has begun to exit (see interpreter_exit_begun in py_ref.hpp).
#pragma once

#include "py_result.hpp"

namespace kavo::py {

// Registers, with the atexit module of the current interpreter, the handler that
// records the exit; pending on failure.
Result<void> watch_interpreter_exit();

}  // namespace kavo::py
