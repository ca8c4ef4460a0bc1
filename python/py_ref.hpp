// PyRef: a move-only owner of one strong reference to a Python object. Every new
// reference the module receives goes into one at once, so no path can leak it.
// Owners are only created, moved and destroyed with the interpreter lock held, except
// while the interpreter tears down a daemon thread at exit: then they leak.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace kavo::py {

namespace exit_detail {
// Set by an atexit handler (interpreter_exit.cpp): the interpreter runs those before it
// finalizes and starts to end daemon threads by unwinding them, when nothing may call
// into it from those threads any more. Relaxed: it guards no data; a reference
// released just before the exit or leaked just after it makes no difference.
inline std::atomic<bool> begun{false};
}  // namespace exit_detail

// Whether the interpreter has begun to exit.
inline bool interpreter_exit_begun() noexcept {
  return exit_detail::begun.load(std::memory_order_relaxed);
}

// Releases a reference unless the interpreter has begun to exit.
inline void release_reference(PyObject* object) noexcept {
  if (object != nullptr && !interpreter_exit_begun()) Py_DECREF(object);
}

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      release_reference(std::exchange(object_, std::exchange(other.object_, nullptr)));
    }
    return *this;
  }
  ~PyRef() { release_reference(object_); }

  // Takes over a new reference (may be null, e.g. a failed API call).
  static PyRef adopt(PyObject* new_reference) noexcept { return PyRef(new_reference); }
  // Takes a reference of its own to a borrowed object.
  static PyRef borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller, e.g. as a function's return value.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kavo::py
