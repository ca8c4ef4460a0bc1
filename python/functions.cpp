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

// Stores value under a str key in a new dict of the result. Only a failed allocation
// can refuse that.
void put(const PyRef& dict, const char* key, const PyRef& value) {
  if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) {
    creation_failed("could not store an entry of the result");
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
// Python code runs meanwhile but the signal handlers, so no collection is owed to
// anything but these new, acyclic lists; the collector's previous state comes back on
// every path.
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

// A reading's failure as the body's: its text becomes a ValueError, an exception that
// ends Python code stays pending.
BodyError read_failure(ReadError error) {
  if (std::string* text = std::get_if<std::string>(&error)) {
    return CallError{PyExc_ValueError, std::move(*text)};
  }
  return Pending{};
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

Result<PyRef> write_distance_result(const DistanceResult& result, Interruption& interruption) {
  const CollectorPause pause;
  // Building takes long for a large matrix, so the signal handlers get their turn as in
  // the run: the token's check runs them when due, at most once an interval. A handler
  // that raises ends the building; what was built so far is released with the call.
  const StopToken stop = interruption.token();
  PyRef dict = dict_object();

  std::vector<PyRef> items;
  items.reserve(result.names.size());
  for (const std::string& name : result.names) items.push_back(text_object(name));
  put(dict, "names", list_of(items));

  // Floats are immutable, so both cells of a pair hold one float object and the whole
  // diagonal one +0.0 object: half the objects of n^2 floats, built straight from the
  // lower triangle. Every row list is made at its final length first; the triangle is
  // then read in its own order and each pair's float placed in both of its rows.
  const std::size_t n = result.names.size();
  std::vector<PyRef> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.should_stop()) return interruption.raise();
    rows.push_back(
        created(PyList_New(static_cast<Py_ssize_t>(n)), "could not create a list for the result"));
  }
  const PyRef zero = float_object(0.0);
  const double* entry = result.condensed.data();
  for (std::size_t i = 0; i < n; ++i) {
    // A row of the triangle is at most n floats: a check per row keeps the gaps short.
    if (stop.should_stop()) return interruption.raise();
    place(rows[i], i, zero);
    for (std::size_t j = 0; j < i; ++j) {
      const PyRef value = float_object(*entry++);
      place(rows[i], j, value);
      place(rows[j], i, value);
    }
  }
  put(dict, "matrix", list_of(rows));
  return dict;
}

BodyResult kavo_function(PyObject* py_config, PyObject* on_event) {
  // The callable is held by this function for the whole run; the callback passed down
  // only borrows it, so no copy of the callback ever owns a Python reference.
  PyRef callable;
  if (on_event != nullptr && on_event != Py_None) callable = PyRef::borrow(on_event);

  std::expected<KavoConfig, ReadError> config = read_kavo_config(py_config);
  if (!config) return std::unexpected(read_failure(std::move(config.error())));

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
  put(dict, "newick", text_object(result.newick));
  if (result.distance_matrix) {
    const Result<PyRef> matrix = write_distance_result(*result.distance_matrix, interruption);
    if (!matrix) return pending;
    put(dict, "distance_matrix", *matrix);
  }
  if (result.average_distance)
    put(dict, "average_distance", float_object(*result.average_distance));
  return dict;
}

BodyResult distance_matrix_function(PyObject* py_config) {
  std::expected<DistConfig, ReadError> config = read_dist_config(py_config);
  if (!config) return std::unexpected(read_failure(std::move(config.error())));

  Interruption interruption;
  std::expected<DistanceResult, BodyError> outcome = body_outcome(
      distance_matrix_from_config(std::move(*config), interruption.token()), interruption);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const DistanceResult result = std::move(*outcome);
  Result<PyRef> dict = write_distance_result(result, interruption);
  if (!dict) return pending;
  return std::move(*dict);
}

BodyResult average_distance_function(PyObject* py_config) {
  std::expected<DistConfig, ReadError> config = read_dist_config(py_config);
  if (!config) return std::unexpected(read_failure(std::move(config.error())));

  Interruption interruption;
  std::expected<double, BodyError> outcome = body_outcome(
      average_distance_from_config(std::move(*config), interruption.token()), interruption);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return float_object(*outcome);
}

}  // namespace kavo::py
