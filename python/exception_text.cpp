// The texts of Python objects that the module's messages quote: a type's __qualname__,
// str() of an object, and the display text of an exception.
#include "exception_text.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "errors.hpp"

namespace kavo::py {

namespace {

// The UTF-8 text of a str, with every lone surrogate as three U+FFFD: surrogatepass
// writes a surrogate as ED A0..BF xx, a sequence valid UTF-8 never holds, and each of
// its three bytes is replaced.
Result<std::string> utf8_replacing_surrogates(PyObject* str) {
  PyRef bytes = PyRef::adopt(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!bytes) return pending;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return pending;
  const std::string_view raw(data, static_cast<std::size_t>(size));
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    const bool surrogate = byte == 0xED && i + 2 < raw.size() &&
                           (static_cast<unsigned char>(raw[i + 1]) & 0xE0) == 0xA0;
    if (surrogate) {
      for (int k = 0; k < 3; ++k) text += "\xEF\xBF\xBD";
      i += 2;
    } else {
      text += raw[i];
    }
  }
  return text;
}

}  // namespace

// The __qualname__ of a type as text; pending also when it is no str.
Result<std::string> qualname_of(PyObject* type) {
  PyRef name = PyRef::adopt(PyObject_GetAttrString(type, "__qualname__"));
  if (!name) return pending;
  if (!PyUnicode_Check(name.get())) return set_error(PyExc_TypeError, "__qualname__ is no str");
  return utf8_replacing_surrogates(name.get());
}

// str() of an object as text.
Result<std::string> str_of(PyObject* object) {
  PyRef str = PyRef::adopt(PyObject_Str(object));
  if (!str) return pending;
  return utf8_replacing_surrogates(str.get());
}

std::string display_text_of_pending_exception() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  ensure_pending();
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type = PyRef::adopt(raw_type);
  PyRef value = PyRef::adopt(raw_value);
  PyRef traceback = PyRef::adopt(raw_traceback);

  Result<std::string> name = qualname_of(type.get());
  if (!name) {
    PyErr_Clear();
    throw kavo::InternalError("a Python exception's type has no readable __qualname__");
  }
  std::string text = std::move(*name);
  text += ": ";
  Result<std::string> value_text = str_of(value ? value.get() : Py_None);
  if (value_text) {
    text += *value_text;
  } else {
    // Whatever str() raised, this text is all there is to say about the exception.
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

}  // namespace kavo::py
