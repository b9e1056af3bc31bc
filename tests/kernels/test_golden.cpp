// The kernels' output, byte for byte, against the golden tables of make_golden.cpp: every PNG
// file, pixel and sample stays what it was when the tables were made.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "simd_levels.h"

namespace {

// Includes the recorded tables as constant arrays and compares each kernel's output with the row
// at the same index, by byte count and crc32. The PNG rows also carry their case's fields, which
// the first test checks against the case list; the other tables can be checked for length alone.
// One recorded row serves several routes to the same bytes: vector levels, thread counts, padded
// rows, bands of rows and files on disk.
struct PngGolden {
  std::size_t width, height, channels;
  int level;
  std::uint64_t size;
  std::uint32_t crc;
};

const PngGolden kPngGolden[] = {
#include "png_golden.inc"
};

// A row of the pixel and wav tables. It doesn't say which case it belongs to, so a reordered case
// list shows up only as wrong digests.
struct Golden {
  std::uint64_t size;
  std::uint32_t crc;
};

const Golden kPixelGolden[] = {
#include "pixel_golden.inc"
};

#define VESK_GOLDEN_SAMPLES
// The macro defined above selects the to_samples rows of the shared file. It is undefined again
// below, so that the next include gives only the file rows.
const Golden kSampleGolden[] = {
#include "wav_golden.inc"
};
#undef VESK_GOLDEN_SAMPLES

#define VESK_GOLDEN_FILES
const Golden kWavFileGolden[] = {
#include "wav_golden.inc"
};
#undef VESK_GOLDEN_FILES

::testing::AssertionResult same(const golden::Digest& got, const Golden& want) {
  if (got.size == want.size && got.crc == want.crc) return ::testing::AssertionSuccess();
  // The longest text fits: 29 fixed characters, two sizes of up to 20 digits and two crcs of 8
  // make 85, plus the ending null.
  char text[96];
  std::snprintf(text, sizeof text, "got %" PRIu64 " bytes, crc 0x%08x; want %" PRIu64 ", 0x%08x",
                got.size, got.crc, want.size, want.crc);
  return ::testing::AssertionFailure() << text;
}

std::string png_name(const golden::PngCase& k) {
  return std::to_string(k.width) + "x" + std::to_string(k.height) + "x" +
         std::to_string(k.channels) + " level " + std::to_string(k.level);
}

TEST(GoldenPng, EveryFileAsRecorded) {
  const auto cases = golden::png_cases();
  // Stops the test before a short table could be read past its end.
  ASSERT_EQ(cases.size(), std::size(kPngGolden));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const golden::PngCase& k = cases[i];
    const PngGolden& g = kPngGolden[i];
    // A table made from an older case list fails here with the index, rather than later as a
    // puzzling crc.
    ASSERT_TRUE(k.width == g.width && k.height == g.height && k.channels == g.channels &&
                k.level == g.level)
        << "the table does not list the cases in order at " << i;
  }
  on_every_level([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const PngGolden& g = kPngGolden[i];
      EXPECT_TRUE(same(golden::png_digest(cases[i]), {g.size, g.crc})) << png_name(cases[i]);
    }
  });
}

TEST(GoldenPng, ThreadsAndRowStridesGiveTheSameFiles) {
  const auto cases = golden::png_cases();
  // Every fifth case keeps the repeated encoding short; `i` still indexes the full table.
  for (std::size_t i = 0; i < cases.size(); i += 5) {
    const golden::PngCase& k = cases[i];
    const Golden want{kPngGolden[i].size, kPngGolden[i].crc};
    EXPECT_TRUE(same(golden::png_digest(k, 4), want)) << png_name(k) << " on 4 threads";
    // Rows padded by a few bytes of noise.
    const std::vector<std::uint8_t> px = golden::png_case_picture(k);
    const std::size_t row = k.width * k.channels, stride = row + 5;
    // The gap bytes are all 0xa5, so an encoder that took them for pixels would give another crc.
    // A picture 10 wide with 3 channels has rows of 30 bytes at a stride of 35.
    std::vector<std::uint8_t> padded(stride * k.height, 0xa5);
    for (std::size_t y = 0; y < k.height; ++y) {
      std::copy_n(px.begin() + y * row, row, padded.begin() + y * stride);
    }
    const vesk::PngData png =
        vesk::encode_png({padded.data(), k.height, k.width, k.channels, stride}, k.level, 3);
    EXPECT_TRUE(same(golden::digest(png.bytes.get(), png.size), want)) << png_name(k) << " padded";
  }
}

// The picture's rows handed out band by band, into memory and straight to a file.
TEST(GoldenPng, RowsFilledInBandsGiveTheSameFiles) {
  char folder[] = "/tmp/vesk-golden-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/rows.png";
  const auto cases = golden::png_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const golden::PngCase& k = cases[i];
    const Golden want{kPngGolden[i].size, kPngGolden[i].crc};
    const std::vector<std::uint8_t> px = golden::png_case_picture(k);
    const std::size_t row = k.width * k.channels;
    // Atomic because several encoder threads may call `fill` at the same time.
    std::atomic<std::size_t> filled{0};
    const vesk::PngRowFill fill = [&](std::size_t first, std::size_t end, std::uint8_t* out,
                                      std::size_t stride) {
      for (std::size_t r = first; r < end; ++r) {
        // `r` counts rows of the whole picture, but `out` points at row `first` of the band, hence
        // r - first.
        std::copy_n(px.begin() + r * row, row, out + (r - first) * stride);
      }
      filled += end - first;
    };
    // Every third case is encoded on one thread and the rest on four, all against the same row of
    // the table.
    const unsigned threads = i % 3 == 0 ? 1 : 4;
    const vesk::PngData png =
        vesk::encode_png_rows(k.height, k.width, k.channels, k.level, fill, threads);
    EXPECT_TRUE(same(golden::digest(png.bytes.get(), png.size), want)) << png_name(k);
    // Adds up the lengths of all bands. It has to be checked before write_png_rows() below, which
    // calls the same `fill` and counts the rows again.
    EXPECT_EQ(filled.load(), k.height) << png_name(k) << ": every row once";
    // Each file goes to the same path, so all but the first also replace an earlier picture.
    if (i % 4 == 0) {
      ASSERT_EQ(vesk::write_png_rows(path, k.height, k.width, k.channels, k.level, fill, threads),
                0);
      const std::string file = golden::read_file_bytes(path);
      EXPECT_TRUE(same(golden::digest(file.data(), file.size()), want)) << png_name(k) << " file";
    }
  }
  ::unlink(path.c_str());
  ::rmdir(folder);
}

TEST(GoldenPixels, EveryArrayAsRecorded) {
  const auto cases = golden::pixel_cases();
  ASSERT_EQ(cases.size(), std::size(kPixelGolden));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const golden::ArrayCase a = golden::pixel_array(cases[i], i);
    on_every_level([&] {
      EXPECT_TRUE(same(golden::pixel_digest(a.array, 1), kPixelGolden[i])) << "case " << i;
    });
    // Outside on_every_level(), so the threaded run uses the vector level that was set before.
    EXPECT_TRUE(same(golden::pixel_digest(a.array, 8), kPixelGolden[i])) << "case " << i << " x8";
    if (a.array.shape.size() == 4) {
      // Picture by picture, as the batch encoder reads them.
      const vesk::PixelRows rows(a.array, 1);
      // One byte per value: a batch of shape {4, 5, 6, 3} has 360 values, 90 for each picture.
      const std::size_t picture = golden::element_count(a.array) / a.array.shape[0];
      std::vector<std::uint8_t> out(golden::element_count(a.array));
      for (std::ptrdiff_t p = 0; p < a.array.shape[0]; ++p) {
        // The output moves on by packed pictures, the input by the first stride in bytes, which is
        // larger when the view skips pictures.
        rows.convert(0, rows.rows(), out.data() + p * picture, p * a.array.strides[0]);
      }
      EXPECT_TRUE(same(golden::digest(out.data(), out.size()), kPixelGolden[i]))
          << "case " << i << " by picture";
    }
  }
}

// Each picture converted in bands of rows into rows with gaps, then read back without them.
TEST(GoldenPixels, RowsInBandsAsRecorded) {
  const auto cases = golden::pixel_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const golden::ArrayCase a = golden::pixel_array(cases[i], i);
    const auto& shape = a.array.shape;
    const std::size_t d = shape.size(), pictures = d == 4 ? shape[0] : 1;
    // Counted from the last axis, so the same lines serve one picture {h, w, c} and a batch {n, h,
    // w, c}.
    const std::size_t h = shape[d - 3], row = shape[d - 2] * shape[d - 1], stride = row + 3;
    std::vector<std::uint8_t> out;
    for (std::size_t p = 0; p < pictures; ++p) {
      // A copy of the view, not of the values: for a batch it is moved to picture `p` and loses
      // its first axis, while `a.array` stays whole for the next round.
      vesk::FloatArray picture = a.array;
      if (d == 4) {
        picture.data += static_cast<std::ptrdiff_t>(p) * a.array.strides[0];
        picture.shape.erase(picture.shape.begin());
        picture.strides.erase(picture.strides.begin());
      }
      std::vector<std::uint8_t> rows(h * stride, 0xee);
      // Bands of 7 rows, the last one shorter: 20 rows give 0-7, 7-14 and 14-20. The starts are
      // even and odd in turn, so the calls change between 1 and 4 threads.
      for (std::size_t first = 0; first < h; first += 7) {
        const std::size_t end = std::min(first + 7, h);
        vesk::to_pixel_rows(picture, first, end, rows.data() + first * stride, stride,
                            first % 2 ? 4 : 1);
      }
      for (std::size_t r = 0; r < h; ++r) {
        out.insert(out.end(), rows.begin() + r * stride, rows.begin() + r * stride + row);
        // Looks at the first byte after each row, where a write running over the row's end would
        // land.
        EXPECT_EQ(rows[r * stride + row], 0xee) << "case " << i << ": a gap was written";
      }
    }
    EXPECT_TRUE(same(golden::digest(out.data(), out.size()), kPixelGolden[i])) << "case " << i;
  }
}

TEST(GoldenSamples, EveryClipAsRecorded) {
  const auto cases = golden::sample_cases();
  ASSERT_EQ(cases.size(), std::size(kSampleGolden));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const golden::ArrayCase a = golden::sample_array(cases[i], i);
    on_every_level([&] {
      EXPECT_TRUE(same(golden::sample_digest(cases[i], a.array), kSampleGolden[i])) << "case " << i;
    });
  }
}

TEST(GoldenSamples, EveryWavFileAsRecorded) {
  char folder[] = "/tmp/vesk-golden-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const auto cases = golden::wav_cases();
  ASSERT_EQ(cases.size(), std::size(kWavFileGolden));
  // The files are written anew at each level, because the sample conversion behind them may take
  // another path.
  on_every_level([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_TRUE(same(golden::wav_digest(cases[i], i, folder), kWavFileGolden[i])) << "file " << i;
    }
  });
  ::rmdir(folder);
}

}  // namespace
