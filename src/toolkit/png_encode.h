// PNG encoding and whole-file writes, for 8-bit pictures of one to four channels (grey, grey
// with alpha, RGB, RGBA). compress_level 0 stores the rows unfiltered in uncompressed deflate
// blocks; compress_level 1 chooses a filter for every row and deflates at zlib's level 1. The
// files are byte for byte those libspng writes with these settings (zlib driven row by row the
// way libspng drives it, in 8 KiB IDAT chunks). Pure C++: call it without the GIL.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk {

// An 8-bit picture in memory, row after row; the caller keeps the bytes alive.
struct Pixels {
  const std::uint8_t* data = nullptr;
  std::size_t height = 0, width = 0, channels = 0;
  std::size_t row_stride = 0;  // bytes from the start of one row to the next
};

// A failure of the encoder itself (a picture PNG cannot hold, zlib's errors), in libspng's
// words.
class PngError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole PNG file in memory.
struct PngData {
  std::unique_ptr<std::uint8_t, void (*)(void*)> bytes{nullptr, std::free};
  std::size_t size = 0;
};

// Encodes `pixels` at compress_level 0 or 1; `threads` threads filter the rows. Throws
// PngError or std::bad_alloc.
PngData encode_png(const Pixels& pixels, int compress_level, unsigned threads = 1);

// Writes rows [first, end) of a picture into `out`: row `first` first, each row's
// width × channels bytes, rows `stride` bytes apart. The encoders call it band by band, from
// several threads at once for rows that do not overlap; what it throws ends the encoding.
using PngRowFill =
    std::function<void(std::size_t first, std::size_t end, std::uint8_t* out, std::size_t stride)>;

// The PNG of a height × width × channels picture whose rows `fill` provides, band by band (a
// few hundred KiB at a time), so that no whole 8-bit copy of the picture is made: the same
// file as encode_png of the whole picture. Up to `threads` threads fill and filter each band.
PngData encode_png_rows(std::size_t height, std::size_t width, std::size_t channels,
                        int compress_level, const PngRowFill& fill, unsigned threads = 1);

// As encode_png_rows, writing the file to `path` as it is made (in pieces of about 1 MiB from
// one reused buffer) instead of holding it: 0 or the errno of the failed write. The picture is
// checked, and the memory taken, before the file is opened; an existing file is replaced. A
// file that this call created is removed again when writing or encoding it fails (the
// encoder's exception is then rethrown).
int write_png_rows(const std::string& path, std::size_t height, std::size_t width,
                   std::size_t channels, int compress_level, const PngRowFill& fill,
                   unsigned threads = 1);

// Writes a whole file in one go, replacing an existing one; 0 or the errno of the failure.
// A file that this call created is removed again when writing it fails.
int write_file(const std::string& path, const std::uint8_t* data, std::size_t size);

// The PNG files of a batch of pictures: worker threads fill and encode the pictures ahead of
// the calling thread, while the calling thread writes the files one after the other in its own
// order, with whatever other work lies between them. Only the calling thread writes, so a
// failure at one file leaves exactly the files written before it.
class PngBatch {
 public:
  // `count` pictures of height × width × channels bytes; fill(index, out) writes picture
  // `index` into `out` (on a worker thread). Every picture is encoded at each compress level of
  // `levels`. Up to `threads` workers, no more than there are pictures; each holds one 8-bit
  // picture at a time, and at most as many pictures as there are workers are encoded and
  // waiting to be written.
  PngBatch(std::size_t count, std::size_t height, std::size_t width, std::size_t channels,
           std::vector<int> levels, std::function<void(std::size_t, std::uint8_t*)> fill,
           unsigned threads);

  // Rows [first, end) of picture `index` into `out`, rows `stride` bytes apart, as PngRowFill
  // gives them (on a worker thread).
  using RowFill = std::function<void(std::size_t index, std::size_t first, std::size_t end,
                                     std::uint8_t* out, std::size_t stride)>;

  // The same batch with each picture's rows filled band by band at each level
  // (encode_png_rows), so that a worker holds no whole 8-bit picture, only its encoded files.
  PngBatch(std::size_t count, std::size_t height, std::size_t width, std::size_t channels,
           std::vector<int> levels, RowFill fill, unsigned threads);
  ~PngBatch();
  PngBatch(const PngBatch&) = delete;
  PngBatch& operator=(const PngBatch&) = delete;

  std::size_t size() const { return items_.size(); }
  std::size_t workers() const { return workers_.size(); }

  // Waits for picture `index` and writes its PNG of levels[slot] to `path`: 0 or the errno of
  // the write. The picture's encoder failure throws PngError (std::bad_alloc when out of
  // memory). Pictures are written in increasing order; a picture's files are freed after the
  // write of its last slot.
  int write(std::size_t index, std::size_t slot, const std::string& path);

 private:
  // The two public constructors: one of `fill` and `row_fill` is set.
  PngBatch(std::size_t count, std::size_t height, std::size_t width, std::size_t channels,
           std::vector<int> levels, std::function<void(std::size_t, std::uint8_t*)> fill,
           RowFill row_fill, unsigned threads);

  struct Item {
    bool ready = false;
    std::vector<PngData> files;
    std::size_t written = 0;
    std::string error;  // an encoder failure
    bool out_of_memory = false;
  };

  void start_workers();
  void work();
  void encode(std::size_t index, unsigned threads);  // fills items_[index], marks it ready

  std::size_t height_, width_, channels_;
  std::vector<int> levels_;
  std::function<void(std::size_t, std::uint8_t*)> fill_;  // or
  RowFill row_fill_;
  unsigned threads_ = 1;
  unsigned threads_per_picture_ = 1;
  std::size_t window_ = 1;  // pictures taken ahead of the oldest one not yet written

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Item> items_;
  std::size_t next_ = 0;      // the next picture a worker takes
  std::size_t consumed_ = 0;  // pictures whose files are all written
  bool cancelled_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vesk
