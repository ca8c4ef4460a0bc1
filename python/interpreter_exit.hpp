// The record of the interpreter's exit, which tells the module's owners of interpreter
// objects (py_ref.hpp) whether they may still release references, and the hook that
// keeps it.
#pragma once

#include <atomic>
#include <expected>

namespace kavo::py {

namespace exit_detail {
// Set by the atexit handler (interpreter_exit.cpp): the interpreter runs those before it
// finalizes and starts to end daemon threads by unwinding them, when nothing may call
// into it from those threads any more. Relaxed: it guards no data; a reference
// released just before the exit or leaked just after it makes no difference.
extern std::atomic<bool> begun;
}  // namespace exit_detail

// Whether the interpreter has begun to exit.
inline bool interpreter_exit_begun() noexcept {
  return exit_detail::begun.load(std::memory_order_relaxed);
}

// py_result.hpp's failure, named here since that header includes this one (through
// py_ref.hpp).
struct Pending;

// Registers, with the atexit module of the current interpreter, the handler that
// records the exit and then calls forget (with the interpreter lock held), so that the
// module drops what it keeps of this interpreter; pending on failure.
std::expected<void, Pending> watch_interpreter_exit(void (*forget)());

// Clears the record of an exit, for the next interpreter of the process (an embedding
// program's Py_Initialize after Py_Finalize), once it imports the module.
void interpreter_starts_again();

}  // namespace kavo::py
