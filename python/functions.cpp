// The bodies of kavo, distance_matrix and average_distance: read the configuration,
// run the library's front end, and turn its result into Python objects or its error
// into an exception.
#include "functions.hpp"

#include <string>
#include <utility>
#include <vector>

#include "config_reader.hpp"
#include "errors.hpp"
#include "event_sink.hpp"
#include "interruption.hpp"
#include "lib/front_end.hpp"

namespace kavo::py {

namespace {

// A list of exactly items.size() entries, filled in order; items are left empty.
PyRef list_of(std::vector<PyRef>& items) {
  PyRef list = created(PyList_New(static_cast<Py_ssize_t>(items.size())),
                       "could not create a list for the result");
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SetItem takes over the reference, also when it fails (it cannot here: the
    // index is in range and the object is a list).
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release()) < 0) {
      throw kavo::InternalError("a result list could not be filled");
    }
  }
  return list;
}

// Puts a new reference to item at index of list, a new list of at least index + 1
// entries that no one else has seen.
void place(const PyRef& list, std::size_t index, const PyRef& item) {
  Py_INCREF(item.get());
  // PyList_SetItem takes over the reference, also when it fails (it cannot here).
  if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index), item.get()) < 0) {
    throw kavo::InternalError("a result list could not be filled");
  }
}

PyRef text_object(const std::string& text) {
  return created_str(text, "could not create a str for the result");
}

PyRef float_object(double value) {
  return created(PyFloat_FromDouble(value), "could not create a float for the result");
}

PyRef dict_object() {
  return created(PyDict_New(), "could not create a dict for the result");
}

// Keeps the cyclic garbage collector from running while a result is built. Building
// n rows of n floats allocates n lists, and every collection that this triggers would
// walk the rows built so far, float by float: most of the cost of a large matrix. No
// Python code runs meanwhile, so no collection is owed to anything but these new,
// acyclic lists; the collector's previous state comes back on every path.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

CallError failure_as_value_error() {
  return CallError{PyExc_ValueError, display_text_of_pending_exception()};
}

// A run's outcome as the body's: a stopped run raises the exception that stopped it,
// whatever else it came to; an error becomes its exception.
template <class T>
std::expected<T, BodyError> body_outcome(RunOutcome<T> outcome, Interruption& interruption) {
  if (interruption.stopped()) return interruption.raise();
  if (outcome) return std::move(*outcome);
  KavoError* error = std::get_if<KavoError>(&outcome.error());
  if (error == nullptr)
    throw kavo::InternalError("a run ended as stopped though nothing asked it to stop");
  return std::unexpected(map_kavo_error(std::move(*error)));
}

}  // namespace

Result<PyRef> write_distance_result(const DistanceResult& result) {
  const CollectorPause pause;
  PyRef dict = dict_object();

  std::vector<PyRef> items;
  items.reserve(result.names.size());
  for (const std::string& name : result.names) items.push_back(text_object(name));
  PyRef names = list_of(items);
  if (PyDict_SetItemString(dict.get(), "names", names.get()) < 0) return pending;

  // Floats are immutable, so both cells of a pair hold one float object and the whole
  // diagonal one +0.0 object: half the objects of n^2 floats, built straight from the
  // lower triangle. Every row list is made at its final length first; the triangle is
  // then read in its own order and each pair's float placed in both of its rows.
  const std::size_t n = result.names.size();
  std::vector<PyRef> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(
        created(PyList_New(static_cast<Py_ssize_t>(n)), "could not create a list for the result"));
  }
  const PyRef zero = float_object(0.0);
  const double* entry = result.condensed.data();
  for (std::size_t i = 0; i < n; ++i) {
    place(rows[i], i, zero);
    for (std::size_t j = 0; j < i; ++j) {
      const PyRef value = float_object(*entry++);
      place(rows[i], j, value);
      place(rows[j], i, value);
    }
  }
  PyRef matrix = list_of(rows);
  if (PyDict_SetItemString(dict.get(), "matrix", matrix.get()) < 0) return pending;
  return dict;
}

BodyResult kavo_function(PyObject* py_config, PyObject* on_event) {
  // The callable is held by this function for the whole run; the callback passed down
  // only borrows it, so no copy of the callback ever owns a Python reference.
  PyRef callable;
  if (on_event != nullptr && on_event != Py_None) callable = PyRef::borrow(on_event);

  std::expected<KavoConfig, std::string> config;
  {
    const PyRef held_config = PyRef::borrow(py_config);
    config = read_kavo_config(held_config.get());
  }
  if (!config) return std::unexpected(CallError{PyExc_ValueError, std::move(config.error())});

  Interruption interruption;
  EventCallback callback;
  if (callable) callback = forwarding_callback(callable.get(), interruption);
  RunOutcome<KavoResult> run =
      kavo_from_config(std::move(*config), std::move(callback), interruption.token());
  callable = PyRef();
  std::expected<KavoResult, BodyError> outcome = body_outcome(std::move(run), interruption);
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  const KavoResult result = std::move(*outcome);
  PyRef dict = dict_object();
  PyRef newick = text_object(result.newick);
  if (PyDict_SetItemString(dict.get(), "newick", newick.get()) < 0) {
    return std::unexpected(failure_as_value_error());
  }
  if (result.distance_matrix) {
    const Result<PyRef> matrix = write_distance_result(*result.distance_matrix);
    if (!matrix || PyDict_SetItemString(dict.get(), "distance_matrix", matrix->get()) < 0) {
      return std::unexpected(failure_as_value_error());
    }
  }
  if (result.average_distance) {
    PyRef mean = float_object(*result.average_distance);
    if (PyDict_SetItemString(dict.get(), "average_distance", mean.get()) < 0) {
      return std::unexpected(failure_as_value_error());
    }
  }
  return dict;
}

namespace {

// Reading shared by the two distance functions; py_config is held only while read.
std::expected<DistConfig, std::string> read_held_dist_config(PyObject* py_config) {
  const PyRef held_config = PyRef::borrow(py_config);
  return read_dist_config(held_config.get());
}

}  // namespace

BodyResult distance_matrix_function(PyObject* py_config) {
  std::expected<DistConfig, std::string> config = read_held_dist_config(py_config);
  if (!config) return std::unexpected(CallError{PyExc_ValueError, std::move(config.error())});

  Interruption interruption;
  std::expected<DistanceResult, BodyError> outcome = body_outcome(
      distance_matrix_from_config(std::move(*config), interruption.token()), interruption);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const DistanceResult result = std::move(*outcome);
  Result<PyRef> dict = write_distance_result(result);
  if (!dict) return std::unexpected(failure_as_value_error());
  return std::move(*dict);
}

BodyResult average_distance_function(PyObject* py_config) {
  std::expected<DistConfig, std::string> config = read_held_dist_config(py_config);
  if (!config) return std::unexpected(CallError{PyExc_ValueError, std::move(config.error())});

  Interruption interruption;
  std::expected<double, BodyError> outcome = body_outcome(
      average_distance_from_config(std::move(*config), interruption.token()), interruption);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return float_object(*outcome);
}

}  // namespace kavo::py
