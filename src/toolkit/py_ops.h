// The interpreter's operations on values: truth, comparison, int(), attribute reads, and the
// guards that a step wrapped in `try ... except Exception` needs.
#pragma once

#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>
#include <string>

namespace vesk {
namespace py = pybind11;

bool truthy(py::handle value);                     // bool(value)
py::object to_int(py::handle value);               // int(value): "6" gives 6, True gives 1
bool equals(py::handle value, const char* text);   // value == text
bool compare(py::handle a, int op, py::handle b);  // a <op> b, op one of Py_LT ... Py_GE
py::object strip_or_empty(py::handle text);        // (text or "").strip()
bool has_text(py::handle text);  // a text with a non-blank character: bool((text or "").strip())

// Whether value.<name> can be read: an Exception of the lookup counts as no attribute (without
// the "Exception ignored" report that PyObject_HasAttr gives on 3.13); interrupts pass.
bool has_attr(py::handle value, const char* name);
// value.<name>, or None where has_attr would say there is none; interrupts pass.
py::object attr_or_none(py::handle value, const char* name);
// hasattr(value, name) as the builtin answers it: only an AttributeError means there is no such
// attribute; any other error of the lookup passes.
bool builtin_hasattr(py::handle value, const char* name);

// folder / name, as the path type (pathlib.Path) joins them.
py::object path_join(py::handle folder, py::handle name);

// Whether an error raised by the interpreter is an Exception (not an interrupt or exit).
bool is_exception(const py::error_already_set& e);

// str(error), or "<exception str() failed>" (the interpreter's own stand-in) when str() itself
// raises an Exception.
py::object exception_text(py::handle error);

// Runs `step` as `try: step() except Exception: pass` would; true when it completed.
template <typename F>
bool swallow_exceptions(F&& step) {
  try {
    step();
    return true;
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
  } catch (py::builtin_exception&) {
  }
  return false;
}

// Runs `step`; when it raises an Exception (or a C++ error that would reach the interpreter as
// one), calls failed(text) with the error's exception_text. Interrupts and exits pass. True when
// the step completed.
template <typename Step, typename Failed>
bool on_exception(Step&& step, Failed&& failed) {
  py::object text;
  try {
    step();
    return true;
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    text = exception_text(e.value());
  } catch (py::builtin_exception& e) {
    text = py::str(e.what());
  } catch (const std::bad_alloc&) {
    text = py::str("");  // str(MemoryError())
  } catch (const std::exception& e) {
    text = py::str(e.what());  // a RuntimeError to the interpreter
  }
  failed(text);
  return false;
}

// Raises RuntimeError(prefix + str(error)) with `error` as its cause.
[[noreturn]] void raise_wrapped(py::error_already_set& error, const std::string& prefix);

// Runs `step` as `try: step() except Exception as e: raise RuntimeError(prefix + str(e)) from e`
// would: interrupts and exits pass unchanged.
template <typename F>
auto wrap_exceptions(const std::string& prefix, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    raise_wrapped(e, prefix);
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set error;
    raise_wrapped(error, prefix);
  }
}

}  // namespace vesk
