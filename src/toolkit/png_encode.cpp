#include "toolkit/png_encode.h"

#include <errno.h>
#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "toolkit/checksums.h"
#include "toolkit/parallel.h"
#include "toolkit/png_filter.h"

namespace vesk {

namespace {

// libspng's IDAT chunk: the zlib stream is cut into chunks of this many bytes, the last one
// shorter.
constexpr std::size_t kIdatSize = 8192;
// Rows are filled, filtered and deflated in bands of about this many bytes, which stay in the
// caches between the steps.
constexpr std::size_t kBandBytes = std::size_t(512) << 10;
// A thread per this many bytes of picture at the most: below it, starting one costs more than
// it saves.
constexpr std::size_t kBytesPerThread = std::size_t(256) << 10;
// Files are written in pieces of about this size.
constexpr std::size_t kFilePiece = std::size_t(1) << 20;

[[noreturn]] void fail(int spng_code) { throw PngError(spng_strerror(spng_code)); }

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

struct Geometry {
  std::size_t height, width, channels;
  std::size_t row;  // bytes per row
  std::uint8_t color;
  int level;  // zlib's: 0 stored, 1 fastest
};

Geometry check_picture(std::size_t height, std::size_t width, std::size_t channels,
                       int compress_level) {
  if (width == 0 || height == 0) {
    throw PngError("a PNG needs at least one row and one column, got " + std::to_string(height) +
                   " × " + std::to_string(width));
  }
  if (width > INT32_MAX || height > INT32_MAX) {
    throw PngError("the picture is too large for a PNG");
  }
  static const std::uint8_t colors[] = {0, SPNG_COLOR_TYPE_GRAYSCALE,
                                        SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, SPNG_COLOR_TYPE_TRUECOLOR,
                                        SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  if (channels < 1 || channels > 4) {
    throw PngError("a PNG holds 1 to 4 channels, not " + std::to_string(channels));
  }
  // libspng's limit: a row with its filter byte must fit 32 bits.
  if (width * channels + 1 > UINT32_MAX) fail(SPNG_EOVERFLOW);
  return {height, width, channels, width * channels, colors[channels], compress_level == 0 ? 0 : 1};
}

// A write to the file failed with this errno.
struct WriteFailed {
  int error;
};

// Where the file goes: a buffer in memory that grows, or a buffer written out to a file in
// pieces whenever it holds one.
class Output {
 public:
  explicit Output(std::size_t expected) : capacity_(std::max<std::size_t>(expected, 4096)) {
    data_ = static_cast<std::uint8_t*>(std::malloc(capacity_));
    if (!data_) fail(SPNG_EMEM);
  }
  ~Output() { std::free(data_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // From now on the bytes go to `fd` (the buffer has room for a piece and a chunk).
  void write_to(int fd) { fd_ = fd; }

  // Room for n more bytes at the end; what it returns stays valid until the next call.
  std::uint8_t* room(std::size_t n) {
    if (fd_ >= 0 && size_ >= kFilePiece) write_out();
    if (size_ + n > capacity_) {
      if (fd_ >= 0) write_out();
      if (size_ + n > capacity_) grow(size_ + n);
    }
    return data_ + size_;
  }
  void advance(std::size_t n) { size_ += n; }
  void put(const void* bytes, std::size_t n) {
    std::memcpy(room(n), bytes, n);
    advance(n);
  }

  // The file's last piece.
  void finish() {
    if (fd_ >= 0) write_out();
  }

  PngData release() {
    PngData out;
    out.bytes.reset(data_);
    out.size = size_;
    data_ = nullptr;
    return out;
  }

 private:
  void grow(std::size_t needed) {
    std::size_t capacity = capacity_;
    while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
    void* bigger = std::realloc(data_, capacity);
    if (!bigger) fail(SPNG_EMEM);
    data_ = static_cast<std::uint8_t*>(bigger);
    capacity_ = capacity;
  }

  void write_out() {
    const std::uint8_t* p = data_;
    std::size_t left = size_;
    while (left > 0) {
      const ssize_t done = ::write(fd_, p, std::min<std::size_t>(left, 1u << 30));
      if (done < 0) {
        if (errno == EINTR) continue;
        throw WriteFailed{errno};
      }
      p += done;
      left -= static_cast<std::size_t>(done);
    }
    size_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0, capacity_;
  int fd_ = -1;
};

// The IDAT chunks: rows (filter byte and row) deflated one at a time with Z_NO_FLUSH, as
// libspng feeds zlib, straight into 8 KiB chunks. zlib runs raw (no zlib wrapper) so that it
// need not sum the input: the two header bytes and the Adler-32 trailer are written here, the
// same bytes zlib would write, so the chunks are those of libspng's stream cut every 8 KiB.
class IdatWriter {
 public:
  IdatWriter(Output& out, int level) : out_(out) {
    // windowBits 15, memLevel 8, default strategy: libspng's settings for these files.
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      fail(SPNG_EZLIB_INIT);
    }
  }
  ~IdatWriter() { deflateEnd(&z_); }
  IdatWriter(const IdatWriter&) = delete;
  IdatWriter& operator=(const IdatWriter&) = delete;

  // Opens the first chunk with the zlib header: deflate, 32 KiB window, the fastest levels.
  void start() {
    open_chunk();
    chunk_[8] = 0x78;
    chunk_[9] = 0x01;
    used_ = 2;
  }

  // `count` rows of `size` bytes each (filter byte first), one after the other.
  void add(const std::uint8_t* rows, std::size_t count, std::size_t size) {
    adler_ = adler32_of(adler_, rows, count * size);
    for (std::size_t r = 0; r < count; ++r, rows += size) {
      z_.next_in = const_cast<Bytef*>(rows);
      z_.avail_in = static_cast<uInt>(size);
      do {
        if (deflate_into_chunk(Z_NO_FLUSH) != Z_OK) fail(SPNG_EZLIB);
      } while (z_.avail_in != 0);
    }
  }

  void finish() {
    z_.avail_in = 0;
    for (;;) {
      const int ret = deflate_into_chunk(Z_FINISH);
      if (ret == Z_STREAM_END) break;
      if (ret != Z_OK && ret != Z_BUF_ERROR) fail(SPNG_EZLIB);
    }
    const std::uint8_t trailer[4] = {
        static_cast<std::uint8_t>(adler_ >> 24), static_cast<std::uint8_t>(adler_ >> 16),
        static_cast<std::uint8_t>(adler_ >> 8), static_cast<std::uint8_t>(adler_)};
    for (std::uint8_t b : trailer) {
      make_room();
      chunk_[8 + used_++] = b;
    }
    close_chunk();
  }

 private:
  int deflate_into_chunk(int flush) {
    make_room();
    z_.next_out = chunk_ + 8 + used_;
    z_.avail_out = static_cast<uInt>(kIdatSize - used_);
    const int ret = deflate(&z_, flush);
    used_ = kIdatSize - z_.avail_out;
    return ret;
  }

  // A full chunk is closed and the next one opened only when more bytes come, so that no
  // empty chunk ends the stream.
  void make_room() {
    if (used_ == kIdatSize) {
      close_chunk();
      open_chunk();
    }
  }

  void open_chunk() {
    chunk_ = out_.room(kIdatSize + 12);
    used_ = 0;
  }

  void close_chunk() {
    put32(chunk_, static_cast<std::uint32_t>(used_));
    std::memcpy(chunk_ + 4, "IDAT", 4);
    put32(chunk_ + 8 + used_, crc32_of(0, chunk_ + 4, used_ + 4));
    out_.advance(used_ + 12);
    chunk_ = nullptr;
  }

  Output& out_;
  z_stream z_{};
  std::uint8_t* chunk_ = nullptr;  // the open chunk's length field
  std::size_t used_ = 0;           // its data bytes
  std::uint32_t adler_ = 1;
};

void write_chunk(Output& out, const char* type, const std::uint8_t* data, std::uint32_t size) {
  std::uint8_t* p = out.room(size + 12);
  put32(p, size);
  std::memcpy(p + 4, type, 4);
  if (size) std::memcpy(p + 8, data, size);
  put32(p + 8 + size, crc32_of(0, p + 4, size + 4));
  out.advance(size + 12);
}

// The rows of a picture: whole in memory, or filled band by band.
struct RowSource {
  const std::uint8_t* data = nullptr;  // the picture in memory, or null
  std::size_t stride = 0;
  const PngRowFill* fill = nullptr;
};

// The encoding of one picture: its buffers and zlib state are taken when it is made, so that
// write_png_rows opens the file only once nothing but the rows and the writes can fail.
class Encoder {
 public:
  Encoder(const Geometry& g, const RowSource& source, unsigned threads, Output& out)
      : g_(g),
        source_(source),
        out_(out),
        team_(static_cast<unsigned>(
            std::clamp<std::size_t>(g.height * g.row / kBytesPerThread, 1, std::max(1u, threads)))),
        idat_(out, g.level) {
    const std::size_t line = g.row + 1;
    band_ = std::max<std::size_t>(team_.size(), kBandBytes / line);
    band_ = std::min(band_ + (team_.size() - band_ % team_.size()) % team_.size(), g.height);
    lines_.resize(band_ * line);
    if (g.level != 0) {
      // Level 1 reads raw rows with the row above: a band buffer (with the last row of the
      // band before) when they are filled, and a row of zeros above the first.
      zeros_.assign(g.row, 0);
      if (!source.data) raw_.resize((band_ + 1) * g.row);
    }
  }

  void run() {
    static const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    out_.put(signature, 8);
    std::uint8_t ihdr[13];
    put32(ihdr, static_cast<std::uint32_t>(g_.width));
    put32(ihdr + 4, static_cast<std::uint32_t>(g_.height));
    ihdr[8] = 8;  // bits per channel
    ihdr[9] = g_.color;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    write_chunk(out_, "IHDR", ihdr, 13);
    idat_.start();
    for (std::size_t first = 0; first < g_.height; first += band_) {
      const std::size_t end = std::min(first + band_, g_.height);
      g_.level == 0 ? store_band(first, end) : filter_band(first, end);
      idat_.add(lines_.data(), end - first, g_.row + 1);
    }
    idat_.finish();
    write_chunk(out_, "IEND", nullptr, 0);
  }

 private:
  // Rows at least per thread in a loop over rows.
  std::size_t min_rows() const { return std::max<std::size_t>(1, (16u << 10) / (g_.row + 1)); }

  // Rows [first, end) into `out`, `stride` apart.
  void fill(std::size_t first, std::size_t end, std::uint8_t* out, std::size_t stride) {
    team_.run(end - first, min_rows(), [&](std::size_t begin, std::size_t stop) {
      if (source_.data) {
        for (std::size_t r = begin; r < stop; ++r) {
          std::memcpy(out + r * stride, source_.data + (first + r) * source_.stride, g_.row);
        }
      } else {
        (*source_.fill)(first + begin, first + stop, out + begin * stride, stride);
      }
    });
  }

  // Level 0: each row is its filter byte (0, none) and its bytes.
  void store_band(std::size_t first, std::size_t end) {
    const std::size_t line = g_.row + 1;
    for (std::size_t r = 0; r < end - first; ++r) lines_[r * line] = 0;
    fill(first, end, lines_.data() + 1, line);
  }

  // Level 1: each row with its filter chosen and applied.
  void filter_band(std::size_t first, std::size_t end) {
    const std::uint8_t* rows;  // row `first` of the band; the row above it comes before
    std::size_t stride;
    if (source_.data) {
      rows = source_.data + first * source_.stride;
      stride = source_.stride;
    } else {
      // Slot 0 keeps the last row of the band before.
      if (first > 0) std::memcpy(raw_.data(), raw_.data() + band_ * g_.row, g_.row);
      fill(first, end, raw_.data() + g_.row, g_.row);
      rows = raw_.data() + g_.row;
      stride = g_.row;
    }
    const std::size_t line = g_.row + 1;
    team_.run(end - first, min_rows(), [&](std::size_t begin, std::size_t stop) {
      for (std::size_t r = begin; r < stop; ++r) {
        const std::uint8_t* row = rows + r * stride;
        const std::uint8_t* prior = first + r == 0 ? zeros_.data() : row - stride;
        const int type = choose_filter(row, prior, g_.row, g_.channels);
        std::uint8_t* out = lines_.data() + r * line;
        out[0] = static_cast<std::uint8_t>(type);
        apply_filter(type, row, prior, g_.row, g_.channels, out + 1);
      }
    });
  }

  Geometry g_;
  RowSource source_;
  Output& out_;
  ThreadTeam team_;
  IdatWriter idat_;
  std::size_t band_ = 1;  // rows
  std::vector<std::uint8_t> lines_, raw_, zeros_;
};

// What the file of a picture will about take: level 0 stores the rows with a little framing;
// level 1 starts at half and grows.
std::size_t expected_size(const Geometry& g) {
  const std::size_t raw = g.height * (g.row + 1);
  return g.level == 0 ? raw + raw / 4096 + 1024 : raw / 2 + 4096;
}

PngData encode(const Geometry& g, const RowSource& source, unsigned threads) {
  Output out(expected_size(g));
  Encoder encoder(g, source, threads, out);
  encoder.run();
  return out.release();
}

}  // namespace

PngData encode_png(const Pixels& px, int compress_level, unsigned threads) {
  const Geometry g = check_picture(px.height, px.width, px.channels, compress_level);
  RowSource source;
  source.data = px.data;
  source.stride = px.row_stride;
  return encode(g, source, threads);
}

PngData encode_png_rows(std::size_t height, std::size_t width, std::size_t channels,
                        int compress_level, const PngRowFill& fill, unsigned threads) {
  const Geometry g = check_picture(height, width, channels, compress_level);
  RowSource source;
  source.fill = &fill;
  return encode(g, source, threads);
}

int write_png_rows(const std::string& path, std::size_t height, std::size_t width,
                   std::size_t channels, int compress_level, const PngRowFill& fill,
                   unsigned threads) {
  const Geometry g = check_picture(height, width, channels, compress_level);
  RowSource source;
  source.fill = &fill;
  Output out(kFilePiece + kIdatSize + 64);
  Encoder encoder(g, source, threads, out);
  bool created = true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return errno;
  auto give_up = [&] {
    ::close(fd);
    if (created) ::unlink(path.c_str());
  };
  int error = 0;
  try {
    out.write_to(fd);
    encoder.run();
    out.finish();
  } catch (const WriteFailed& failed) {
    error = failed.error;
  } catch (...) {
    give_up();
    throw;
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0 && created) ::unlink(path.c_str());
  return error;
}

int write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  bool created = true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return errno;
  int error = 0;
  while (size > 0) {
    const ssize_t done = ::write(fd, data, std::min<std::size_t>(size, 1u << 30));
    if (done < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0 && created) ::unlink(path.c_str());
  return error;
}

PngBatch::PngBatch(std::size_t count, std::size_t height, std::size_t width, std::size_t channels,
                   std::vector<int> levels, std::function<void(std::size_t, std::uint8_t*)> fill,
                   unsigned threads)
    : PngBatch(count, height, width, channels, std::move(levels), std::move(fill), RowFill(),
               threads) {}

PngBatch::PngBatch(std::size_t count, std::size_t height, std::size_t width, std::size_t channels,
                   std::vector<int> levels, RowFill fill, unsigned threads)
    : PngBatch(count, height, width, channels, std::move(levels), nullptr, std::move(fill),
               threads) {}

PngBatch::PngBatch(std::size_t count, std::size_t height, std::size_t width, std::size_t channels,
                   std::vector<int> levels, std::function<void(std::size_t, std::uint8_t*)> fill,
                   RowFill row_fill, unsigned threads)
    : height_(height),
      width_(width),
      channels_(channels),
      levels_(std::move(levels)),
      fill_(std::move(fill)),
      row_fill_(std::move(row_fill)),
      threads_(std::max(1u, threads)),
      items_(count) {
  start_workers();
}

void PngBatch::start_workers() {
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(threads_, items_.size()));
  // A batch smaller than the pool shares the rest of the threads out to each picture's filters.
  threads_per_picture_ = std::max(1u, threads_ / std::max(1u, workers));
  // Pictures taken and not yet written: one per worker.
  window_ = std::max(1u, workers);
  try {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Whatever threads could start do the work; with none, write() encodes on the caller.
  }
}

PngBatch::~PngBatch() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void PngBatch::work() {
  for (;;) {
    std::size_t index;
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] {
        return cancelled_ || next_ >= items_.size() || next_ < consumed_ + window_;
      });
      if (cancelled_ || next_ >= items_.size()) return;
      index = next_++;
    }
    encode(index, threads_per_picture_);
  }
}

void PngBatch::encode(std::size_t index, unsigned threads) {
  std::vector<PngData> files;
  std::string error;
  bool out_of_memory = false;
  try {
    if (row_fill_) {
      const PngRowFill rows = [&](std::size_t first, std::size_t end, std::uint8_t* out,
                                  std::size_t stride) {
        row_fill_(index, first, end, out, stride);
      };
      for (int level : levels_) {
        files.push_back(encode_png_rows(height_, width_, channels_, level, rows, threads));
      }
    } else {
      std::vector<std::uint8_t> pixels(height_ * width_ * channels_);
      fill_(index, pixels.data());
      Pixels px{pixels.data(), height_, width_, channels_, width_ * channels_};
      for (int level : levels_) files.push_back(encode_png(px, level, threads));
    }
  } catch (const PngError& e) {
    error = e.what();
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    Item& item = items_[index];
    item.files = std::move(files);
    item.error = std::move(error);
    item.out_of_memory = out_of_memory;
    item.ready = true;
  }
  changed_.notify_all();
}

int PngBatch::write(std::size_t index, std::size_t slot, const std::string& path) {
  if (index >= items_.size() || slot >= levels_.size()) {
    throw std::out_of_range("no such picture in the PNG batch");
  }
  Item* item;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (workers_.empty() && !items_[index].ready) {
      // No worker thread: the picture is encoded here.
      guard.unlock();
      encode(index, threads_);
      guard.lock();
    }
    changed_.wait(guard, [&] { return items_[index].ready; });
    item = &items_[index];
  }
  if (item->out_of_memory) throw std::bad_alloc();
  if (!item->error.empty()) throw PngError(item->error);
  const PngData& png = item->files[slot];
  const int error = write_file(path, png.bytes.get(), png.size);
  if (error != 0) return error;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (++item->written == levels_.size()) {
      item->files.clear();
      consumed_ = std::max(consumed_, index + 1);
    }
  }
  changed_.notify_all();
  return 0;
}

}  // namespace vesk
