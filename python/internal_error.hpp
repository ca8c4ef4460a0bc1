// What the module's files share beyond the call bodies: the internal-error exception
// type and unbuffered writes to the process's standard error.
#pragma once

#include <string_view>

#include "py_ref.hpp"

namespace kavo::py {

// The module's internal-error exception type, `_kavo_py.InternalError`, a direct
// subclass of BaseException so that `except Exception` does not swallow it. Created on
// first use and kept for the life of the process. Returns a borrowed reference, or null
// with the interpreter's error set when the type cannot be created.
PyObject* internal_error_type() noexcept;

// The same type when it has been created already, else null. For tests of a pending
// exception: before its creation no exception can be of that type.
PyObject* existing_internal_error_type() noexcept;

// Writes text to file descriptor 2 directly, bypassing sys.stderr, so that notices
// reach the terminal even when Python's own streams are redirected or broken.
void write_to_stderr(std::string_view text) noexcept;

}  // namespace kavo::py
