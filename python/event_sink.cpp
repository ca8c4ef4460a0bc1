#include "event_sink.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "config_reader.hpp"
#include "errors.hpp"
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

// Attaches the thread to the interpreter for the scope. The kavo call's thread already
// holds the lock, so this only counts one level of nesting up and down again.
class AttachedThread {
 public:
  AttachedThread() : state_(PyGILState_Ensure()) {}
  AttachedThread(const AttachedThread&) = delete;
  AttachedThread& operator=(const AttachedThread&) = delete;
  ~AttachedThread() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// Prints the exception raised by the callable and clears it, unless it is the module's
// internal-error exception: that one stays pending and ends the call.
void handle_callable_failure() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  ensure_pending();
  PyErr_Fetch(&type, &value, &traceback);
  if (is_internal_error(type)) {
    write_to_stderr(
        "kavo_py: on_event raised _kavo_py.InternalError\n"
        "kavo_py: the kavo call ends with it; its traceback follows\n");
    // Print a second hold of the exception, then put the original back as pending.
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(0);
    PyErr_Restore(type, value, traceback);
    throw kavo::InternalError("on_event raised _kavo_py.InternalError");
  }
  // SystemExit ends the process inside PyErr_PrintEx, as the interpreter's own error
  // printing does.
  PyErr_Restore(type, value, traceback);
  PyErr_PrintEx(0);
}

}  // namespace

void forward_event(PyObject* callable, KavoEvent event) {
  AttachedThread attached;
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
  if (!returned) handle_callable_failure();
}

EventCallback forwarding_callback(PyObject* callable) {
  return [callable](KavoEvent event) { forward_event(callable, std::move(event)); };
}

}  // namespace kavo::py
