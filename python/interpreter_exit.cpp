// The atexit handler that records that the interpreter has begun to exit, and lets
// the module forget what it keeps of this interpreter.
#include "interpreter_exit.hpp"

#include "py_result.hpp"

namespace kavo::py {

std::atomic<bool> exit_detail::begun{false};

namespace {

// What the module drops of this interpreter at its exit; set once, before the handler
// can run.
void (*forget_at_exit)() = nullptr;

PyObject* record_exit(PyObject*, PyObject*) {
  exit_detail::begun.store(true, std::memory_order_relaxed);
  if (forget_at_exit != nullptr) forget_at_exit();
  Py_RETURN_NONE;
}

// The function object keeps a pointer to this definition for the life of the process.
PyMethodDef record_exit_definition = {"_kavo_py_exit_begun", record_exit, METH_NOARGS, nullptr};

}  // namespace

Result<void> watch_interpreter_exit(void (*forget)()) {
  forget_at_exit = forget;
  PyRef atexit = PyRef::adopt(PyImport_ImportModule("atexit"));
  if (!atexit) return pending;
  PyRef handler = PyRef::adopt(PyCFunction_New(&record_exit_definition, nullptr));
  if (!handler) return pending;
  PyRef registered =
      PyRef::adopt(PyObject_CallMethod(atexit.get(), "register", "O", handler.get()));
  if (!registered) return pending;
  return {};
}

void interpreter_starts_again() {
  exit_detail::begun.store(false, std::memory_order_relaxed);
}

}  // namespace kavo::py
