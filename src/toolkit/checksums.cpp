#include "toolkit/checksums.h"

#include <zlib.h>

#include <algorithm>

#include "toolkit/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

constexpr std::uint32_t kAdlerBase = 65521;
// The most bytes after which the second Adler sum, started below the base, still fits 32 bits.
constexpr std::size_t kAdlerRun = 5552;

std::uint32_t adler_scalar(std::uint32_t s1, std::uint32_t s2, const std::uint8_t* p,
                           std::size_t n) {
  while (n > 0) {
    std::size_t k = std::min(n, kAdlerRun);
    n -= k;
    while (k--) {
      s1 += *p++;
      s2 += s1;
    }
    s1 %= kAdlerBase;
    s2 %= kAdlerBase;
  }
  return s1 | (s2 << 16);
}

#if defined(__x86_64__)

std::uint64_t lane_sum(__m128i v) {
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return std::uint64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

// Over a run of 16-byte vectors: the bytes' sum, the sum of those running sums before each
// vector (each counts 16 times towards the second sum), and the bytes weighted by how many
// times the second sum takes them within their vector (16 for the first, 1 for the last).
std::uint32_t adler_sse2(std::uint32_t s1, std::uint32_t s2, const std::uint8_t* p, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i first_half = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i second_half = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 16) {
    const std::size_t vectors = std::min(n, kAdlerRun) / 16;
    n -= vectors * 16;
    __m128i sum = zero, before = zero, weighted = zero;
    for (std::size_t j = 0; j < vectors; ++j, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      before = _mm_add_epi32(before, sum);
      sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
      const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      weighted = _mm_add_epi32(
          weighted, _mm_add_epi32(_mm_madd_epi16(lo, first_half), _mm_madd_epi16(hi, second_half)));
    }
    const std::uint64_t t2 =
        s2 + std::uint64_t(s1) * vectors * 16 + 16 * lane_sum(before) + lane_sum(weighted);
    s1 = static_cast<std::uint32_t>((s1 + lane_sum(sum)) % kAdlerBase);
    s2 = static_cast<std::uint32_t>(t2 % kAdlerBase);
  }
  return adler_scalar(s1, s2, p, n);
}

__attribute__((target("avx2"))) std::uint64_t lane_sum(__m256i v) {
  return lane_sum(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

__attribute__((target("avx2"))) std::uint32_t adler_avx2(std::uint32_t s1, std::uint32_t s2,
                                                         const std::uint8_t* p, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1);
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 32) {
    const std::size_t vectors = std::min(n, kAdlerRun) / 32;
    n -= vectors * 32;
    __m256i sum = zero, before = zero, weighted = zero;
    for (std::size_t j = 0; j < vectors; ++j, p += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      before = _mm256_add_epi32(before, sum);
      sum = _mm256_add_epi32(sum, _mm256_sad_epu8(v, zero));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    const std::uint64_t t2 =
        s2 + std::uint64_t(s1) * vectors * 32 + 32 * lane_sum(before) + lane_sum(weighted);
    s1 = static_cast<std::uint32_t>((s1 + lane_sum(sum)) % kAdlerBase);
    s2 = static_cast<std::uint32_t>(t2 % kAdlerBase);
  }
  return adler_sse2(s1, s2, p, n);
}

// CRC-32 by folding: four 128-bit lanes are carried 512 bits forward at a time (multiplying by
// x^(512±32) mod P in the bit-reflected domain), then folded into one lane 128 bits at a time.
// The lane left at the end has the remainder of everything folded into it, so the CRC of the
// whole is the table CRC of those 16 bytes (from a zero register) followed by the tail.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul"))) std::uint32_t crc_clmul(std::uint32_t crc, const std::uint8_t* p,
                                                          std::size_t n) {
  const __m128i by512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  auto load = [](const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = fold(x0, by512, load(p));
    x1 = fold(x1, by512, load(p + 16));
    x2 = fold(x2, by512, load(p + 32));
    x3 = fold(x3, by512, load(p + 48));
  }
  x0 = fold(x0, by128, x1);
  x0 = fold(x0, by128, x2);
  x0 = fold(x0, by128, x3);
  for (; n >= 16; p += 16, n -= 16) x0 = fold(x0, by128, load(p));
  alignas(16) std::uint8_t lane[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lane), x0);
  const auto c = static_cast<std::uint32_t>(::crc32_z(0xffffffffUL, lane, 16));
  return static_cast<std::uint32_t>(::crc32_z(c, p, n));
}

#endif  // __x86_64__

}  // namespace

std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
  if (size >= 64 && has_clmul()) return crc_clmul(crc, data, size);
#endif
  return static_cast<std::uint32_t>(::crc32_z(crc, data, size));
}

std::uint32_t adler32_of(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  const std::uint32_t s1 = adler & 0xffff, s2 = adler >> 16;
#if defined(__x86_64__)
  switch (simd()) {
    case Simd::avx2:
      return adler_avx2(s1, s2, data, size);
    case Simd::sse2:
      return adler_sse2(s1, s2, data, size);
    case Simd::scalar:
      break;
  }
#endif
  return adler_scalar(s1, s2, data, size);
}

}  // namespace vesk
