#include "toolkit/installer.h"

#include "toolkit/py_text.h"

namespace vesk {

using namespace pybind11::literals;

void pip_install(const std::string& notice, const char* requirement) {
  py::module_ subprocess = py::module_::import("subprocess");
  py::module_ sys = py::module_::import("sys");
  say(notice);
  py::list command;
  command.append(sys.attr("executable"));
  for (const char* word : {"-m", "pip", "install"}) command.append(py::str(word));
  command.append(py::str(requirement));
  subprocess.attr("run")(command, "check"_a = true, "capture_output"_a = true);
}

}  // namespace vesk
