// The module's internal-error exception, `_kavo_py.InternalError`: the type, and the
// ending of a call with it after a notice on the process's standard error.
#pragma once

#include <string_view>

#include "py_result.hpp"

namespace kavo::py {

// Makes the internal-error exception, with `what` as its message, the pending one.
// When the exception already pending is of that type (it came out of an on_event
// callback) it is left as it is; any other pending exception is printed first so that
// its cause is seen. A notice naming `what` goes to standard error before. The type is
// a direct subclass of BaseException, so that `except Exception` does not swallow it,
// created on first use and kept for the life of the interpreter. out_of_memory: the machine
// could not give memory or a thread, which is no fault of the code, and the notice
// says so instead of calling it a bug.
std::unexpected<Pending> raise_internal_error(std::string_view what, bool out_of_memory = false);

// Forgets the type at the end of the interpreter it belongs to, without releasing it
// (nothing of that interpreter may be touched any more); the next use in the next
// interpreter creates it afresh.
void forget_internal_error_type();

// Whether an exception type is the internal-error exception. Before that type exists no
// exception can be of it, so asking never creates it.
bool is_internal_error(PyObject* exception_type);

}  // namespace kavo::py
