// Interruption: the signal check of a call's run and the exception that stopped it.
#include "interruption.hpp"

#include <utility>

#include "errors.hpp"

namespace kavo::py {

// A handler that raises (the default SIGINT handler's KeyboardInterrupt) stops the run;
// handlers run only on the main thread, elsewhere the check returns at once.
Interruption::Interruption()
    : source_([this] {
        if (PyErr_CheckSignals() == 0) return false;
        stop_with_pending_exception();
        return true;
      }) {}

void Interruption::stop_with_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  ensure_pending();
  PyErr_Fetch(&type, &value, &traceback);
  PyRef held_type = PyRef::adopt(type);
  PyRef held_value = PyRef::adopt(value);
  PyRef held_traceback = PyRef::adopt(traceback);
  if (!type_) {
    type_ = std::move(held_type);
    value_ = std::move(held_value);
    traceback_ = std::move(held_traceback);
  }
  source_.request_stop();
}

std::unexpected<Pending> Interruption::raise() {
  if (!type_) throw kavo::InternalError("the run stopped without an exception to raise");
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  return pending;
}

}  // namespace kavo::py
