// AUDIO values ({"waveform": batch × channels × samples, "sample_rate": int}) to
// canonical 16-bit PCM WAV files, and encoded audio back to AUDIO through ffmpeg and WAV.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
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

// Reads a WAV file with the interpreter's `wave` module (channel count, frame rate and the
// frames its header announces) and returns AUDIO: "waveform" a 1 × channels × frames float32
// tensor, each 16-bit sample / 32767.0 (the bits numpy's astype(np.float32) / 32767.0
// gives), holding the frames interleaved (channels × frames is a transposed view);
// "sample_rate" the frame rate. The samples are taken as 16-bit whatever the header says;
// data that is not whole frames raises ValueError. The frames are converted without the GIL,
// run by run as they are read, into the one float32 array.
py::dict read_wav_audio(py::handle wave_module, py::handle torch_module, const std::string& path);

// {"waveform": torch.zeros(1, 2, 1), "sample_rate": 44100}
py::dict silent_clip(py::handle torch_module);

// Decodes encoded audio bytes to AUDIO: ffmpeg (from _core._find_ffmpeg, else the one on the
// search path, else the bare name) converts a temporary copy, suffixed as `fallback_path`
// or ".mp3", to a 16-bit stereo 44100 Hz WAV, which read_wav_audio reads. When ffmpeg cannot
// be started, fails, or its output cannot be read, prints one line after `tag` and returns
// silent_clip(). Both temporary files are removed on every path.
py::dict decode_audio_bytes(py::handle audio_bytes, py::handle fallback_path,
                            const std::string& tag);

}  // namespace vesk
