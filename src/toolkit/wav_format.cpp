/*
 * Converts float audio, one row per channel, to interleaved 16-bit PCM and writes it as a WAV
 * file; pcm16_to_float turns such samples back into floats. write_wav_file puts the header first,
 * then passes one buffer through to_samples chunk by chunk. to_samples tries the vector path and
 * otherwise reads sample by sample through the strides. wav_header narrows its sizes unchecked, so
 * wav_problem must have returned an empty text for the same numbers beforehand.
 */
#include "toolkit/wav_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "toolkit/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The int16 buffer goes to fwrite as it lies in memory, and pcm16_to_float copies file bytes
// straight into an int16, while the format stores the low byte first.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WAV samples are written in host order");

namespace vesk {

namespace {

template <typename T>
inline std::int16_t sample(T x) {
  // NaN must go first: the clip would let it through, and converting it to an integer is
  // undefined. The cast truncates toward zero, so 0.5 gives 16383.5 and then 16383, and -1 gives
  // -32767.
  T v = x == x ? x : T(0);
  v = std::min(std::max(v, T(-1)), T(1)) * static_cast<T>(32767);
  return static_cast<std::int16_t>(static_cast<std::int32_t>(v));
}

void put16(unsigned char*& p, std::uint16_t v) {
  *p++ = static_cast<unsigned char>(v & 0xff);
  *p++ = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char*& p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Returns the text of the first problem found, or an empty one. Channels are checked first because
// both later limits divide by 2 × channels. For stereo the rate may reach 4294967295 / 4 =
// 1073741823.
std::string wav_problem(long long channels, long long frames, long long rate) {
  // The block align (2 bytes × channels) is a 16-bit header field.
  if (channels < 1 || channels > 0x7fff) {
    return "AUDIO must have 1 to 32767 channels, got " + std::to_string(channels);
  }
  if (rate < 1) return "AUDIO sample_rate must be a positive integer, got " + std::to_string(rate);
  // The byte rate (rate × 2 bytes × channels) is a 32-bit header field.
  if (rate > 0xffffffffLL / (2 * channels)) {
    return "AUDIO sample_rate is too high for a WAV file, got " + std::to_string(rate);
  }
  // The RIFF size field holds the data bytes plus 36, hence the 36 taken off: stereo allows
  // 4294967259 / 4 = 1073741814 frames. Dividing the limit avoids a product that could overflow.
  if (frames < 0 || static_cast<unsigned long long>(frames) >
                        (0xffffffffULL - 36) / (2 * static_cast<unsigned long long>(channels))) {
    return "AUDIO is too long for a WAV file";
  }
  return "";
}

// For 2 channels, 48000 frames and a rate of 48000, block is 4, the data take 192000 bytes and the
// RIFF size is 192036. The writes fill the 44 bytes exactly and in order, so resizing one field
// shifts those after it.
std::array<unsigned char, 44> wav_header(long long channels, long long frames, long long rate) {
  const auto data_bytes = static_cast<std::uint32_t>(2 * channels * frames);
  const auto block = static_cast<std::uint16_t>(2 * channels);
  std::array<unsigned char, 44> header{};
  unsigned char* p = header.data();
  std::memcpy(p, "RIFF", 4);
  p += 4;
  put32(p, 36 + data_bytes);
  std::memcpy(p, "WAVEfmt ", 8);
  p += 8;
  put32(p, 16);
  put16(p, 1);  // PCM
  put16(p, static_cast<std::uint16_t>(channels));
  put32(p, static_cast<std::uint32_t>(rate));
  put32(p, static_cast<std::uint32_t>(rate * block));
  put16(p, block);
  put16(p, 16);
  std::memcpy(p, "data", 4);
  p += 4;
  put32(p, data_bytes);
  return header;
}

namespace {

// Strides count bytes, so addresses are worked out on a char pointer and spaced-out samples need
// no copy first. Frames form the outer loop because WAV stores the channels of one frame side by
// side.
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

#if defined(__x86_64__)

// The same steps as sample() on four floats: NaN cleared to +0 by its unordered compare, the
// clip (max and min order no NaN), the product and truncation.
inline __m128i samples4(const float* p) {
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 v = _mm_loadu_ps(p);
  v = _mm_and_ps(v, _mm_cmpeq_ps(v, v));
  v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-1.0f)), one);
  return _mm_cvttps_epi32(_mm_mul_ps(v, _mm_set1_ps(32767.0f)));
}

// Eight samples of one channel as 16-bit values.
inline __m128i samples8(const float* p) { return _mm_packs_epi32(samples4(p), samples4(p + 4)); }

// The target attribute allows AVX2 in this function whatever the build's baseline, so it may run
// only once simd() has reported avx2.
__attribute__((target("avx2"))) inline __m256i samples8x32(const float* p) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 v = _mm256_loadu_ps(p);
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_EQ_OQ));
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-1.0f)), one);
  return _mm256_cvttps_epi32(_mm256_mul_ps(v, _mm256_set1_ps(32767.0f)));
}

// Sixteen samples of one channel as 16-bit values, each 128-bit lane holding frames
// 0–3 and 8–11, then 4–7 and 12–15 (packs works within lanes).
__attribute__((target("avx2"))) inline __m256i samples16(const float* p) {
  return _mm256_packs_epi32(samples8x32(p), samples8x32(p + 8));
}

// Frames [0, n) of `channels` (≤ kVectorChannels) contiguous float32 channels, interleaved.
constexpr std::size_t kVectorChannels = 16;

void contiguous_sse2(const float* const* ch, std::size_t channels, std::size_t n,
                     std::int16_t* out) {
  std::size_t f = 0;
  if (channels == 1) {
    for (; f + 8 <= n; f += 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + f), samples8(ch[0] + f));
    }
  } else if (channels == 2) {
    for (; f + 8 <= n; f += 8) {
      const __m128i l = samples8(ch[0] + f), r = samples8(ch[1] + f);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f), _mm_unpacklo_epi16(l, r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f + 8), _mm_unpackhi_epi16(l, r));
    }
  } else {
    // With three or more channels, eight samples of each are parked here and then written out
    // frame by frame; the fixed size is why channels must stay within kVectorChannels.
    alignas(16) std::int16_t block[kVectorChannels][8];
    for (; f + 8 <= n; f += 8) {
      for (std::size_t c = 0; c < channels; ++c) {
        _mm_store_si128(reinterpret_cast<__m128i*>(block[c]), samples8(ch[c] + f));
      }
      for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t c = 0; c < channels; ++c) out[(f + k) * channels + c] = block[c][k];
      }
    }
  }
  // Takes the frames left after the groups of eight: with n = 19, frames 16 to 18.
  for (; f < n; ++f) {
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = sample(ch[c][f]);
  }
}

__attribute__((target("avx2"))) void contiguous_avx2(const float* const* ch, std::size_t channels,
                                                     std::size_t n, std::int16_t* out) {
  std::size_t f = 0;
  if (channels == 1) {
    for (; f + 16 <= n; f += 16) {
      // 0xd8 picks the 64-bit quarters in the order 0, 2, 1, 3, which puts frames 0–3, 8–11, 4–7,
      // 12–15 back into time order.
      const __m256i v = _mm256_permute4x64_epi64(samples16(ch[0] + f), 0xd8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f), v);
    }
  } else if (channels == 2) {
    // Interleaving within lanes puts frames 0–7 in the low half and 8–15 in the high one.
    for (; f + 16 <= n; f += 16) {
      const __m256i l = samples16(ch[0] + f), r = samples16(ch[1] + f);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * f), _mm256_unpacklo_epi16(l, r));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * f + 16),
                          _mm256_unpackhi_epi16(l, r));
    }
  }
  // 40 stereo frames leave 8 for contiguous_sse2. With three or more channels f is still 0, so it
  // converts them all.
  const float* rest[kVectorChannels];
  for (std::size_t c = 0; c < channels; ++c) rest[c] = ch[c] + f;
  contiguous_sse2(rest, channels, n - f, out + f * channels);
}

#endif  // __x86_64__

// Contiguous, aligned float32 channels of the machine's byte order: the vector paths.
bool vector_samples(const FloatArray& samples, std::size_t first, std::size_t count,
                    std::int16_t* out) {
#if defined(__x86_64__)
  const auto channels = static_cast<std::size_t>(samples.shape[0]);
  // Returning false writes nothing and leaves the work to interleave. The data start and the
  // channel stride must both suit alignof(float), since channel c starts at data + c × stride and
  // is read through a float pointer.
  if (samples.f64 || samples.swapped || samples.strides[1] != sizeof(float) || channels == 0 ||
      channels > kVectorChannels || simd() == Simd::scalar ||
      reinterpret_cast<std::uintptr_t>(samples.data) % alignof(float) != 0 ||
      samples.strides[0] % static_cast<std::ptrdiff_t>(alignof(float)) != 0) {
    return false;
  }
  const float* ch[kVectorChannels];
  for (std::size_t c = 0; c < channels; ++c) {
    ch[c] = reinterpret_cast<const float*>(samples.data +
                                           static_cast<std::ptrdiff_t>(c) * samples.strides[0]) +
            first;
  }
  simd() == Simd::avx2 ? contiguous_avx2(ch, channels, count, out)
                       : contiguous_sse2(ch, channels, count, out);
  return true;
#else
  (void)samples, (void)first, (void)count, (void)out;
  return false;
#endif
}

}  // namespace

void to_samples(const FloatArray& samples, std::size_t first, std::size_t count,
                std::int16_t* out) {
  if (vector_samples(samples, first, count, out)) return;
  if (samples.f64) {
    samples.swapped ? interleave<double, true>(samples, first, count, out)
                    : interleave<double, false>(samples, first, count, out);
  } else {
    samples.swapped ? interleave<float, true>(samples, first, count, out)
                    : interleave<float, false>(samples, first, count, out);
  }
}

// Stereo gets 1048576 / 4 = 262144 frames a chunk, or fewer for a shorter clip. The result is at
// least 1, so the loop of write_wav_file advances, and 0 channels cause no division by zero.
std::size_t wav_buffer_frames(std::size_t channels, std::size_t frames) {
  constexpr std::size_t kBufferBytes = std::size_t(1) << 20;
  return std::max<std::size_t>(
      1, std::min(frames, kBufferBytes / (2 * std::max<std::size_t>(channels, 1))));
}

int write_wav_file(const std::string& path, const FloatArray& samples, long long rate) {
  const auto channels = static_cast<std::size_t>(samples.shape[0]);
  const auto frames = static_cast<std::size_t>(samples.shape[1]);
  const auto header =
      wav_header(static_cast<long long>(channels), static_cast<long long>(frames), rate);
  // Cleared so that a value left by earlier code is not reported; a failed write or close that
  // sets none becomes EIO below.
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return errno;
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  const std::size_t chunk = wav_buffer_frames(channels, frames);
  std::vector<std::int16_t> buffer;
  // Caught here so that the file is still closed and the caller gets ENOMEM as a return value.
  try {
    buffer.resize(chunk * channels);
  } catch (const std::bad_alloc&) {
    ok = false;
    errno = ENOMEM;
  }
  for (std::size_t start = 0; ok && start < frames; start += chunk) {
    const std::size_t count = std::min(chunk, frames - start);
    to_samples(samples, start, count, buffer.data());
    const std::size_t n = count * channels;
    ok = std::fwrite(buffer.data(), sizeof(std::int16_t), n, f) == n;
  }
  // errno is read before fclose can change it. fclose flushes what stdio still holds, so a full
  // disk may show only there; an earlier error is kept.
  int error = ok ? 0 : (errno ? errno : EIO);
  if (std::fclose(f) != 0 && !error) error = errno ? errno : EIO;
  return error;
}

// A division, not a multiplication by the reciprocal, so that the rounding is numpy's for
// astype(np.float32) / 32767.0.
void pcm16_to_float(const unsigned char* pcm, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::int16_t v;
    // Copying the bytes lets pcm start at an odd address. 32767 becomes exactly 1.0, while -32768
    // becomes about -1.00003.
    std::memcpy(&v, pcm + 2 * i, sizeof v);
    out[i] = static_cast<float>(v) / 32767.0f;
  }
}

}  // namespace vesk
