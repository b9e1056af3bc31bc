// Texts as the interpreter writes them: str(), format specs, round(), key lists, strip, and the
// one way the pack prints a line.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace vesk {
namespace py = pybind11;

std::string str(py::handle value);   // str(value)
std::string text(py::handle value);  // value as "" + value takes it: a TypeError unless a str
// value as "" + value takes it, kept as an interpreter string: the TypeError of the
// concatenation unless a str.
py::str as_text(py::handle value);
std::string repr(py::handle value);                   // repr(value)
py::str format(py::handle value, const char* spec);   // format(value, spec)
std::string fixed(py::handle number, int decimals);   // format(number, ".<decimals>f")
py::object round_to(py::handle number, int ndigits);  // round(number, ndigits)
std::string key_list(py::handle mapping);             // str(list(mapping.keys()))
std::string shape_text(py::handle value);             // str(tuple(value.shape))
py::object strip(py::handle text);                    // text.strip()
// The suffix of a "/"-separated path: from the last dot of its last component (a trailing
// "/" ignored) to the end, when that dot is neither the component's first nor its last
// character; else the empty text. Counted in characters, case kept.
py::str path_suffix(py::handle path);
py::list text_list(std::initializer_list<const char*> items);  // a new list of these texts

namespace detail {
inline py::object piece(const char* text) { return py::str(text); }
inline py::object piece(const std::string& text) { return py::str(text); }
inline py::object piece(py::handle value) { return py::str(value); }
}  // namespace detail

// "".join(str(part) for part in parts), kept as an interpreter string end to end so that a
// path with any character the host allows prints and serialises as the interpreter would. A C++
// text is taken as UTF-8.
template <typename... Parts>
py::str concat(const Parts&... parts) {
  py::list items;
  (items.append(detail::piece(parts)), ...);
  return py::str("").attr("join")(items);
}

// One line on sys.stdout, where the host captures it: the parts joined as concat() joins them.
template <typename... Parts>
void say(const Parts&... parts) {
  py::print(concat(parts...));
}

}  // namespace vesk
