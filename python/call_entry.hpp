// The C functions behind kavo, distance_matrix and average_distance: each matches its
// arguments, runs its body, and raises the body's error. They follow the interpreter's
// METH_FASTCALL | METH_KEYWORDS convention: a new reference to the result, or null with
// the exception pending. No C++ exception leaves them.
#pragma once

#include "py_ref.hpp"

namespace kavo::py {

PyObject* kavo_entry(PyObject* module, PyObject* const* args, Py_ssize_t n_positional,
                     PyObject* keyword_names);
PyObject* distance_matrix_entry(PyObject* module, PyObject* const* args, Py_ssize_t n_positional,
                                PyObject* keyword_names);
PyObject* average_distance_entry(PyObject* module, PyObject* const* args, Py_ssize_t n_positional,
                                 PyObject* keyword_names);

}  // namespace kavo::py
