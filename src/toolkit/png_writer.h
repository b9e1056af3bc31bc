// The Python side of the pack's one PNG writer (png_encode.h): pictures from uint8 arrays in
// the mode that Pillow's fromarray gives their array shape (height × width is "L", and
// height × width × 2, 3 or 4 is "LA", "RGB" or "RGBA"), file paths as the interpreter's open()
// takes them, and the Python errors of a failed write.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/arrays.h"
#include "toolkit/png_encode.h"

namespace vesk {
namespace py = pybind11;

// The channel count of a uint8 array as a PNG (1 for height × width, else its last axis);
// raises TypeError, after `tag`, for the shapes Pillow's fromarray has no mode for (one or
// more than four channels, other numbers of axes).
std::size_t png_channels(const std::vector<py::ssize_t>& shape, const std::string& tag);
std::size_t png_channels(const py::array& pixels, const std::string& tag);

// The picture of a C-contiguous uint8 array accepted by png_channels.
Pixels pixels_of(const py::array& pixels, const std::string& tag);

// A file path as the interpreter's open() takes it: os.fspath(path) for messages and the
// file-system encoding of it for the C library (ValueError for an embedded NUL).
struct FsPath {
  explicit FsPath(py::handle path);
  py::object name;
  std::string bytes;
};

// Raises the OSError (FileNotFoundError, PermissionError ...) of `error_number` for `path`.
[[noreturn]] void raise_os_error(int error_number, const FsPath& path);

// Encodes `pixels` and writes them to `path` (str or path-like), without the GIL. Encoder
// failures raise ValueError after `tag`; file-system failures raise the OSError that open()
// or write() would.
void save_png(py::handle path, const Pixels& pixels, int compress_level, const std::string& tag);
void save_png(py::handle path, const py::array& pixels, int compress_level, const std::string& tag);

// save_png on `threads` threads, with `alongside` (pure C++ work, run without the GIL) on a
// thread of its own while the picture is encoded and written; it has ended when this returns or
// raises, and what it throws is raised after the write, as save_png raises an encoder's failure.
void save_png(py::handle path, const Pixels& pixels, int compress_level, const std::string& tag,
              unsigned threads, const std::function<void()>& alongside);

// Writes a height × width × channels float picture (any strides, either byte order) under the
// pixel rule as a PNG to `path`, converting and encoding it band by band without the GIL, so that
// no whole 8-bit copy is made: the file save_png(path, to_pixels(values), ...) writes. Shapes and
// errors as save_png gives them.
void save_float_png(py::handle path, const FloatView& picture, int compress_level,
                    const std::string& tag);

// Writes an encoded PNG to `path` without the GIL; errors as save_png raises them.
void write_png_file(py::handle path, const PngData& png, const std::string& tag);

// Writes the PNG of picture `index` at levels[slot] of `batch` to `path` (see
// PngBatch::write), without the GIL; errors as save_png raises them.
void write_batch_png(PngBatch& batch, std::size_t index, std::size_t slot, py::handle path,
                     const std::string& tag);

// PNG files of every image of an IMAGE batch, encoded ahead on a pool of as many threads as the
// machine has cores, no more than the batch holds (PngBatch): picture i is images[i] under the
// pixel rule, and each is encoded at every level of `levels`.
class ImageBatchPngs {
 public:
  ImageBatchPngs(py::handle images, std::vector<int> levels, const std::string& tag);
  std::size_t size() const { return batch_->size(); }

  // Writes the PNG of picture `index` at levels[slot] to `path` (see PngBatch::write).
  void write(std::size_t index, std::size_t slot, py::handle path);

 private:
  std::string tag_;
  FloatView view_;  // the batch's values, kept alive for the workers
  std::unique_ptr<PngBatch> batch_;
};

}  // namespace vesk
