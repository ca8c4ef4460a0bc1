#include "call_entry.hpp"

#include <cxxabi.h>

#include <exception>
#include <new>
#include <variant>

#include "arguments.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "internal_error.hpp"

namespace kavo::py {

namespace {

constexpr Parameters kavo_parameters{"kavo", {"py_config", "on_event"}, 2, 1};
constexpr Parameters distance_matrix_parameters{"distance_matrix", {"py_config", {}}, 1, 1};
constexpr Parameters average_distance_parameters{"average_distance", {"py_config", {}}, 1, 1};

std::unexpected<Pending> raise_call_error(const CallError& error) {
  // Messages are UTF-8 built from str values; "replace" only guards the invariant.
  PyRef message = PyRef::adopt(PyUnicode_DecodeUTF8(
      error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
  if (!message) return raise_internal_error("an exception message could not be created");
  PyErr_SetObject(error.type, message.get());
  return pending;
}

// Ends the call with the internal-error exception for what a body threw.
void raise_thrown(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const InterpreterOutOfMemory& failure) {
    raise_internal_error(failure.what, true);
  } catch (const kavo::OutOfMemory& error) {
    raise_internal_error(error.what(), true);
  } catch (const kavo::InternalError& error) {
    raise_internal_error(error.what());
  } catch (const std::bad_alloc&) {
    raise_internal_error("out of memory", true);
  } catch (const std::exception& error) {
    raise_internal_error(error.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
}

// Matches the arguments, then runs body(matched). No C++ exception may cross into the
// interpreter: anything thrown is a broken invariant of ours and ends the call as one.
// Only the forced unwind with which glibc ends a thread (pthread_exit, as the
// interpreter does to daemon threads at exit) goes on untouched. Such an unwind carries
// no object, so its handler binds a null reference: the sanitizer's check of that is
// off here.
//
// The references that the call's owners let go of are dropped after the body, here,
// where an unwind that their finalisers start passes on into the interpreter; and
// before the exception of a failed call is made, so that after a failed allocation
// what the body had built is given back first.
template <class Body>
[[gnu::no_sanitize("null")]] PyObject* call(const Parameters& parameters, PyObject* const* args,
                                            Py_ssize_t n_positional, PyObject* keyword_names,
                                            Body body) {
  PyObject* returned = nullptr;
  std::exception_ptr thrown;
  if (const Result<Matched> matched =
          match_arguments(parameters, args, n_positional, keyword_names)) {
    try {
      BodyResult result = body(*matched);
      if (result) {
        returned = result->release();
      } else if (const CallError* error = std::get_if<CallError>(&result.error())) {
        raise_call_error(*error);
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  release_deferred();
  if (thrown) raise_thrown(thrown);
  return returned;
}

}  // namespace

PyObject* kavo_entry(PyObject*, PyObject* const* args, Py_ssize_t n_positional,
                     PyObject* keyword_names) {
  return call(kavo_parameters, args, n_positional, keyword_names,
              [](const Matched& matched) { return kavo_function(matched[0], matched[1]); });
}

PyObject* distance_matrix_entry(PyObject*, PyObject* const* args, Py_ssize_t n_positional,
                                PyObject* keyword_names) {
  return call(distance_matrix_parameters, args, n_positional, keyword_names,
              [](const Matched& matched) { return distance_matrix_function(matched[0]); });
}

PyObject* average_distance_entry(PyObject*, PyObject* const* args, Py_ssize_t n_positional,
                                 PyObject* keyword_names) {
  return call(average_distance_parameters, args, n_positional, keyword_names,
              [](const Matched& matched) { return average_distance_function(matched[0]); });
}

}  // namespace kavo::py
