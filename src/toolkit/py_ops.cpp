/*
 * Wraps C-API calls so that a call which fails leaves as a py::error_already_set carrying the
 * pending Python error. The attribute readers share read_attr and differ only in which errors they
 * take to mean absence. The exception helpers serve the guards in the header, which let interrupts
 * through and turn the rest into text.
 */
#include "toolkit/py_ops.h"

#include "toolkit/py_text.h"

namespace vesk {

bool truthy(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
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

// None, "" and other false values never reach strip(); a true value without that method raises
// AttributeError. "  " is true, strips to "" and so fails has_text.
py::object strip_or_empty(py::handle text) {
  return truthy(text) ? text.attr("strip")() : py::str("");
}

bool has_text(py::handle text) { return truthy(strip_or_empty(text)); }

namespace {

// value.<name>, or a null handle when the lookup raised an error that `absent` matches (the
// error is cleared); any other error passes.
py::object read_attr(py::handle value, const char* name, PyObject* absent) {
  PyObject* found = PyObject_GetAttrString(value.ptr(), name);
  if (found) return py::reinterpret_steal<py::object>(found);
  if (!PyErr_ExceptionMatches(absent)) throw py::error_already_set();
  // The error indicator must be empty before returning normally, or a later interpreter call would
  // trip over this error.
  PyErr_Clear();
  return py::object();
}

}  // namespace

bool has_attr(py::handle value, const char* name) {
  return static_cast<bool>(read_attr(value, name, PyExc_Exception));
}

// An attribute that holds None and one that is missing give the same answer.
py::object attr_or_none(py::handle value, const char* name) {
  py::object found = read_attr(value, name, PyExc_Exception);
  return found ? found : py::none();
}

bool builtin_hasattr(py::handle value, const char* name) {
  return static_cast<bool>(read_attr(value, name, PyExc_AttributeError));
}

py::object path_join(py::handle folder, py::handle name) {
  PyObject* joined = PyNumber_TrueDivide(folder.ptr(), name.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object exception_text(py::handle error) {
  // The fallback stands unless str() succeeds, since a throw skips the assignment.
  py::object text = py::str("<exception str() failed>");
  swallow_exceptions([&] { text = py::str(error); });
  return text;
}

void raise_wrapped(py::error_already_set& error, const std::string& prefix) {
  std::string text = prefix + str(error.value());
  // raise_from only sets the new error, with the old one as its cause; the throw below picks it
  // up.
  py::raise_from(error, PyExc_RuntimeError, text.c_str());
  throw py::error_already_set();
}

}  // namespace vesk
