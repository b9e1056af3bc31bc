#include "toolkit/pixel_rule.h"

#include <algorithm>
#include <cstring>

#include "toolkit/parallel.h"

namespace vesk {

namespace {

// NaN becomes 0, as numpy's uint8 cast gives on this platform. Branch-free, so that the
// compiler can vectorise the loops below.
template <typename T>
inline std::uint8_t pixel(T x) {
  T v = x * static_cast<T>(255.0);
  v = v == v ? v : T(0);
  v = std::min(std::max(v, T(0)), T(255));
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

template <typename T, bool Swapped>
void convert_row(const char* row, std::ptrdiff_t step, std::size_t n, std::uint8_t* out) {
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
  return row == 0 ? 1 : std::max<std::size_t>(1, (std::size_t(1) << 18) / row);
}

}  // namespace

PixelRows::PixelRows(const FloatArray& values, std::size_t first_axis)
    : data_(values.data), f64_(values.f64), swapped_(values.swapped) {
  for (std::size_t d = first_axis; d < values.shape.size(); ++d) {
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
  for (std::size_t d = 0; d + 1 < shape_.size(); ++d) n *= static_cast<std::size_t>(shape_[d]);
  return n;
}

std::ptrdiff_t PixelRows::row_offset(std::size_t row) const {
  std::ptrdiff_t offset = 0;
  for (std::size_t d = shape_.size() - 1; d-- > 0;) {
    const auto n = static_cast<std::size_t>(shape_[d]);
    offset += static_cast<std::ptrdiff_t>(row % n) * strides_[d];
    row /= n;
  }
  return offset;
}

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
  parallel_for(rows.rows(), chunk_rows(n), threads, [&](std::size_t begin, std::size_t end) {
    rows.convert(begin, end, out + begin * n);
  });
}

}  // namespace vesk
