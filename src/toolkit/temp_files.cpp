#include "toolkit/temp_files.h"

#include <filesystem>
#include <system_error>

#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace vesk {

using namespace pybind11::literals;

namespace {

// The UTF-8 text of a name just made by tempfile. A name that UTF-8 cannot hold (a folder
// name with bytes that are not UTF-8, which the interpreter keeps as lone surrogates) raises
// the interpreter's UnicodeEncodeError, after `undo` has removed what was made.
template <typename Undo>
std::string made_name(py::handle name, Undo&& undo) {
  try {
    return str(name);
  } catch (...) {
    swallow_exceptions(undo);
    throw;
  }
}

}  // namespace

TempFile::TempFile(const char* suffix) {
  handle_ = py::module_::import("tempfile")
                .attr("NamedTemporaryFile")("suffix"_a = suffix, "delete"_a = false);
  py::object name = handle_.attr("name");
  path_ = made_name(name, [&] {
    handle_.attr("close")();
    py::module_::import("os").attr("unlink")(name);
  });
}

void TempFile::write(py::handle data) { handle_.attr("write")(data); }

void TempFile::close() {
  if (handle_) handle_.attr("close")();
}

void TempFile::remove() {
  if (removed_) return;
  swallow_exceptions([&] { py::module_::import("os").attr("unlink")(path_); });
  removed_ = true;
}

TempFile::~TempFile() {
  try {
    close();
  } catch (...) {
    // The file is removed below either way.
  }
  if (removed_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

TempDir::TempDir() {
  py::object name = py::module_::import("tempfile").attr("mkdtemp")();
  path_ = made_name(name, [&] { py::module_::import("os").attr("rmdir")(name); });
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string random_letters(py::handle random_module) {
  py::object choice = random_module.attr("choice");
  py::str alphabet("abcdefghijklmnopqrstuvwxyz");
  std::string letters;
  for (int i = 0; i < 5; ++i) letters += py::str(choice(alphabet)).cast<std::string>();
  return letters;
}

}  // namespace vesk
