// Argument matching of the module's functions: a fast call's positional and keyword
// arguments against one parameter table, with the TypeError of every rule a call can
// break.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "py_result.hpp"

namespace kavo::py {

// One function's parameter table: every parameter may be given by position or by
// keyword, and the first `required` of them must be given.
struct Parameters {
  const char* function;  // the function's name, for messages
  std::array<std::string_view, 2> names;
  std::size_t count;
  std::size_t required;
};

// The arguments in parameter order, borrowed from the call; null where not given.
using Matched = std::array<PyObject*, 2>;

// Matches a fast call's arguments (the interpreter's METH_FASTCALL | METH_KEYWORDS
// convention) to the parameters, or fails with the TypeError of the first rule the call
// breaks pending.
Result<Matched> match_arguments(const Parameters& parameters, PyObject* const* args,
                                Py_ssize_t n_positional, PyObject* keyword_names);

}  // namespace kavo::py
