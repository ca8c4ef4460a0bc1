// The bodies of the three Python functions and the writer of distance results. Each
// body runs on the calling thread with the interpreter lock held throughout.
#pragma once

#include <expected>
#include <variant>

#include "error_mapping.hpp"
#include "interruption.hpp"
#include "py_ref.hpp"
#include "py_result.hpp"
#include "types.hpp"

namespace kavo::py {

// What a body ends with: a new reference to its result, the error that the call entry
// raises, or Pending when the body has left an exception pending itself (the one that
// stopped its run, or one that ended Python code while the configuration was read). A
// failed creation of a result object is thrown as InterpreterOutOfMemory, a broken
// invariant as kavo::InternalError; the call entry turns either into the internal-error
// exception.
using BodyError = std::variant<CallError, Pending>;
using BodyResult = std::expected<PyRef, BodyError>;

// Arguments are borrowed for the duration of the call; on_event is null when the
// caller did not pass it.
BodyResult kavo_function(PyObject* py_config, PyObject* on_event);
BodyResult distance_matrix_function(PyObject* py_config);
BodyResult average_distance_function(PyObject* py_config);

// A new dict {"names": [str, ...], "matrix": [[float, ...], ...]} of result. Runs the
// signal handlers through interruption's check while it builds; when one raises, its
// exception is pending and nothing is returned. Throws InterpreterOutOfMemory when a dict,
// str, float or list cannot be created or stored.
Result<PyRef> write_distance_result(const DistanceResult& result, Interruption& interruption);

}  // namespace kavo::py
