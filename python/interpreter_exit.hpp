// The hook that tells the module's owners of interpreter objects that the interpreter
// has begun to exit (see interpreter_exit_begun in py_ref.hpp).
#pragma once

#include "py_result.hpp"

namespace kavo::py {

// Registers, with the atexit module of the current interpreter, the handler that
// records the exit and then calls forget (with the interpreter lock held), so that the
// module drops what it keeps of this interpreter; pending on failure.
Result<void> watch_interpreter_exit(void (*forget)());

// Clears the record of an exit, for the next interpreter of the process (an embedding
// program's Py_Initialize after Py_Finalize), once it imports the module.
void interpreter_starts_again();

}  // namespace kavo::py
