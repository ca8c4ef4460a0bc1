// The failure convention of every helper in the module that touches the interpreter:
// a Result<T> holds the value, or says that a Python exception is pending and is the
// caller's to raise, print or clear. Only the bodies of the Python functions report a
// CallError (error_mapping.hpp); only out-of-memory and broken invariants are thrown
// (InterpreterOutOfMemory below, kavo::OutOfMemory, kavo::InternalError), and turned
// into the internal-error exception at the interpreter boundary.
#pragma once

#include <expected>
#include <string_view>

#include "py_ref.hpp"

namespace kavo::py {

// The failure of a Result: a Python exception is pending.
struct Pending {};
template <class T>
using Result = std::expected<T, Pending>;
inline constexpr std::unexpected<Pending> pending{Pending{}};

// Sets type(message) as the pending exception (type borrowed, message UTF-8). When
// the message's str cannot be created, that creation's MemoryError is pending instead.
std::unexpected<Pending> set_error(PyObject* type, std::string_view message);

// For an interpreter call that reported failure: its exception stays pending, or,
// where the call set none against its contract, the interpreter's own SystemError for
// that case, "attempted to fetch exception but none was set", takes its place.
std::unexpected<Pending> ensure_pending();

// Whether the pending exception is one that ends Python code rather than reports a
// failure: a BaseException that is no Exception (KeyboardInterrupt, SystemExit,
// GeneratorExit, asyncio's CancelledError, the module's internal error, a class of the
// caller's own). The configuration reader lets those through as they are, and turns
// only the others into its messages; raised by on_event, they stop the run.
bool ends_python_code();

// Thrown when the interpreter could not create or store an object the module cannot do
// without (a part of a result or of an event): the interpreter is out of memory. It
// carries its text without allocating, where an allocation has just failed; the call
// entry ends the call with the out-of-memory notice.
struct InterpreterOutOfMemory {
  const char* what;
};

// Ends the call for such a failed creation or insertion: its MemoryError is cleared and
// InterpreterOutOfMemory is thrown with `failure` as its text. Any other exception
// pending breaks the assumption that only memory can run out: it stays pending, to be
// printed, and kavo::InternalError is thrown.
[[noreturn]] void creation_failed(const char* failure);

// Takes over a new reference the module cannot do without; a null one is
// creation_failed(failure).
PyRef created(PyObject* new_reference, const char* failure);

// A new str of UTF-8 text, created as above.
PyRef created_str(std::string_view text, const char* failure);

// What a C function hands the interpreter: the new reference, or null with the
// exception pending.
inline PyObject* to_interpreter(Result<PyRef> result) noexcept {
  return result ? result->release() : nullptr;
}

}  // namespace kavo::py
