// The stop of one call: the library's StopSource, whose check runs the interpreter's
// pending signal handlers on the calling thread, and the exception that stopped the
// run (a handler's KeyboardInterrupt, say), held until the call raises it.
#pragma once

#include "py_ref.hpp"
#include "py_result.hpp"
#include "stop.hpp"

namespace kavo::py {

// Made and used on the calling thread, with the interpreter lock held.
class Interruption {
 public:
  Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  StopToken token() noexcept { return source_.token(); }
  bool stopped() const noexcept { return source_.stop_requested(); }

  // Takes the pending exception as the cause of the stop and stops the run. Only the
  // first cause is kept; no second one can arise, since a stopped run runs no more
  // Python code.
  void stop_with_pending_exception();
  // Stops the run without touching the interpreter, for a thread that the interpreter
  // is tearing down.
  void stop_quietly() noexcept { source_.request_stop(); }

  // Makes the cause the pending exception again, for the call to raise.
  std::unexpected<Pending> raise();

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
  StopSource source_;  // last: its check writes the cause above
};

}  // namespace kavo::py
