#include "event_sink.hpp"

#include <cxxabi.h>

#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "exception_text.hpp"
#include "internal_error.hpp"
#include "py_result.hpp"
#include "stderr_writer.hpp"
#include "types.hpp"

namespace kavo::py {

namespace {

// A failed creation of an interpreter object here means the interpreter is out of
// memory; no event can be told, so the call ends.
constexpr const char* value_failure = "an event value could not be created";

PyRef text_value(std::string_view text) {
  return created_str(text, value_failure);
}

PyRef count_value(std::uint64_t count) {
  return created(PyLong_FromUnsignedLongLong(count), value_failure);
}

// Builds the dict of one event, keys in field order after "type". The first entry that
// cannot be stored leaves its exception pending and the dict unfinished.
class EventDict {
 public:
  explicit EventDict(std::string_view type) : dict_(created(PyDict_New(), value_failure)) {
    set("type", text_value(type));
  }

  void set(const char* key, PyRef value) {
    if (stored_ && PyDict_SetItemString(dict_.get(), key, value.get()) < 0) stored_ = false;
  }

  Result<PyRef> take() {
    if (!stored_) return pending;
    return std::move(dict_);
  }

 private:
  PyRef dict_;
  bool stored_ = true;
};

Result<PyRef> event_dict(const KavoEvent& event) {
  EventDict dict(event_name(event));
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::MsaValidated>) {
          dict.set("n_sequences", count_value(e.n_sequences));
          dict.set("n_sites", count_value(e.n_sites));
        } else if constexpr (std::is_same_v<E, event::AlphabetDetected>) {
          dict.set("alphabet", text_value(display_name(e.alphabet)));
        } else if constexpr (std::is_same_v<E, event::BootstrapStarted>) {
          dict.set("total", count_value(e.total));
        } else if constexpr (std::is_same_v<E, event::BootstrapProgress>) {
          dict.set("completed", count_value(e.completed));
          dict.set("total", count_value(e.total));
        } else if constexpr (std::is_same_v<E, event::Log>) {
          dict.set("level", text_value(display_name(e.level)));
          dict.set("message", text_value(e.message));
        }
      },
      event);
  return dict.take();
}

// Prints the exception raised by the callable and clears it, unless it ends the run or
// is the module's internal-error exception. What ends Python code ends the run, on
// every thread: every BaseException that is no Exception (KeyboardInterrupt,
// SystemExit, GeneratorExit, asyncio's CancelledError, a class of the caller's own),
// the same class that the configuration reader passes on; interruption keeps it and
// stops the run, and the call raises it, so the caller's finally clauses run before an
// uncaught SystemExit ends the process. The internal-error exception, one of that class
// too, is left pending and ends the call.
void handle_callable_failure(Interruption& interruption) {
  ensure_pending();
  if (is_internal_error(PyErr_Occurred())) {
    write_to_stderr(
        "kavo_py: on_event raised _kavo_py.InternalError\n"
        "kavo_py: the kavo call ends with it; its traceback follows\n");
    // Print a second hold of the exception, then put the original back as pending.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(0);
    PyErr_Restore(type, value, traceback);
    throw kavo::InternalError("on_event raised _kavo_py.InternalError");
  }
  if (ends_python_code()) {
    interruption.stop_with_pending_exception();
    return;
  }
  PyErr_PrintEx(0);
}

void deliver(PyObject* callable, Interruption& interruption, const KavoEvent& event) {
  Result<PyRef> dict = event_dict(event);
  if (!dict) {
    std::string line = "kavo_py: failed to serialize event for callback: ";
    line += display_text_of_pending_exception();
    line += '\n';
    write_to_stderr(line);
    return;
  }
  PyRef arguments = created(PyTuple_New(1), value_failure);
  if (PyTuple_SetItem(arguments.get(), 0, dict->release()) < 0) {
    throw kavo::InternalError("the event could not be placed in its argument tuple");
  }
  PyRef returned = PyRef::adopt(PyObject_Call(callable, arguments.get(), nullptr));
  arguments = PyRef();
  if (!returned) handle_callable_failure(interruption);
}

}  // namespace

// The forced unwind carries no object; see the call entry for the sanitizer's check.
[[gnu::no_sanitize("null")]] void forward_event(PyObject* callable, Interruption& interruption,
                                                KavoEvent event) {
  try {
    deliver(callable, interruption, event);
    // The event's dict and what the callable returned, dropped before the run goes on.
    release_deferred();
  } catch (abi::__forced_unwind&) {
    // The interpreter is ending this thread at exit, from inside the callable: the run
    // winds down while the unwind goes on.
    interruption.stop_quietly();
    throw;
  }
}

EventCallback forwarding_callback(PyObject* callable, Interruption& interruption) {
  return [callable, &interruption, thread = std::this_thread::get_id()](KavoEvent event) {
    // The library sends events on the calling thread only, which is attached to the
    // interpreter; attaching another thread here (PyGILState_Ensure) would pick the
    // main interpreter's thread state even from a subinterpreter.
    if (std::this_thread::get_id() != thread) {
      throw kavo::InternalError("an event was sent from a thread other than the caller's");
    }
    forward_event(callable, interruption, std::move(event));
  };
}

}  // namespace kavo::py
