// vesk_bench_floor: the floors the Python benchmarks set beside the modules' local media work.
// A floor is the same libraries at the same settings on the same data with nothing around them:
// the pixel and sample rules of vesk_kernels, libspng, zlib and the file writes. It is built with
// the benchmarks only (-DVESK_BENCH=ON, into build/bench) and is no part of the pack.
//
// Every run releases the GIL and returns the seconds of its parts, so that a benchmark can say
// where the floor's time goes. Thread counts are read at each call (vesk::core_count() and
// vesk::worker_count(), which obey VESK_THREADS).
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <spng.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "toolkit/parallel.h"
#include "toolkit/pixel_rule.h"
#include "toolkit/png_filter.h"
#include "toolkit/wav_format.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The parts of one run, in seconds, added up over the pictures of a batch.
struct Parts {
  double pixels = 0, encode = 0, deflate = 0, write = 0, decode = 0, floats = 0;
  py::dict as_dict() const {
    py::dict d;
    auto put = [&](const char* name, double value) {
      if (value > 0) d[name] = value;
    };
    put("pixels", pixels);
    put("encode", encode);
    put("deflate", deflate);
    put("write", write);
    put("decode", decode);
    put("floats", floats);
    return d;
  }
};

void check_errno(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// A whole file written with write(2), as a program that holds its bytes writes it.
void write_whole(const std::string& path, const void* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  check_errno(fd >= 0, "open " + path);
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t done = ::write(fd, p, std::min<std::size_t>(size, 1u << 30));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      ::close(fd);
      check_errno(false, "write " + path);
    }
    p += done;
    size -= static_cast<std::size_t>(done);
  }
  check_errno(::close(fd) == 0, "close " + path);
}

// A float32 array of C order and native byte order as the kernels read it.
vesk::FloatArray float_array(const py::array& a, std::size_t axes, const char* what) {
  if (a.ndim() != static_cast<py::ssize_t>(axes) || a.dtype().kind() != 'f' || a.itemsize() != 4 ||
      !(a.flags() & py::array::c_style)) {
    throw py::value_error(std::string(what) + ": a C-contiguous float32 array of " +
                          std::to_string(axes) + " axes is needed");
  }
  vesk::FloatArray out;
  out.data = static_cast<const char*>(a.data());
  out.shape.assign(a.shape(), a.shape() + a.ndim());
  out.strides.assign(a.strides(), a.strides() + a.ndim());
  return out;
}

// libspng at compress level 0 without row filters: the PNG of an 8-bit RGB(A) picture in memory
// (freed with free()).
struct SpngFile {
  std::unique_ptr<void, void (*)(void*)> bytes{nullptr, std::free};
  std::size_t size = 0;
};

SpngFile spng_level0(const std::uint8_t* px, std::size_t height, std::size_t width,
                     std::size_t channels) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 0);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(width);
  ihdr.height = static_cast<std::uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx.get(), &ihdr);
  int error = spng_encode_image(ctx.get(), px, height * width * channels, SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
  if (error) throw std::runtime_error(std::string("libspng: ") + spng_strerror(error));
  SpngFile out;
  out.bytes.reset(spng_get_png_buffer(ctx.get(), &out.size, &error));
  if (error || !out.bytes)
    throw std::runtime_error(std::string("libspng: ") + spng_strerror(error));
  return out;
}

// zlib alone at level 1 (default strategy, 32 KiB window, memLevel 8: the PNG writer's settings)
// over `rows`, in one call, into `out` (compressBound(rows) bytes). Returns the stream's size.
std::size_t deflate_level1(const std::vector<std::uint8_t>& rows, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  out.resize(compressBound(static_cast<uLong>(rows.size())));
  z.next_in = const_cast<Bytef*>(rows.data());
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate");
  return size;
}

// The rows of an 8-bit picture under the filters the PNG writer chooses (a filter byte before
// each row): the input of its level-1 deflate.
std::vector<std::uint8_t> filtered_rows(const std::uint8_t* px, std::size_t height,
                                        std::size_t width, std::size_t channels) {
  const std::size_t row = width * channels;
  std::vector<std::uint8_t> out(height * (row + 1)), zeros(row);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* r = px + y * row;
    const std::uint8_t* prior = y ? r - row : zeros.data();
    const int type = vesk::choose_filter(r, prior, row, channels);
    out[y * (row + 1)] = static_cast<std::uint8_t>(type);
    vesk::apply_filter(type, r, prior, row, channels, out.data() + y * (row + 1) + 1);
  }
  return out;
}

// Runs work(index) for index in [0, count) on `threads` threads, each taking the next index left.
template <typename F>
void on_pool(std::size_t count, unsigned threads, F&& work) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex lock;
  auto run = [&](unsigned worker) {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        work(worker, i);
      } catch (...) {
        std::lock_guard<std::mutex> guard(lock);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run, t);
  run(0);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Staging one float32 IMAGE (height × width × 3 or 4): the pixel rule on all cores into a buffer
// kept between runs, libspng at level 0 without filters, and the file write.
class Stage {
 public:
  Stage(std::size_t height, std::size_t width, std::size_t channels)
      : height_(height), width_(width), channels_(channels), pixels_(height * width * channels) {}

  py::dict run(const py::array& picture, const std::string& path) {
    const vesk::FloatArray a = float_array(picture, 3, "stage");
    if (static_cast<std::size_t>(a.shape[0]) != height_ ||
        static_cast<std::size_t>(a.shape[1]) != width_ ||
        static_cast<std::size_t>(a.shape[2]) != channels_) {
      throw py::value_error("stage: the picture is not of the floor's size");
    }
    Parts parts;
    {
      py::gil_scoped_release unlocked;
      auto start = Clock::now();
      vesk::to_pixels(a, pixels_.data(), vesk::core_count());
      parts.pixels = seconds_since(start);
      start = Clock::now();
      const SpngFile png = spng_level0(pixels_.data(), height_, width_, channels_);
      parts.encode = seconds_since(start);
      start = Clock::now();
      write_whole(path, png.bytes.get(), png.size);
      parts.write = seconds_since(start);
    }
    return parts.as_dict();
  }

 private:
  std::size_t height_, width_, channels_;
  std::vector<std::uint8_t> pixels_;
};

// Filing a batch of float32 IMAGEs (batch × height × width × 3): per picture, on a pool of the
// cores, the pixel rule, libspng at level 0 without filters and its write, then zlib at level 1
// over the rows as the writer filters them (made once, before any run) and its write.
class Batch {
 public:
  explicit Batch(const py::array& images) : images_(images) {
    const vesk::FloatArray a = float_array(images, 4, "batch");
    count_ = static_cast<std::size_t>(a.shape[0]);
    height_ = static_cast<std::size_t>(a.shape[1]);
    width_ = static_cast<std::size_t>(a.shape[2]);
    channels_ = static_cast<std::size_t>(a.shape[3]);
    py::gil_scoped_release unlocked;
    std::vector<std::uint8_t> px(height_ * width_ * channels_);
    for (std::size_t i = 0; i < count_; ++i) {
      vesk::to_pixel_rows(picture(a, i), 0, height_, px.data(), width_ * channels_);
      filtered_.push_back(filtered_rows(px.data(), height_, width_, channels_));
    }
  }

  py::dict run(const std::string& stored_folder, const std::string& preview_folder) {
    const vesk::FloatArray a = float_array(images_, 4, "batch");
    const unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>(vesk::core_count(), count_));
    std::vector<Parts> parts(threads);
    {
      py::gil_scoped_release unlocked;
      while (scratch_.size() < threads) scratch_.emplace_back(height_ * width_ * channels_);
      while (deflated_.size() < threads) deflated_.emplace_back();
      on_pool(count_, threads, [&](unsigned worker, std::size_t i) {
        Parts& p = parts[worker];
        std::vector<std::uint8_t>& px = scratch_[worker];
        const std::string name = "/" + std::to_string(i) + ".png";
        auto start = Clock::now();
        vesk::to_pixel_rows(picture(a, i), 0, height_, px.data(), width_ * channels_);
        p.pixels += seconds_since(start);
        start = Clock::now();
        const SpngFile png = spng_level0(px.data(), height_, width_, channels_);
        p.encode += seconds_since(start);
        start = Clock::now();
        write_whole(stored_folder + name, png.bytes.get(), png.size);
        p.write += seconds_since(start);
        start = Clock::now();
        const std::size_t size = deflate_level1(filtered_[i], deflated_[worker]);
        p.deflate += seconds_since(start);
        start = Clock::now();
        write_whole(preview_folder + name, deflated_[worker].data(), size);
        p.write += seconds_since(start);
      });
    }
    Parts total;
    for (const Parts& p : parts) {
      total.pixels += p.pixels;
      total.encode += p.encode;
      total.deflate += p.deflate;
      total.write += p.write;
    }
    py::dict out = total.as_dict();
    out["threads"] = threads;
    return out;
  }

 private:
  vesk::FloatArray picture(const vesk::FloatArray& a, std::size_t i) const {
    vesk::FloatArray p;
    p.data = a.data + static_cast<std::ptrdiff_t>(i) * a.strides[0];
    p.shape.assign(a.shape.begin() + 1, a.shape.end());
    p.strides.assign(a.strides.begin() + 1, a.strides.end());
    return p;
  }

  py::array images_;
  std::size_t count_ = 0, height_ = 0, width_ = 0, channels_ = 0;
  std::vector<std::vector<std::uint8_t>> filtered_, scratch_, deflated_;
};

// A WAV file of a float32 clip (channels × frames): the vector sample pass and the writes of
// 1 MiB pieces.
py::dict wav(const py::array& clip, const std::string& path, long long rate) {
  const vesk::FloatArray a = float_array(clip, 2, "wav");
  const auto channels = static_cast<std::size_t>(a.shape[0]);
  const auto frames = static_cast<std::size_t>(a.shape[1]);
  const std::string problem =
      vesk::wav_problem(static_cast<long long>(channels), static_cast<long long>(frames), rate);
  if (!problem.empty()) throw py::value_error(problem);
  Parts parts;
  {
    py::gil_scoped_release unlocked;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    check_errno(fd >= 0, "open " + path);
    const auto header =
        vesk::wav_header(static_cast<long long>(channels), static_cast<long long>(frames), rate);
    check_errno(::write(fd, header.data(), header.size()) == 44, "write " + path);
    const std::size_t piece = vesk::wav_buffer_frames(channels, frames);
    std::vector<std::int16_t> buffer(piece * channels);
    for (std::size_t first = 0; first < frames; first += piece) {
      const std::size_t count = std::min(piece, frames - first);
      auto start = Clock::now();
      vesk::to_samples(a, first, count, buffer.data());
      parts.floats += seconds_since(start);
      start = Clock::now();
      const auto bytes = static_cast<ssize_t>(count * channels * 2);
      check_errno(::write(fd, buffer.data(), static_cast<std::size_t>(bytes)) == bytes,
                  "write " + path);
      parts.write += seconds_since(start);
    }
    check_errno(::close(fd) == 0, "close " + path);
  }
  py::dict out;
  out["samples"] = parts.floats;
  out["write"] = parts.write;
  return out;
}

// One result picture after its download: a libspng decode to RGB into a buffer kept between
// runs, zlib at level 1 over the preview's rows as the writer filters them (made once, from the
// first decode), the preview's write, and the float pass (/ 255.0 on a few threads) into new
// memory, as a tensor is.
class Result {
 public:
  explicit Result(const py::bytes& png) {
    const std::string data = png;
    decode(data.data(), data.size());
    filtered_ = filtered_rows(rgb_.data(), height_, width_, 3);
  }

  py::dict run(const py::bytes& png, const std::string& preview_path, unsigned threads) {
    char* data = nullptr;
    py::ssize_t length = 0;
    if (PyBytes_AsStringAndSize(png.ptr(), &data, &length) != 0) throw py::error_already_set();
    Parts parts;
    {
      py::gil_scoped_release unlocked;
      auto start = Clock::now();
      decode(data, static_cast<std::size_t>(length));
      parts.decode = seconds_since(start);
      start = Clock::now();
      const std::size_t size = deflate_level1(filtered_, deflated_);
      parts.deflate = seconds_since(start);
      start = Clock::now();
      write_whole(preview_path, deflated_.data(), size);
      parts.write = seconds_since(start);
      start = Clock::now();
      const std::size_t n = rgb_.size();
      std::unique_ptr<float, void (*)(void*)> tensor(
          static_cast<float*>(std::malloc(n * sizeof(float))), std::free);
      if (!tensor) throw std::bad_alloc();
      float* out = tensor.get();
      const std::uint8_t* in = rgb_.data();
      vesk::parallel_for(n, std::size_t(1) << 18, std::max(1u, threads),
                         [&](std::size_t begin, std::size_t end) {
                           for (std::size_t i = begin; i < end; ++i) {
                             out[i] = static_cast<float>(in[i]) / 255.0f;
                           }
                         });
      parts.floats = seconds_since(start);
    }
    return parts.as_dict();
  }

 private:
  void decode(const char* data, std::size_t size) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) throw std::bad_alloc();
    int error = spng_set_png_buffer(ctx.get(), data, size);
    spng_ihdr ihdr{};
    if (!error) error = spng_get_ihdr(ctx.get(), &ihdr);
    std::size_t out_size = 0;
    if (!error) error = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &out_size);
    if (error) throw std::runtime_error(std::string("libspng: ") + spng_strerror(error));
    height_ = ihdr.height;
    width_ = ihdr.width;
    rgb_.resize(out_size);
    error = spng_decode_image(ctx.get(), rgb_.data(), out_size, SPNG_FMT_RGB8, 0);
    if (error) throw std::runtime_error(std::string("libspng: ") + spng_strerror(error));
  }

  std::size_t height_ = 0, width_ = 0;
  std::vector<std::uint8_t> rgb_, filtered_, deflated_;
};

}  // namespace

PYBIND11_MODULE(vesk_bench_floor, m) {
  m.doc() = "The floors of the Python benchmarks (bench/floor.cpp); not part of the pack.";
  m.def("core_count", &vesk::core_count);
  m.def("worker_count", &vesk::worker_count);
  py::class_<Stage>(m, "Stage")
      .def(py::init<std::size_t, std::size_t, std::size_t>(), "height"_a, "width"_a, "channels"_a)
      .def("run", &Stage::run, "picture"_a, "path"_a);
  py::class_<Batch>(m, "Batch")
      .def(py::init<const py::array&>(), "images"_a)
      .def("run", &Batch::run, "stored_folder"_a, "preview_folder"_a);
  m.def("wav", &wav, "clip"_a, "path"_a, "rate"_a);
  py::class_<Result>(m, "Result")
      .def(py::init<const py::bytes&>(), "png"_a)
      .def("run", &Result::run, "png"_a, "preview_path"_a, "threads"_a);
}
