// The extension module `_kavo_py`: its initialiser, the registration of the three
// functions, the call entry that matches arguments and raises a body's error, and the
// internal-error exception.
#include "internal_error.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "functions.hpp"

namespace kavo::py {

void write_to_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

namespace {

PyObject* created_internal_error_type = nullptr;  // owned for the life of the process

}  // namespace

PyObject* internal_error_type() noexcept {
  if (created_internal_error_type == nullptr) {
    created_internal_error_type = PyErr_NewExceptionWithDoc(
        "_kavo_py.InternalError",
        "A broken invariant inside kavo. It derives from BaseException so that\n"
        "`except Exception` does not hide it; please report it.",
        PyExc_BaseException, nullptr);
  }
  return created_internal_error_type;
}

PyObject* existing_internal_error_type() noexcept {
  return created_internal_error_type;
}

namespace {

// Stands in for the interpreter's pending error where an API call failed and, against
// its contract, set none.
PyObject* raise_pending_error() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return nullptr;
}

// Ends the current call with the internal-error exception and returns null. When the
// error already pending is that exception (it came out of an on_event callback) it is
// left as it is; any other pending error is printed first so that its cause is seen.
PyObject* raise_internal_error(std::string_view what) {
  if (PyErr_Occurred()) {
    if (created_internal_error_type != nullptr &&
        PyErr_ExceptionMatches(created_internal_error_type)) {
      return nullptr;
    }
    PyErr_PrintEx(0);
  }
  std::string notice = "kavo_py: internal error: ";
  notice += what;
  notice += "\nkavo_py: this is a bug in kavo; the call ends with _kavo_py.InternalError\n";
  write_to_stderr(notice);
  PyObject* type = internal_error_type();
  if (type == nullptr) return nullptr;  // the creation's own error is raised instead
  PyRef message = PyRef::adopt(
      PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

PyObject* raise_call_error(const CallError& error) {
  // Messages are UTF-8 built from str values; "replace" only guards the invariant.
  PyRef message = PyRef::adopt(PyUnicode_DecodeUTF8(
      error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
  if (!message) return raise_internal_error("an exception message could not be created");
  PyErr_SetObject(error.type, message.get());
  return nullptr;
}

// ---------------------------------------------------------------------------------
// Argument matching

// One function's parameter table: every parameter may be given by position or by
// keyword, and the first `required` of them must be given.
struct Parameters {
  const char* function;  // the function's name, for messages
  std::array<std::string_view, 2> names;
  std::size_t count;
  std::size_t required;
};

constexpr Parameters kavo_parameters{"kavo", {"py_config", "on_event"}, 2, 1};
constexpr Parameters distance_matrix_parameters{"distance_matrix", {"py_config", {}}, 1, 1};
constexpr Parameters average_distance_parameters{"average_distance", {"py_config", {}}, 1, 1};

using Matched = std::array<PyObject*, 2>;  // borrowed; null = not given

void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

std::string full_name(const Parameters& parameters) {
  std::string name = parameters.function;
  name += "()";
  return name;
}

void raise_too_many_positional(const Parameters& parameters, Py_ssize_t given) {
  std::string message = full_name(parameters);
  message += " takes ";
  if (parameters.required != parameters.count) {
    message += "from ";
    message += std::to_string(parameters.required);
    message += " to ";
  }
  // The count keeps the plural noun even when it is 1, as these texts always have.
  message += std::to_string(parameters.count);
  message += " positional arguments but ";
  message += std::to_string(given);
  message += given == 1 ? " was given" : " were given";
  raise_type_error(message);
}

void raise_missing(const Parameters& parameters, const Matched& matched) {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < parameters.required; ++i) {
    if (matched[i] == nullptr) missing.push_back(parameters.names[i]);
  }
  std::string message = full_name(parameters);
  message += " missing ";
  message += std::to_string(missing.size());
  message +=
      missing.size() == 1 ? " required positional argument: " : " required positional arguments: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      const bool last = i + 1 == missing.size();
      if (!last)
        message += ", ";
      else
        message += missing.size() > 2 ? ", and " : " and ";
    }
    message += '\'';
    message += missing[i];
    message += '\'';
  }
  raise_type_error(message);
}

// Fills `matched` from a fast call's arguments, or returns false with the TypeError
// of the first rule the call breaks set.
bool match_arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t n_positional,
                     PyObject* keyword_names, Matched& matched) {
  if (n_positional > static_cast<Py_ssize_t>(parameters.count)) {
    raise_too_many_positional(parameters, n_positional);
    return false;
  }
  for (Py_ssize_t i = 0; i < n_positional; ++i) matched[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t n_keywords = keyword_names == nullptr ? 0 : PyTuple_Size(keyword_names);
  if (n_keywords < 0) return false;
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    PyObject* key = PyTuple_GetItem(keyword_names, k);  // borrowed, kept alive by the tuple
    if (key == nullptr) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    std::size_t position = parameters.count;
    if (utf8 == nullptr) {
      // A name that UTF-8 cannot hold names no parameter either.
      PyErr_Clear();
    } else {
      const std::string_view name(utf8, static_cast<std::size_t>(size));
      for (std::size_t p = 0; p < parameters.count; ++p) {
        if (parameters.names[p] == name) position = p;
      }
    }
    if (position == parameters.count) {
      // %U keeps the name as the call spelled it, lone surrogates included.
      PyRef message = PyRef::adopt(PyUnicode_FromFormat(
          "%s() got an unexpected keyword argument '%U'", parameters.function, key));
      if (message) PyErr_SetObject(PyExc_TypeError, message.get());
      return false;
    }
    if (matched[position] != nullptr) {
      std::string message = full_name(parameters);
      message += " got multiple values for argument '";
      message += parameters.names[position];
      message += '\'';
      raise_type_error(message);
      return false;
    }
    matched[position] = args[n_positional + k];
  }

  for (std::size_t p = 0; p < parameters.required; ++p) {
    if (matched[p] == nullptr) {
      raise_missing(parameters, matched);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Call entry

template <class Body>
PyObject* run_body(Body&& body) {
  // No C++ exception may cross into the interpreter: anything thrown is a broken
  // invariant of ours and ends the call as one.
  try {
    BodyResult result = body();
    if (result) return result->release();
    return raise_call_error(result.error());
  } catch (const kavo::InternalError& error) {
    return raise_internal_error(error.what());
  } catch (const std::bad_alloc&) {
    return raise_internal_error("out of memory");
  } catch (const std::exception& error) {
    return raise_internal_error(error.what());
  } catch (...) {
    return raise_internal_error("unknown C++ exception");
  }
}

PyObject* kavo_entry(PyObject*, PyObject* const* args, Py_ssize_t n_positional,
                     PyObject* keyword_names) {
  Matched matched{};
  if (!match_arguments(kavo_parameters, args, n_positional, keyword_names, matched)) return nullptr;
  return run_body([&] { return kavo_function(matched[0], matched[1]); });
}

PyObject* distance_matrix_entry(PyObject*, PyObject* const* args, Py_ssize_t n_positional,
                                PyObject* keyword_names) {
  Matched matched{};
  if (!match_arguments(distance_matrix_parameters, args, n_positional, keyword_names, matched)) {
    return nullptr;
  }
  return run_body([&] { return distance_matrix_function(matched[0]); });
}

PyObject* average_distance_entry(PyObject*, PyObject* const* args, Py_ssize_t n_positional,
                                 PyObject* keyword_names) {
  Matched matched{};
  if (!match_arguments(average_distance_parameters, args, n_positional, keyword_names, matched)) {
    return nullptr;
  }
  return run_body([&] { return average_distance_function(matched[0]); });
}

// ---------------------------------------------------------------------------------
// Registration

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
PyRef module_all_list(PyObject* module) {
  PyRef all = PyRef::adopt(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    all = PyRef::adopt(PyList_New(0));
    if (!all) return {};
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return {};
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "_kavo_py.__all__ must be a list");
    return {};
  }
  return all;
}

// Adds one function to the module and to its __all__; false with an error set.
bool add_function(PyObject* module, PyMethodDef& definition) {
  PyRef module_name = PyRef::adopt(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef function = PyRef::adopt(PyCMethod_New(&definition, module, module_name.get(), nullptr));
  if (!function) return false;
  PyRef name = PyRef::adopt(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "a function's __name__ must be a str");
    return false;
  }
  PyRef all = module_all_list(module);
  if (!all) return false;
  if (PyList_Append(all.get(), name.get()) < 0) {
    throw kavo::InternalError("the function name could not be appended to _kavo_py.__all__");
  }
  return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

bool run_module_body(PyObject* module) {
  for (PyMethodDef& definition : method_definitions) {
    if (!add_function(module, definition)) return false;
  }
  return true;
}

// A new module with its body run, or null with the error that stopped it.
PyRef create_module() {
  PyRef module = PyRef::adopt(PyModule_Create2(&module_definition, PYTHON_ABI_VERSION));
  if (!module) {
    raise_pending_error();
    return {};
  }
  try {
    if (!run_module_body(module.get())) {
      raise_pending_error();
      return {};
    }
  } catch (const kavo::InternalError& error) {
    raise_internal_error(error.what());
    return {};
  }
  return module;
}

// The interpreter the module belongs to. Bound once by compare-and-swap before the
// module exists, and never unbound: module objects must not be shared between
// interpreters.
std::atomic<std::int64_t> bound_interpreter{-1};

// The once-filled module cell. Creation runs Python code (object creation may run the
// garbage collector and with it finalisers that release the interpreter lock), so a
// second importing thread can find it half done; it then waits with the lock released.
enum class CellState { Empty, Filling, Filled };
std::mutex cell_mutex;
std::condition_variable cell_changed;
CellState cell_state = CellState::Empty;
PyObject* cell_module = nullptr;  // the cell's own strong reference once Filled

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

  PyRef module = create_module();
  {
    std::lock_guard lock(cell_mutex);
    if (module) {
      Py_INCREF(module.get());
      cell_module = module.get();
      cell_state = CellState::Filled;
    } else {
      cell_state = CellState::Empty;  // the next import starts over
    }
  }
  cell_changed.notify_all();
  return module.release();
}

PyObject* initialise() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1) return raise_pending_error();

  std::int64_t expected = -1;
  if (!bound_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_kavo_py cannot be used from more than one interpreter per process; "
                    "it is already loaded in another interpreter");
    return nullptr;
  }
  return module_from_cell();
}

}  // namespace
}  // namespace kavo::py

PyMODINIT_FUNC PyInit__kavo_py(void) {
  return kavo::py::initialise();
}
