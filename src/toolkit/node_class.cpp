/*
 * Creates Python classes by calling type() and then sets C++ functions on them as attributes. A
 * custom initialiser runs from the instance method through forward_init into the given body.
 */
#include "toolkit/node_class.h"

namespace vesk {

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

// The C function's own self slot carries `body`, which leaves METH_O's single argument for the
// instance.
PyObject* forward_init(PyObject* body, PyObject* self) { return PyObject_CallOneArg(body, self); }

// Function objects keep a pointer to this definition, so it needs static lifetime.
PyMethodDef kInitDef = {"__init__", forward_init, METH_O, nullptr};

}  // namespace

NodeClass& NodeClass::init(py::cpp_function body) {
  PyObject* fn = PyCFunction_NewEx(&kInitDef, body.ptr(), cls_.attr("__module__").ptr());
  if (!fn) throw py::error_already_set();
  auto function = py::reinterpret_steal<py::object>(fn);
  // A builtin function does not bind on attribute access; this wrapper makes it receive the
  // instance.
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (!method) throw py::error_already_set();
  cls_.attr("__init__") = py::reinterpret_steal<py::object>(method);
  return *this;
}

NodeClass& NodeClass::base_init() {
  // Captured by value, because the lambda outlives this NodeClass.
  py::object base = base_;
  return init(py::cpp_function([base](py::object self) { base.attr("__init__")(self); },
                               py::name("_init_body"), py::arg("self")));
}

py::tuple input(py::object type) { return py::make_tuple(std::move(type)); }

py::tuple input(py::object type, py::dict options) {
  return py::make_tuple(std::move(type), std::move(options));
}

py::list options(std::initializer_list<const char*> items) {
  py::list list;
  for (const char* item : items) list.append(py::str(item));
  return list;
}

}  // namespace vesk
