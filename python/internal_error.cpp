/*
 * Creates the module's internal-error exception type on first use and makes it the pending
 * exception after a notice on standard error. The one type pointer is shared by the raiser, the
 * type check and the forgetting at the interpreter's end, so the check never creates it.
 */
#include "internal_error.hpp"

#include "stderr_writer.hpp"

namespace kavo::py {

namespace {

// Null before the first use and again after forget_internal_error_type. It is never released.
PyObject* created_type = nullptr;  // owned for the life of the interpreter once created

Result<PyObject*> internal_error_type() {
  if (created_type == nullptr) {
    created_type = PyErr_NewExceptionWithDoc(
        "_kavo_py.InternalError",
        "A broken invariant inside kavo. It derives from BaseException so that\n"
        "`except Exception` does not hide it; please report it.",
        PyExc_BaseException, nullptr);
    // created_type stays null here, so the next raise tries to create the type again.
    if (created_type == nullptr) return pending;
  }
  return created_type;
}

}  // namespace

void forget_internal_error_type() {
  created_type = nullptr;
}

bool is_internal_error(PyObject* exception_type) {
  return created_type != nullptr && exception_type != nullptr &&
         PyErr_GivenExceptionMatches(exception_type, created_type);
}

std::unexpected<Pending> raise_internal_error(std::string_view what, bool out_of_memory) {
  if (PyErr_Occurred()) {
    // An InternalError already pending, from on_event, is kept as it is and no notice is written.
    if (is_internal_error(PyErr_Occurred())) return pending;
    // Printing also clears the exception, so the internal error set below takes its place.
    PyErr_PrintEx(0);
  }
  // Written in pieces: after a failed allocation, building the text could fail too.
  write_to_stderr("kavo_py: internal error: ");
  write_to_stderr(what);
  write_to_stderr(out_of_memory
                      ? "\nkavo_py: the machine ran out of memory; the call ends with kavo's "
                        "internal error (a type named InternalError)\n"
                      : "\nkavo_py: this is a bug in kavo; the call ends with "
                        "_kavo_py.InternalError\n");
  const Result<PyObject*> type = internal_error_type();
  if (!type) return pending;  // the creation's own error is raised instead
  PyRef message = PyRef::adopt(
      PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace"));
  // When the message cannot be decoded, that failure's exception stays pending instead.
  if (!message) return pending;
  PyErr_SetObject(*type, message.get());
  return pending;
}

}  // namespace kavo::py
