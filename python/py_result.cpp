/*
 * Implements the failure helpers: set_error and ensure_pending leave an exception pending and
 * return the marker, while created and created_str wrap new references and pass any null one to
 * creation_failed, which always throws.
 */
#include "py_result.hpp"

#include "errors.hpp"

namespace kavo::py {

std::unexpected<Pending> set_error(PyObject* type, std::string_view message) {
  PyRef text = PyRef::adopt(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return pending;
}

std::unexpected<Pending> ensure_pending() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return pending;
}

bool ends_python_code() {
  return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
}

void creation_failed(const char* failure) {
  // A null result with nothing pending also counts as running out of memory, so the throw leaves
  // no stale exception behind.
  if (PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_MemoryError)) {
    // The notice of the call's end says that memory ran out; a traceback of the
    // MemoryError would only need more of it.
    PyErr_Clear();
    throw InterpreterOutOfMemory{failure};
  }
  throw kavo::InternalError(failure);
}

PyRef created(PyObject* new_reference, const char* failure) {
  // creation_failed never returns, so adopt is only reached with a non-null reference.
  if (new_reference == nullptr) creation_failed(failure);
  return PyRef::adopt(new_reference);
}

PyRef created_str(std::string_view text, const char* failure) {
  return created(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())),
                 failure);
}

}  // namespace kavo::py
