/*
 * Turns the compile-time input tables into Python objects and builds the node classes that carry
 * them. `input_types` walks the rows and `input_spec` converts each one, with `Value::object`
 * producing the single values. `NodeClass` creates its class first and then sets attributes on it,
 * so the order of the chained calls is the order in which members appear.
 */
#include "toolkit/node_class.h"

#include <stdexcept>

namespace vesk {

py::object Value::object(const ModuleGlobals* globals) const {
  switch (kind_) {
    case Kind::kBool:
      return py::bool_(integer_ != 0);
    case Kind::kInt:
      return py::int_(integer_);
    case Kind::kUnsigned:
      // Kept apart from `kInt` because values up to 2**64 - 1, such as `kSeedMax`, do not fit a
      // signed 64-bit integer.
      return py::int_(unsigned_);
    case Kind::kFloat:
      return py::float_(float_);
    case Kind::kText:
      return py::str(text_);
    case Kind::kGlobal:
      // Entry method defaults are converted with a null `globals`, so a global used as a default
      // ends here while the class is being built.
      if (!globals) throw std::logic_error("a module global outside INPUT_TYPES");
      return (*globals)[text_];
    case Kind::kNone:
    case Kind::kUnset:
      break;
  }
  return py::none();
}

namespace {

// (socket,) or (socket, options)
py::tuple input_spec(const Input& row, const ModuleGlobals& globals) {
  py::object socket;
  if (row.socket.is_choice) {
    py::list items;
    for (const char* item : row.socket.choices) items.append(py::str(item));
    socket = std::move(items);
  } else {
    socket = row.socket.type.object(&globals);
  }
  // Without options the spec is a one-element tuple, not a pair with an empty dict.
  if (row.options.size == 0) return py::make_tuple(socket);
  py::dict options;
  for (const Option& option : row.options) options[option.key] = option.value.object(&globals);
  return py::make_tuple(socket, options);
}

}  // namespace

py::dict input_types(const Input* rows, std::size_t count, const ModuleGlobals& globals) {
  py::dict required, optional;
  bool any_optional = false;
  for (std::size_t i = 0; i < count; ++i) {
    const Input& row = rows[i];
    (row.optional ? optional : required)[row.name] = input_spec(row, globals);
    any_optional = any_optional || row.optional;
  }
  py::dict types;
  types["required"] = required;
  if (any_optional) types["optional"] = optional;
  return types;
}

NodeClass::NodeClass(py::module_& m, const char* name, py::handle base)
    : base_(py::reinterpret_borrow<py::object>(base)) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  ns["__doc__"] = py::none();
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  cls_ = type(py::str(name), py::make_tuple(base_), ns);
}

namespace {

// `body` is the object bound as the C function's self in `init`; METH_O supplies the instance as
// the single argument.
PyObject* forward_init(PyObject* body, PyObject* self) { return PyObject_CallOneArg(body, self); }

// Must have static storage: each function object made from it keeps a pointer to this record.
PyMethodDef kInitDef = {"__init__", forward_init, METH_O, nullptr};

}  // namespace

NodeClass& NodeClass::init(py::cpp_function body) {
  PyObject* fn = PyCFunction_NewEx(&kInitDef, body.ptr(), cls_.attr("__module__").ptr());
  if (!fn) throw py::error_already_set();
  auto function = py::reinterpret_steal<py::object>(fn);
  // A built-in function does not bind `self` when read from an instance. The instance method
  // wrapper adds that, so `forward_init` receives the new object.
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (!method) throw py::error_already_set();
  cls_.attr("__init__") = py::reinterpret_steal<py::object>(method);
  return *this;
}

NodeClass& NodeClass::host_attrs(std::initializer_list<const char*> return_types,
                                 std::initializer_list<const char*> return_names,
                                 const char* function, const char* category,
                                 std::optional<bool> output_node) {
  auto tuple_of = [](std::initializer_list<const char*> items) {
    py::tuple tuple(items.size());
    std::size_t i = 0;
    for (const char* item : items) tuple[i++] = py::str(item);
    return tuple;
  };
  attr("RETURN_TYPES", tuple_of(return_types));
  if (return_names.size() != 0) attr("RETURN_NAMES", tuple_of(return_names));
  attr("FUNCTION", py::str(function));
  // Tests whether a value was given, not the value itself: `false` still binds OUTPUT_NODE as
  // False, and only `nullopt` leaves it out.
  if (output_node) attr("OUTPUT_NODE", py::bool_(*output_node));
  return attr("CATEGORY", py::str(category));
}

NodeClass& NodeClass::base_init() {
  // The lambda captures its own reference to the base, not `this`, so it stays valid after the
  // `NodeClass` builder is gone. The base's `__init__` is looked up at each call, so a later
  // rebinding is seen.
  py::object base = base_;
  return init(py::cpp_function([base](py::object self) { base.attr("__init__")(self); },
                               py::name("_init_body"), py::arg("self")));
}

}  // namespace vesk
