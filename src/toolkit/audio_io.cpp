#include "toolkit/audio_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "toolkit/image_io.h"
#include "toolkit/py_text.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WAV samples are written in host order");

namespace vesk {

namespace {

// NaN becomes 0, as numpy's int16 cast gives on this platform. Branch-free, so that the
// compiler can vectorise the loop below.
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

template <typename T>
bool write_frames(std::FILE* f, const char* base, py::ssize_t channels, py::ssize_t frames,
                  py::ssize_t channel_stride, py::ssize_t frame_stride) {
  constexpr py::ssize_t kChunkFrames = 16384;
  std::vector<std::int16_t> buffer(static_cast<std::size_t>(kChunkFrames * channels));
  for (py::ssize_t start = 0; start < frames; start += kChunkFrames) {
    const py::ssize_t count = std::min(kChunkFrames, frames - start);
    std::int16_t* out = buffer.data();
    for (py::ssize_t s = start; s < start + count; ++s) {
      const char* frame = base + s * frame_stride;
      for (py::ssize_t c = 0; c < channels; ++c) {
        T v;
        std::memcpy(&v, frame + c * channel_stride, sizeof(T));
        *out++ = sample(v);
      }
    }
    const std::size_t n = static_cast<std::size_t>(count * channels);
    if (std::fwrite(buffer.data(), sizeof(std::int16_t), n, f) != n) return false;
  }
  return true;
}

std::string shape_text(py::handle value) { return str(py::tuple(value.attr("shape"))); }

}  // namespace

AudioClip audio_clip(py::handle audio, const std::string& tag) {
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  if (!PyDict_Check(audio.ptr()) && !py::isinstance(audio, mapping)) {
    throw py::type_error(tag + "AUDIO must be a dict with 'waveform' and 'sample_rate', got " +
                         str(py::type::handle_of(audio).attr("__name__")));
  }
  py::object waveform = audio[py::str("waveform")];
  AudioClip clip;
  clip.rate = py::int_(audio[py::str("sample_rate")]).cast<long long>();
  if (!py::hasattr(waveform, "ndim")) {
    throw py::type_error(tag + "AUDIO waveform must be a tensor, got " +
                         str(py::type::handle_of(waveform).attr("__name__")));
  }
  const long ndim = py::int_(waveform.attr("ndim")).cast<long>();
  if (ndim == 3 && py::int_(waveform.attr("shape")[py::int_(0)]).cast<long>() > 0) {
    waveform = waveform[py::int_(0)];
  } else if (ndim != 2) {
    throw py::value_error(tag +
                          "AUDIO waveform must be channels × samples or batch × channels × "
                          "samples, got shape " +
                          shape_text(waveform));
  }
  clip.samples = to_numpy(waveform);
  return clip;
}

void write_wav(const std::string& path, const AudioClip& clip, const std::string& tag) {
  py::array samples = clip.samples;
  const char kind = samples.dtype().kind();
  const bool f32 = kind == 'f' && samples.itemsize() == 4;
  if (!f32 && !(kind == 'f' && samples.itemsize() == 8)) {
    samples =
        py::array::ensure(samples.attr("astype")(py::module_::import("numpy").attr("float64")));
  }
  const py::ssize_t channels = samples.shape(0);
  const py::ssize_t frames = samples.shape(1);
  const unsigned long long data_bytes =
      2ULL * static_cast<unsigned long long>(channels) * static_cast<unsigned long long>(frames);
  // The block align (2 bytes × channels) is a 16-bit header field.
  if (channels < 1 || channels > 0x7fff) {
    throw py::value_error(tag + "AUDIO must have 1 to 32767 channels, got " +
                          std::to_string(channels));
  }
  if (clip.rate < 1) {
    throw py::value_error(tag + "AUDIO sample_rate must be a positive integer, got " +
                          std::to_string(clip.rate));
  }
  // The byte rate (rate × 2 bytes × channels) is a 32-bit header field.
  if (clip.rate > 0xffffffffLL / (2 * channels)) {
    throw py::value_error(tag + "AUDIO sample_rate is too high for a WAV file, got " +
                          std::to_string(clip.rate));
  }
  if (data_bytes > 0xffffffffULL - 36) {
    throw py::value_error(tag + "AUDIO is too long for a WAV file");
  }
  const auto block = static_cast<std::uint16_t>(2 * channels);
  unsigned char header[44];
  unsigned char* p = header;
  std::memcpy(p, "RIFF", 4);
  p += 4;
  put32(p, static_cast<std::uint32_t>(36 + data_bytes));
  std::memcpy(p, "WAVEfmt ", 8);
  p += 8;
  put32(p, 16);
  put16(p, 1);
  put16(p, static_cast<std::uint16_t>(channels));
  put32(p, static_cast<std::uint32_t>(clip.rate));
  put32(p, static_cast<std::uint32_t>(clip.rate * block));
  put16(p, block);
  put16(p, 16);
  std::memcpy(p, "data", 4);
  p += 4;
  put32(p, static_cast<std::uint32_t>(data_bytes));

  const char* base = static_cast<const char*>(samples.data());
  const py::ssize_t channel_stride = samples.strides(0);
  const py::ssize_t frame_stride = samples.strides(1);
  int error = 0;
  {
    py::gil_scoped_release unlocked;
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      error = errno;
    } else {
      bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
      if (ok) {
        ok = f32 ? write_frames<float>(f, base, channels, frames, channel_stride, frame_stride)
                 : write_frames<double>(f, base, channels, frames, channel_stride, frame_stride);
      }
      if (!ok) error = errno ? errno : EIO;
      if (std::fclose(f) != 0 && !error) error = errno ? errno : EIO;
    }
  }
  if (error) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
}

}  // namespace vesk
