// Texts as the interpreter writes them: str(), format specs, round(), key lists.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vesk {
namespace py = pybind11;

std::string str(py::handle value);   // str(value)
std::string text(py::handle value);  // value as "" + value takes it: a TypeError unless a str
std::string repr(py::handle value);  // repr(value)
py::str format(py::handle value, const char* spec);   // format(value, spec)
std::string fixed(py::handle number, int decimals);   // format(number, ".<decimals>f")
py::object round_to(py::handle number, int ndigits);  // round(number, ndigits)
std::string key_list(py::handle mapping);             // str(list(mapping.keys()))
py::object strip(py::handle text);                    // text.strip()
py::object strip_or_empty(py::handle text);           // (text or "").strip()
bool has_text(py::handle text);  // a text with a non-blank character: bool((text or "").strip())
bool truthy(py::handle value);   // bool(value)
// Whether value.<name> can be read: an Exception of the lookup counts as no attribute (without
// the "Exception ignored" report that PyObject_HasAttr gives on 3.13); interrupts pass.
bool has_attr(py::handle value, const char* name);
// value.<name>, or None where has_attr would say there is none; interrupts pass.
py::object attr_or_none(py::handle value, const char* name);
// The suffix of a "/"-separated path: from the last dot of its last component (a trailing
// "/" ignored) to the end, when that dot is neither the component's first nor its last
// character; else the empty text. Counted in characters, case kept.
py::str path_suffix(py::handle path);
py::object to_int(py::handle value);               // int(value): "6" gives 6, True gives 1
bool equals(py::handle value, const char* text);   // value == text
bool compare(py::handle a, int op, py::handle b);  // a <op> b, op one of Py_LT ... Py_GE

// One line on sys.stdout, where the host captures it.
void print(const std::string& line);

// Whether an error raised by the interpreter is an Exception (not an interrupt or exit).
bool is_exception(const py::error_already_set& e);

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
