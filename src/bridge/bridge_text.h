// Texts of the project bridge, kept as interpreter strings end to end so that paths
// with any characters the host allows print and serialise as the interpreter would.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace project_drop {
namespace py = pybind11;

inline py::object piece(const char* text) { return py::str(text); }
inline py::object piece(const std::string& text) { return py::str(text); }
inline py::object piece(py::handle value) { return py::str(value); }

// "".join(str(part) for part in parts)
template <typename... Parts>
py::str cat(const Parts&... parts) {
  py::list items;
  (items.append(piece(parts)), ...);
  return py::str("").attr("join")(items);
}

// One printed line on sys.stdout.
template <typename... Parts>
void say(const Parts&... parts) {
  py::print(cat(parts...));
}

// folder / name, the host path type's join.
inline py::object join(py::handle folder, py::handle name) {
  PyObject* joined = PyNumber_TrueDivide(folder.ptr(), name.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

}  // namespace project_drop
