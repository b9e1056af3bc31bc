// Node classes are real Python classes built with type(); their members are C++ functions bound
// as methods. Each node declares its inputs once, in one table (name, socket, options in their
// order, required or optional); the toolkit builds INPUT_TYPES and the entry method's signature
// from it and hands the node its inputs by name. A name that the table does not hold fails the
// build.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

#include "toolkit/module_frame.h"

namespace vesk {
namespace py = pybind11;

namespace detail {

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace detail

// A fixed-capacity list, so that a table can be a compile-time constant.
template <typename T, std::size_t Capacity>
struct FixedList {
  std::array<T, Capacity> items{};
  std::size_t size = 0;

  constexpr FixedList() = default;
  constexpr FixedList(std::initializer_list<T> list) {
    if (list.size() > Capacity) throw "a list of the input table holds too many items";
    for (const T& item : list) items[size++] = item;
  }
  constexpr const T* begin() const { return items.data(); }
  constexpr const T* end() const { return items.data() + size; }
};

// A Python value written in a declaration: None, a bool, an int (up to 2**64 - 1), a float, a
// text, or a module global, read when the declaration is turned into objects (so that a test or
// another pack that rebinds the global is seen, as a Python module body's name lookup would).
class Value {
 public:
  enum class Kind : unsigned char { kUnset, kNone, kBool, kInt, kUnsigned, kFloat, kText, kGlobal };

  constexpr Value() = default;
  constexpr Value(bool flag) : kind_(Kind::kBool), integer_(flag) {}    // NOLINT
  constexpr Value(int number) : kind_(Kind::kInt), integer_(number) {}  // NOLINT
  constexpr Value(unsigned long long number)
      : kind_(Kind::kUnsigned), unsigned_(number) {}                       // NOLINT
  constexpr Value(double number) : kind_(Kind::kFloat), float_(number) {}  // NOLINT
  constexpr Value(const char* text) : kind_(Kind::kText), text_(text) {}   // NOLINT

  static constexpr Value none() {
    Value v;
    v.kind_ = Kind::kNone;
    return v;
  }
  static constexpr Value global(const char* name) {
    Value v(name);
    v.kind_ = Kind::kGlobal;
    return v;
  }

  constexpr bool is_set() const { return kind_ != Kind::kUnset; }
  constexpr bool is_text(const char* text) const {
    return kind_ == Kind::kText && detail::same_text(text_, text);
  }

  // The value as a new Python object; a global is read from `globals`.
  py::object object(const ModuleGlobals* globals) const;

 private:
  Kind kind_ = Kind::kUnset;
  long long integer_ = 0;
  unsigned long long unsigned_ = 0;
  double float_ = 0;
  const char* text_ = nullptr;
};

// The global `name` of the module, read when INPUT_TYPES runs: Value::global(name).
constexpr Value global(const char* name) { return Value::global(name); }

// One entry of an input's option dict, such as {"default", 5.0}.
struct Option {
  const char* key = nullptr;
  Value value;
};

inline constexpr std::size_t kMaxChoices = 24;
inline constexpr std::size_t kMaxOptions = 6;

// The first element of an input spec: a socket type name ("STRING", "IMAGE" ...), a module
// global (the value of VESK_URL, a list the module binds), or a drop-down of options, a new list
// at every call.
struct Socket {
  Value type;
  FixedList<const char*, kMaxChoices> choices;
  bool is_choice = false;

  constexpr Socket() = default;
  constexpr Socket(const char* type_name) : type(type_name) {}  // NOLINT
  constexpr Socket(Value value) : type(value) {}                // NOLINT
};

// A drop-down of these options, in this order (the host preselects the first).
constexpr Socket choice(std::initializer_list<const char*> items) {
  Socket socket;
  socket.choices = FixedList<const char*, kMaxChoices>(items);
  socket.is_choice = true;
  return socket;
}

// One row of a node's input table.
struct Input {
  const char* name = nullptr;
  Socket socket;
  FixedList<Option, kMaxOptions> options;
  bool optional = false;
  Value param;  // the entry method's default for the input; unset: the caller must pass it

  // The same input with `value` as its default in the entry method.
  constexpr Input defaults_to(Value value) const {
    Input copy = *this;
    copy.param = value;
    return copy;
  }
  // The same input without a default in the entry method.
  constexpr Input no_default() const { return defaults_to(Value()); }
};

// A required input; the entry method has no default for it unless defaults_to() gives one.
constexpr Input required(const char* name, Socket socket,
                         std::initializer_list<Option> options = {}) {
  Input input;
  input.name = name;
  input.socket = socket;
  input.options = FixedList<Option, kMaxOptions>(options);
  return input;
}

// An optional input. Its default in the entry method is the widget's "default" when it has one,
// else the empty string for a text socket, else None (a socket the host may leave unconnected).
constexpr Input optional(const char* name, Socket socket,
                         std::initializer_list<Option> options = {}) {
  Input input = required(name, socket, options);
  input.optional = true;
  input.param = Value::none();
  if (socket.type.is_text("STRING")) input.param = "";
  for (const Option& option : input.options) {
    if (detail::same_text(option.key, "default")) input.param = option.value;
  }
  return input;
}

// A URL slot: the value of the module's VESK_URL as the socket, no widget, None when unlinked.
constexpr Input url_slot(const char* name) { return optional(name, global("VESK_URL")); }

// The largest seed the host's widget offers: 2**64 - 1.
inline constexpr unsigned long long kSeedMax = 18446744073709551615ULL;

// The seed widget of the generation nodes: an INT from 0 to 2**64 - 1 that the host changes after
// each run as the user asks, with the node's tooltip; 0 in the entry method.
constexpr Input seed_input(const char* tooltip) {
  return required("seed", "INT",
                  {{"default", 0},
                   {"min", 0},
                   {"max", kSeedMax},
                   {"control_after_generate", true},
                   {"tooltip", tooltip}})
      .defaults_to(0);
}

// The table itself: inputs(required(...), optional(...), ...), in the order the host shows them.
template <typename... Rows>
constexpr std::array<Input, sizeof...(Rows)> inputs(const Rows&... rows) {
  return {rows...};
}

namespace detail {

template <const auto& Table>
inline constexpr std::size_t kRows = std::tuple_size_v<std::decay_t<decltype(Table)>>;

template <const auto& Table>
consteval std::size_t row_of(const char* name) {
  for (std::size_t i = 0; i < kRows<Table>; ++i) {
    if (same_text(Table[i].name, name)) return i;
  }
  throw "the node's input table has no input of this name";
}

}  // namespace detail

// The name of an input of `Table`, checked when the code is compiled.
template <const auto& Table>
struct InputName {
  consteval InputName(const char* name) : row(detail::row_of<Table>(name)) {}  // NOLINT
  std::size_t row;
};

// The order of the entry method's parameters when it differs from the table's: every input once.
template <const auto& Table>
struct Signature {
  std::array<std::size_t, detail::kRows<Table>> rows{};

  consteval Signature() {
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  }
  consteval Signature(std::initializer_list<const char*> names) {
    if (names.size() != rows.size()) throw "the signature must name every input of the table once";
    std::array<bool, detail::kRows<Table>> seen{};
    std::size_t at = 0;
    for (const char* name : names) {
      const std::size_t row = detail::row_of<Table>(name);
      if (seen[row]) throw "the signature names an input twice";
      seen[row] = true;
      rows[at++] = row;
    }
  }
};

template <const auto& Table>
inline constexpr Signature<Table> kTableOrder{};

// The inputs of one call of the entry method, by name: in["mode"].
template <const auto& Table>
class Inputs {
 public:
  const py::object& operator[](InputName<Table> name) const { return values_[name.row]; }

 private:
  template <const auto& T, const auto& S, typename B, std::size_t... P>
  friend py::cpp_function entry_function(const char*, py::handle, B, std::index_sequence<P...>);
  std::array<py::object, detail::kRows<Table>> values_;
};

// INPUT_TYPES of a table: {"required": {...}, "optional": {...}}, "optional" only when the table
// has optional inputs; every call builds new dicts, lists and option dicts.
py::dict input_types(const Input* rows, std::size_t count, const ModuleGlobals& globals);

namespace detail {

template <std::size_t>
using Object = py::object;

template <const auto& Table, const auto& Sig, std::size_t P>
auto parameter() {
  constexpr const Input& row = Table[Sig.rows[P]];
  if constexpr (row.param.is_set()) {
    return py::arg_v(row.name, row.param.object(nullptr));
  } else {
    return py::arg(row.name);
  }
}

}  // namespace detail

template <const auto& Table, const auto& Sig, typename Body, std::size_t... P>
py::cpp_function entry_function(const char* name, py::handle cls, Body body,
                                std::index_sequence<P...>) {
  return py::cpp_function(
      [body](py::object self, detail::Object<P>... values) {
        Inputs<Table> in;
        ((in.values_[Sig.rows[P]] = std::move(values)), ...);
        return body(std::move(self), in);
      },
      py::name(name), py::is_method(cls), detail::parameter<Table, Sig, P>()...);
}

class NodeClass {
 public:
  // type(name, (base,), {"__module__": ..., "__qualname__": name}); members are then
  // added in the order of the calls below.
  NodeClass(py::module_& m, const char* name, py::handle base);

  // A method: binds `self` like a Python function does. `extra` carries py::arg names
  // and defaults (after self) and an optional py::doc.
  template <typename F, typename... Extra>
  NodeClass& method(const char* name, F&& f, const Extra&... extra) {
    cls_.attr(name) =
        py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls_), extra...);
    return *this;
  }

  // INPUT_TYPES(s) as a classmethod built from the node's input table, its globals read at each
  // call.
  template <const auto& Table>
  NodeClass& input_table(const ModuleGlobals& globals) {
    py::cpp_function fn(
        [globals](py::object) { return vesk::input_types(Table.data(), Table.size(), globals); },
        py::name("INPUT_TYPES"), py::arg("s"));
    PyObject* method = PyClassMethod_New(fn.ptr());
    if (!method) throw py::error_already_set();
    cls_.attr("INPUT_TYPES") = py::reinterpret_steal<py::object>(method);
    return *this;
  }

  // The entry method `name`(self, <the table's inputs, in the order of Sig>), each with the
  // default its row gives; `body(self, in)` runs the node with the inputs by name.
  template <const auto& Table, const auto& Sig = kTableOrder<Table>, typename Body>
  NodeClass& entry(const char* name, Body body) {
    cls_.attr(name) = entry_function<Table, Sig>(name, cls_, std::move(body),
                                                 std::make_index_sequence<Table.size()>());
    return *this;
  }

  // The host's attributes of a node, in this order: RETURN_TYPES, RETURN_NAMES (unless empty),
  // FUNCTION, OUTPUT_NODE (when `output_node` is given) and CATEGORY.
  NodeClass& host_attrs(std::initializer_list<const char*> return_types,
                        std::initializer_list<const char*> return_names, const char* function,
                        const char* category, std::optional<bool> output_node = std::nullopt);

  NodeClass& attr(const char* name, py::object value) {
    cls_.attr(name) = std::move(value);
    return *this;
  }

  // __init__(self) running `body(self)`. (pybind11 treats any function named __init__
  // as a constructor of its own classes, so the initialiser forwards to `body`.)
  NodeClass& init(py::cpp_function body);

  // __init__ that calls the base class initialiser without arguments and nothing else.
  NodeClass& base_init();

  const py::object& base() const { return base_; }

  const py::object& cls() const { return cls_; }

 private:
  py::object cls_;
  py::object base_;
};

}  // namespace vesk
