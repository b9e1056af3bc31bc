#include "toolkit/py_text.h"

namespace vesk {

// The interpreter's own UnicodeEncodeError for a text that UTF-8 cannot hold (a lone
// surrogate), where pybind11's cast would raise an unclear cast error.
std::string str(py::handle value) {
  py::str text(value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

std::string text(py::handle value) {
  py::str empty("");
  PyObject* joined = PyNumber_Add(empty.ptr(), value.ptr());
  if (!joined) throw py::error_already_set();
  return str(py::reinterpret_steal<py::object>(joined));
}

std::string repr(py::handle value) { return py::repr(value).cast<std::string>(); }

py::str format(py::handle value, const char* spec) {
  PyObject* text = PyObject_Format(value.ptr(), py::str(spec).ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string fixed(py::handle number, int decimals) {
  return str(format(number, ("." + std::to_string(decimals) + "f").c_str()));
}

py::object round_to(py::handle number, int ndigits) {
  return py::module_::import("builtins").attr("round")(number, ndigits);
}

std::string key_list(py::handle mapping) { return str(py::list(mapping.attr("keys")())); }

py::object strip(py::handle text) { return text.attr("strip")(); }

py::object strip_or_empty(py::handle text) { return truthy(text) ? strip(text) : py::str(""); }

bool has_text(py::handle text) { return truthy(strip_or_empty(text)); }

bool has_attr(py::handle value, const char* name) {
  PyObject* found = PyObject_GetAttrString(value.ptr(), name);
  if (found) {
    Py_DECREF(found);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

py::object attr_or_none(py::handle value, const char* name) {
  PyObject* found = PyObject_GetAttrString(value.ptr(), name);
  if (found) return py::reinterpret_steal<py::object>(found);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

bool truthy(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

py::str path_suffix(py::handle path) {
  py::object trimmed = path.attr("rstrip")("/");
  py::str name = trimmed.attr("rpartition")("/")[py::int_(2)];
  const py::ssize_t dot = py::int_(name.attr("rfind")(".")).cast<py::ssize_t>();
  const py::ssize_t length = PyUnicode_GetLength(name.ptr());
  if (length < 0) throw py::error_already_set();
  if (dot <= 0 || dot >= length - 1) return py::str("");
  return py::str(name[py::slice(dot, length, 1)]);
}

py::object to_int(py::handle value) {
  PyObject* result = PyNumber_Long(value.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

bool equals(py::handle value, const char* text) {
  int result = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

bool compare(py::handle a, int op, py::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

void print(const std::string& line) { py::print(py::str(line)); }

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

void raise_wrapped(py::error_already_set& error, const std::string& prefix) {
  std::string text = prefix + str(error.value());
  py::raise_from(error, PyExc_RuntimeError, text.c_str());
  throw py::error_already_set();
}

}  // namespace vesk
