/*
 * Matches a fast call's arguments to one parameter table and builds the TypeError text for each
 * rule a call can break. match_arguments fills the positional slots first, then places each
 * keyword through position_of, and checks the required slots last. That order decides which error
 * a call with several faults gets: too many positional arguments, then an unknown or repeated
 * keyword in call order, then missing arguments. Every failure returns the pending marker with the
 * exception already set.
 */
#include "arguments.hpp"

#include <string>
#include <vector>

namespace kavo::py {

namespace {

std::string full_name(const Parameters& parameters) {
  std::string name = parameters.function;
  name += "()";
  return name;
}

std::unexpected<Pending> fail_too_many_positional(const Parameters& parameters, Py_ssize_t given) {
  std::string message = full_name(parameters);
  message += " takes ";
  // When some parameters are optional the range is spelled out: kavo, with 1 of 2 required and
  // given 3, reads "kavo() takes from 1 to 2 positional arguments but 3 were given".
  if (parameters.required != parameters.count) {
    message += "from ";
    message += std::to_string(parameters.required);
    message += " to ";
  }
  // The count keeps the plural noun even when it is 1, as these texts always have.
  message += std::to_string(parameters.count);
  message += " positional arguments but ";
  message += std::to_string(given);
  message += given == 1 ? " was given" : " were given";
  return set_error(PyExc_TypeError, message);
}

std::unexpected<Pending> fail_missing(const Parameters& parameters, const Matched& matched) {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < parameters.required; ++i) {
    if (matched[i] == nullptr) missing.push_back(parameters.names[i]);
  }
  std::string message = full_name(parameters);
  message += " missing ";
  message += std::to_string(missing.size());
  message +=
      missing.size() == 1 ? " required positional argument: " : " required positional arguments: ";
  // Names are joined as "'a'" alone, "'a' and 'b'" for two, or "'a', 'b', and 'c'" for three or
  // more.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      const bool last = i + 1 == missing.size();
      if (!last)
        message += ", ";
      else
        message += missing.size() > 2 ? ", and " : " and ";
    }
    message += '\'';
    message += missing[i];
    message += '\'';
  }
  return set_error(PyExc_TypeError, message);
}

std::unexpected<Pending> fail_unexpected_keyword(const Parameters& parameters, PyObject* key) {
  // %U keeps the name as the call spelled it, lone surrogates included.
  PyRef message = PyRef::adopt(PyUnicode_FromFormat("%s() got an unexpected keyword argument '%U'",
                                                    parameters.function, key));
  // If the message cannot be made, the error raised by PyUnicode_FromFormat stays pending instead.
  if (message) PyErr_SetObject(PyExc_TypeError, message.get());
  return pending;
}

std::unexpected<Pending> fail_multiple_values(const Parameters& parameters, std::size_t position) {
  std::string message = full_name(parameters);
  message += " got multiple values for argument '";
  message += parameters.names[position];
  message += '\'';
  return set_error(PyExc_TypeError, message);
}

// The position of the parameter a keyword names, or parameters.count for none.
std::size_t position_of(const Parameters& parameters, PyObject* key) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (utf8 == nullptr) {
    // A name that UTF-8 cannot hold names no parameter either.
    PyErr_Clear();
    return parameters.count;
  }
  const std::string_view name(utf8, static_cast<std::size_t>(size));
  std::size_t position = parameters.count;
  for (std::size_t p = 0; p < parameters.count; ++p) {
    // There is no break, so if two names were equal the later one would win; names past count are
    // never compared.
    if (parameters.names[p] == name) position = p;
  }
  return position;
}

}  // namespace

Result<Matched> match_arguments(const Parameters& parameters, PyObject* const* args,
                                Py_ssize_t n_positional, PyObject* keyword_names) {
  // Checked before any copy, because Matched holds only two slots and a longer positional run
  // would write past them.
  if (n_positional > static_cast<Py_ssize_t>(parameters.count)) {
    return fail_too_many_positional(parameters, n_positional);
  }
  Matched matched{};
  for (Py_ssize_t i = 0; i < n_positional; ++i) matched[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t n_keywords = keyword_names == nullptr ? 0 : PyTuple_Size(keyword_names);
  // PyTuple_Size gives -1 with an exception set when keyword_names is not a tuple.
  if (n_keywords < 0) return pending;
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    PyObject* key = PyTuple_GetItem(keyword_names, k);  // borrowed, kept alive by the tuple
    if (key == nullptr) return pending;
    const std::size_t position = position_of(parameters, key);
    if (position == parameters.count) return fail_unexpected_keyword(parameters, key);
    if (matched[position] != nullptr) return fail_multiple_values(parameters, position);
    // The keyword values follow the positional ones in args, in the order of keyword_names.
    matched[position] = args[n_positional + k];
  }

  // Only the first `required` slots are checked; an optional slot left unset reaches the body as
  // null.
  for (std::size_t p = 0; p < parameters.required; ++p) {
    if (matched[p] == nullptr) return fail_missing(parameters, matched);
  }
  return matched;
}

}  // namespace kavo::py
