// Deterministic inputs for the kernels' golden tables and the digest of what the kernels make of
// them. make_golden.cpp prints the tables (png_golden.inc, pixel_golden.inc, wav_golden.inc);
// test_golden.cpp checks today's kernels against them. The inputs come from a seeded splitmix64,
// so they are the same on every machine and every run.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "toolkit/pixel_rule.h"
#include "toolkit/png_encode.h"
#include "toolkit/wav_format.h"

namespace golden {

struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return static_cast<unsigned>((next() >> 32) % n); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }  // [0, 1)
};

struct Digest {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool operator==(const Digest& o) const { return size == o.size && crc == o.crc; }
};

inline Digest digest(const void* data, std::size_t size) {
  Digest d;
  d.size = size;
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    size -= n;
  }
  d.crc = static_cast<std::uint32_t>(crc);
  return d;
}

// ---- PNG: pictures whose rows favour each of the five filters somewhere

// Rows come in runs of one kind: flat, horizontal ramps, a texture repeated down the picture
// (Up), noise (None), smooth 2-D shading (Average, Paeth), diagonal edges, blocks of mixed
// content, and ramps with a little noise.
inline std::vector<std::uint8_t> png_picture(std::size_t h, std::size_t w, std::size_t c,
                                             std::uint64_t seed) {
  SplitMix rng{seed};
  const std::size_t row = w * c;
  std::vector<std::uint8_t> out(h * row), texture(row);
  for (auto& t : texture) t = static_cast<std::uint8_t>(rng.next());
  unsigned kind = 0, run = 0;
  for (std::size_t y = 0; y < h; ++y) {
    if (run == 0) {
      kind = rng.below(8);
      run = 1 + rng.below(8);
    }
    --run;
    const unsigned base = rng.below(256), step = 1 + rng.below(5);
    std::uint8_t* r = out.data() + y * row;
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t k = 0; k < c; ++k) {
        unsigned v = 0;
        switch (kind) {
          case 0:
            v = base + 17 * k;
            break;
          case 1:
            v = base + x * (step + k);
            break;
          case 2:
            v = texture[x * c + k] + 3 * y;
            break;
          case 3:
            v = static_cast<unsigned>(rng.next());
            break;
          case 4:
            v = (x * x + 2 * y * y) / (7 + 3 * k) + 40 * k;
            break;
          case 5:
            v = ((x + y) / (2 + k)) % 2 ? 220 : 30;
            break;
          case 6:
            switch ((x / 9 + y / 4) % 3) {
              case 0:
                v = base;
                break;
              case 1:
                v = 5 * x + 2 * y + k;
                break;
              default:
                v = static_cast<unsigned>(rng.next());
            }
            break;
          default:
            v = base + 2 * x + y + rng.below(3);
        }
        r[x * c + k] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return out;
}

struct PngCase {
  std::size_t width, height, channels;
  int level;
};

inline std::vector<PngCase> png_cases() {
  const std::size_t widths[] = {1, 2, 3, 7, 8, 15, 16, 17, 31, 33, 64, 100, 257, 1000};
  const std::size_t heights[] = {1, 2, 3, 17, 64, 300};
  std::vector<PngCase> cases;
  for (std::size_t w : widths) {
    for (std::size_t h : heights) {
      for (std::size_t c = 1; c <= 4; ++c) {
        for (int level : {0, 1}) cases.push_back({w, h, c, level});
      }
    }
  }
  // Pictures whose level-0 stream spans several stored blocks, and a wide level-1 picture.
  for (std::size_t c = 1; c <= 4; ++c) {
    cases.push_back({1531, 97, c, 0});
    cases.push_back({4100, 23, c, 1});
  }
  cases.push_back({20000, 5, 4, 0});  // rows longer than a stored block
  cases.push_back({20000, 5, 3, 1});
  // Pictures of many bands.
  for (int level : {0, 1}) cases.push_back({777, 1201, 3, level});
  cases.push_back({2049, 600, 4, 1});
  return cases;
}

inline std::uint64_t png_seed(const PngCase& k) {
  return k.width * 1000003u + k.height * 1009u + k.channels * 17u;
}

inline std::vector<std::uint8_t> png_case_picture(const PngCase& k) {
  return png_picture(k.height, k.width, k.channels, png_seed(k));
}

inline Digest png_digest(const PngCase& k, unsigned threads = 1) {
  const std::vector<std::uint8_t> px = png_case_picture(k);
  const vesk::PngData png = vesk::encode_png(
      {px.data(), k.height, k.width, k.channels, k.width * k.channels}, k.level, threads);
  return digest(png.bytes.get(), png.size);
}

// ---- float arrays: the pixel and sample rules

template <typename T>
T from_bits(std::uint64_t bits) {
  T v;
  if constexpr (sizeof(T) == 4) {
    const auto b = static_cast<std::uint32_t>(bits);
    std::memcpy(&v, &b, 4);
  } else {
    std::memcpy(&v, &bits, 8);
  }
  return v;
}

// NaNs of both signs (quiet and signalling), infinities, zeros of both signs, subnormals and the
// largest finite values.
template <typename T>
std::vector<T> special_values() {
  std::vector<T> v = {std::numeric_limits<T>::quiet_NaN(),
                      -std::numeric_limits<T>::quiet_NaN(),
                      std::numeric_limits<T>::infinity(),
                      -std::numeric_limits<T>::infinity(),
                      T(0),
                      -T(0),
                      std::numeric_limits<T>::denorm_min(),
                      -std::numeric_limits<T>::denorm_min(),
                      std::numeric_limits<T>::min() / T(3),
                      -std::numeric_limits<T>::min() / T(3),
                      std::numeric_limits<T>::max(),
                      std::numeric_limits<T>::lowest(),
                      T(1e30),
                      T(-1e30)};
  if constexpr (sizeof(T) == 4) {
    v.push_back(from_bits<T>(0x7f800001u));  // signalling NaN
    v.push_back(from_bits<T>(0xffffffffu));
  } else {
    v.push_back(from_bits<T>(0x7ff0000000000001ULL));
    v.push_back(from_bits<T>(0xffffffffffffffffULL));
  }
  return v;
}

// Values around the pixel rule's edges: exact multiples of 1/255 and the halves between them,
// their neighbours, and values far outside 0..1.
template <typename T>
T pixel_value(SplitMix& rng) {
  static const std::vector<T> specials = special_values<T>();
  const T k = static_cast<T>(rng.below(257));
  switch (rng.below(10)) {
    case 0:
      return specials[rng.below(static_cast<unsigned>(specials.size()))];
    case 1:
      return k / T(255);
    case 2:
      return (k + T(0.5)) / T(255);
    case 3:
      return std::nextafter(k / T(255), rng.below(2) ? T(2) : T(-2));
    case 4:
      return static_cast<T>((rng.unit() - 0.5) * std::pow(10.0, rng.below(12)));
    case 5:
      return static_cast<T>(k) / T(255) * T(255) / T(255);
    default:
      return static_cast<T>(rng.unit() * 1.6 - 0.3);
  }
}

// Values around the sample rule's edges: ±1 and their neighbours, multiples of 1/32767 and the
// halves between them, and values outside −1..1.
template <typename T>
T sample_value(SplitMix& rng) {
  static const std::vector<T> specials = special_values<T>();
  const T k = static_cast<T>(static_cast<int>(rng.below(65537)) - 32768);
  switch (rng.below(10)) {
    case 0:
      return specials[rng.below(static_cast<unsigned>(specials.size()))];
    case 1: {
      const T one = rng.below(2) ? T(1) : T(-1);
      switch (rng.below(3)) {
        case 0:
          return one;
        case 1:
          return std::nextafter(one, T(0));
        default:
          return std::nextafter(one, one * T(2));
      }
    }
    case 2:
      return k / T(32767);
    case 3:
      return (k + T(0.5)) / T(32767);
    case 4:
      return std::nextafter(k / T(32767), rng.below(2) ? T(2) : T(-2));
    case 5:
      return static_cast<T>((rng.unit() - 0.5) * std::pow(10.0, rng.below(8)));
    default:
      return static_cast<T>(rng.unit() * 3.0 - 1.5);
  }
}

// A float array over storage it owns, built as numpy would lay out a view.
struct ArrayCase {
  std::vector<unsigned char> storage;
  vesk::FloatArray array;
};

template <typename T>
void swap_bytes(std::vector<unsigned char>& storage) {
  for (std::size_t i = 0; i + sizeof(T) <= storage.size(); i += sizeof(T)) {
    std::reverse(storage.begin() + i, storage.begin() + i + sizeof(T));
  }
}

// ---- pixel-rule cases

enum class PixelLayout {
  contiguous,
  transposed,       // the first two axes swapped in memory
  every_other_col,  // a view of every other column
  reversed_rows,    // negative row stride
  reversed_chans,   // negative channel stride
  channel_subset,   // the first channels of a wider picture
  batch_strided,    // 4-D: every other picture of a batch
};

struct PixelCase {
  bool f64, swapped;
  PixelLayout layout;
  std::vector<std::ptrdiff_t> shape;  // (h, w, c) or (n, h, w, c)
};

inline std::vector<PixelCase> pixel_cases() {
  const std::vector<std::vector<std::ptrdiff_t>> shapes = {
      {1, 1, 1},    {1, 7, 3},    {3, 5, 4},      {17, 33, 3},    {64, 100, 1},
      {31, 257, 2}, {300, 64, 4}, {2, 17, 31, 3}, {3, 9, 1000, 1}};
  const PixelLayout layouts[] = {PixelLayout::contiguous,      PixelLayout::transposed,
                                 PixelLayout::every_other_col, PixelLayout::reversed_rows,
                                 PixelLayout::reversed_chans,  PixelLayout::channel_subset,
                                 PixelLayout::batch_strided};
  std::vector<PixelCase> cases;
  for (bool f64 : {false, true}) {
    for (bool swapped : {false, true}) {
      for (const auto& shape : shapes) {
        for (PixelLayout layout : layouts) {
          if (layout == PixelLayout::batch_strided && shape.size() != 4) continue;
          cases.push_back({f64, swapped, layout, shape});
        }
      }
    }
  }
  return cases;
}

template <typename T>
ArrayCase make_pixel_array(const PixelCase& k, std::uint64_t seed) {
  const auto e = static_cast<std::ptrdiff_t>(sizeof(T));
  const std::size_t d = k.shape.size();
  const std::ptrdiff_t c = k.shape[d - 1], w = k.shape[d - 2], h = k.shape[d - 3];
  const std::ptrdiff_t n = d == 4 ? k.shape[0] : 1;
  std::ptrdiff_t elements = n * h * w * c;
  std::vector<std::ptrdiff_t> strides(d);
  std::ptrdiff_t first = 0;  // element index of the view's first value
  auto set3 = [&](std::ptrdiff_t sh, std::ptrdiff_t sw, std::ptrdiff_t sc) {
    strides[d - 3] = sh * e;
    strides[d - 2] = sw * e;
    strides[d - 1] = sc * e;
  };
  switch (k.layout) {
    case PixelLayout::contiguous:
    case PixelLayout::batch_strided:
      set3(w * c, c, 1);
      break;
    case PixelLayout::transposed:
      set3(c, h * c, 1);
      break;
    case PixelLayout::every_other_col:
      set3(2 * w * c, 2 * c, 1);
      elements *= 2;
      break;
    case PixelLayout::reversed_rows:
      set3(-w * c, c, 1);
      first = (h - 1) * w * c;
      break;
    case PixelLayout::reversed_chans:
      set3(w * c, c, -1);
      first = c - 1;
      break;
    case PixelLayout::channel_subset:
      set3(w * (c + 1), c + 1, 1);
      elements = n * h * w * (c + 1);
      break;
  }
  if (d == 4) {
    const std::ptrdiff_t picture = elements / n;
    strides[0] = picture * e * (k.layout == PixelLayout::batch_strided ? 2 : 1);
    if (k.layout == PixelLayout::batch_strided) elements *= 2;
  }
  SplitMix rng{seed};
  ArrayCase out;
  out.storage.resize(static_cast<std::size_t>(elements) * sizeof(T));
  for (std::ptrdiff_t i = 0; i < elements; ++i) {
    const T v = pixel_value<T>(rng);
    std::memcpy(out.storage.data() + i * e, &v, sizeof v);
  }
  if (k.swapped) swap_bytes<T>(out.storage);
  out.array.data = reinterpret_cast<const char*>(out.storage.data()) + first * e;
  out.array.f64 = k.f64;
  out.array.swapped = k.swapped;
  out.array.shape = k.shape;
  out.array.strides = strides;
  return out;
}

inline ArrayCase pixel_array(const PixelCase& k, std::size_t index) {
  const std::uint64_t seed = 0x5eed0000u + index;
  return k.f64 ? make_pixel_array<double>(k, seed) : make_pixel_array<float>(k, seed);
}

inline std::size_t element_count(const vesk::FloatArray& a) {
  std::size_t n = 1;
  for (auto s : a.shape) n *= static_cast<std::size_t>(s);
  return n;
}

inline Digest pixel_digest(const vesk::FloatArray& a, unsigned threads = 1) {
  std::vector<std::uint8_t> out(element_count(a));
  vesk::to_pixels(a, out.data(), threads);
  return digest(out.data(), out.size());
}

// ---- sample-rule cases

enum class SampleLayout {
  planar,       // channels × frames, C order
  interleaved,  // frames × channels in memory, read as channels × frames
  every_other,  // every other frame of a planar clip
  reversed,     // negative channel stride
};

struct SampleCase {
  bool f64, swapped;
  SampleLayout layout;
  std::ptrdiff_t channels, frames;
  std::size_t first, count;  // the frames converted
};

inline std::vector<SampleCase> sample_cases() {
  const std::pair<std::ptrdiff_t, std::ptrdiff_t> clips[] = {
      {1, 1}, {1, 17}, {2, 0}, {2, 33}, {2, 1000}, {3, 257}, {1, 100003}, {2, 4099}, {6, 77}};
  const SampleLayout layouts[] = {SampleLayout::planar, SampleLayout::interleaved,
                                  SampleLayout::every_other, SampleLayout::reversed};
  std::vector<SampleCase> cases;
  for (bool f64 : {false, true}) {
    for (bool swapped : {false, true}) {
      for (const auto& [channels, frames] : clips) {
        for (SampleLayout layout : layouts) {
          const auto all = static_cast<std::size_t>(frames);
          cases.push_back({f64, swapped, layout, channels, frames, 0, all});
          if (all > 2) cases.push_back({f64, swapped, layout, channels, frames, 1, all - 2});
          if (all > 40) cases.push_back({f64, swapped, layout, channels, frames, 13, 27});
        }
      }
    }
  }
  return cases;
}

template <typename T>
ArrayCase make_sample_array(SampleLayout layout, std::ptrdiff_t channels, std::ptrdiff_t frames,
                            bool swapped, std::uint64_t seed) {
  const auto e = static_cast<std::ptrdiff_t>(sizeof(T));
  std::ptrdiff_t elements = channels * frames, first = 0;
  std::vector<std::ptrdiff_t> strides(2);
  switch (layout) {
    case SampleLayout::planar:
      strides = {frames * e, e};
      break;
    case SampleLayout::interleaved:
      strides = {e, channels * e};
      break;
    case SampleLayout::every_other:
      strides = {2 * frames * e, 2 * e};
      elements *= 2;
      break;
    case SampleLayout::reversed:
      strides = {-frames * e, e};
      first = (channels - 1) * frames;
      break;
  }
  SplitMix rng{seed};
  ArrayCase out;
  out.storage.resize(static_cast<std::size_t>(elements) * sizeof(T));
  for (std::ptrdiff_t i = 0; i < elements; ++i) {
    const T v = sample_value<T>(rng);
    std::memcpy(out.storage.data() + i * e, &v, sizeof v);
  }
  if (swapped) swap_bytes<T>(out.storage);
  out.array.data = reinterpret_cast<const char*>(out.storage.data()) + first * e;
  out.array.f64 = sizeof(T) == 8;
  out.array.swapped = swapped;
  out.array.shape = {channels, frames};
  out.array.strides = strides;
  return out;
}

inline ArrayCase sample_array(const SampleCase& k, std::size_t index) {
  const std::uint64_t seed = 0xa0d10000u + index;
  return k.f64 ? make_sample_array<double>(k.layout, k.channels, k.frames, k.swapped, seed)
               : make_sample_array<float>(k.layout, k.channels, k.frames, k.swapped, seed);
}

inline Digest sample_digest(const SampleCase& k, const vesk::FloatArray& a) {
  std::vector<std::int16_t> out(k.count * static_cast<std::size_t>(k.channels));
  vesk::to_samples(a, k.first, k.count, out.data());
  return digest(out.data(), out.size() * sizeof(std::int16_t));
}

// Whole WAV files: clips that span several write buffers, in each layout and type.
struct WavCase {
  bool f64, swapped;
  SampleLayout layout;
  std::ptrdiff_t channels, frames;
  long long rate;
};

inline std::vector<WavCase> wav_cases() {
  return {{false, false, SampleLayout::planar, 2, 600000, 44100},
          {false, false, SampleLayout::planar, 1, 600000, 48000},
          {false, false, SampleLayout::planar, 3, 200000, 22050},
          {false, true, SampleLayout::planar, 2, 300001, 44100},
          {false, false, SampleLayout::interleaved, 2, 300001, 44100},
          {false, false, SampleLayout::every_other, 5, 70001, 8000},
          {true, false, SampleLayout::planar, 2, 300001, 96000},
          {true, true, SampleLayout::reversed, 3, 1001, 16000},
          {false, false, SampleLayout::planar, 1, 0, 44100}};
}

inline std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digest of the file write_wav_file makes, or a size of -1 when it fails.
inline Digest wav_digest(const WavCase& k, std::size_t index, const std::string& folder) {
  const std::uint64_t seed = 0xf11e0000u + index;
  const ArrayCase clip =
      k.f64 ? make_sample_array<double>(k.layout, k.channels, k.frames, k.swapped, seed)
            : make_sample_array<float>(k.layout, k.channels, k.frames, k.swapped, seed);
  const std::string path = folder + "/golden-" + std::to_string(index) + ".wav";
  if (vesk::write_wav_file(path, clip.array, k.rate) != 0) return {~std::uint64_t(0), 0};
  const std::string file = read_file_bytes(path);
  ::unlink(path.c_str());
  return digest(file.data(), file.size());
}

}  // namespace golden
