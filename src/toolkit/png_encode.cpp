#include "toolkit/png_encode.h"

#include <errno.h>
#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "toolkit/parallel.h"

namespace vesk {

namespace {

// zlib's Z_DEFAULT_STRATEGY (libspng's own default is Z_FILTERED): level 1 deflates as zlib's
// level 1 does, as Pillow's compress_level 1 does.
constexpr int kDefaultStrategy = 0;

void check(int code) {
  if (code != 0) throw PngError(spng_strerror(code));
}

// |v| of a filtered byte taken as signed, the usual measure of how well a row will deflate.
inline std::uint32_t magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int(a) + int(b) - int(c);
  const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// The PNG filter type (0 none, 1 sub, 2 up, 3 average, 4 Paeth) whose output has the smallest
// sum of magnitudes for `row`, given the row above (`prior`, zeros above the first row).
int best_filter(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                std::size_t bpp) {
  std::uint64_t sum[5] = {0, 0, 0, 0, 0};
  const std::size_t head = std::min(bpp, n);
  for (std::size_t i = 0; i < head; ++i) {
    const std::uint8_t x = row[i], b = prior ? prior[i] : 0;
    sum[0] += magnitude(x);
    sum[1] += magnitude(x);
    sum[2] += magnitude(std::uint8_t(x - b));
    sum[3] += magnitude(std::uint8_t(x - (b >> 1)));
    sum[4] += magnitude(std::uint8_t(x - b));  // Paeth of (0, b, 0) is b
  }
  if (prior) {
    for (std::size_t i = head; i < n; ++i) {
      const std::uint8_t x = row[i], a = row[i - bpp], b = prior[i], c = prior[i - bpp];
      sum[0] += magnitude(x);
      sum[1] += magnitude(std::uint8_t(x - a));
      sum[2] += magnitude(std::uint8_t(x - b));
      sum[3] += magnitude(std::uint8_t(x - ((unsigned(a) + b) >> 1)));
      sum[4] += magnitude(std::uint8_t(x - paeth(a, b, c)));
    }
  } else {
    for (std::size_t i = head; i < n; ++i) {
      const std::uint8_t x = row[i], a = row[i - bpp];
      sum[0] += magnitude(x);
      sum[1] += magnitude(std::uint8_t(x - a));
      sum[2] += magnitude(x);
      sum[3] += magnitude(std::uint8_t(x - (a >> 1)));
      sum[4] += magnitude(std::uint8_t(x - a));  // Paeth of (a, 0, 0) is a
    }
  }
  int best = 0;
  for (int f = 1; f < 5; ++f) {
    if (sum[f] < sum[best]) best = f;
  }
  return best;
}

const spng_filter_choice kFilterChoice[5] = {SPNG_FILTER_CHOICE_NONE, SPNG_FILTER_CHOICE_SUB,
                                             SPNG_FILTER_CHOICE_UP, SPNG_FILTER_CHOICE_AVG,
                                             SPNG_FILTER_CHOICE_PAETH};

}  // namespace

PngData encode_png(const Pixels& px, int compress_level, unsigned threads) {
  if (px.width == 0 || px.height == 0) {
    throw PngError("a PNG needs at least one row and one column, got " + std::to_string(px.height) +
                   " × " + std::to_string(px.width));
  }
  if (px.width > INT32_MAX || px.height > INT32_MAX) {
    throw PngError("the picture is too large for a PNG");
  }
  std::uint8_t color = 0;
  switch (px.channels) {
    case 1:
      color = SPNG_COLOR_TYPE_GRAYSCALE;
      break;
    case 2:
      color = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
      break;
    case 3:
      color = SPNG_COLOR_TYPE_TRUECOLOR;
      break;
    case 4:
      color = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
      break;
    default:
      throw PngError("a PNG holds 1 to 4 channels, not " + std::to_string(px.channels));
  }
  const std::size_t row_bytes = px.width * px.channels;

  // Level 1 filters: the choice for each row depends on that row and the one above only, so
  // the rows are measured in parallel before the (sequential) deflate.
  std::vector<std::uint8_t> filters;
  if (compress_level != 0) {
    filters.resize(px.height);
    parallel_for(px.height, 64, threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        const std::uint8_t* row = px.data + y * px.row_stride;
        const std::uint8_t* prior = y ? row - px.row_stride : nullptr;
        filters[y] = static_cast<std::uint8_t>(best_filter(row, prior, row_bytes, px.channels));
      }
    });
  }

  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1));
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(px.width);
  ihdr.height = static_cast<std::uint32_t>(px.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = color;
  check(spng_set_ihdr(ctx.get(), &ihdr));
  check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, compress_level == 0 ? 0 : 1));
  if (compress_level == 0) {
    check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE));
  } else {
    check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, kDefaultStrategy));
  }
  check(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
  for (std::size_t y = 0; y < px.height; ++y) {
    // libspng reads the filter choice at every row: one choice, the row's own.
    if (!filters.empty()) {
      check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, kFilterChoice[filters[y]]));
    }
    int code = spng_encode_row(ctx.get(), px.data + y * px.row_stride, row_bytes);
    if (code == SPNG_EOI && y + 1 == px.height) break;
    check(code);
  }
  PngData out;
  int error = 0;
  void* bytes = spng_get_png_buffer(ctx.get(), &out.size, &error);
  check(error);
  if (!bytes) throw PngError("the encoder produced no data");
  out.bytes.reset(static_cast<std::uint8_t*>(bytes));
  return out;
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
    : height_(height),
      width_(width),
      channels_(channels),
      levels_(std::move(levels)),
      fill_(std::move(fill)),
      items_(count) {
  threads_ = std::max(1u, threads);
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(threads_, count));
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
    std::vector<std::uint8_t> pixels(height_ * width_ * channels_);
    fill_(index, pixels.data());
    Pixels px{pixels.data(), height_, width_, channels_, width_ * channels_};
    for (int level : levels_) files.push_back(encode_png(px, level, threads));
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
