// The record of the interpreter's exit, which tells the module's owners of interpreter
// objects (py_ref.hpp) whether they may still release references on the thread they
// run on, and the hooks that keep it and that let the module forget the interpreter at
// its end.
#pragma once

#include <atomic>
#include <expected>
#include <thread>

namespace kavo::py {

namespace exit_detail {
// The thread that runs the interpreter's exit, recorded by the module's atexit handler
// (interpreter_exit.cpp); no thread (the default id) while the interpreter lives.
// Relaxed: it guards no data; a reference released just before the record or leaked
// just after it makes no difference.
extern std::atomic<std::thread::id> exiting_thread;
// Read in destructors that a forced unwind runs, where no lock may be taken.
static_assert(std::atomic<std::thread::id>::is_always_lock_free);
}  // namespace exit_detail

// Whether the calling thread may still call into the interpreter from anywhere, an
// owner's destructor included. The interpreter runs its atexit handlers, the module's
// among them, before it finalizes; from then on it ends every other thread that takes
// its lock back by a forced unwind, during which the destructors on that thread run
// without the lock. The exiting thread itself is never ended so: it goes on running
// atexit handlers (those registered before the import run after the module's own) and
// the rest of finalization with the lock held, as any thread did before.
inline bool interpreter_lives_for_this_thread() noexcept {
  const std::thread::id exiting = exit_detail::exiting_thread.load(std::memory_order_relaxed);
  return exiting == std::thread::id() || exiting == std::this_thread::get_id();
}

// Whether the interpreter has begun to exit, on whichever thread.
inline bool interpreter_exit_begun() noexcept {
  return exit_detail::exiting_thread.load(std::memory_order_relaxed) != std::thread::id();
}

// py_result.hpp's failure, named here since that header includes this one (through
// py_ref.hpp).
struct Pending;

// Registers the two hooks of the current interpreter's exit: with its atexit module, the
// handler that records the thread it runs on as the exiting one; and with Py_AtExit,
// at_end, which the interpreter calls once the whole of finalization is over, every
// atexit handler included. No Python code can run after that, so at_end is where the
// module forgets what it holds of the interpreter; it must call nothing of the
// interpreter, which is gone. Pending on failure.
std::expected<void, Pending> watch_interpreter_exit(void (*at_end)());

// Clears the record of an exit, for the next interpreter of the process (an embedding
// program's Py_Initialize after Py_Finalize), once it imports the module.
void interpreter_starts_again();

}  // namespace kavo::py
