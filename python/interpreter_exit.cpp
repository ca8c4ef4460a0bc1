// The atexit handler that records the interpreter's exiting thread, and the
// registration of the module's hook for the interpreter's end.
#include "interpreter_exit.hpp"

#include "py_result.hpp"

namespace kavo::py {

std::atomic<std::thread::id> exit_detail::exiting_thread{};

namespace {

PyObject* record_exit(PyObject*, PyObject*) {
  exit_detail::exiting_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  Py_RETURN_NONE;
}

// The function object keeps a pointer to this definition for the life of the process.
PyMethodDef record_exit_definition = {"_kavo_py_exit_begun", record_exit, METH_NOARGS, nullptr};

}  // namespace

Result<void> watch_interpreter_exit(void (*at_end)()) {
  PyRef atexit = PyRef::adopt(PyImport_ImportModule("atexit"));
  if (!atexit) return pending;
  PyRef handler = PyRef::adopt(PyCFunction_New(&record_exit_definition, nullptr));
  if (!handler) return pending;
  PyRef registered =
      PyRef::adopt(PyObject_CallMethod(atexit.get(), "register", "O", handler.get()));
  if (!registered) return pending;
  // The interpreter keeps room for 32 such functions; an embedding program may have
  // taken it all.
  if (Py_AtExit(at_end) != 0) {
    return set_error(PyExc_ImportError,
                     "_kavo_py cannot register its hook for the end of the interpreter: "
                     "Py_AtExit has no room left");
  }
  return {};
}

void interpreter_starts_again() {
  exit_detail::exiting_thread.store(std::thread::id(), std::memory_order_relaxed);
}

}  // namespace kavo::py
