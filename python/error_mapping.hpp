// The exception a Python function raises for a library error, and the value form in
// which a function body hands any error back to the call entry.
#pragma once

#include <string>

#include "errors.hpp"
#include "py_ref.hpp"

namespace kavo::py {

// An exception ready to be raised: its type (a borrowed, immortal builtin such as
// PyExc_ValueError) and its message. The call entry raises it with the message as the
// exception's only argument, so building one touches no interpreter object.
struct CallError {
  PyObject* type;
  std::string message;
};

// "[Variant] message": RuntimeError for AlgorithmFailure and RngError, ValueError for
// every other variant. Consumes the error; never fails.
CallError map_kavo_error(KavoError error);

}  // namespace kavo::py
