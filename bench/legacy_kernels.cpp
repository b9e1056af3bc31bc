// The media kernels as they were before their vector and banded paths: the pixel rule split
// by merged rows, the PNG writer encoding through libspng with a scalar filter choice, and the
// scalar WAV sample rule. kernel_bench times them as the "old" column.
#include "legacy_kernels.h"

#include <spng.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "toolkit/parallel.h"

namespace legacy {

using vesk::FloatArray;
using vesk::load_float;
using vesk::parallel_for;
using vesk::Pixels;
using vesk::PngData;
using vesk::PngError;
using vesk::wav_header;

namespace {

// NaN becomes 0, as numpy's uint8 cast gives on this platform. Branch-free, so that the
// compiler can vectorise the loops below.
template <typename T>
inline std::uint8_t pixel(T x) {
  // Scaling truncates and doesn't round: 0.5 gives 127.5 and is stored as 127, and only values of
  // 1.0 and up reach 255.
  T v = x * static_cast<T>(255.0);
  // NaN is the one value unequal to itself. It has to go before the cast below, because converting
  // NaN or an out-of-range float to an integer is undefined; the clamp on the next line covers the
  // range.
  v = v == v ? v : T(0);
  v = std::min(std::max(v, T(0)), T(255));
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

// `step` is the distance in bytes between neighbouring values and may be negative. The byte order
// is a template argument, so the loops hold no run-time test for it.
template <typename T, bool Swapped>
void convert_row(const char* row, std::ptrdiff_t step, std::size_t n, std::uint8_t* out) {
  // Packed values get a loop with a constant step, which the compiler can vectorise; the other
  // loop does the same work for strided input.
  if (step == static_cast<std::ptrdiff_t>(sizeof(T))) {
    for (std::size_t i = 0; i < n; ++i) out[i] = pixel(load_float<T>(row + i * sizeof(T), Swapped));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = pixel(load_float<T>(row + static_cast<std::ptrdiff_t>(i) * step, Swapped));
    }
  }
}

// Rows per parallel chunk: about 256 K values.
std::size_t chunk_rows(std::size_t row) {
  // An empty row would divide by zero. A row of 6144 values (2048 RGB pixels) gives chunks of 42
  // rows, and a row longer than 256 K values still gives chunks of one.
  return row == 0 ? 1 : std::max<std::size_t>(1, (std::size_t(1) << 18) / row);
}

// The rows of an array from `first_axis` on, merged where contiguous (the former PixelRows).
class PixelRows {
 public:
  explicit PixelRows(const FloatArray& values, std::size_t first_axis = 0);
  std::size_t rows() const;
  std::size_t row_length() const;
  void convert(std::size_t begin, std::size_t end, std::uint8_t* out,
               std::ptrdiff_t offset = 0) const;

 private:
  std::ptrdiff_t row_offset(std::size_t row) const;
  // Borrowed, not owned: the array's memory must outlive this object. The shape and strides are
  // copies.
  const char* data_;
  bool f64_, swapped_;
  std::vector<std::ptrdiff_t> shape_, strides_;
};

}  // namespace

PixelRows::PixelRows(const FloatArray& values, std::size_t first_axis)
    : data_(values.data), f64_(values.f64), swapped_(values.swapped) {
  for (std::size_t d = first_axis; d < values.shape.size(); ++d) {
    // An axis joins the one before it when a step of the outer axis equals the whole length of the
    // inner one. Packed float32 of 4×5×3 has strides 60, 12, 4 and merges into one row of 60
    // values. With rows padded to 64 bytes, 64 differs from 12 * 5, so 4 rows of 15 values remain.
    if (!shape_.empty() && strides_.back() == values.strides[d] * values.shape[d]) {
      shape_.back() *= values.shape[d];
      strides_.back() = values.strides[d];
    } else {
      shape_.push_back(values.shape[d]);
      strides_.push_back(values.strides[d]);
    }
  }
}

std::size_t PixelRows::row_length() const {
  return shape_.empty() ? 1 : static_cast<std::size_t>(shape_.back());
}

std::size_t PixelRows::rows() const {
  std::size_t n = 1;
  // The last merged axis is the row itself and isn't counted. Without axes the product stays 1,
  // which with a row length of 1 describes a single value.
  for (std::size_t d = 0; d + 1 < shape_.size(); ++d) n *= static_cast<std::size_t>(shape_[d]);
  return n;
}

// Splits a row number into one index per outer axis, the last one varying fastest. With merged
// shape 2×3×15, row 4 is index 1 on both outer axes. shape_ must not be empty, or size() - 1
// wraps; convert() returns before that case. An outer axis of length 0 makes rows() 0, so there is
// no row to take a remainder for.
std::ptrdiff_t PixelRows::row_offset(std::size_t row) const {
  std::ptrdiff_t offset = 0;
  for (std::size_t d = shape_.size() - 1; d-- > 0;) {
    const auto n = static_cast<std::size_t>(shape_[d]);
    offset += static_cast<std::ptrdiff_t>(row % n) * strides_[d];
    row /= n;
  }
  return offset;
}

// `out` receives row `begin` first, not row 0, so a caller that splits the work must move the
// pointer itself. `offset` is in bytes and shifts the start of the data.
void PixelRows::convert(std::size_t begin, std::size_t end, std::uint8_t* out,
                        std::ptrdiff_t offset) const {
  const char* base = data_ + offset;
  if (shape_.empty()) {  // a single value
    if (begin < end) {
      *out = f64_ ? pixel(load_float<double>(base, swapped_))
                  : pixel(load_float<float>(base, swapped_));
    }
    return;
  }
  const std::size_t n = row_length();
  const std::ptrdiff_t step = strides_.back();
  for (std::size_t r = begin; r < end; ++r, out += n) {
    const char* row = base + row_offset(r);
    if (f64_) {
      swapped_ ? convert_row<double, true>(row, step, n, out)
               : convert_row<double, false>(row, step, n, out);
    } else {
      swapped_ ? convert_row<float, true>(row, step, n, out)
               : convert_row<float, false>(row, step, n, out);
    }
  }
}

void to_pixels(const FloatArray& values, std::uint8_t* out, unsigned threads) {
  const PixelRows rows(values);
  const std::size_t n = rows.row_length();
  // Each chunk writes its own range of `out`, so the threads need no lock. A fully packed picture
  // merges into one row, which leaves parallel_for a single item.
  parallel_for(rows.rows(), chunk_rows(n), threads, [&](std::size_t begin, std::size_t end) {
    rows.convert(begin, end, out + begin * n);
  });
}

// ---- PNG

namespace {

// zlib's Z_DEFAULT_STRATEGY (libspng's own default is Z_FILTERED): level 1 deflates as zlib's
// level 1 does, as Pillow's compress_level 1 does.
constexpr int kDefaultStrategy = 0;

void check(int code) {
  if (code != 0) throw PngError(spng_strerror(code));
}

// |v| of a filtered byte taken as signed, the usual measure of how well a row will deflate.
inline std::uint32_t magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Picks the neighbour closest to left + above - upper left. Ties go to a, then b, then c, an order
// the PNG format fixes. For a = 10, b = 20, c = 12 the estimate is 18 and the distances are 8, 2
// and 6, so b is taken.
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
  // The first pixel of a row has no left neighbour, so a and c count as 0 there.
  const std::size_t head = std::min(bpp, n);
  for (std::size_t i = 0; i < head; ++i) {
    const std::uint8_t x = row[i], b = prior ? prior[i] : 0;
    sum[0] += magnitude(x);
    sum[1] += magnitude(x);
    // The cast wraps modulo 256 as PNG filtering does: 3 - 5 becomes 254, whose magnitude is 2.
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
      // The sum needs more than 8 bits: 200 + 100 must average to 150.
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
    // The strict comparison keeps the lowest type on a tie, so an all-zero row stays unfiltered.
    if (sum[f] < sum[best]) best = f;
  }
  return best;
}

// Indexed by best_filter()'s result, so the order must follow the PNG filter type numbers.
const spng_filter_choice kFilterChoice[5] = {SPNG_FILTER_CHOICE_NONE, SPNG_FILTER_CHOICE_SUB,
                                             SPNG_FILTER_CHOICE_UP, SPNG_FILTER_CHOICE_AVG,
                                             SPNG_FILTER_CHOICE_PAETH};

}  // namespace

// Any level other than 0 is encoded as level 1. Failures are thrown, as PngError or
// std::bad_alloc.
PngData encode_png(const Pixels& px, int compress_level, unsigned threads) {
  if (px.width == 0 || px.height == 0) {
    throw PngError("a PNG needs at least one row and one column, got " + std::to_string(px.height) +
                   " × " + std::to_string(px.width));
  }
  // PNG limits each side to 2^31 - 1, which also keeps the casts to 32 bits below exact.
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
  // At level 0 the list stays empty, and the row loop takes that as the sign to leave the filter
  // option alone.
  if (compress_level != 0) {
    filters.resize(px.height);
    parallel_for(px.height, 64, threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        const std::uint8_t* row = px.data + y * px.row_stride;
        // The prior row is read from the unfiltered source, so a chunk can start at any row
        // without waiting for the chunk before it.
        const std::uint8_t* prior = y ? row - px.row_stride : nullptr;
        filters[y] = static_cast<std::uint8_t>(best_filter(row, prior, row_bytes, px.channels));
      }
    });
  }

  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1));
  // Zeroed fields leave interlacing off, so rows are passed once each from top to bottom.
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
  // No pixels are passed here: this call only starts the progressive encode. The finalize flag
  // lets libspng end the file after the last row.
  check(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
  for (std::size_t y = 0; y < px.height; ++y) {
    // libspng reads the filter choice at every row: one choice, the row's own.
    if (!filters.empty()) {
      check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, kFilterChoice[filters[y]]));
    }
    int code = spng_encode_row(ctx.get(), px.data + y * px.row_stride, row_bytes);
    // SPNG_EOI is nonzero but means success on the last row. On an earlier row it goes to check()
    // and throws.
    if (code == SPNG_EOI && y + 1 == px.height) break;
    check(code);
  }
  PngData out;
  int error = 0;
  void* bytes = spng_get_png_buffer(ctx.get(), &out.size, &error);
  check(error);
  if (!bytes) throw PngError("the encoder produced no data");
  // The buffer now belongs to the caller and outlives the context, which is freed on return.
  out.bytes.reset(static_cast<std::uint8_t*>(bytes));
  return out;
}

// ---- WAV

namespace {

template <typename T>
inline std::int16_t sample(T x) {
  T v = x == x ? x : T(0);
  // Clamping comes before scaling, so results stay within -32767 to 32767 and -32768 never occurs.
  // 0.5 gives 16383.5 and is cut to 16383.
  v = std::min(std::max(v, T(-1)), T(1)) * static_cast<T>(32767);
  return static_cast<std::int16_t>(static_cast<std::int32_t>(v));
}

// Turns channels × frames into WAV order: for stereo, left and right of frame 0, then of frame 1.
// `samples` must have two axes, and `out` needs room for count * channels values.
template <typename T, bool Swapped>
void interleave(const FloatArray& samples, std::size_t first, std::size_t count,
                std::int16_t* out) {
  const auto channels = static_cast<std::size_t>(samples.shape[0]);
  const std::ptrdiff_t channel_stride = samples.strides[0], frame_stride = samples.strides[1];
  for (std::size_t s = first; s < first + count; ++s) {
    const char* frame = samples.data + static_cast<std::ptrdiff_t>(s) * frame_stride;
    for (std::size_t c = 0; c < channels; ++c) {
      *out++ =
          sample(load_float<T>(frame + static_cast<std::ptrdiff_t>(c) * channel_stride, Swapped));
    }
  }
}

}  // namespace

void to_samples(const FloatArray& samples, std::size_t first, std::size_t count,
                std::int16_t* out) {
  if (samples.f64) {
    samples.swapped ? interleave<double, true>(samples, first, count, out)
                    : interleave<double, false>(samples, first, count, out);
  } else {
    samples.swapped ? interleave<float, true>(samples, first, count, out)
                    : interleave<float, false>(samples, first, count, out);
  }
}

std::size_t wav_buffer_frames(std::size_t channels, std::size_t frames) {
  constexpr std::size_t kBufferBytes = std::size_t(1) << 20;
  // At 2 bytes a sample, stereo gets 262144 frames per piece; shorter clips get a buffer of their
  // own length. The result is at least 1, or the loop in write_wav_file() wouldn't advance.
  return std::max<std::size_t>(
      1, std::min(frames, kBufferBytes / (2 * std::max<std::size_t>(channels, 1))));
}

// Returns 0 or an errno value. An existing file is truncated on opening.
int write_wav_file(const std::string& path, const FloatArray& samples, long long rate) {
  const auto channels = static_cast<std::size_t>(samples.shape[0]);
  const auto frames = static_cast<std::size_t>(samples.shape[1]);
  const auto header =
      wav_header(static_cast<long long>(channels), static_cast<long long>(frames), rate);
  // Cleared so that a stale value isn't reported later; a failure that leaves errno at 0 becomes
  // EIO.
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return errno;
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  const std::size_t chunk = wav_buffer_frames(channels, frames);
  std::vector<std::int16_t> buffer;
  try {
    buffer.resize(chunk * channels);
  } catch (const std::bad_alloc&) {
    // Noted, not rethrown, so that the file is still closed below.
    ok = false;
    errno = ENOMEM;
  }
  for (std::size_t start = 0; ok && start < frames; start += chunk) {
    const std::size_t count = std::min(chunk, frames - start);
    // FloatArray belongs to vesk, so an unqualified call would search that namespace too.
    legacy::to_samples(samples, start, count, buffer.data());
    const std::size_t n = count * channels;
    ok = std::fwrite(buffer.data(), sizeof(std::int16_t), n, f) == n;
  }
  // Taken before fclose(), which may change errno.
  int error = ok ? 0 : (errno ? errno : EIO);
  // fclose() flushes what is still buffered, so a full disk may show up only here. An earlier
  // error takes precedence.
  if (std::fclose(f) != 0 && !error) error = errno ? errno : EIO;
  return error;
}

}  // namespace legacy
