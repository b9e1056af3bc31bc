#include "toolkit/wav_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WAV samples are written in host order");

namespace vesk {

namespace {

template <typename T>
inline std::int16_t sample(T x) {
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
  if (frames < 0 || static_cast<unsigned long long>(frames) >
                        (0xffffffffULL - 36) / (2 * static_cast<unsigned long long>(channels))) {
    return "AUDIO is too long for a WAV file";
  }
  return "";
}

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
  return std::max<std::size_t>(
      1, std::min(frames, kBufferBytes / (2 * std::max<std::size_t>(channels, 1))));
}

int write_wav_file(const std::string& path, const FloatArray& samples, long long rate) {
  const auto channels = static_cast<std::size_t>(samples.shape[0]);
  const auto frames = static_cast<std::size_t>(samples.shape[1]);
  const auto header =
      wav_header(static_cast<long long>(channels), static_cast<long long>(frames), rate);
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return errno;
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  const std::size_t chunk = wav_buffer_frames(channels, frames);
  std::vector<std::int16_t> buffer;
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
  int error = ok ? 0 : (errno ? errno : EIO);
  if (std::fclose(f) != 0 && !error) error = errno ? errno : EIO;
  return error;
}

// A division, not a multiplication by the reciprocal, so that the rounding is numpy's for
// astype(np.float32) / 32767.0.
void pcm16_to_float(const unsigned char* pcm, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::int16_t v;
    std::memcpy(&v, pcm + 2 * i, sizeof v);
    out[i] = static_cast<float>(v) / 32767.0f;
  }
}

}  // namespace vesk
