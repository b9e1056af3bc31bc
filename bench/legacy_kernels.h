// The media kernels as they were before their vector and banded paths (legacy_kernels.cpp),
// for kernel_bench's "old" column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "toolkit/pixel_rule.h"
#include "toolkit/png_encode.h"
#include "toolkit/wav_format.h"

namespace legacy {

void to_pixels(const vesk::FloatArray& values, std::uint8_t* out, unsigned threads);

vesk::PngData encode_png(const vesk::Pixels& pixels, int compress_level, unsigned threads = 1);

void to_samples(const vesk::FloatArray& samples, std::size_t first, std::size_t count,
                std::int16_t* out);

int write_wav_file(const std::string& path, const vesk::FloatArray& samples, long long rate);

}  // namespace legacy
