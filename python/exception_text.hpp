// The texts of Python objects that the module's messages quote, as UTF-8 with every
// lone surrogate written as three U+FFFD: the configuration reader's messages and the
// event sink's notice of an event it could not build both use them.
#pragma once

#include <string>

#include "py_result.hpp"

namespace kavo::py {

// The __qualname__ of a type; pending when it cannot be read or is no str.
Result<std::string> qualname_of(PyObject* type);

// str() of an object; pending when str() raises.
Result<std::string> str_of(PyObject* object);

// Fetches and clears the current Python exception and returns its display text: the
// __qualname__ of its type, ": ", then str() of it (or "<exception str() failed>" when
// str() raises). With no exception pending the text is that of the SystemError of
// ensure_pending. Throws kavo::InternalError, with the exception cleared, when the type's
// __qualname__ cannot be read as a str.
std::string display_text_of_pending_exception();

}  // namespace kavo::py
