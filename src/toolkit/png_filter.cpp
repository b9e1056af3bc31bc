/*
 * Picks and applies PNG row filters, one row per call, on a scalar, an SSE2 or an AVX2 path. The
 * two public functions ask simd() for the path and hand it the whole row. A vector kernel takes
 * the first pixel with the scalar helpers, then blocks of 16 or 32 bytes, then the remainder with
 * the scalar helpers again. Predictions come from the unfiltered bytes of the row and of the one
 * above it, so no block waits for another's output. No state is kept between calls.
 */
#include "toolkit/png_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "toolkit/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

// The distance of a filtered byte from zero, modulo 256: 3 gives 3, 200 gives 56 and 128 gives
// 128. Small negative differences, which wrap to large bytes, thus count as small.
inline std::uint32_t magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Works in int because p can leave the byte range. For a = 10, b = 20, c = 12, p is 18 and the
// distances are 8, 2 and 6, so b is returned. The <= comparisons settle ties in the order a, b, c,
// which a PNG decoder repeats; another order would decode to other pixels.
inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int(a) + int(b) - int(c);
  const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// The predictions of bytes [from, to): a the byte one pixel left, b the one above, c above-left
// (zero left of the first pixel).
inline std::uint8_t predict(int type, const std::uint8_t* row, const std::uint8_t* prior,
                            std::size_t i, std::size_t bpp) {
  // The i >= bpp test keeps both reads from going before the start of the rows.
  const std::uint8_t a = i >= bpp ? row[i - bpp] : 0, b = prior[i];
  const std::uint8_t c = i >= bpp ? prior[i - bpp] : 0;
  switch (type) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return static_cast<std::uint8_t>((unsigned(a) + b) >> 1);
    case 4:
      return paeth(a, b, c);
    default:
      return 0;
  }
}

// Adds to the sums without clearing them, so a caller can cover a row in several pieces. The
// subtraction wraps to a byte before its magnitude is taken, as it does in the filtered output.
void add_sums(const std::uint8_t* row, const std::uint8_t* prior, std::size_t from, std::size_t to,
              std::size_t bpp, std::uint64_t sum[5]) {
  for (std::size_t i = from; i < to; ++i) {
    for (int f = 0; f < 5; ++f) {
      sum[f] += magnitude(static_cast<std::uint8_t>(row[i] - predict(f, row, prior, i, bpp)));
    }
  }
}

// `out` must not overlap `row`: the prediction for byte i reads row[i - bpp], which has to be the
// original byte still. Indices are those of the whole row, so a piece starting at `from` lands at
// out + from.
void apply_range(int type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t from,
                 std::size_t to, std::size_t bpp, std::uint8_t* out) {
  for (std::size_t i = from; i < to; ++i) {
    out[i] = static_cast<std::uint8_t>(row[i] - predict(type, row, prior, i, bpp));
  }
}

int lowest(const std::uint64_t sum[5]) {
  int best = 0;
  for (int f = 1; f < 5; ++f) {
    // The strict comparison keeps the earlier type on a tie: sums of 50, 40, 40, 60, 45 give type
    // 1.
    if (sum[f] < sum[best]) best = f;
  }
  return best;
}

#if defined(__x86_64__)

// ---- SSE2: 16 bytes at a time

inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// |v| of each byte taken as signed (128 stays 128).
inline __m128i magnitudes(__m128i v) {
  // The unsigned minimum of v and its wrapped negative: for 200 that is min(200, 56) = 56,
  // matching magnitude().
  return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

// (a + b) >> 1 per byte: the rounding-up average less the bit it rounded.
inline __m128i average(__m128i a, __m128i b) {
  // The two low bits differ exactly when the sum is odd, and only then did the average round up.
  // For 3 and 4 it yields 4, the xor's low bit is 1, and the result is 3, as in predict().
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// SSE2 has no 16-bit absolute value, so this takes the larger of v and −v.
inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// The Paeth predictor of eight 16-bit values: a where |p − a| is least, then b, then c.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  // With p = a + b − c, p − a is b − c, p − b is a − c, and p − c is the sum of those two, so p
  // itself is never formed. For bytes these stay within ±510, well inside 16 bits.
  const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
  // The negation of the scalar test pa <= pb && pa <= pc. Only greater-than comparisons are used,
  // so equal distances still favour a, then b.
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
  return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

// Widens the bytes to 16 bits with zeros, predicts each half, and packs them again. The results
// are copies of input bytes, so the saturation in packus changes none of them.
inline __m128i paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo =
      paeth16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(c, z));
  const __m128i hi =
      paeth16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(c, z));
  return _mm_packus_epi16(lo, hi);
}

// Adds the two 64-bit halves that _mm_sad_epu8 sums into.
inline std::uint64_t lanes(__m128i v) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

int choose_sse2(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                std::size_t bpp) {
  std::uint64_t sum[5] = {0, 0, 0, 0, 0};
  // The first pixel has no left neighbour, and loading from row + i - bpp there would read before
  // the row. The min covers a row shorter than one pixel.
  const std::size_t head = std::min(bpp, n);
  add_sums(row, prior, 0, head, bpp, sum);
  const __m128i z = _mm_setzero_si128();
  __m128i s0 = z, s1 = z, s2 = z, s3 = z, s4 = z;
  std::size_t i = head;
  // Whole blocks only, so no load passes the end of the row. With n = 100 and bpp = 3, six blocks
  // cover bytes 3 to 98 and byte 99 is left to add_sums.
  for (; i + 16 <= n; i += 16) {
    const __m128i x = load(row + i), a = load(row + i - bpp);
    const __m128i b = load(prior + i), c = load(prior + i - bpp);
    // The sum of absolute differences against zero adds up eight bytes per 64-bit lane, so the
    // totals cannot overflow in the way 8-bit or 16-bit sums would.
    s0 = _mm_add_epi64(s0, _mm_sad_epu8(magnitudes(x), z));
    s1 = _mm_add_epi64(s1, _mm_sad_epu8(magnitudes(_mm_sub_epi8(x, a)), z));
    s2 = _mm_add_epi64(s2, _mm_sad_epu8(magnitudes(_mm_sub_epi8(x, b)), z));
    s3 = _mm_add_epi64(s3, _mm_sad_epu8(magnitudes(_mm_sub_epi8(x, average(a, b))), z));
    s4 = _mm_add_epi64(s4, _mm_sad_epu8(magnitudes(_mm_sub_epi8(x, paeth8(a, b, c))), z));
  }
  sum[0] += lanes(s0);
  sum[1] += lanes(s1);
  sum[2] += lanes(s2);
  sum[3] += lanes(s3);
  sum[4] += lanes(s4);
  add_sums(row, prior, i, n, bpp, sum);
  return lowest(sum);
}

void apply_sse2(int type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                std::size_t bpp, std::uint8_t* out) {
  const std::size_t head = std::min(bpp, n);
  apply_range(type, row, prior, 0, head, bpp, out);
  std::size_t i = head;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = load(row + i), a = load(row + i - bpp);
    const __m128i b = load(prior + i);
    __m128i p;
    switch (type) {
      case 1:
        p = a;
        break;
      case 2:
        p = b;
        break;
      case 3:
        p = average(a, b);
        break;
      // Stands for type 4. Type 0 does not get here, because apply_filter copies such rows itself.
      // The above-left bytes are loaded in this case alone, as no other filter uses them.
      default:
        p = paeth8(a, b, load(prior + i - bpp));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, p));
  }
  apply_range(type, row, prior, i, n, bpp, out);
}

// ---- AVX2: 32 bytes at a time

#define VESK_AVX2 __attribute__((target("avx2")))

// The target attribute lets these functions use AVX2 while the rest is built for the baseline
// processor, so they may run only after simd() has reported avx2.
VESK_AVX2 inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VESK_AVX2 inline __m256i magnitudes32(__m256i v) {
  return _mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v));
}

VESK_AVX2 inline __m256i average32(__m256i a, __m256i b) {
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b),
                         _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

// The same steps as paeth16 on sixteen values. A blend takes its second operand where the mask is
// set: c where pb > pc, then b_or_c where a is not the nearest.
VESK_AVX2 inline __m256i paeth16x16(__m256i a, __m256i b, __m256i c) {
  const __m256i bc = _mm256_sub_epi16(b, c), ac = _mm256_sub_epi16(a, c);
  const __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac);
  const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(bc, ac));
  const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  const __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
  return _mm256_blendv_epi8(a, b_or_c, not_a);
}

// Widens the low and the high 16 bytes separately. After packing, the quarters stand as low 0,
// high 0, low 1, high 1; the permutation takes them in the order 0, 2, 1, 3, which restores the
// byte order.
VESK_AVX2 inline __m256i paeth32(__m256i a, __m256i b, __m256i c) {
  const __m256i lo = paeth16x16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(a)),
                                _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b)),
                                _mm256_cvtepu8_epi16(_mm256_castsi256_si128(c)));
  const __m256i hi = paeth16x16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1)),
                                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b, 1)),
                                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(c, 1)));
  // packus works within 128-bit lanes: put the four quarters back in order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xd8);
}

// Folds the upper 128 bits onto the lower, then adds the two remaining halves, giving the total of
// all four lanes.
VESK_AVX2 inline std::uint64_t lanes32(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

VESK_AVX2 int choose_avx2(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                          std::size_t bpp) {
  std::uint64_t sum[5] = {0, 0, 0, 0, 0};
  const std::size_t head = std::min(bpp, n);
  add_sums(row, prior, 0, head, bpp, sum);
  const __m256i z = _mm256_setzero_si256();
  __m256i s0 = z, s1 = z, s2 = z, s3 = z, s4 = z;
  std::size_t i = head;
  // Up to 31 bytes remain for add_sums. With n = 100 and bpp = 4, three blocks end exactly at 100
  // and the remainder is empty.
  for (; i + 32 <= n; i += 32) {
    const __m256i x = load32(row + i), a = load32(row + i - bpp);
    const __m256i b = load32(prior + i), c = load32(prior + i - bpp);
    s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(magnitudes32(x), z));
    s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(magnitudes32(_mm256_sub_epi8(x, a)), z));
    s2 = _mm256_add_epi64(s2, _mm256_sad_epu8(magnitudes32(_mm256_sub_epi8(x, b)), z));
    s3 =
        _mm256_add_epi64(s3, _mm256_sad_epu8(magnitudes32(_mm256_sub_epi8(x, average32(a, b))), z));
    s4 = _mm256_add_epi64(s4,
                          _mm256_sad_epu8(magnitudes32(_mm256_sub_epi8(x, paeth32(a, b, c))), z));
  }
  sum[0] += lanes32(s0);
  sum[1] += lanes32(s1);
  sum[2] += lanes32(s2);
  sum[3] += lanes32(s3);
  sum[4] += lanes32(s4);
  add_sums(row, prior, i, n, bpp, sum);
  return lowest(sum);
}

// Must give the same bytes as apply_sse2 and apply_range, since the file may not depend on the
// processor that wrote it.
VESK_AVX2 void apply_avx2(int type, const std::uint8_t* row, const std::uint8_t* prior,
                          std::size_t n, std::size_t bpp, std::uint8_t* out) {
  const std::size_t head = std::min(bpp, n);
  apply_range(type, row, prior, 0, head, bpp, out);
  std::size_t i = head;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = load32(row + i), a = load32(row + i - bpp);
    const __m256i b = load32(prior + i);
    __m256i p;
    switch (type) {
      case 1:
        p = a;
        break;
      case 2:
        p = b;
        break;
      case 3:
        p = average32(a, b);
        break;
      default:
        p = paeth32(a, b, load32(prior + i - bpp));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sub_epi8(x, p));
  }
  apply_range(type, row, prior, i, n, bpp, out);
}

#undef VESK_AVX2

#endif  // __x86_64__

}  // namespace

int choose_filter(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                  std::size_t bpp) {
#if defined(__x86_64__)
  switch (simd()) {
    case Simd::avx2:
      return choose_avx2(row, prior, n, bpp);
    case Simd::sse2:
      return choose_sse2(row, prior, n, bpp);
    // Leaves the switch for the portable loop below, which is also the whole function on other
    // architectures.
    case Simd::scalar:
      break;
  }
#endif
  std::uint64_t sum[5] = {0, 0, 0, 0, 0};
  add_sums(row, prior, 0, n, bpp, sum);
  return lowest(sum);
}

void apply_filter(int type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                  std::size_t bpp, std::uint8_t* out) {
  // Needed for correctness as well as speed: the vector kernels have no case for type 0, and their
  // default branch would apply Paeth.
  if (type == 0) {
    std::memcpy(out, row, n);
    return;
  }
#if defined(__x86_64__)
  switch (simd()) {
    case Simd::avx2:
      return apply_avx2(type, row, prior, n, bpp, out);
    case Simd::sse2:
      return apply_sse2(type, row, prior, n, bpp, out);
    case Simd::scalar:
      break;
  }
#endif
  apply_range(type, row, prior, 0, n, bpp, out);
}

}  // namespace vesk
