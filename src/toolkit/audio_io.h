// AUDIO values ({"waveform": batch × channels × samples, "sample_rate": int}) to
// canonical 16-bit PCM WAV files.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace vesk {
namespace py = pybind11;

struct AudioClip {
  py::array samples;  // channels × samples, any strides
  long long rate = 0;
};

// Reads audio["waveform"] and int(audio["sample_rate"]); a three-axis waveform gives its
// first clip (a batch of one is squeezed; of a larger batch the first clip is taken).
// Anything else than one clip of channels × samples raises a clear error naming `tag`.
AudioClip audio_clip(py::handle audio, const std::string& tag);

// Writes the clip as RIFF/WAVE PCM: channel count from the data, 2-byte little-endian
// samples (clipped to −1..1, × 32767, truncated), interleaved by frame, the clip's rate.
// Streams in chunks without the GIL; errors of the file system raise OSError.
void write_wav(const std::string& path, const AudioClip& clip, const std::string& tag);

}  // namespace vesk
