/*
 * Converts float32 or float64 arrays to 8-bit pixels, splitting the work by value index over
 * threads. A Layout first merges the axes that lie contiguously, then turns a range of value
 * indices into runs along the last merged axis. Each run goes to convert_run, which picks the
 * AVX2, SSE2 or scalar loop by type, byte order, step and alignment. All of these loops must give
 * the same bytes as pixel(), because how a picture is cut into runs and tails depends on its
 * strides and the thread count. The layouts are only read while threads share them; the position
 * within the array is local to each convert call.
 */
#include "toolkit/pixel_rule.h"

#include <algorithm>
#include <cstring>

#include "toolkit/cpu_features.h"
#include "toolkit/parallel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

// NaN becomes 0, as numpy's uint8 cast gives on this platform.
template <typename T>
inline std::uint8_t pixel(T x) {
  // The product is taken in T's own precision, so the float result matches the vector loops: 0.5f
  // gives 127.5, then 127.
  T v = x * static_cast<T>(255.0);
  // Only NaN differs from itself. This has to come before the clip, since std::max and std::min
  // would both pass a NaN first argument through and converting it to an integer is undefined.
  v = v == v ? v : T(0);
  v = std::min(std::max(v, T(0)), T(255));
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

template <typename T, bool Swapped>
void convert_strided(const char* at, std::ptrdiff_t step, std::size_t n, std::uint8_t* out) {
  if (step == static_cast<std::ptrdiff_t>(sizeof(T))) {
    for (std::size_t i = 0; i < n; ++i) out[i] = pixel(load_float<T>(at + i * sizeof(T), Swapped));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = pixel(load_float<T>(at + static_cast<std::ptrdiff_t>(i) * step, Swapped));
    }
  }
}

#if defined(__x86_64__)

// The same steps as pixel() on four floats: the product, NaN cleared to +0 by its unordered
// compare, the clip (max and min order no NaN), and truncation.
inline __m128i pixels4(const float* p) {
  const __m128 scale = _mm_set1_ps(255.0f);
  __m128 v = _mm_mul_ps(_mm_loadu_ps(p), scale);
  v = _mm_and_ps(v, _mm_cmpeq_ps(v, v));
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), scale);
  return _mm_cvttps_epi32(v);
}

// SSE2 belongs to the x86-64 baseline, so this one needs no target attribute.
void convert_f32_sse2(const float* p, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // The packs saturate, 32 to 16 bits signed and then to 8 bits unsigned, but the values are
    // already within 0..255, so they only narrow them and keep the order.
    const __m128i lo = _mm_packs_epi32(pixels4(p + i), pixels4(p + i + 4));
    const __m128i hi = _mm_packs_epi32(pixels4(p + i + 8), pixels4(p + i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
  for (; i < n; ++i) out[i] = pixel(p[i]);
}

__attribute__((target("avx2"))) inline __m256i pixels8(const float* p) {
  const __m256 scale = _mm256_set1_ps(255.0f);
  __m256 v = _mm256_mul_ps(_mm256_loadu_ps(p), scale);
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_EQ_OQ));
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), scale);
  return _mm256_cvttps_epi32(v);
}

// Compiled for AVX2 whatever the build's flags, so it may run only after simd() has reported avx2.
__attribute__((target("avx2"))) void convert_f32_avx2(const float* p, std::size_t n,
                                                      std::uint8_t* out) {
  // The packs work within 128-bit lanes: gather each lane's quarter back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i lo = _mm256_packs_epi32(pixels8(p + i), pixels8(p + i + 8));
    const __m256i hi = _mm256_packs_epi32(pixels8(p + i + 16), pixels8(p + i + 24));
    // After the packs the groups of four bytes hold values 0-3, 8-11, 16-19, 24-27, 4-7, 12-15,
    // 20-23, 28-31; `order` picks groups 0, 4, 1, 5 and so on to restore 0..31.
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  // At most 31 values are left: one block of 16 at the most, then single values.
  convert_f32_sse2(p + i, n - i, out + i);
}

#endif  // __x86_64__

// n values `step` bytes apart from `at` into out.
void convert_run(bool f64, bool swapped, const char* at, std::ptrdiff_t step, std::size_t n,
                 std::uint8_t* out) {
  if (f64) {
    swapped ? convert_strided<double, true>(at, step, n, out)
            : convert_strided<double, false>(at, step, n, out);
    return;
  }
  if (swapped) {
    convert_strided<float, true>(at, step, n, out);
    return;
  }
#if defined(__x86_64__)
  if (step == static_cast<std::ptrdiff_t>(sizeof(float))) {
    // memcpy-read floats: the data of a numpy array need not be aligned to 4.
    if (reinterpret_cast<std::uintptr_t>(at) % alignof(float) == 0) {
      const auto* p = reinterpret_cast<const float*>(at);
      switch (simd()) {
        case Simd::avx2:
          return convert_f32_avx2(p, n, out);
        case Simd::sse2:
          return convert_f32_sse2(p, n, out);
        case Simd::scalar:
          break;
      }
    }
  }
#endif
  convert_strided<float, false>(at, step, n, out);
}

// An array's axes with the contiguous ones merged; the last is the run converted at a time.
struct Layout {
  const char* data = nullptr;
  bool f64 = false, swapped = false;
  std::vector<std::ptrdiff_t> shape, strides;

  Layout(const FloatArray& values, std::size_t first_axis, std::ptrdiff_t offset)
      : data(values.data + offset), f64(values.f64), swapped(values.swapped) {
    for (std::size_t d = first_axis; d < values.shape.size(); ++d) {
      // An axis joins the one before it when a step of the outer axis equals the whole extent of
      // the inner. Float32 2 × 3 × 4 with strides 48, 16, 4 becomes one run of 24; with strides
      // 60, 20, 4 the rows are padded and it becomes 6 × 4 with strides 20, 4.
      if (!shape.empty() && strides.back() == values.strides[d] * values.shape[d]) {
        shape.back() *= values.shape[d];
        strides.back() = values.strides[d];
      } else {
        shape.push_back(values.shape[d]);
        strides.push_back(values.strides[d]);
      }
    }
  }

  std::size_t run_length() const {
    return shape.empty() ? 1 : static_cast<std::size_t>(shape.back());
  }

  std::size_t size() const {
    std::size_t n = 1;
    for (auto s : shape) n *= static_cast<std::size_t>(s);
    return n;
  }

  // Values [first, first + count) in C order into out.
  void convert(std::size_t first, std::size_t count, std::uint8_t* out) const {
    // This also keeps an array with a zero-length axis, whose size is 0, away from the divisions
    // below.
    if (count == 0) return;
    if (shape.empty()) {  // a single value
      convert_run(f64, swapped, data, 0, 1, out);
      return;
    }
    const std::size_t outer_axes = shape.size() - 1, run = run_length();
    const std::ptrdiff_t step = strides.back();
    // The odometer of the outer axes at the run that holds `first`.
    std::size_t small[8];
    std::vector<std::size_t> large;
    std::size_t* index = small;
    if (outer_axes > 8) {
      large.resize(outer_axes);
      index = large.data();
    }
    // With merged shape 6 × 4 and strides 20, 4, first = 9 gives outer 2 and column 1: offset 40,
    // and the first value is read at byte 44.
    std::size_t outer = first / run, column = first % run;
    std::ptrdiff_t offset = 0;
    for (std::size_t k = outer_axes; k-- > 0;) {
      const auto n = static_cast<std::size_t>(shape[k]);
      index[k] = outer % n;
      outer /= n;
      offset += static_cast<std::ptrdiff_t>(index[k]) * strides[k];
    }
    for (;;) {
      // The first run may start mid-way and the last may stop short; those between are whole.
      const std::size_t n = std::min(run - column, count);
      convert_run(f64, swapped, data + offset + static_cast<std::ptrdiff_t>(column) * step, step, n,
                  out);
      out += n;
      count -= n;
      if (count == 0) return;
      column = 0;
      // Step the innermost outer axis; one that reaches its end is wound back to 0 and carries
      // into the axis before it.
      for (std::size_t k = outer_axes; k-- > 0;) {
        offset += strides[k];
        if (++index[k] < static_cast<std::size_t>(shape[k])) break;
        offset -= strides[k] * shape[k];
        index[k] = 0;
      }
    }
  }
};

// Values per thread at the least: below this, starting a thread costs more than it saves.
constexpr std::size_t kMinValuesPerThread = std::size_t(1) << 16;

}  // namespace

// Only the pointer is kept, so the array's memory must outlive this object.
PixelRows::PixelRows(const FloatArray& values, std::size_t first_axis)
    : data_(values.data), f64_(values.f64), swapped_(values.swapped) {
  const Layout layout(values, first_axis, 0);
  shape_ = layout.shape;
  strides_ = layout.strides;
}

std::size_t PixelRows::row_length() const {
  return shape_.empty() ? 1 : static_cast<std::size_t>(shape_.back());
}

std::size_t PixelRows::rows() const {
  std::size_t n = 1;
  for (std::size_t d = 0; d + 1 < shape_.size(); ++d) n *= static_cast<std::size_t>(shape_[d]);
  return n;
}

void PixelRows::convert(std::size_t begin, std::size_t end, std::uint8_t* out,
                        std::ptrdiff_t offset) const {
  if (begin >= end) return;
  FloatArray values;
  values.data = data_;
  values.f64 = f64_;
  values.swapped = swapped_;
  values.shape = shape_;
  values.strides = strides_;
  // Axes already merged do not merge any further, so this layout's run is the same row that
  // row_length() reports.
  const Layout layout(values, 0, offset);
  const std::size_t n = row_length();
  layout.convert(begin * n, (end - begin) * n, out);
}

void to_pixels(const FloatArray& values, std::uint8_t* out, unsigned threads) {
  const Layout layout(values, 0, 0);
  // Input and output share the value index, so the chunks write disjoint parts of `out`.
  parallel_for(
      layout.size(), kMinValuesPerThread, threads,
      [&](std::size_t begin, std::size_t end) { layout.convert(begin, end - begin, out + begin); });
}

void to_pixel_rows(const FloatArray& picture, std::size_t first, std::size_t end, std::uint8_t* out,
                   std::size_t out_stride, unsigned threads) {
  if (first >= end || picture.shape.size() != 3) return;
  FloatArray rows = picture;
  // The view starts at row `first`, so index 0 below is the first byte of `out`.
  rows.data = picture.data + static_cast<std::ptrdiff_t>(first) * picture.strides[0];
  rows.shape[0] = static_cast<std::ptrdiff_t>(end - first);
  const Layout layout(rows, 0, 0);
  const auto row = static_cast<std::size_t>(picture.shape[1] * picture.shape[2]);
  const std::size_t total = layout.size();
  // Must come before the loop, whose body divides by `row`.
  if (row == 0) return;
  parallel_for(total, kMinValuesPerThread, threads, [&](std::size_t begin, std::size_t stop) {
    if (out_stride == row) {
      layout.convert(begin, stop - begin, out + begin);
      return;
    }
    // Piece by piece within rows, each to its place in the caller's rows.
    while (begin < stop) {
      // Chunks are cut by values and may begin inside a row. With row = 12, out_stride = 16 and
      // begin = 30, r is 2 and column 6, so up to 6 values go to out + 38.
      const std::size_t r = begin / row, column = begin % row;
      const std::size_t n = std::min(row - column, stop - begin);
      layout.convert(begin, n, out + r * out_stride + column);
      begin += n;
    }
  });
}

}  // namespace vesk
