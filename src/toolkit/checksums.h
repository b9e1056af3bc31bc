// The two checksums of a PNG file: the CRC-32 of each chunk and the Adler-32 of the zlib
// stream, with the values of zlib's crc32() and adler32() (which they continue in the same way),
// on vector instructions where the processor has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// zlib's crc32(crc, data, size).
std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// zlib's adler32(adler, data, size).
std::uint32_t adler32_of(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

}  // namespace vesk
