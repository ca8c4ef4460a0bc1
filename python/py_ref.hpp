// PyRef: a move-only owner of one strong reference to a Python object. Every new
// reference the module receives goes into one at once, so no path can leak it.
// Owners are only created, moved and destroyed with the interpreter lock held, except
// while the interpreter tears down a thread other than the exiting one at its exit:
// there they leak, from the moment the exit begins.
//
// No owner ever drops a last reference itself. Dropping one runs the object's
// deallocation, and with it any Python code it leads to (__del__, weak reference
// callbacks, the finalisers of what the object held); such code may give up the
// interpreter lock, and a daemon thread that takes it back after the interpreter began
// to finalize is ended by a forced unwind (pthread_exit) from inside that code. A
// destructor is noexcept, as is every frame that runs one while an exception unwinds,
// so an unwind that starts there ends the process. An owner therefore only drops
// references that others still hold, which runs nothing, and hands a last one to the
// thread's deferred list; release_deferred drops those, and is called only from
// ordinary functions (the call entry after the body, the event sink after each event,
// the configuration reader), through whose frames an unwind passes like any other
// Python code the module runs.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>
#include <vector>

#include "interpreter_exit.hpp"

namespace kavo::py {

namespace release_detail {
// The last references that this thread's owners let go of and that release_deferred
// has not dropped yet.
inline thread_local std::vector<PyObject*> deferred;
}  // namespace release_detail

// Lets go of a reference without running any Python code: one that others still hold
// is dropped at once, a last one is deferred. Nothing happens on a thread for which the
// interpreter no longer lives (the reference leaks; see interpreter_exit.hpp), nor when
// there is no memory left to remember a deferred one.
inline void release_reference(PyObject* object) noexcept {
  if (object == nullptr || !interpreter_lives_for_this_thread()) return;
  // With the lock held no other thread can drop the others' references meanwhile.
  if (Py_REFCNT(object) > 1) {
    Py_DECREF(object);
    return;
  }
  try {
    release_detail::deferred.push_back(object);
  } catch (const std::bad_alloc&) {
    // Leaking one object is better than ending the process.
  }
}

// Drops the references this thread deferred. A drop may run Python code, which may
// defer more; they are dropped too. Never call it from a destructor or any other
// noexcept frame.
inline void release_deferred() {
  std::vector<PyObject*>& deferred = release_detail::deferred;
  while (!deferred.empty()) {
    PyObject* object = deferred.back();
    deferred.pop_back();  // first, so that an unwind from inside the drop leaves no stale entry
    Py_DECREF(object);
  }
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
