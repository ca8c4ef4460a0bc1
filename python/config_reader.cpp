// The configuration readers: one ordered shape test applied at every level, the map
// and positional forms of a record, the value rules, enumerations, skipping of unlisted
// values, and the messages of every failure.
//
// Every failure is carried as a pending Python exception (the readers' own failures as
// RuntimeError) and turned into its display text once, at the top; so a failure of the
// interpreter and one of ours travel the same road and nothing is half-handled.
#include "config_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "exception_text.hpp"
#include "py_result.hpp"
#include "unprintable_table.hpp"

namespace kavo::py {
namespace {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "num_threads holds a uint64 value");

// Skipping follows a value to any depth and a value may contain itself, so the number
// of maps and sequences open at once is bounded.
constexpr std::size_t max_open_containers = 128;

constexpr std::string_view size_type_name = "uint64";
constexpr std::string_view real_type_name = "float64";

std::unexpected<Pending> fail(std::string_view message) {
  return set_error(PyExc_RuntimeError, message);
}

// What one reading of a configuration remembers, for that reading only.
struct Reading {
  // pydantic, looked up when first needed: nullopt until then, an empty reference when
  // it cannot be imported. A failed import searches the whole path again each time, so
  // one per object-shaped value would make a long list of None slow.
  std::optional<PyRef> pydantic;

  struct Skipped {
    PyRef object;  // keeps the object alive, so no new object takes its address
    std::size_t levels;
  };
  // The values skipped in full, by identity, with the number of maps and sequences
  // nested in each (itself included).
  std::unordered_map<PyObject*, Skipped> skipped;
};

// ---------------------------------------------------------------------------------
// Texts

// The text of a read made only for a message, or a stand-in with the read's exception
// cleared: the message is written whatever the object does, unless the read ended
// with an exception that ends Python code, which stays pending.
Result<std::string> text_or(Result<std::string> text, std::string_view stand_in) {
  if (text) return std::move(*text);
  if (ends_python_code()) return pending;
  PyErr_Clear();
  return std::string(stand_in);
}

constexpr std::string_view no_type_name = "<failed to extract type name>";

std::unexpected<Pending> fail_cast(PyObject* object, std::string_view required) {
  const Result<std::string> name =
      text_or(qualname_of(reinterpret_cast<PyObject*>(Py_TYPE(object))), no_type_name);
  if (!name) return pending;
  std::string message = "'";
  message += *name;
  message += "' object cannot be cast as '";
  message += required;
  message += '\'';
  return set_error(PyExc_TypeError, message);
}

bool is_unprintable(char32_t code_point) {
  const auto after = std::upper_bound(
      unprintable_ranges.begin(), unprintable_ranges.end(), code_point,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != unprintable_ranges.begin() && code_point <= std::prev(after)->last;
}

// Appends text (valid UTF-8) between double quotes with the escapes of the messages.
void append_quoted(std::string& sink, std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  sink += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code_point = length == 1   ? lead
                          : length == 2 ? lead & 0x1F
                          : length == 3 ? lead & 0x0F
                                        : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    switch (code_point) {
      case U'\\':
        sink += "\\\\";
        break;
      case U'"':
        sink += "\\\"";
        break;
      case U'\0':
        sink += "\\0";
        break;
      case U'\t':
        sink += "\\t";
        break;
      case U'\n':
        sink += "\\n";
        break;
      case U'\r':
        sink += "\\r";
        break;
      default:
        if (is_unprintable(code_point)) {
          sink += "\\u{";
          char digits[8];
          int n = 0;
          do {
            digits[n++] = hex_digits[code_point & 0xF];
            code_point >>= 4;
          } while (code_point != 0);
          while (n > 0) sink += digits[--n];
          sink += '}';
        } else {
          sink.append(text.substr(i, length));
        }
    }
    i += length;
  }
  sink += '"';
}

// ---------------------------------------------------------------------------------
// The shape test

enum class ShapeKind { Map, Sequence, String, Boolean, Integer, Float, None };

struct Entry {
  PyRef key;
  PyRef value;
};

// What the shape test found, with a map's entries and a sequence's elements copied, so
// that changes made to the objects while the reading goes on do not reach it.
struct Shape {
  ShapeKind kind = ShapeKind::None;
  std::vector<Entry> entries;
  std::vector<PyRef> elements;
  std::string text;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
};

std::string render(const Shape& shape) {
  switch (shape.kind) {
    case ShapeKind::Map:
      return "map";
    case ShapeKind::Sequence:
      return "sequence";
    case ShapeKind::String: {
      std::string text = "string ";
      append_quoted(text, shape.text);
      return text;
    }
    case ShapeKind::Boolean:
      return shape.boolean ? "boolean `true`" : "boolean `false`";
    case ShapeKind::Integer:
      return "integer `" + std::to_string(shape.integer) + '`';
    case ShapeKind::Float: {
      std::string digits = format_shortest(shape.real);
      const bool finite = digits != "NaN" && digits != "inf" && digits != "-inf";
      if (finite && digits.find('.') == std::string::npos) digits += ".0";
      return "floating point `" + digits + '`';
    }
    case ShapeKind::None:
      return "Option value";
  }
  return {};
}

std::unexpected<Pending> fail_invalid_type(const Shape& shape, std::string_view expected) {
  return fail("invalid type: " + render(shape) + ", expected " + std::string(expected));
}

Result<std::string> text_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return pending;
  return std::string(data, static_cast<std::size_t>(size));
}

// Looks an attribute up; an empty PyRef when the lookup raises AttributeError.
Result<PyRef> lookup_if_present(PyObject* object, const char* name) {
  PyRef value = PyRef::adopt(PyObject_GetAttrString(object, name));
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return pending;
  PyErr_Clear();
  return PyRef();
}

std::unexpected<Pending> fail_too_deep() {
  return fail("the configuration nests too deeply (more than " +
              std::to_string(max_open_containers) + " maps and sequences inside each other)");
}

// Opens a dict (subclasses too) as a map, copying its entries in iteration order.
Result<Shape> open_dict(PyObject* dict, std::size_t depth) {
  if (depth >= max_open_containers) return fail_too_deep();
  Shape shape;
  shape.kind = ShapeKind::Map;
  shape.entries.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // No Python code runs inside this loop, so the borrowed entries stay valid until
  // they are owned.
  while (PyDict_Next(dict, &position, &key, &value)) {
    shape.entries.push_back(Entry{PyRef::borrow(key), PyRef::borrow(value)});
  }
  return shape;
}

Result<Shape> open_sequence(PyObject* sequence, bool is_list, std::size_t depth) {
  if (depth >= max_open_containers) return fail_too_deep();
  Shape shape;
  shape.kind = ShapeKind::Sequence;
  const Py_ssize_t size = is_list ? PyList_Size(sequence) : PyTuple_Size(sequence);
  if (size < 0) return pending;
  shape.elements.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* element = is_list ? PyList_GetItem(sequence, i) : PyTuple_GetItem(sequence, i);
    if (element == nullptr) return pending;
    shape.elements.push_back(PyRef::borrow(element));
  }
  return shape;
}

// A dataclass instance is read through dataclasses.asdict. Nothing when the object is
// no dataclass.
Result<std::optional<Shape>> try_dataclass(Reading&, PyObject* object, std::size_t depth) {
  PyRef dataclasses = PyRef::adopt(PyImport_ImportModule("dataclasses"));
  if (!dataclasses) return pending;
  PyRef is_dataclass = PyRef::adopt(PyObject_GetAttrString(dataclasses.get(), "is_dataclass"));
  if (!is_dataclass) return pending;
  PyRef answer = PyRef::adopt(PyObject_CallFunctionObjArgs(is_dataclass.get(), object, nullptr));
  if (!answer) return pending;
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return pending;
  if (truth == 0) return std::nullopt;
  PyRef asdict = PyRef::adopt(PyObject_GetAttrString(dataclasses.get(), "asdict"));
  if (!asdict) return pending;
  PyRef dict = PyRef::adopt(PyObject_CallFunctionObjArgs(asdict.get(), object, nullptr));
  if (!dict) return pending;
  if (!PyDict_Check(dict.get())) return fail_cast(dict.get(), "dict");
  return open_dict(dict.get(), depth);
}

// A pydantic model is read through model_dump(). When pydantic cannot be
// imported, for whatever reason, no object is a model.
Result<std::optional<Shape>> try_pydantic_model(Reading& reading, PyObject* object,
                                                std::size_t depth) {
  if (!reading.pydantic) {
    PyRef module = PyRef::adopt(PyImport_ImportModule("pydantic"));
    if (!module) {
      if (ends_python_code()) return pending;
      PyErr_Clear();
    }
    reading.pydantic = std::move(module);
  }
  const PyRef& pydantic = *reading.pydantic;
  if (!pydantic) return std::nullopt;
  PyRef base_model = PyRef::adopt(PyObject_GetAttrString(pydantic.get(), "BaseModel"));
  if (!base_model) return pending;
  if (!PyType_Check(base_model.get())) return fail_cast(base_model.get(), "type");
  const int is_model = PyObject_IsInstance(object, base_model.get());
  if (is_model < 0) return pending;
  if (is_model == 0) return std::nullopt;
  PyRef model_dump = PyRef::adopt(PyObject_GetAttrString(object, "model_dump"));
  if (!model_dump) return pending;
  PyRef dict = PyRef::adopt(PyObject_CallNoArgs(model_dump.get()));
  if (!dict) return pending;
  if (!PyDict_Check(dict.get())) return fail_cast(dict.get(), "dict");
  return open_dict(dict.get(), depth);
}

// An object with __dict__ is read through it.
Result<std::optional<Shape>> try_instance_dict(Reading&, PyObject* object, std::size_t depth) {
  auto probe = lookup_if_present(object, "__dict__");
  if (!probe) return pending;
  if (!*probe) return std::nullopt;
  // The test and the reading are two lookups: a getter may answer differently.
  PyRef dict = PyRef::adopt(PyObject_GetAttrString(object, "__dict__"));
  if (!dict) return pending;
  if (!PyDict_Check(dict.get())) return fail_cast(dict.get(), "dict");
  return open_dict(dict.get(), depth);
}

// The __slots__ that a class declares itself (an entry of its own __dict__, not one it
// inherits); an empty PyRef when it declares none.
Result<PyRef> own_slots(PyObject* cls) {
  PyRef dict = PyRef::adopt(PyObject_GetAttrString(cls, "__dict__"));
  if (!dict) return pending;
  PyRef slots = PyRef::adopt(PyMapping_GetItemString(dict.get(), "__slots__"));
  if (slots) return slots;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return pending;
  PyErr_Clear();
  return PyRef();
}

// Whether the character at index (in range) of a str is c.
bool is_char(PyObject* str, Py_ssize_t index, Py_UCS4 c) {
  return PyUnicode_ReadChar(str, index) == c;
}

// The attribute under which the slot that cls declares as name lives: the class
// statement mangles a private name (two leading underscores and not two trailing ones)
// with the class's name stripped of its leading underscores, unless nothing is left of
// that name.
Result<PyRef> slot_attribute(PyObject* cls, PyRef name) {
  const Py_ssize_t length = PyUnicode_GetLength(name.get());
  if (length < 0) return pending;
  const bool private_name =
      length > 2 && is_char(name.get(), 0, '_') && is_char(name.get(), 1, '_') &&
      !(is_char(name.get(), length - 1, '_') && is_char(name.get(), length - 2, '_'));
  if (!private_name) return name;
  PyRef class_name = PyRef::adopt(PyObject_GetAttrString(cls, "__name__"));
  if (!class_name) return pending;
  if (!PyUnicode_Check(class_name.get())) return fail_cast(class_name.get(), "str");
  const Py_ssize_t class_length = PyUnicode_GetLength(class_name.get());
  if (class_length < 0) return pending;
  Py_ssize_t start = 0;
  while (start < class_length && is_char(class_name.get(), start, '_')) ++start;
  if (start == class_length) return name;
  PyRef stripped = PyRef::adopt(PyUnicode_Substring(class_name.get(), start, class_length));
  if (!stripped) return pending;
  return PyRef::adopt(PyUnicode_FromFormat("_%U%U", stripped.get(), name.get()));
}

// The slots of one object, gathered in their order; each attribute is read once.
class SlotEntries {
 public:
  explicit SlotEntries(PyObject* object) : object_(object) {}

  // The slots that cls declares, in declaration order: one for a str, else one per item
  // of the iteration.
  Result<void> add_declared(PyObject* cls, PyObject* slots) {
    if (PyUnicode_Check(slots)) return add(cls, PyRef::borrow(slots));
    PyRef iterator = PyRef::adopt(PyObject_GetIter(slots));
    if (!iterator) return pending;
    while (PyRef item = PyRef::adopt(PyIter_Next(iterator.get()))) {
      if (!add(cls, std::move(item))) return pending;
    }
    if (PyErr_Occurred()) return pending;
    return {};
  }

  std::vector<Entry> take() { return std::move(entries_); }

 private:
  // One declared slot: the key is the item, the value the attribute that str() of it
  // names. `__dict__` and `__weakref__` declare the object's dict and its weak
  // references, no field; a name that a class nearer the object declared already names
  // the attribute read for it.
  Result<void> add(PyObject* cls, PyRef item) {
    PyRef name = PyRef::adopt(PyObject_Str(item.get()));
    if (!name) return pending;
    if (PyUnicode_CompareWithASCIIString(name.get(), "__dict__") == 0 ||
        PyUnicode_CompareWithASCIIString(name.get(), "__weakref__") == 0) {
      return {};
    }
    Result<PyRef> attribute = slot_attribute(cls, std::move(name));
    if (!attribute) return pending;
    for (const PyRef& read : read_) {
      const int order = PyUnicode_Compare(read.get(), attribute->get());
      if (order == -1 && PyErr_Occurred()) return pending;
      if (order == 0) return {};
    }
    PyRef value = PyRef::adopt(PyObject_GetAttr(object_, attribute->get()));
    if (!value) return pending;
    entries_.push_back(Entry{std::move(item), std::move(value)});
    read_.push_back(std::move(*attribute));
    return {};
  }

  PyObject* object_;
  std::vector<Entry> entries_;
  std::vector<PyRef> read_;  // the attributes read, by name
};

// An object with __slots__ is read as one entry per slot that its classes declare, as
// Python declares them: the classes of the method resolution order of its type, its
// own class first, each one's own slots in declaration order. Every entry is gathered
// before any is read.
Result<std::optional<Shape>> try_slots(Reading&, PyObject* object, std::size_t depth) {
  auto probe = lookup_if_present(object, "__slots__");
  if (!probe) return pending;
  if (!*probe) return std::nullopt;
  if (depth >= max_open_containers) return fail_too_deep();
  // The tuple keeps the classes alive, also when the slots' getters change the object's
  // class meanwhile.
  PyRef mro =
      PyRef::adopt(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__mro__"));
  if (!mro) return pending;
  if (!PyTuple_Check(mro.get())) return fail_cast(mro.get(), "tuple");
  SlotEntries entries(object);
  const Py_ssize_t n_classes = PyTuple_Size(mro.get());
  for (Py_ssize_t k = 0; k < n_classes; ++k) {
    PyObject* cls = PyTuple_GetItem(mro.get(), k);
    if (cls == nullptr) return pending;
    Result<PyRef> slots = own_slots(cls);
    if (!slots) return pending;
    if (*slots && !entries.add_declared(cls, slots->get())) return pending;
  }
  Shape shape;
  shape.kind = ShapeKind::Map;
  shape.entries = entries.take();
  return shape;
}

std::unexpected<Pending> fail_unsupported(PyObject* object) {
  const Result<std::string> name =
      text_or(str_of(reinterpret_cast<PyObject*>(Py_TYPE(object))), no_type_name);
  if (!name) return pending;
  return fail("Unsupported type: " + *name);
}

// The shape test, in its order; depth is the number of maps and sequences that
// enclose the object.
Result<Shape> shape_of(Reading& reading, PyObject* object, std::size_t depth) {
  // What the reading let go of so far (the dicts that getters and asdict made, say)
  // goes now rather than at the end of the call.
  release_deferred();
  if (PyDict_Check(object)) return open_dict(object, depth);
  if (PyList_Check(object)) return open_sequence(object, true, depth);
  if (PyTuple_Check(object)) return open_sequence(object, false, depth);
  Shape shape;
  if (PyUnicode_Check(object)) {
    auto text = text_of(object);
    if (!text) return pending;
    shape.kind = ShapeKind::String;
    shape.text = std::move(*text);
    return shape;
  }
  if (object == Py_True || object == Py_False) {
    shape.kind = ShapeKind::Boolean;
    shape.boolean = object == Py_True;
    return shape;
  }
  if (PyLong_Check(object)) {
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) return pending;
    shape.kind = ShapeKind::Integer;
    shape.integer = value;
    return shape;
  }
  if (PyFloat_Check(object)) {
    shape.kind = ShapeKind::Float;
    shape.real = PyFloat_AsDouble(object);
    return shape;
  }
  for (auto step : {try_dataclass, try_pydantic_model, try_instance_dict, try_slots}) {
    auto found = step(reading, object, depth);
    if (!found) return pending;
    if (*found) return std::move(**found);
  }
  if (object == Py_None) {
    shape.kind = ShapeKind::None;
    return shape;
  }
  return fail_unsupported(object);
}

// ---------------------------------------------------------------------------------
// Skipping

// Runs the shape test over a value and everything inside it and drops what it read,
// so every failure that reading would meet is met here too. Returns the number of maps
// and sequences nested in the value, itself included (0 for any other value).
//
// A map or sequence skipped in full is not read again within the same reading, or
// shared substructures (x = [x, x], sixty times over) would take time exponential in
// their nesting. Reading it again would meet nothing new but the depth limit, which
// its recorded nesting tells.
Result<std::size_t> skip(Reading& reading, PyObject* object, std::size_t depth) {
  if (const auto seen = reading.skipped.find(object); seen != reading.skipped.end()) {
    if (depth + seen->second.levels > max_open_containers) return fail_too_deep();
    return seen->second.levels;
  }
  auto shape = shape_of(reading, object, depth);
  if (!shape) return pending;
  if (shape->kind != ShapeKind::Map && shape->kind != ShapeKind::Sequence) return 0;
  std::size_t inner = 0;
  auto skip_inner = [&](const PyRef& part) {
    auto levels = skip(reading, part.get(), depth + 1);
    if (levels) inner = std::max(inner, *levels);
    return levels.has_value();
  };
  for (auto entry = shape->entries.rbegin(); entry != shape->entries.rend(); ++entry) {
    if (!skip_inner(entry->key) || !skip_inner(entry->value)) return pending;
  }
  for (const PyRef& element : shape->elements) {
    if (!skip_inner(element)) return pending;
  }
  reading.skipped.emplace(object, Reading::Skipped{PyRef::borrow(object), inner + 1});
  return inner + 1;
}

// ---------------------------------------------------------------------------------
// Values

Result<std::uint64_t> read_size(Reading& reading, PyObject* object, std::size_t depth) {
  auto shape = shape_of(reading, object, depth);
  if (!shape) return pending;
  if (shape->kind != ShapeKind::Integer) return fail_invalid_type(*shape, size_type_name);
  if (shape->integer < 0) {
    return fail("invalid value: " + render(*shape) + ", expected " + std::string(size_type_name));
  }
  return static_cast<std::uint64_t>(shape->integer);
}

Result<std::optional<std::size_t>> read_optional_size(Reading& reading, PyObject* object,
                                                      std::size_t depth) {
  if (object == Py_None) return std::nullopt;
  auto size = read_size(reading, object, depth);
  if (!size) return pending;
  return static_cast<std::size_t>(*size);
}

Result<std::optional<double>> read_optional_real(Reading& reading, PyObject* object,
                                                 std::size_t depth) {
  if (object == Py_None) return std::nullopt;
  auto shape = shape_of(reading, object, depth);
  if (!shape) return pending;
  if (shape->kind == ShapeKind::Integer) return static_cast<double>(shape->integer);
  if (shape->kind == ShapeKind::Float) return shape->real;
  return fail_invalid_type(*shape, real_type_name);
}

Result<bool> read_flag(Reading& reading, PyObject* object, std::size_t depth) {
  auto shape = shape_of(reading, object, depth);
  if (!shape) return pending;
  if (shape->kind != ShapeKind::Boolean) return fail_invalid_type(*shape, "a boolean");
  return shape->boolean;
}

Result<std::string> read_text(Reading& reading, PyObject* object, std::size_t depth) {
  auto shape = shape_of(reading, object, depth);
  if (!shape) return pending;
  if (shape->kind != ShapeKind::String) return fail_invalid_type(*shape, "a string");
  return std::move(shape->text);
}

// ---------------------------------------------------------------------------------
// Enumerations

template <class Enum, std::size_t N>
struct EnumLayout {
  std::string_view kind_text;
  std::array<Enum, N> variants;
};

constexpr EnumLayout<SubstitutionModel, all_substitution_models.size()> substitution_model_layout{
    "enum SubstitutionModel", all_substitution_models};

constexpr EnumLayout<Alphabet, 2> alphabet_layout{"enum Alphabet",
                                                  {Alphabet::DNA, Alphabet::Protein}};

// The variants a name may take, by their display names: "`A` or `B`" for two,
// "one of `A`, `B`, ..." for more.
template <class Enum, std::size_t N>
std::string variants_text(const EnumLayout<Enum, N>& layout) {
  std::string text = N == 2 ? "" : "one of ";
  for (std::size_t k = 0; k < N; ++k) {
    if (k > 0) text += N == 2 ? " or " : ", ";
    text += '`';
    text += display_name(layout.variants[k]);
    text += '`';
  }
  return text;
}

// The variant named by a str, or by the str key of a dict with exactly one entry (whose
// value is never looked at).
template <class Enum, std::size_t N>
Result<Enum> read_enum(Reading& reading, const EnumLayout<Enum, N>& layout, PyObject* object,
                       std::size_t depth) {
  PyRef name_object;
  if (PyUnicode_Check(object)) {
    name_object = PyRef::borrow(object);
  } else if (PyDict_Check(object) && PyDict_Size(object) == 1) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (PyDict_Next(object, &position, &key, &value) && PyUnicode_Check(key))
      name_object = PyRef::borrow(key);
  }
  if (!name_object) {
    auto shape = shape_of(reading, object, depth);
    if (!shape) return pending;
    return fail_invalid_type(*shape, layout.kind_text);
  }
  auto name = text_of(name_object.get());
  if (!name) return pending;
  for (Enum variant : layout.variants) {
    if (display_name(variant) == *name) return variant;
  }
  return fail("unknown variant `" + *name + "`, expected " + variants_text(layout));
}

Result<SubstitutionModel> read_substitution_model(Reading& reading, PyObject* object,
                                                  std::size_t depth) {
  return read_enum(reading, substitution_model_layout, object, depth);
}

Result<std::optional<Alphabet>> read_alphabet(Reading& reading, PyObject* object,
                                              std::size_t depth) {
  if (object == Py_None) return std::nullopt;
  auto alphabet = read_enum(reading, alphabet_layout, object, depth);
  if (!alphabet) return pending;
  return *alphabet;
}

// ---------------------------------------------------------------------------------
// Records

// A record's fields, in field order; the required ones lead in every record, so one
// count says which fields are required.
template <class Record, std::size_t N>
struct RecordLayout {
  std::string_view name;
  std::string_view kind_text;
  std::string_view length_text;
  std::array<std::string_view, N> fields;
  std::size_t n_required;
  Result<void> (*read_field)(Reading& reading, Record& record, std::size_t field, PyObject* value,
                             std::size_t depth);
};

template <class Record, std::size_t N>
Result<Record> read_record(Reading& reading, const RecordLayout<Record, N>& layout,
                           PyObject* object, std::size_t depth);

Result<SequenceObject> read_sequence_object(Reading& reading, PyObject* object, std::size_t depth);

Result<std::vector<SequenceObject>> read_msa(Reading& reading, PyObject* object,
                                             std::size_t depth) {
  auto shape = shape_of(reading, object, depth);
  if (!shape) return pending;
  if (shape->kind != ShapeKind::Sequence) return fail_invalid_type(*shape, "a sequence");
  std::vector<SequenceObject> msa;
  msa.reserve(shape->elements.size());
  for (const PyRef& element : shape->elements) {
    auto sequence_object = read_sequence_object(reading, element.get(), depth + 1);
    if (!sequence_object) return pending;
    msa.push_back(std::move(*sequence_object));
  }
  return msa;
}

// Stores a read value into a record field, or passes the failure on.
template <class Field, class Value>
Result<void> store(Field& field, Result<Value> value) {
  if (!value) return pending;
  field = std::move(*value);
  return {};
}

Result<void> read_sequence_object_field(Reading& reading, SequenceObject& record, std::size_t field,
                                        PyObject* value, std::size_t depth) {
  switch (field) {
    case 0:
      return store(record.identifier, read_text(reading, value, depth));
    default:
      return store(record.sequence, read_text(reading, value, depth));
  }
}

Result<void> read_kavo_config_field(Reading& reading, KavoConfig& record, std::size_t field,
                                    PyObject* value, std::size_t depth) {
  switch (field) {
    case 0:
      return store(record.msa, read_msa(reading, value, depth));
    case 1:
      return store(record.n_bootstrap_samples, read_size(reading, value, depth));
    case 2:
      return store(record.substitution_model, read_substitution_model(reading, value, depth));
    case 3:
      return store(record.alphabet, read_alphabet(reading, value, depth));
    case 4:
      return store(record.num_threads, read_optional_size(reading, value, depth));
    case 5:
      return store(record.return_distance_matrix, read_flag(reading, value, depth));
    case 6:
      return store(record.return_average_distance, read_flag(reading, value, depth));
    case 7:
      return store(record.gamma_shape, read_optional_real(reading, value, depth));
    default:
      return store(record.p_invar, read_optional_real(reading, value, depth));
  }
}

Result<void> read_dist_config_field(Reading& reading, DistConfig& record, std::size_t field,
                                    PyObject* value, std::size_t depth) {
  switch (field) {
    case 0:
      return store(record.msa, read_msa(reading, value, depth));
    case 1:
      return store(record.substitution_model, read_substitution_model(reading, value, depth));
    case 2:
      return store(record.alphabet, read_alphabet(reading, value, depth));
    case 3:
      return store(record.num_threads, read_optional_size(reading, value, depth));
    case 4:
      return store(record.gamma_shape, read_optional_real(reading, value, depth));
    default:
      return store(record.p_invar, read_optional_real(reading, value, depth));
  }
}

constexpr RecordLayout<SequenceObject, 2> sequence_object_layout{
    "SequenceObject",
    "struct SequenceObject",
    "struct SequenceObject with 2 elements",
    {"identifier", "sequence"},
    2,
    read_sequence_object_field};

constexpr RecordLayout<KavoConfig, 9> kavo_config_layout{
    "KavoConfig",
    "struct KavoConfig",
    "struct KavoConfig with 9 elements",
    {"msa", "n_bootstrap_samples", "substitution_model", "alphabet", "num_threads",
     "return_distance_matrix", "return_average_distance", "gamma_shape", "p_invar"},
    3,
    read_kavo_config_field};

constexpr RecordLayout<DistConfig, 6> dist_config_layout{
    "DistConfig",
    "struct DistConfig",
    "struct DistConfig with 6 elements",
    {"msa", "substitution_model", "alphabet", "num_threads", "gamma_shape", "p_invar"},
    2,
    read_dist_config_field};

// The field a map key names, or nothing for an unlisted key.
template <class Record, std::size_t N>
Result<std::optional<std::size_t>> read_field_name(Reading& reading,
                                                   const RecordLayout<Record, N>& layout,
                                                   PyObject* key, std::size_t depth) {
  auto shape = shape_of(reading, key, depth);
  if (!shape) return pending;
  if (shape->kind != ShapeKind::String) return fail_invalid_type(*shape, "field identifier");
  for (std::size_t field = 0; field < N; ++field) {
    if (layout.fields[field] == shape->text) return field;
  }
  return std::nullopt;
}

// The map form: entries from the last to the first, so of two bad entries the one
// nearer the end is reported, and every entry's failure comes before a missing field.
template <class Record, std::size_t N>
Result<Record> read_map_form(Reading& reading, const RecordLayout<Record, N>& layout,
                             const std::vector<Entry>& entries, std::size_t depth) {
  Record record;
  std::array<bool, N> set{};
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    auto field = read_field_name(reading, layout, entry->key.get(), depth + 1);
    if (!field) return pending;
    if (!*field) {
      if (!skip(reading, entry->value.get(), depth + 1)) return pending;
      continue;
    }
    if (set[**field]) return fail("duplicate field `" + std::string(layout.fields[**field]) + '`');
    if (!layout.read_field(reading, record, **field, entry->value.get(), depth + 1)) return pending;
    set[**field] = true;
  }
  for (std::size_t field = 0; field < layout.n_required; ++field) {
    if (!set[field]) return fail("missing field `" + std::string(layout.fields[field]) + '`');
  }
  return record;
}

// The positional form: one element per field in field order; optional fields past the
// last element keep their defaults, and elements past the last field are never read.
template <class Record, std::size_t N>
Result<Record> read_positional_form(Reading& reading, const RecordLayout<Record, N>& layout,
                                    const std::vector<PyRef>& elements, std::size_t depth) {
  Record record;
  for (std::size_t field = 0; field < N; ++field) {
    if (field == elements.size()) {
      if (field < layout.n_required) {
        return fail("invalid length " + std::to_string(field) + ", expected " +
                    std::string(layout.length_text));
      }
      break;
    }
    if (!layout.read_field(reading, record, field, elements[field].get(), depth + 1))
      return pending;
  }
  return record;
}

template <class Record, std::size_t N>
Result<Record> read_record(Reading& reading, const RecordLayout<Record, N>& layout,
                           PyObject* object, std::size_t depth) {
  if (PyDict_Check(object)) {
    PyRef key = PyRef::adopt(PyUnicode_FromStringAndSize(
        layout.name.data(), static_cast<Py_ssize_t>(layout.name.size())));
    if (!key) return pending;
    // The lookup may run the __eq__ of a key; the value is owned before anything else runs.
    PyRef inner = PyRef::borrow(PyDict_GetItemWithError(object, key.get()));
    if (!inner && PyErr_Occurred()) return pending;
    if (inner && PyDict_Check(inner.get())) {
      auto shape = open_dict(inner.get(), depth);
      if (!shape) return pending;
      return read_map_form(reading, layout, shape->entries, depth);
    }
  }
  auto shape = shape_of(reading, object, depth);
  if (!shape) return pending;
  switch (shape->kind) {
    case ShapeKind::Map:
      return read_map_form(reading, layout, shape->entries, depth);
    case ShapeKind::Sequence:
      return read_positional_form(reading, layout, shape->elements, depth);
    default:
      return fail_invalid_type(*shape, layout.kind_text);
  }
}

Result<SequenceObject> read_sequence_object(Reading& reading, PyObject* object, std::size_t depth) {
  return read_record(reading, sequence_object_layout, object, depth);
}

template <class Record, std::size_t N>
std::expected<Record, ReadError> read_configuration(const RecordLayout<Record, N>& layout,
                                                    PyObject* py_config) {
  // Our own reference keeps the configuration alive while its Python code runs.
  PyRef config = PyRef::borrow(py_config);
  std::expected<Record, ReadError> outcome;
  {
    Reading reading;
    Result<Record> record = read_record(reading, layout, config.get(), 0);
    if (record) {
      outcome = std::move(*record);
    } else if (ends_python_code()) {
      outcome = std::unexpected(Pending{});
    } else {
      outcome = std::unexpected(display_text_of_pending_exception());
    }
  }
  // The objects made while reading go before the run starts.
  release_deferred();
  return outcome;
}

}  // namespace

std::expected<KavoConfig, ReadError> read_kavo_config(PyObject* py_config) {
  return read_configuration(kavo_config_layout, py_config);
}

std::expected<DistConfig, ReadError> read_dist_config(PyObject* py_config) {
  return read_configuration(dist_config_layout, py_config);
}

}  // namespace kavo::py
