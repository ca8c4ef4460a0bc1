// Reading Python configuration objects into the library's configuration records.
//
// A configuration, and every value inside it, may be a dict (a record also as a dict
// that wraps it under the record's own name), a list or tuple of field values in field
// order, a dataclass instance, a pydantic model, or any object with __dict__ or
// __slots__. Reading only reads: no given object is changed or kept, and the records
// hold owned copies of every text.
//
// All functions here must be called on the thread that holds the interpreter lock,
// with no Python exception pending.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "py_ref.hpp"
#include "py_result.hpp"
#include "types.hpp"

namespace kavo::py {

// How a reading failed: the display text of the conversion error ("{qualname}: {str}",
// e.g. "RuntimeError: missing field `msa`") with no Python exception left pending; or
// Pending, when what stopped the reading is an exception that ends Python code (a
// BaseException that is no Exception: KeyboardInterrupt from a signal handler,
// SystemExit, GeneratorExit, the module's internal error), left pending unchanged.
using ReadError = std::variant<std::string, Pending>;

// Reads the configuration of `kavo`. py_config is borrowed for the call; on failure,
// the ReadError above.
// Throws kavo::InternalError when that display text cannot be made (the exception's
// type has no readable __qualname__), with no exception pending; the caller ends the
// call with its internal-error exception.
std::expected<KavoConfig, ReadError> read_kavo_config(PyObject* py_config);

// The same for the configuration of `distance_matrix` and `average_distance`.
std::expected<DistConfig, ReadError> read_dist_config(PyObject* py_config);

}  // namespace kavo::py
