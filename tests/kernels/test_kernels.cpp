// The media kernels on their own: the pixel and sample rules, PNG encoding and file writes,
// the batch encoder's order and memory bound, and the WAV layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "test_files.h"
#include "toolkit/pixel_rule.h"
#include "toolkit/png_encode.h"
#include "toolkit/wav_format.h"

namespace {

using vesk::FloatArray;

// Calls the kernels directly on small arrays and checks them against worked values, against a
// decoder (libspng) or against a second kernel that must give the same bytes. Arrays reach the
// kernels as FloatArray views with strides in bytes, which don't own their values. Pictures come
// from seeded noise, so a test can rebuild the expected bytes from a row or picture number instead
// of keeping them. File tests work in new temporary folders, and those that need a file-size limit
// set it in a child process.
template <typename T>
FloatArray array_of(const std::vector<T>& values, std::vector<std::ptrdiff_t> shape,
                    std::vector<std::ptrdiff_t> strides = {}) {
  FloatArray a;
  // Only a pointer is kept, so `values` must outlive the view and must not grow.
  a.data = reinterpret_cast<const char*>(values.data());
  a.f64 = sizeof(T) == 8;
  a.shape = shape;
  if (strides.empty()) {  // C order
    strides.assign(shape.size(), sizeof(T));
    // Goes from the last axis back, so `shape` needs at least one axis. Floats of shape {4, 3, 2}
    // get strides of 4, then 4 * 2 = 8, then 8 * 3 = 24 bytes.
    for (std::size_t d = shape.size() - 1; d-- > 0;) strides[d] = strides[d + 1] * shape[d + 1];
  }
  a.strides = strides;
  return a;
}

// Takes a copy, so the caller still has the readable values to compare with. The results are bytes
// to store and mean nothing as numbers.
template <typename T>
std::vector<T> byte_swapped(std::vector<T> values) {
  for (T& v : values) {
    auto* b = reinterpret_cast<unsigned char*>(&v);
    std::reverse(b, b + sizeof(T));
  }
  return values;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---- the pixel rule

// Values and the byte numpy's np.clip(x * 255.0, 0, 255).astype(np.uint8) gives for them.
const std::vector<std::pair<double, int>> kPixelCases = {
    {0.0, 0},   {-0.1, 0}, {0.5, 127},      {0.999, 254},   {1.0, 255}, {1.7, 255},    {1e30, 255},
    {-1e30, 0}, {NAN, 0},  {INFINITY, 255}, {-INFINITY, 0}, {0.2, 51},  {1.0 / 255, 1}};

// The product is cut, not rounded: 0.5 * 255 = 127.5 gives 127 and 0.999 * 255 = 254.745 gives
// 254. Values out of range are clamped and NaN gives 0.
template <typename T>
void expect_pixel_rule(bool swapped) {
  std::vector<T> values;
  for (const auto& c : kPixelCases) values.push_back(static_cast<T>(c.first));
  std::vector<T> stored = swapped ? byte_swapped(values) : values;
  FloatArray a = array_of(stored, {static_cast<std::ptrdiff_t>(values.size())});
  a.swapped = swapped;
  std::vector<std::uint8_t> out(values.size());
  vesk::to_pixels(a, out.data(), 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(out[i], kPixelCases[i].second) << "value " << kPixelCases[i].first;
  }
}

TEST(PixelRule, ValuesAsNumpyGivesThem) {
  expect_pixel_rule<float>(false);
  expect_pixel_rule<double>(false);
  expect_pixel_rule<float>(true);
  expect_pixel_rule<double>(true);
}

TEST(PixelRule, StridedViewsGiveTheirValuesInCOrder) {
  // A 3 × 4 × 2 array read transposed (4 × 3 × 2) and with every other column.
  std::vector<float> values(24);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 23.0f;
  // In the stored array a channel is 4 bytes, a column 8 and a row 32. Putting the column stride
  // first makes the view walk down the columns without moving any value.
  const FloatArray transposed = array_of(values, {4, 3, 2}, {8, 32, 4});
  std::vector<std::uint8_t> out(24);
  vesk::to_pixels(transposed, out.data(), 1);
  std::size_t k = 0;
  for (int x = 0; x < 4; ++x) {
    for (int y = 0; y < 3; ++y) {
      for (int c = 0; c < 2; ++c, ++k) {
        // The index is in the stored array: x = 1, y = 2, c = 1 is value 16 + 2 + 1 = 19, and 19 /
        // 23 * 255 = 210.65 gives 210.
        EXPECT_EQ(out[k], static_cast<std::uint8_t>(values[y * 8 + x * 2 + c] * 255.0f));
      }
    }
  }
  // A column stride of 16 bytes passes over one column each time, leaving columns 0 and 2.
  const FloatArray every_other = array_of(values, {3, 2, 2}, {32, 16, 4});
  vesk::to_pixels(every_other, out.data(), 1);
  // Output 2 is row 0, second kept column, channel 0, which is stored value 2 * 2 = 4. Output 11
  // is row 2, the same column, channel 1: 16 + 4 + 1 = 21.
  EXPECT_EQ(out[2], static_cast<std::uint8_t>(values[4] * 255.0f));
  EXPECT_EQ(out[11], static_cast<std::uint8_t>(values[21] * 255.0f));
}

TEST(PixelRule, ThreadsGiveTheSameBytes) {
  std::mt19937 random(7);
  // Reaches past 0 and 1 on both sides, so the clamping is compared as well.
  std::uniform_real_distribution<float> spread(-0.3f, 1.3f);
  std::vector<float> values(600 * 700 * 3);
  for (float& v : values) v = spread(random);
  const FloatArray a = array_of(values, {600, 700, 3});
  std::vector<std::uint8_t> one(values.size()), many(values.size());
  vesk::to_pixels(a, one.data(), 1);
  vesk::to_pixels(a, many.data(), 8);
  EXPECT_EQ(one, many);
  vesk::PixelRows rows(a, 1);  // the axes after the first, as a batch encoder reads a picture
  std::vector<std::uint8_t> second(700 * 3);
  // The byte offset moves the reader one step along the first axis, 700 * 3 * 4 = 8400 bytes, so
  // the result must equal the second row of the full conversion.
  rows.convert(0, rows.rows(), second.data(), a.strides[0]);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), one.begin() + 700 * 3));
}

// ---- PNG encoding

struct Decoded {
  std::uint32_t width = 0, height = 0;
  // No PNG colour type is -1, so a header that was not read can't pass for a valid one.
  int color = -1;
  std::vector<std::uint8_t> pixels;  // as stored, one byte per channel
};

Decoded decode(const std::uint8_t* data, std::size_t size) {
  Decoded d;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, data, size);
  spng_ihdr ihdr;
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  d.width = ihdr.width;
  d.height = ihdr.height;
  d.color = ihdr.color_type;
  std::size_t out_size = 0;
  // SPNG_FMT_PNG keeps the file's own channels and depth, so the pixels compare directly with the
  // input. The buffer must have this size before the image is decoded.
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &out_size), 0);
  d.pixels.resize(out_size);
  EXPECT_EQ(spng_decode_image(ctx, d.pixels.data(), out_size, SPNG_FMT_PNG, 0), 0);
  spng_ctx_free(ctx);
  return d;
}

// The bytes of the IDAT chunks (the zlib stream).
std::string zlib_stream(const std::uint8_t* data, std::size_t size) {
  std::string stream;
  std::size_t pos = 8;
  // Stops when fewer than the 12 bytes of a chunk's length, type and crc are left. The data of
  // several IDAT chunks is joined, as they form one zlib stream.
  while (pos + 12 <= size) {
    const std::uint32_t length = (std::uint32_t(data[pos]) << 24) | (data[pos + 1] << 16) |
                                 (data[pos + 2] << 8) | data[pos + 3];
    if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) {
      stream.append(reinterpret_cast<const char*>(data + pos + 8), length);
    }
    pos += 12 + length;
  }
  return stream;
}

// The same seed gives the same bytes, which lets a fill function and the later check make the same
// picture separately.
std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random() % 256);
  return out;
}

class PngChannels : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(PngChannels, DecodesToItsPixels) {
  const auto [channels, level] = GetParam();
  const std::size_t h = 37, w = 53;
  // Smooth rows with some noise, so that level 1 has filters to choose between.
  std::vector<std::uint8_t> px = noise(h * w * channels, 3);
  // Every third byte becomes part of a slow ramp that wraps at 256. With 3 channels that is the
  // whole first channel; with 1, 2 or 4 the smooth bytes shift across the channels.
  for (std::size_t i = 0; i < px.size(); i += 3) px[i] = static_cast<std::uint8_t>(i / 7);
  const vesk::Pixels pixels{px.data(), h, w, static_cast<std::size_t>(channels), w * channels};
  const vesk::PngData png = vesk::encode_png(pixels, level, 4);
  const Decoded d = decode(png.bytes.get(), png.size);
  // Indexed by the channel count; entry 0 is only there to fill the place.
  const int colors[] = {0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                        SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  EXPECT_EQ(d.width, w);
  EXPECT_EQ(d.height, h);
  EXPECT_EQ(d.color, colors[channels]);
  EXPECT_EQ(d.pixels, px);
}

INSTANTIATE_TEST_SUITE_P(Modes, PngChannels,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4),
                                            ::testing::Values(0, 1)));

TEST(Png, LevelShowsInTheFirstDeflateBlock) {
  // Gradients with a little noise: data that deflate shrinks.
  std::vector<std::uint8_t> px = noise(40 * 30 * 3, 5);
  // The ramp restarts every 90 bytes, the length of a row, so neighbouring rows are nearly alike.
  // The largest value is 89 + 3 = 92, so nothing wraps.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i % 90 + px[i] % 4);
  const vesk::Pixels pixels{px.data(), 40, 30, 3, 90};
  for (int level : {0, 1}) {
    const vesk::PngData png = vesk::encode_png(pixels, level);
    const std::string z = zlib_stream(png.bytes.get(), png.size);
    ASSERT_GE(z.size(), 3u);
    // 0x78 is zlib's first byte for deflate with a 32 KiB window.
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
    // FLEVEL (the top two bits of the second byte): 0 for the fastest levels.
    EXPECT_EQ(static_cast<unsigned char>(z[1]) >> 6, 0);
    // Bit 0 of the first deflate byte marks the last block and the next two bits are the type:
    // 0x01 is a last block of type 0, stored.
    const int block_type = (static_cast<unsigned char>(z[2]) >> 1) & 3;
    if (level == 0) {
      EXPECT_EQ(block_type, 0) << "stored block";
      // Stored rows keep their bytes: every row is filter 0 followed by its pixels.
      EXPECT_NE(z.find(std::string(1, '\0') + std::string(px.begin(), px.begin() + 90)),
                std::string::npos);
    } else {
      EXPECT_NE(block_type, 0) << "compressed block";
    }
  }
}

TEST(Png, RowStrideIsHonoured) {
  // Rows padded to 100 bytes give the file of the packed rows.
  const std::size_t h = 20, w = 30;
  const std::vector<std::uint8_t> packed = noise(h * w * 3, 9);
  std::vector<std::uint8_t> padded(h * 100, 0xee);
  for (std::size_t y = 0; y < h; ++y) {
    std::copy_n(packed.begin() + y * w * 3, w * 3, padded.begin() + y * 100);
  }
  for (int level : {0, 1}) {
    const vesk::PngData a = vesk::encode_png({packed.data(), h, w, 3, w * 3}, level);
    const vesk::PngData b = vesk::encode_png({padded.data(), h, w, 3, 100}, level, 3);
    // The sizes must agree first, or the comparison could read past the end of the shorter file.
    ASSERT_EQ(a.size, b.size);
    EXPECT_EQ(std::memcmp(a.bytes.get(), b.bytes.get(), a.size), 0);
  }
}

TEST(Png, RefusesWhatPngCannotHold) {
  // 100 bytes, enough for the largest picture described below. In turn these have five channels,
  // no channels, no rows and no columns.
  const std::vector<std::uint8_t> px(5 * 4 * 5);
  EXPECT_THROW(vesk::encode_png({px.data(), 4, 5, 5, 25}, 0), vesk::PngError);
  EXPECT_THROW(vesk::encode_png({px.data(), 4, 5, 0, 0}, 0), vesk::PngError);
  EXPECT_THROW(vesk::encode_png({px.data(), 0, 5, 3, 15}, 1), vesk::PngError);
  EXPECT_THROW(vesk::encode_png({px.data(), 4, 0, 3, 0}, 1), vesk::PngError);
}

// ---- whole-file writes

TEST(WriteFile, ReplacesAnExistingFileWhole) {
  const std::string folder = temp_folder(), path = folder + "/a.png";
  // The unnamed stream closes at the end of this statement, so the old content is on disk before
  // the new write. It is far longer than the new data, so a tail left behind would show.
  std::ofstream(path) << std::string(10000, 'x');
  const std::uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(vesk::write_file(path, data, 3), 0);
  EXPECT_EQ(read_all(path), std::string("\1\2\3"));
}

TEST(WriteFile, ErrorsAreTheSystemsErrno) {
  const std::string folder = temp_folder();
  const std::uint8_t data[] = {1};
  EXPECT_EQ(vesk::write_file(folder + "/missing/a.png", data, 1), ENOENT);
  EXPECT_EQ(vesk::write_file(folder, data, 1), EISDIR);
}

TEST(WriteFile, AFailedWriteLeavesNoFile) {
  // A file-size limit makes the write fail part-way (EFBIG) in a child process.
  const std::string folder = temp_folder(), path = folder + "/big.png";
  // The limit is set in a child because it holds for the whole process, and a lowered hard limit
  // can't be raised again without privileges.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process; ignored, it lets the write return EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::vector<std::uint8_t> data(100000, 7);
    // _exit() leaves without running the exit handlers copied from the test program; the exit
    // status alone carries the result.
    _exit(vesk::write_file(path, data.data(), data.size()) == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(exists(path));
}

// ---- PNG files written as they are encoded

vesk::PngRowFill noise_rows(std::size_t row) {
  // `row` is captured by value because the returned function outlives this call.
  return [row](std::size_t first, std::size_t end, std::uint8_t* out, std::size_t stride) {
    for (std::size_t r = first; r < end; ++r) {
      // Seeded by the row's number in the picture, so the bytes don't depend on how the encoder
      // cuts its bands.
      const std::vector<std::uint8_t> px = noise(row, static_cast<unsigned>(r));
      std::copy(px.begin(), px.end(), out + (r - first) * stride);
    }
  };
}

TEST(PngRows, ReplacesAnExistingFileWhole) {
  const std::string folder = temp_folder(), path = folder + "/a.png";
  // 1 MiB of old content against 40 * 90 = 3600 bytes of pixels, so the new file must end earlier
  // than the old one.
  std::ofstream(path) << std::string(1 << 20, 'x');
  ASSERT_EQ(vesk::write_png_rows(path, 40, 30, 3, 1, noise_rows(90), 2), 0);
  const vesk::PngData png = vesk::encode_png_rows(40, 30, 3, 1, noise_rows(90), 1);
  EXPECT_EQ(read_all(path), std::string(reinterpret_cast<const char*>(png.bytes.get()), png.size));
}

TEST(PngRows, APictureThatCannotBeAPngLeavesTheFileAlone) {
  const std::string folder = temp_folder(), path = folder + "/a.png";
  std::ofstream(path) << "old";
  EXPECT_THROW(vesk::write_png_rows(path, 4, 4, 5, 0, noise_rows(20)), vesk::PngError);
  EXPECT_THROW(vesk::write_png_rows(folder + "/b.png", 0, 4, 3, 0, noise_rows(12)), vesk::PngError);
  // The picture is refused before the path is touched: the old file keeps its content and the new
  // one is never made.
  EXPECT_EQ(read_all(path), "old");
  EXPECT_FALSE(exists(folder + "/b.png"));
}

TEST(PngRows, ErrorsAreTheSystemsErrno) {
  const std::string folder = temp_folder();
  EXPECT_EQ(vesk::write_png_rows(folder + "/missing/a.png", 4, 4, 3, 1, noise_rows(12)), ENOENT);
  EXPECT_EQ(vesk::write_png_rows(folder, 4, 4, 3, 1, noise_rows(12)), EISDIR);
}

TEST(PngRows, AFailingFillEndsTheEncodingAndLeavesNoFile) {
  const std::string folder = temp_folder(), path = folder + "/a.png";
  // Rows of 3 KiB: the failure comes after several bands and file pieces.
  const std::size_t row = 3 << 10, height = 2000;
  const vesk::PngRowFill good = noise_rows(row);
  const vesk::PngRowFill failing = [&](std::size_t first, std::size_t end, std::uint8_t* out,
                                       std::size_t stride) {
    // `end` is exclusive, so a band that stops at row 1500 is still filled and the first one
    // reaching past it throws.
    if (end > 1500) throw std::runtime_error("no more rows");
    good(first, end, out, stride);
  };
  for (int level : {0, 1}) {
    // The exception of the fill function reaches the caller with its type, from a call on 4
    // threads, and the partly written file is gone.
    EXPECT_THROW(vesk::write_png_rows(path, height, row, 1, level, failing, 4), std::runtime_error);
    EXPECT_FALSE(exists(path));
    EXPECT_THROW(vesk::encode_png_rows(height, row, 1, level, failing, 4), std::runtime_error);
  }
}

TEST(PngRows, AFailedWriteLeavesNoFile) {
  const std::string folder = temp_folder(), path = folder + "/big.png";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Level 0 stores the 3,000,000 bytes of pixels without shrinking them, far beyond the limit of
    // 100,000, so the write is sure to fail part-way.
    const int error = vesk::write_png_rows(path, 1000, 1000, 3, 0, noise_rows(3000), 2);
    _exit(error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(exists(path));
}

// ---- the batch encoder

struct Recorder {
  // Guards both counters, which the encoder's workers and the test's own thread use.
  std::mutex lock;
  std::size_t written = 0;  // pictures the caller has written whole
  std::size_t furthest_ahead = 0;
};

TEST(PngBatch, FilesInOrderWithinOnePicturePerWorker) {
  const std::size_t count = 24, h = 16, w = 24;
  const unsigned threads = 4;
  Recorder seen;
  auto fill = [&](std::size_t index, std::uint8_t* out) {
    {
      std::lock_guard<std::mutex> guard(seen.lock);
      // Counts pictures begun but not written, this one included: index 5 with 2 written gives 4.
      // It can't go below zero, as a picture counts as written only after its first file, and so
      // its fill, is done.
      seen.furthest_ahead = std::max(seen.furthest_ahead, index + 1 - seen.written);
    }
    const std::vector<std::uint8_t> px = noise(h * w * 3, static_cast<unsigned>(index));
    std::copy(px.begin(), px.end(), out);
  };
  // Each picture is encoded once for each listed level; slot 0 holds level 0 and slot 1 level 1.
  vesk::PngBatch batch(count, h, w, 3, {0, 1}, fill, threads);
  EXPECT_EQ(batch.workers(), threads);
  const std::string folder = temp_folder();
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t slot = 0; slot < 2; ++slot) {
      if (slot == 1) {  // the last write of picture i: from now on it counts as written
        std::lock_guard<std::mutex> guard(seen.lock);
        // Set before the write, because the write may let a worker start the next picture at once.
        // Set after it, that worker could still see the old count and record one picture too many.
        seen.written = i + 1;
      }
      const std::string path = folder + "/" + std::to_string(i) + "_" + std::to_string(slot);
      ASSERT_EQ(batch.write(i, slot, path), 0);
      const std::string file = read_all(path);
      const std::vector<std::uint8_t> px = noise(h * w * 3, static_cast<unsigned>(i));
      // The batch must give exactly the file that encode_png() makes from the same pixels.
      const vesk::PngData expected =
          vesk::encode_png({px.data(), h, w, 3, w * 3}, slot == 0 ? 0 : 1);
      ASSERT_EQ(file,
                std::string(reinterpret_cast<const char*>(expected.bytes.get()), expected.size));
    }
  }
  // A worker takes picture k only once fewer than `threads` pictures wait to be written.
  EXPECT_LE(seen.furthest_ahead, threads);
}

TEST(PngBatch, NoMoreWorkersThanPictures) {
  vesk::PngBatch batch(
      2, 4, 4, 1, {0}, [](std::size_t, std::uint8_t* out) { std::fill_n(out, 16, 9); }, 16);
  // 16 workers are asked for, but two pictures give work to only two.
  EXPECT_EQ(batch.workers(), 2u);
}

TEST(PngBatch, AFailedWriteIsItsErrno) {
  const std::string folder = temp_folder();
  vesk::PngBatch batch(
      3, 4, 4, 3, {0}, [](std::size_t, std::uint8_t* out) { std::fill_n(out, 48, 1); }, 2);
  EXPECT_EQ(batch.write(0, 0, folder + "/0.png"), 0);
  // The error belongs to this write alone; the file of picture 0 stays. Picture 2 is never
  // written, so the batch must also be able to end with work left over.
  EXPECT_EQ(batch.write(1, 0, folder + "/gone/1.png"), ENOENT);
  EXPECT_TRUE(exists(folder + "/0.png"));
}

TEST(PngBatch, EncoderFailuresReachTheCaller) {
  vesk::PngBatch batch(
      2, 4, 4, 5, {0}, [](std::size_t, std::uint8_t*) {}, 2);
  // The batch is built outside the check, so the refusal of five channels has to come from
  // write(), not from the constructor.
  EXPECT_THROW(batch.write(0, 0, temp_folder() + "/x.png"), vesk::PngError);
}

// ---- WAV

TEST(Wav, HeaderLayout) {
  const auto h = vesk::wav_header(2, 5, 44100);
  // Numbers are little-endian. 5 frames of 2 channels at 2 bytes make 20 data bytes, and 36 + 20 =
  // 56 for the RIFF size. The rate 44100 is 0xac44, and 44100 * 4 = 176400 bytes a second is
  // 0x2b110.
  const unsigned char expected[44] = {'R', 'I', 'F',  'F',  56,  0,   0,    0,    'W', 'A', 'V',
                                      'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                      2,   0,   0x44, 0xac, 0,   0,   0x10, 0xb1, 2,   0,   4,
                                      0,   16,  0,    'd',  'a', 't', 'a',  20,   0,   0,   0};
  EXPECT_EQ(std::memcmp(h.data(), expected, 44), 0);
}

TEST(Wav, ProblemsOfTheHeaderFields) {
  EXPECT_EQ(vesk::wav_problem(2, 5, 44100), "");
  // The bytes of a frame go into a 16-bit field: 32767 * 2 = 65534 fits, 32768 * 2 = 65536
  // doesn't.
  EXPECT_EQ(vesk::wav_problem(32767, 1, 8000), "");
  EXPECT_NE(vesk::wav_problem(0, 5, 44100).find("1 to 32767 channels, got 0"), std::string::npos);
  EXPECT_NE(vesk::wav_problem(32768, 5, 44100).find("channels"), std::string::npos);
  EXPECT_NE(vesk::wav_problem(2, 5, 0).find("positive"), std::string::npos);
  EXPECT_NE(vesk::wav_problem(2, 5, 1LL << 31).find("too high"), std::string::npos);
  // The RIFF size, 36 plus the data, must fit 32 bits. At 4 bytes a frame, 1073741814 frames give
  // 4294967292, which fits; one more gives 4294967296, one above the largest value.
  EXPECT_NE(vesk::wav_problem(2, (0xffffffffLL - 36) / 4 + 1, 8000).find("too long"),
            std::string::npos);
  EXPECT_EQ(vesk::wav_problem(2, (0xffffffffLL - 36) / 4, 8000), "");
}

TEST(Wav, SampleRuleInterleavedByFrame) {
  // Two channels of three frames, stored channel after channel, in both byte orders.
  const std::vector<float> values = {-1.0f, 1.5f, 0.5f, 0.1f, NAN, -0.25f};
  // Frame by frame, with the product cut toward zero: 0.1 * 32767 = 3276.7 gives 3276 and -0.25 *
  // 32767 = -8191.75 gives -8191. 1.5 is clamped and NaN gives 0.
  const std::vector<std::int16_t> expected = {-32767, 3276, 32767, 0, 16383, -8191};
  for (bool swapped : {false, true}) {
    const std::vector<float> stored = swapped ? byte_swapped(values) : values;
    FloatArray a = array_of(stored, {2, 3});
    a.swapped = swapped;
    std::vector<std::int16_t> out(6);
    vesk::to_samples(a, 0, 3, out.data());
    EXPECT_EQ(out, expected);
    // Starts at frame 1 and takes 2 frames, so only the first four samples of `out` are new.
    vesk::to_samples(a, 1, 2, out.data());
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 4),
              std::vector<std::int16_t>(expected.begin() + 2, expected.end()));
  }
  const std::vector<double> wide = {0.99999, -2.0};
  std::vector<std::int16_t> out(2);
  vesk::to_samples(array_of(wide, {1, 2}), 0, 2, out.data());
  // 0.99999 * 32767 = 32766.67 is cut to 32766. The low end is -32767, so -32768 is not used.
  EXPECT_EQ(out, (std::vector<std::int16_t>{32766, -32767}));
}

TEST(Wav, BufferHoldsTheFramesThereAreWithinABound) {
  EXPECT_EQ(vesk::wav_buffer_frames(32767, 1), 1u);
  EXPECT_EQ(vesk::wav_buffer_frames(2, 5), 5u);
  // 16 frames of 32767 channels at 2 bytes are 1,048,544 bytes, just below 1 MiB; a 17th would
  // pass it.
  EXPECT_EQ(vesk::wav_buffer_frames(32767, 1000000), 16u);
  EXPECT_LE(vesk::wav_buffer_frames(2, 100000000) * 2 * 2, std::size_t(1) << 20);
}

TEST(Wav, FileRoundTrip) {
  const std::size_t channels = 3, frames = 200000;  // several buffers
  std::vector<float> values(channels * frames);
  // The factor 1.2 takes the peaks past 1, so clamped samples are in the file too.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.001f * i) * 1.2f;
  const FloatArray a = array_of(values, {3, 200000});
  const std::string path = temp_folder() + "/a.wav";
  ASSERT_EQ(vesk::write_wav_file(path, a, 22050), 0);
  const std::string file = read_all(path);
  ASSERT_EQ(file.size(), 44 + 2 * channels * frames);
  const auto header = vesk::wav_header(3, 200000, 22050);
  EXPECT_EQ(file.compare(0, 44, reinterpret_cast<const char*>(header.data()), 44), 0);
  std::vector<std::int16_t> all(channels * frames);
  // Converts the clip in one call, while the file was written buffer by buffer; a frame lost or
  // doubled where two buffers meet would show in the comparison.
  vesk::to_samples(a, 0, frames, all.data());
  // Compares the samples as they lie in memory, which matches the file's little-endian order only
  // on a little-endian machine.
  EXPECT_EQ(std::memcmp(file.data() + 44, all.data(), all.size() * 2), 0);
  std::vector<float> back(all.size());
  vesk::pcm16_to_float(reinterpret_cast<const unsigned char*>(file.data() + 44), back.data(),
                       back.size());
  // Reading divides by 32767, the factor used in writing, so a full-scale sample comes back as
  // exactly 1.
  EXPECT_EQ(back[1], static_cast<float>(all[1]) / 32767.0f);
  EXPECT_EQ(vesk::write_wav_file(temp_folder() + "/gone/a.wav", a, 22050), ENOENT);
}

}  // namespace
