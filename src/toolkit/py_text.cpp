/*
 * Builds texts through the interpreter's own operations, so that they match what Python code would
 * show. str() is the way from an interpreter text to UTF-8 bytes for text(), fixed(), key_list()
 * and shape_text(), so a lone surrogate raises in each of them.
 */
#include "toolkit/py_text.h"

namespace vesk {

// The interpreter's own UnicodeEncodeError for a text that UTF-8 cannot hold (a lone
// surrogate), where pybind11's cast would raise an unclear cast error.
std::string str(py::handle value) {
  py::str text(value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  // The buffer belongs to the local `text`, so it is copied; passing the size keeps embedded NULs.
  return std::string(data, static_cast<std::size_t>(size));
}

py::str as_text(py::handle value) {
  py::str empty("");
  PyObject* joined = PyNumber_Add(empty.ptr(), value.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

std::string text(py::handle value) { return str(as_text(value)); }

std::string repr(py::handle value) { return py::repr(value).cast<std::string>(); }

py::str format(py::handle value, const char* spec) {
  PyObject* text = PyObject_Format(value.ptr(), py::str(spec).ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string fixed(py::handle number, int decimals) {
  // With 2 decimals the spec is ".2f", so 2.5 gives "2.50".
  return str(format(number, ("." + std::to_string(decimals) + "f").c_str()));
}

py::object round_to(py::handle number, int ndigits) {
  return py::module_::import("builtins").attr("round")(number, ndigits);
}

std::string key_list(py::handle mapping) { return str(py::list(mapping.attr("keys")())); }

// The tuple() drops a shape's own type, so its repr is the plain "(1, 64, 64, 3)".
std::string shape_text(py::handle value) { return str(py::tuple(value.attr("shape"))); }

py::object strip(py::handle text) { return text.attr("strip")(); }

py::str path_suffix(py::handle path) {
  py::object trimmed = path.attr("rstrip")("/");
  // Without a "/" rpartition leaves the whole text in item 2, so a bare file name works too.
  py::str name = trimmed.attr("rpartition")("/")[py::int_(2)];
  const py::ssize_t dot = py::int_(name.attr("rfind")(".")).cast<py::ssize_t>();
  const py::ssize_t length = PyUnicode_GetLength(name.ptr());
  if (length < 0) throw py::error_already_set();
  // rfind gives -1 for no dot, which `dot <= 0` covers along with ".env"; "name." fails the second
  // test. For "a/b.tar.gz/" the name is "b.tar.gz", dot 5 of length 8, giving ".gz".
  if (dot <= 0 || dot >= length - 1) return py::str("");
  return py::str(name[py::slice(dot, length, 1)]);
}

py::list text_list(std::initializer_list<const char*> items) {
  py::list list;
  for (const char* item : items) list.append(py::str(item));
  return list;
}

}  // namespace vesk
