// Canonical 16-bit PCM WAV files: the 44-byte RIFF/WAVE header, the sample rule (clip to
// −1..1, × 32767, truncate; NaN as 0: the bits numpy's
// (np.clip(x, -1, 1) * 32767).astype(np.int16) gives for float32 and float64 input) and the
// 16-bit samples read back as floats. Pure C++: call it without the GIL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "toolkit/pixel_rule.h"

namespace vesk {

// Why a clip of `channels` × `frames` at `rate` cannot be a WAV file (its header fields would
// not hold it), or "" when it can.
std::string wav_problem(long long channels, long long frames, long long rate);

// The header of a clip that wav_problem accepts.
std::array<unsigned char, 44> wav_header(long long channels, long long frames, long long rate);

// Frames [first, first + count) of `samples` (channels × frames, any strides, either byte
// order) under the sample rule, interleaved by frame, into `out`.
void to_samples(const FloatArray& samples, std::size_t first, std::size_t count, std::int16_t* out);

// Frames per write buffer: the frames there are, within about 1 MiB of samples (at least one).
std::size_t wav_buffer_frames(std::size_t channels, std::size_t frames);

// Writes the header and the samples of a clip that wav_problem accepts to `path`, replacing an
// existing file: 0 or the errno of the failure.
int write_wav_file(const std::string& path, const FloatArray& samples, long long rate);

// Each little-endian 16-bit sample / 32767.0f (the bits numpy's astype(np.float32) / 32767.0
// gives).
void pcm16_to_float(const unsigned char* pcm, float* out, std::size_t count);

}  // namespace vesk
