// The pixel rule on float arrays of any strides and either byte order: value × 255.0, clipped
// to 0..255 and truncated to 8 bits, NaN as 0, the bits numpy's
// np.clip(values * 255.0, 0, 255).astype(np.uint8) gives for float32 and float64 input.
// Pure C++: call it without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk {

// A float32 or float64 array in memory: its first byte, shape and strides in bytes.
struct FloatArray {
  const char* data = nullptr;
  bool f64 = false;      // float64, else float32
  bool swapped = false;  // stored in the other byte order than the machine's
  std::vector<std::ptrdiff_t> shape, strides;
};

// Reads one T at `at`, in the other byte order when `swapped`.
template <typename T>
inline T load_float(const char* at, bool swapped) {
  T v;
  if (!swapped) {
    std::memcpy(&v, at, sizeof v);
    return v;
  }
  unsigned char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<unsigned char>(at[sizeof(T) - 1 - i]);
  }
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// The axes of an array from `first_axis` on, as rows: axes that lie contiguously in memory are
// merged, so that a contiguous picture is converted a whole row (width × channels) at a time.
// The last merged axis is the row; the others, row-major, number the rows.
class PixelRows {
 public:
  explicit PixelRows(const FloatArray& values, std::size_t first_axis = 0);
  std::size_t rows() const;
  std::size_t row_length() const;
  // Converts rows [begin, end) of the sub-array that starts `offset` bytes after the array's
  // first byte into `out`, C order, row `begin` first.
  void convert(std::size_t begin, std::size_t end, std::uint8_t* out,
               std::ptrdiff_t offset = 0) const;

 private:
  const char* data_;
  bool f64_, swapped_;
  std::vector<std::ptrdiff_t> shape_, strides_;
};

// The whole array under the pixel rule into `out` (as many bytes as values, C order), on up to
// `threads` threads: the values are shared out evenly, whatever the shape.
void to_pixels(const FloatArray& values, std::uint8_t* out, unsigned threads);

// Rows [first, end) of a height × width × channels picture (three axes, any strides) under the
// pixel rule into `out`: row `first` first, each row's width × channels bytes in C order, rows
// `out_stride` bytes apart. On up to `threads` threads; safe to call from several threads at
// once for rows that do not overlap.
void to_pixel_rows(const FloatArray& picture, std::size_t first, std::size_t end, std::uint8_t* out,
                   std::size_t out_stride, unsigned threads = 1);

}  // namespace vesk
