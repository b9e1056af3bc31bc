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
  explicit TempFile(const std::string& suffix) : TempFile(suffix.c_str()) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  void write(py::handle data);  // handle.write(data), while the file is open
  void close();

  // os.unlink(path) now, an Exception of the removal ignored; an interrupt passes, and the
  // destructor still removes the file. Removes at most once.
  void remove();

 private:
  py::object handle_;
  std::string path_;
  bool removed_ = false;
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
