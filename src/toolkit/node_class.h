// Node classes are real Python classes built with type(); their members are
// C++ functions bound as methods.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace vesk {
namespace py = pybind11;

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

  // INPUT_TYPES(s) as a classmethod; `f` takes the class and returns a fresh dict.
  template <typename F>
  NodeClass& input_types(F&& f) {
    py::cpp_function fn(std::forward<F>(f), py::name("INPUT_TYPES"), py::arg("s"));
    PyObject* method = PyClassMethod_New(fn.ptr());
    if (!method) throw py::error_already_set();
    cls_.attr("INPUT_TYPES") = py::reinterpret_steal<py::object>(method);
    return *this;
  }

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

// Input-spec helpers: (type,) and (type, options).
py::tuple input(py::object type);
py::tuple input(py::object type, py::dict options);
py::list options(std::initializer_list<const char*> items);

}  // namespace vesk
