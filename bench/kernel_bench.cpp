// Times the media kernels: the former code (legacy_kernels.cpp), today's, and the floor: the same
// libraries at the same settings on the same data with nothing around them. Files go to
// /dev/shm (or the folder given as the first argument). Each figure is the median of three
// rounds; a round is the mean of a few runs after one warm-up.
//
//   cmake -S . -B build -DVESK_BENCH=ON && cmake --build build --target kernel_bench
//   build/bench/kernel_bench [folder]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "legacy_kernels.h"
#include "toolkit/parallel.h"
#include "toolkit/pixel_rule.h"
#include "toolkit/png_encode.h"
#include "toolkit/png_filter.h"
#include "toolkit/wav_format.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fastest single run of the last median_ms(): on a busy machine the medians wander, the
// fastest run shows what the code does when it has the cores.
double g_best = 0;

template <typename F>
double median_ms(F&& run, int runs_per_round) {
  run();  // warm-up
  double rounds[3];
  g_best = 1e300;
  for (double& round : rounds) {
    double total = 0;
    for (int i = 0; i < runs_per_round; ++i) {
      const auto start = Clock::now();
      run();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      total += ms;
      g_best = std::min(g_best, ms);
    }
    round = total / runs_per_round;
  }
  std::sort(rounds, rounds + 3);
  return rounds[1];
}

void heading(const std::string& text) { std::printf("\n%s\n", text.c_str()); }

// One row: the median, its ratio to the floor's median, and the fastest run of the last
// measurement (pass best = 0 for a row that is a sum or a part of other rows).
void line(const std::string& name, double ms, double floor_ms, double best = 0) {
  std::printf("  %-52s %9.2f ms", name.c_str(), ms);
  if (floor_ms > 0) std::printf("  %5.2f x floor", ms / floor_ms);
  if (best > 0) std::printf("  (fastest %.2f ms)", best);
  std::printf("\n");
}

// Times `run` and prints its row.
template <typename F>
double timed(const std::string& name, F&& run, int runs, double floor_ms) {
  const double ms = median_ms(run, runs);
  line(name, ms, floor_ms, g_best);
  return ms;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "kernel_bench: %s failed\n", what);
    std::exit(1);
  }
}

// A photograph-like picture: smooth shading, edges and a little noise.
std::vector<std::uint8_t> picture(std::size_t h, std::size_t w, std::size_t c) {
  std::vector<std::uint8_t> px(h * w * c);
  std::uint64_t state = 12345;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t k = 0; k < c; ++k) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double v = 128 + 60 * std::sin(x / 37.0 + k) * std::cos(y / 53.0) +
                         20 * std::sin((x + y) / 11.0) + ((x / 64 + y / 64) % 5 == 0 ? 25 : 0) +
                         static_cast<double>(state >> 61) - 3.5;
        px[(y * w + x) * c + k] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return px;
}

std::vector<float> as_floats(const std::vector<std::uint8_t>& px) {
  std::vector<float> f(px.size());
  for (std::size_t i = 0; i < px.size(); ++i) f[i] = (px[i] + 0.3f) / 255.0f;
  return f;
}

vesk::FloatArray float_picture(const std::vector<float>& f, std::size_t h, std::size_t w,
                               std::size_t c) {
  vesk::FloatArray a;
  a.data = reinterpret_cast<const char*>(f.data());
  a.shape = {std::ptrdiff_t(h), std::ptrdiff_t(w), std::ptrdiff_t(c)};
  a.strides = {std::ptrdiff_t(w * c * 4), std::ptrdiff_t(c * 4), 4};
  return a;
}

// The rows of `px` under filters chosen as the writer chooses them: level 1's deflate input.
std::vector<std::uint8_t> filtered_rows(const std::vector<std::uint8_t>& px, std::size_t h,
                                        std::size_t row, std::size_t bpp) {
  std::vector<std::uint8_t> out(h * (row + 1)), zeros(row);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* r = px.data() + y * row;
    const std::uint8_t* prior = y ? r - row : zeros.data();
    const int type = vesk::choose_filter(r, prior, row, bpp);
    out[y * (row + 1)] = static_cast<std::uint8_t>(type);
    vesk::apply_filter(type, r, prior, row, bpp, out.data() + y * (row + 1) + 1);
  }
  return out;
}

std::vector<std::uint8_t> stored_rows(const std::vector<std::uint8_t>& px, std::size_t h,
                                      std::size_t row) {
  std::vector<std::uint8_t> out(h * (row + 1));
  for (std::size_t y = 0; y < h; ++y) {
    std::memcpy(out.data() + y * (row + 1) + 1, px.data() + y * row, row);
  }
  return out;
}

// zlib alone over the rows, in one call, at the writer's settings.
double deflate_ms(const std::vector<std::uint8_t>& rows, int level, int runs) {
  std::vector<std::uint8_t> out(compressBound(rows.size()));
  return median_ms(
      [&] {
        z_stream z{};
        must(deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflate");
        z.next_in = const_cast<Bytef*>(rows.data());
        z.avail_in = static_cast<uInt>(rows.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        must(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
        deflateEnd(&z);
      },
      runs);
}

void png_level1(std::size_t side, unsigned threads) {
  heading("PNG level 1, " + std::to_string(side) + "x" + std::to_string(side) + " RGB, " +
          std::to_string(threads) + " threads");
  const auto px = picture(side, side, 3);
  const vesk::Pixels pixels{px.data(), side, side, 3, side * 3};
  const int runs = side <= 1024 ? 10 : 3;
  const double floor = deflate_ms(filtered_rows(px, side, side * 3, 3), 1, runs);
  const double floor_best = g_best;
  timed(
      "old (libspng, scalar filter choice)", [&] { legacy::encode_png(pixels, 1, threads); }, runs,
      floor);
  timed(
      "new", [&] { vesk::encode_png(pixels, 1, threads); }, runs, floor);
  line("floor: zlib level 1 over the filtered rows", floor, floor, floor_best);
}

void png_level0(std::size_t side) {
  heading("PNG level 0, " + std::to_string(side) + "x" + std::to_string(side) + " RGB");
  const auto px = picture(side, side, 3);
  const vesk::Pixels pixels{px.data(), side, side, 3, side * 3};
  const double floor = deflate_ms(stored_rows(px, side, side * 3), 0, 5);
  const double floor_best = g_best;
  timed(
      "old (libspng)", [&] { legacy::encode_png(pixels, 0, 1); }, 5, floor);
  timed(
      "new", [&] { vesk::encode_png(pixels, 0, 1); }, 5, floor);
  line("floor: zlib level 0 over the rows", floor, floor, floor_best);
}

// A float32 IMAGE staged as a level-0 PNG file. Returns the new time per pixel (ns).
double staging(std::size_t side, unsigned threads, const std::string& folder) {
  heading("IMAGE float32 " + std::to_string(side) + "x" + std::to_string(side) +
          " RGB to a level-0 PNG file, " + std::to_string(threads) + " threads");
  const std::size_t n = side * side * 3;
  const auto px = picture(side, side, 3);
  const auto f = as_floats(px);
  const vesk::FloatArray a = float_picture(f, side, side, 3);
  const std::string path = folder + "/stage.png";
  const int runs = side <= 2048 ? 5 : 2;
  // The floor's three steps, each alone: the pixel rule on all cores, libspng, the write.
  std::vector<std::uint8_t> eight(n);
  const double convert =
      median_ms([&] { vesk::to_pixels(a, eight.data(), vesk::core_count()); }, runs);
  double floor_best = g_best;
  const vesk::Pixels pixels{eight.data(), side, side, 3, side * 3};
  const double encode = median_ms([&] { legacy::encode_png(pixels, 0, 1); }, runs);
  floor_best += g_best;
  const vesk::PngData png = legacy::encode_png(pixels, 0, 1);
  const double write = median_ms(
      [&] { must(vesk::write_file(path, png.bytes.get(), png.size) == 0, "write"); }, runs);
  floor_best += g_best;
  const double floor = convert + encode + write;
  // Before: a fresh 8-bit picture (as numpy's empty array), libspng, one write.
  timed(
      "old (rows on one thread, libspng, one write)",
      [&] {
        std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[n]);
        legacy::to_pixels(a, fresh.get(), threads);
        const vesk::PngData file = legacy::encode_png({fresh.get(), side, side, 3, side * 3}, 0, 1);
        must(vesk::write_file(path, file.bytes.get(), file.size) == 0, "write");
      },
      runs, floor);
  timed(
      "new, two steps (to_pixels, encode_png, write_file)",
      [&] {
        std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[n]);
        vesk::to_pixels(a, fresh.get(), threads);
        const vesk::PngData file = vesk::encode_png({fresh.get(), side, side, 3, side * 3}, 0, 1);
        must(vesk::write_file(path, file.bytes.get(), file.size) == 0, "write");
      },
      runs, floor);
  const vesk::PngRowFill fill = [&](std::size_t first, std::size_t end, std::uint8_t* out,
                                    std::size_t stride) {
    vesk::to_pixel_rows(a, first, end, out, stride);
  };
  const double banded = timed(
      "new, banded (write_png_rows)",
      [&] { must(vesk::write_png_rows(path, side, side, 3, 0, fill, threads) == 0, "write"); },
      runs, floor);
  const double banded_best = g_best;
  line("floor: pixel rule on all cores + libspng + write", floor, floor, floor_best);
  line("  of which the pixel rule", convert, 0);
  line("  of which libspng level 0", encode, 0);
  line("  of which the write", write, 0);
  ::unlink(path.c_str());
  g_best = banded_best;
  return banded * 1e6 / double(side * side);
}

void pixel_rule(unsigned threads) {
  heading("pixel rule, float32 2048x2048 RGB into a reused buffer");
  const std::size_t side = 2048, n = side * side * 3;
  const auto f = as_floats(picture(side, side, 3));
  const vesk::FloatArray a = float_picture(f, side, side, 3);
  std::vector<std::uint8_t> out(n);
  const unsigned cores = vesk::core_count();
  // The conversion alone at memory speed: the vector loop on every core, on threads already
  // started (no thread starts in the time).
  vesk::ThreadTeam team(cores);
  const double floor = median_ms(
      [&] {
        team.run(side, 16, [&](std::size_t first, std::size_t end) {
          vesk::to_pixel_rows(a, first, end, out.data() + first * side * 3, side * 3);
        });
      },
      10);
  const double floor_best = g_best;
  timed(
      "old (" + std::to_string(threads) + " threads asked, one row)",
      [&] { legacy::to_pixels(a, out.data(), threads); }, 10, floor);
  for (unsigned t : {1u, 2u, 4u, 8u, 15u}) {
    timed(
        "new, " + std::to_string(t) + " threads", [&] { vesk::to_pixels(a, out.data(), t); }, 10,
        floor);
  }
  line("floor: vector loop on " + std::to_string(cores) + " started threads", floor, floor,
       floor_best);
}

void wav(const std::string& folder) {
  heading("WAV, 10 minutes of float32 stereo at 44.1 kHz");
  const std::size_t frames = 44100 * 600, channels = 2;
  std::vector<float> clip(frames * channels);
  for (std::size_t i = 0; i < clip.size(); ++i) {
    clip[i] = 1.1f * std::sin(0.0007f * static_cast<float>(i % 100000));
  }
  vesk::FloatArray a;
  a.data = reinterpret_cast<const char*>(clip.data());
  a.shape = {std::ptrdiff_t(channels), std::ptrdiff_t(frames)};
  a.strides = {std::ptrdiff_t(frames * 4), 4};
  std::vector<std::int16_t> samples(frames * channels);
  timed(
      "sample rule alone, old", [&] { legacy::to_samples(a, 0, frames, samples.data()); }, 3, 0);
  timed(
      "sample rule alone, new", [&] { vesk::to_samples(a, 0, frames, samples.data()); }, 3, 0);
  const std::string path = folder + "/clip.wav";
  // The floor: the vector sample pass and writes of 1 MiB pieces, nothing else.
  const double floor = median_ms(
      [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        must(fd >= 0, "open");
        const auto header = vesk::wav_header(channels, frames, 44100);
        must(::write(fd, header.data(), 44) == 44, "write");
        const std::size_t piece = vesk::wav_buffer_frames(channels, frames);
        std::vector<std::int16_t> buffer(piece * channels);
        for (std::size_t start = 0; start < frames; start += piece) {
          const std::size_t count = std::min(piece, frames - start);
          vesk::to_samples(a, start, count, buffer.data());
          const auto bytes = static_cast<ssize_t>(count * channels * 2);
          must(::write(fd, buffer.data(), bytes) == bytes, "write");
        }
        ::close(fd);
      },
      3);
  const double floor_best = g_best;
  timed(
      "old write_wav_file", [&] { legacy::write_wav_file(path, a, 44100); }, 3, floor);
  timed(
      "new write_wav_file", [&] { vesk::write_wav_file(path, a, 44100); }, 3, floor);
  line("floor: vector samples + writes of 1 MiB", floor, floor, floor_best);
  ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "/dev/shm";
  folder += "/vesk-bench-XXXXXX";
  std::vector<char> name(folder.begin(), folder.end());
  name.push_back('\0');
  must(mkdtemp(name.data()) != nullptr, "mkdtemp");
  folder = name.data();
  const unsigned threads = vesk::worker_count();
  std::printf("kernel_bench: %u worker threads, %u cores, files in %s\n", threads,
              vesk::core_count(), folder.c_str());
  png_level1(1024, threads);
  png_level1(2048, threads);
  png_level0(2048);
  const double small = staging(2048, threads, folder);
  const double small_best = g_best * 1e6 / (2048.0 * 2048.0);
  const double large = staging(4096, threads, folder);
  const double large_best = g_best * 1e6 / (4096.0 * 4096.0);
  std::printf(
      "\n  banded, time per pixel at 4096x4096 against 2048x2048: %.2f ns / %.2f ns = %.2f"
      "  (fastest runs: %.2f / %.2f = %.2f)\n",
      large, small, large / small, large_best, small_best, large_best / small_best);
  staging(2048, vesk::core_count(), folder);
  pixel_rule(threads);
  wav(folder);
  ::rmdir(folder.c_str());
  return 0;
}
