// The extension module `_kavo_py`: its initialiser and the registration of the three
// functions, each added to the module and to its __all__.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "call_entry.hpp"
#include "errors.hpp"
#include "internal_error.hpp"
#include "interpreter_exit.hpp"
#include "py_result.hpp"

namespace kavo::py {
namespace {

using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The method table stores every entry as a PyCFunction; the flags tell the interpreter
// the real signature. The detour through a plain function pointer type keeps the
// conversion explicit.
PyCFunction as_cfunction(FastCallWithKeywords entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// Each docstring opens with its text signature and "--", from which the interpreter
// derives __text_signature__; __doc__ is the rest.
constexpr const char kavo_doc[] =
    "kavo(py_config, on_event=None)\n"
    "--\n"
    "\n"
    "Run Neighbor-Joining and return a result dict.\n"
    "\n"
    "`py_config` is the configuration, a dict shaped like `KavoConfig`. `on_event`,\n"
    "if given, is called with a dict for each algorithm event. Raises `ValueError`\n"
    "if the config is malformed or the input is rejected (for example a model that\n"
    "does not fit the detected alphabet), and `RuntimeError` if the algorithm itself\n"
    "fails.\n"
    "\n"
    "The returned dict always holds the key \"newick\"; it also holds\n"
    "\"distance_matrix\" when `return_distance_matrix` is true and\n"
    "\"average_distance\" when `return_average_distance` is true.";

constexpr const char distance_matrix_doc[] =
    "distance_matrix(py_config)\n"
    "--\n"
    "\n"
    "Compute pairwise distances and return a dict "
    "`{\"names\": [...], \"matrix\": [[...]]}`.\n"
    "\n"
    "`py_config` is the configuration, a dict such as\n"
    "`{\"msa\": [{\"identifier\": \"a\", \"sequence\": \"ACGT\"},\n"
    "           {\"identifier\": \"b\", \"sequence\": \"ACGA\"}],\n"
    " \"substitution_model\": \"PDiff\"}`:\n"
    "\"msa\" holds a list of dicts with the keys \"identifier\" and \"sequence\", and\n"
    "\"substitution_model\" is set to \"PDiff\".\n"
    "Raises `ValueError` if the config is malformed or the model is incompatible.";

constexpr const char average_distance_doc[] =
    "average_distance(py_config)\n"
    "--\n"
    "\n"
    "Compute the mean pairwise distance and return it as a float.\n"
    "\n"
    "`py_config` is the configuration, a dict such as\n"
    "`{\"msa\": [{\"identifier\": \"a\", \"sequence\": \"ACGT\"},\n"
    "           {\"identifier\": \"b\", \"sequence\": \"ACGA\"}],\n"
    " \"substitution_model\": \"PDiff\"}`:\n"
    "\"msa\" holds a list of dicts with the keys \"identifier\" and \"sequence\", and\n"
    "\"substitution_model\" is set to \"PDiff\".\n"
    "Raises `ValueError` if the config is malformed or the model is incompatible.";

// The function objects keep pointers into this table for the life of the process.
PyMethodDef method_definitions[] = {
    {"kavo", as_cfunction(&kavo_entry), METH_FASTCALL | METH_KEYWORDS, kavo_doc},
    {"distance_matrix", as_cfunction(&distance_matrix_entry), METH_FASTCALL | METH_KEYWORDS,
     distance_matrix_doc},
    {"average_distance", as_cfunction(&average_distance_entry), METH_FASTCALL | METH_KEYWORDS,
     average_distance_doc},
};

// Single-phase: the functions are added by the module body once the module exists.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_kavo_py",
    "",  // an empty __doc__ rather than None
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Reads `__all__`, creating it as an empty list when the module has none yet.
Result<PyRef> module_all_list(PyObject* module) {
  PyRef all = PyRef::adopt(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return pending;
    PyErr_Clear();
    all = PyRef::adopt(PyList_New(0));
    if (!all) return pending;
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return pending;
  }
  if (!PyList_Check(all.get()))
    return set_error(PyExc_TypeError, "_kavo_py.__all__ must be a list");
  return all;
}

// Adds one function to the module and to its __all__. A name that cannot be appended
// to the list just read is a broken invariant, thrown.
Result<void> add_function(PyObject* module, PyMethodDef& definition) {
  PyRef module_name = PyRef::adopt(PyModule_GetNameObject(module));
  if (!module_name) return pending;
  PyRef function = PyRef::adopt(PyCMethod_New(&definition, module, module_name.get(), nullptr));
  if (!function) return pending;
  PyRef name = PyRef::adopt(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return pending;
  if (!PyUnicode_Check(name.get())) {
    return set_error(PyExc_TypeError, "a function's __name__ must be a str");
  }
  const Result<PyRef> all = module_all_list(module);
  if (!all) return pending;
  if (PyList_Append(all->get(), name.get()) < 0) {
    throw kavo::InternalError("the function name could not be appended to _kavo_py.__all__");
  }
  if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return pending;
  return {};
}

Result<void> run_module_body(PyObject* module) {
  for (PyMethodDef& definition : method_definitions) {
    if (!add_function(module, definition)) return pending;
  }
  return {};
}

// A new module with its body run, or the error that stopped it.
Result<PyRef> create_module() {
  PyRef module = PyRef::adopt(PyModule_Create2(&module_definition, PYTHON_ABI_VERSION));
  if (!module) return ensure_pending();
  try {
    if (!run_module_body(module.get())) return ensure_pending();
  } catch (const kavo::InternalError& error) {
    return raise_internal_error(error.what());
  }
  return module;
}

// The interpreter the module belongs to. Bound by compare-and-swap before the module
// exists, and unbound only at the end of the process's interpreter: module objects must
// not be shared between interpreters.
std::atomic<std::int64_t> bound_interpreter{-1};
constexpr std::int64_t main_interpreter = 0;  // the id of the process's main interpreter

// The once-filled module cell. Creation runs Python code (object creation may run the
// garbage collector and with it finalisers that release the interpreter lock), so a
// second importing thread can find it half done; it then waits with the lock released.
enum class CellState { Empty, Filling, Filled };
std::mutex cell_mutex;
std::condition_variable cell_changed;
CellState cell_state = CellState::Empty;
PyObject* cell_module = nullptr;  // the cell's own strong reference once Filled

// At the end of the process's interpreter, once its finalization is over (the
// Py_AtExit hook): the process forgets the bound interpreter, its module and its
// internal-error type, so an embedding program that initialises the interpreter again
// imports the module afresh. Until then the binding holds, through every atexit handler
// and whatever they import, and the module keeps working on the exiting thread. The
// objects are not released: their interpreter is gone, and with it whatever could
// release them. A cell that another thread is still filling is left to that thread.
void forget_interpreter() {
  {
    std::lock_guard lock(cell_mutex);
    if (cell_state == CellState::Filled) {
      cell_module = nullptr;
      cell_state = CellState::Empty;
    }
  }
  bound_interpreter.store(-1);
  forget_internal_error_type();
}

PyObject* module_from_cell() {
  for (;;) {
    {
      std::lock_guard lock(cell_mutex);
      if (cell_state == CellState::Filled) {
        Py_INCREF(cell_module);
        return cell_module;
      }
      if (cell_state == CellState::Empty) {
        cell_state = CellState::Filling;
        break;
      }
    }
    Py_BEGIN_ALLOW_THREADS {
      std::unique_lock lock(cell_mutex);
      cell_changed.wait(lock, [] { return cell_state != CellState::Filling; });
    }
    Py_END_ALLOW_THREADS
  }

  Result<PyRef> module = create_module();
  if (module && !watch_interpreter_exit(forget_interpreter)) module = pending;
  {
    std::lock_guard lock(cell_mutex);
    if (module) {
      Py_INCREF(module->get());
      cell_module = module->get();
      cell_state = CellState::Filled;
    } else {
      cell_state = CellState::Empty;  // the next import starts over
    }
  }
  cell_changed.notify_all();
  return to_interpreter(std::move(module));
}

// Since 3.13 the interpreter runs the initialiser of a module like this one, imported
// in a subinterpreter, first in the main interpreter, on a fresh thread state with no
// Python frame (an import always runs in importlib's frames), and then again in the
// subinterpreter. That first run must not bind the module to the main interpreter,
// which is not importing it.
bool initialised_for_another_interpreter(std::int64_t id) {
  if (id != main_interpreter || bound_interpreter.load() == main_interpreter) return false;
  PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
  const bool in_python_code = frame != nullptr;
  Py_XDECREF(frame);
  return !in_python_code;
}

PyObject* initialise() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1) {
    ensure_pending();
    return nullptr;
  }
  // A module of its own for that run, which the interpreter drops again.
  if (initialised_for_another_interpreter(id)) return to_interpreter(create_module());

  std::int64_t expected = -1;
  if (!bound_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    set_error(PyExc_ImportError,
              "_kavo_py cannot be used from more than one interpreter per process; "
              "it is already loaded in another interpreter");
    return nullptr;
  }
  // A binding made afresh after the end of the process's previous interpreter, which
  // alone unbinds the module: this one's owners release again.
  if (expected == -1 && interpreter_exit_begun()) interpreter_starts_again();
  PyObject* module = module_from_cell();
  release_deferred();
  return module;
}

}  // namespace
}  // namespace kavo::py

PyMODINIT_FUNC PyInit__kavo_py(void) {
  return kavo::py::initialise();
}
