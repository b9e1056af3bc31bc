// The pack's one PNG writer, on libspng. It writes 8-bit pictures of one to four channels in
// the mode that Pillow's fromarray gives their array shape: height × width is "L", and
// height × width × 2, 3 or 4 is "LA", "RGB" or "RGBA". compress_level 0 stores the rows
// unfiltered in uncompressed deflate blocks; compress_level 1 chooses a filter for every row
// and deflates at zlib's level 1.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk {
namespace py = pybind11;

// An 8-bit picture in memory, row after row; the caller keeps the bytes alive.
struct Pixels {
  const std::uint8_t* data = nullptr;
  std::size_t height = 0, width = 0, channels = 0;
  std::size_t row_stride = 0;  // bytes from the start of one row to the next
};

// A failure of the encoder itself (a picture PNG cannot hold, libspng's own errors).
class PngError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole PNG file in memory.
struct PngData {
  std::unique_ptr<std::uint8_t, void (*)(void*)> bytes{nullptr, std::free};
  std::size_t size = 0;
};

// Encodes `pixels` at compress_level 0 or 1; `threads` threads choose the row filters of
// level 1. Pure C++ (call it without the GIL); throws PngError or std::bad_alloc.
PngData encode_png(const Pixels& pixels, int compress_level, unsigned threads = 1);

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

// Writes a whole file in one go, replacing an existing one; 0 or the errno of the failure.
// A file that this call created is removed again when writing it fails. Pure C++.
int write_file(const std::string& path, const std::uint8_t* data, std::size_t size);

// Raises the OSError (FileNotFoundError, PermissionError ...) of `error_number` for `path`.
[[noreturn]] void raise_os_error(int error_number, const FsPath& path);

// Encodes `pixels` and writes them to `path` (str or path-like), without the GIL. Encoder
// failures raise ValueError after `tag`; file-system failures raise the OSError that open()
// or write() would.
void save_png(py::handle path, const Pixels& pixels, int compress_level, const std::string& tag);
void save_png(py::handle path, const py::array& pixels, int compress_level, const std::string& tag);

// The PNG files of a batch of pictures: worker threads fill and encode the pictures ahead of
// the calling thread, without the GIL, while the calling thread writes the files one after the
// other in its own order, with whatever Python work lies between them. Only the calling thread
// writes, so a failure at one file leaves exactly the files written before it.
class PngBatch {
 public:
  // `count` pictures of height × width × channels bytes; fill(index, out) writes picture
  // `index` into `out` (on a worker thread, without the GIL). Every picture is encoded at each
  // compress level of `levels`.
  PngBatch(std::size_t count, std::size_t height, std::size_t width, std::size_t channels,
           std::vector<int> levels, std::function<void(std::size_t, std::uint8_t*)> fill);
  ~PngBatch();
  PngBatch(const PngBatch&) = delete;
  PngBatch& operator=(const PngBatch&) = delete;

  // Waits for picture `index` and writes its PNG of levels[slot] to `path`. Pictures are
  // written in increasing order; a picture's memory is freed after the write of its last slot.
  void write(std::size_t index, std::size_t slot, py::handle path, const std::string& tag);

 private:
  struct Item {
    bool ready = false;
    std::vector<PngData> files;
    std::size_t written = 0;
    std::string error;  // an encoder failure
    bool out_of_memory = false;
  };

  void work();
  void encode(std::size_t index, unsigned threads);  // fills items_[index], marks it ready

  std::size_t height_, width_, channels_;
  std::vector<int> levels_;
  std::function<void(std::size_t, std::uint8_t*)> fill_;
  unsigned threads_per_picture_ = 1;
  std::size_t window_ = 1;  // pictures encoded ahead of the oldest one not yet written

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Item> items_;
  std::size_t next_ = 0;      // the next picture a worker takes
  std::size_t consumed_ = 0;  // pictures whose files are all written
  bool cancelled_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vesk
