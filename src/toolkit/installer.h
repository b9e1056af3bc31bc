// First-use installs of client libraries with the running interpreter's package installer.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/py_ops.h"

namespace vesk {
namespace py = pybind11;

// Prints `notice`, then runs [sys.executable, "-m", "pip", "install", requirement] through
// subprocess.run with check=True and capture_output=True: no shell, the installer's output is
// kept out of the console, and a non-zero exit raises CalledProcessError.
void pip_install(const std::string& notice, const char* requirement);

// The errors of a library's import that mean "install it": an ImportError (or a subclass) only,
// or any Exception (an installed version whose import or first use fails too).
enum class InstallWhen { kImportError, kAnyException };

// Runs `import_step`, then check(its result); when either raises an error that `when` names,
// installs `requirement` (notice, installer) and runs `import_step` again, without the check.
// Other errors pass unchanged.
template <typename Import, typename Check>
auto import_or_install(const std::string& notice, const char* requirement, InstallWhen when,
                       Import&& import_step, Check&& check) -> decltype(import_step()) {
  try {
    auto imported = import_step();
    check(imported);
    return imported;
  } catch (py::error_already_set& e) {
    const bool install =
        when == InstallWhen::kImportError ? e.matches(PyExc_ImportError) : is_exception(e);
    if (!install) throw;
  }
  pip_install(notice, requirement);
  return import_step();
}

template <typename Import>
auto import_or_install(const std::string& notice, const char* requirement, InstallWhen when,
                       Import&& import_step) -> decltype(import_step()) {
  return import_or_install(notice, requirement, when, import_step, [](const auto&) {});
}

}  // namespace vesk
