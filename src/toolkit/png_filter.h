// The five PNG row filters of 8-bit rows and the adaptive choice between them, on vector
// instructions where the processor has them (cpu_features.h), with the same results on every
// path. `prior` is the row above, all zeros above the first row; `bpp` the bytes per pixel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// The filter type (0 none, 1 sub, 2 up, 3 average, 4 Paeth) whose output has the smallest sum
// of |byte taken as signed|, the usual measure of how well a row will deflate; the lowest type
// on a tie.
int choose_filter(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                  std::size_t bpp);

// `row` under filter `type` into `out` (n bytes).
void apply_filter(int type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                  std::size_t bpp, std::uint8_t* out);

}  // namespace vesk
