// Prints a golden table of the kernels' output for the inputs of golden_cases.h:
//   kernel_golden png   > tests/kernels/png_golden.inc
//   kernel_golden pixel > tests/kernels/pixel_golden.inc
//   kernel_golden wav   > tests/kernels/wav_golden.inc
// The tables record what the kernels give today; remake one only for an intended change of bytes.
#include <stdlib.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "golden_cases.h"

namespace {

// Prints one table per run to standard output, picked by the program's single argument, and
// reports failures on standard error with a nonzero status. Each table is a loop over a case list
// that builds the input, runs the kernel and prints its size and crc32 as a brace initializer.
// test_golden.cpp includes these rows in arrays and matches them to the cases by position, so the
// rows must keep the order of the lists. The wav table holds two such arrays, each in its own
// preprocessor section.
const char* layout_name(golden::PixelLayout l) {
  switch (l) {
    case golden::PixelLayout::contiguous:
      return "contiguous";
    case golden::PixelLayout::transposed:
      return "transposed";
    case golden::PixelLayout::every_other_col:
      return "every other column";
    case golden::PixelLayout::reversed_rows:
      return "reversed rows";
    case golden::PixelLayout::reversed_chans:
      return "reversed channels";
    case golden::PixelLayout::channel_subset:
      return "channel subset";
    case golden::PixelLayout::batch_strided:
      return "every other picture";
  }
  // The switch has no default, so a compiler that checks enum switches can report a layout left
  // without a name. Only a value outside the enumerators gets here.
  return "";
}

const char* layout_name(golden::SampleLayout l) {
  switch (l) {
    case golden::SampleLayout::planar:
      return "planar";
    case golden::SampleLayout::interleaved:
      return "interleaved";
    case golden::SampleLayout::every_other:
      return "every other frame";
    case golden::SampleLayout::reversed:
      return "reversed channels";
  }
  return "";
}

// Goes only into the comment at the end of a row: f64 and swapped both set give "f64 swapped".
std::string type_name(bool f64, bool swapped) {
  return std::string(f64 ? "f64" : "f32") + (swapped ? " swapped" : "");
}

// Counts the filter bytes of a PNG's rows (one IDAT stream, 8-bit rows of `row` bytes).
void count_filters(const vesk::PngData& png, std::size_t row, std::size_t height,
                   std::uint64_t counts[5]) {
  std::string stream;
  // The first chunk comes after the 8 signature bytes.
  std::size_t pos = 8;
  const std::uint8_t* d = png.bytes.get();
  // A chunk takes 12 bytes besides its data: length, type and crc, 4 each.
  while (pos + 12 <= png.size) {
    const std::uint32_t length = (std::uint32_t(d[pos]) << 24) | (std::uint32_t(d[pos + 1]) << 16) |
                                 (std::uint32_t(d[pos + 2]) << 8) | d[pos + 3];
    if (std::memcmp(d + pos + 4, "IDAT", 4) == 0) {
      stream.append(reinterpret_cast<const char*>(d + pos + 8), length);
    }
    pos += 12 + length;
  }
  // Each inflated row is one filter byte and then its pixels, so 2 rows of 9 bytes need (9 + 1) *
  // 2 = 20 bytes.
  std::string raw((row + 1) * height, '\0');
  // Holds the room in `raw` on the way in; uncompress() puts the inflated size there.
  uLongf size = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                 reinterpret_cast<const Bytef*>(stream.data()), stream.size()) != Z_OK) {
    std::fprintf(stderr, "cannot inflate a golden PNG\n");
    std::exit(1);
  }
  for (std::size_t y = 0; y < height; ++y) {
    const auto f = static_cast<unsigned char>(raw[y * (row + 1)]);
    // PNG's filter types are 0 to 4, which index `counts` directly; the test keeps other values
    // out of the array.
    if (f < 5) ++counts[f];
  }
}

void print_png() {
  std::printf("// {width, height, channels, level, file size, crc32 of the file}\n");
  std::uint64_t counts[5] = {0, 0, 0, 0, 0};
  for (const golden::PngCase& k : golden::png_cases()) {
    const std::vector<std::uint8_t> px = golden::png_case_picture(k);
    // The view takes height before width, while the printed row starts with the width.
    const vesk::PngData png =
        vesk::encode_png({px.data(), k.height, k.width, k.channels, k.width * k.channels}, k.level);
    const golden::Digest d = golden::digest(png.bytes.get(), png.size);
    // Only level 1 chooses between filters, so the other levels would just add to "none".
    if (k.level == 1) count_filters(png, k.width * k.channels, k.height, counts);
    std::printf("{%zu, %zu, %zu, %d, %" PRIu64 "u, 0x%08" PRIx32 "u},\n", k.width, k.height,
                k.channels, k.level, d.size, d.crc);
  }
  std::printf("// rows per filter at level 1: none %" PRIu64 ", sub %" PRIu64 ", up %" PRIu64
              ", average %" PRIu64 ", Paeth %" PRIu64 "\n",
              counts[0], counts[1], counts[2], counts[3], counts[4]);
}

void print_pixel() {
  std::printf("// {output size, crc32 of the output}\n");
  const auto cases = golden::pixel_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // test_golden.cpp builds its array from the same case and index; the two calls must stay alike
    // for the digests to agree.
    const golden::ArrayCase a = golden::pixel_array(cases[i], i);
    const golden::Digest d = golden::pixel_digest(a.array);
    std::string shape;
    // Joins the axes for the row's comment: {2, 4, 3} becomes "2x4x3".
    for (auto s : cases[i].shape) {
      if (!shape.empty()) shape += 'x';
      shape += std::to_string(s);
    }
    std::printf("{%" PRIu64 "u, 0x%08" PRIx32 "u},  // %s %s %s\n", d.size, d.crc,
                type_name(cases[i].f64, cases[i].swapped).c_str(), shape.c_str(),
                layout_name(cases[i].layout));
  }
}

void print_wav() {
  std::printf("// to_samples: {output size, crc32 of the output}\n");
  // Both halves of the wav table share one .inc file, and the including code defines one of the
  // two macros to select the rows it wants.
  std::printf("#ifdef VESK_GOLDEN_SAMPLES\n");
  const auto cases = golden::sample_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const golden::SampleCase& k = cases[i];
    const golden::ArrayCase a = golden::sample_array(k, i);
    const golden::Digest d = golden::sample_digest(k, a.array);
    std::printf("{%" PRIu64 "u, 0x%08" PRIx32 "u},  // %s %td x %td %s, frames %zu + %zu\n", d.size,
                d.crc, type_name(k.f64, k.swapped).c_str(), k.channels, k.frames,
                layout_name(k.layout), k.first, k.count);
  }
  std::printf("#endif\n// write_wav_file: {file size, crc32 of the file}\n");
  std::printf("#ifdef VESK_GOLDEN_FILES\n");
  // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and not a
  // string literal.
  char folder[] = "/tmp/vesk-golden-XXXXXX";
  if (!mkdtemp(folder)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const auto files = golden::wav_cases();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const golden::WavCase& k = files[i];
    const golden::Digest d = golden::wav_digest(k, i, folder);
    std::printf("{%" PRIu64 "u, 0x%08" PRIx32 "u},  // %s %td x %td %s at %lld\n", d.size, d.crc,
                type_name(k.f64, k.swapped).c_str(), k.channels, k.frames, layout_name(k.layout),
                k.rate);
  }
  std::printf("#endif\n");
  ::rmdir(folder);
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument or more than one, `what` is empty, matches no table and ends in the usage
  // line with status 2.
  const std::string what = argc == 2 ? argv[1] : "";
  std::printf("// Made by kernel_golden %s (tests/kernels/make_golden.cpp) from golden_cases.h.\n",
              what.c_str());
  if (what == "png") {
    print_png();
  } else if (what == "pixel") {
    print_pixel();
  } else if (what == "wav") {
    print_wav();
  } else {
    std::fprintf(stderr, "usage: kernel_golden png|pixel|wav\n");
    return 2;
  }
  return 0;
}
