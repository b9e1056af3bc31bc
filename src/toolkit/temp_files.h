// Temporary files in the folder that the interpreter's tempfile uses, removed on
// every path out of the scope that made them; and the random letters of file names.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vesk {
namespace py = pybind11;

// tempfile.NamedTemporaryFile(suffix=suffix, delete=False); the file is removed when
// this object goes out of scope, whatever happened in between.
class TempFile {
 public:
  explicit TempFile(const char* suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  void close();

 private:
  py::object handle_;
  std::string path_;
};

// tempfile.mkdtemp(); the folder and everything in it are removed at scope exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Five letters drawn with random.choice from the lowercase alphabet.
std::string random_letters(py::handle random_module);

}  // namespace vesk
