// The batch encoder with pictures filled band by band: the same files as whole pictures give,
// without any fill of a whole picture at once, and an encoder failure still reaches the caller.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "test_files.h"
#include "toolkit/png_encode.h"

namespace {

// A picture with smooth shading and some noise, so that level 1 chooses between filters.
std::vector<std::uint8_t> picture(std::size_t h, std::size_t w, std::size_t c, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> px(h * w * c);
  for (std::size_t i = 0; i < px.size(); ++i) {
    px[i] = static_cast<std::uint8_t>((i / c) % w / 3 + (i / (w * c)) / 2 + random() % 9);
  }
  return px;
}

TEST(PngBatchRows, TheFilesOfWholePicturesFromBandsOnly) {
  // Rows of 2100 bytes: a picture of 300 rows takes more than one band at either level.
  const std::size_t count = 5, h = 300, w = 700, c = 3;
  std::vector<std::vector<std::uint8_t>> pictures;
  for (unsigned i = 0; i < count; ++i) pictures.push_back(picture(h, w, c, i));
  std::mutex lock;
  std::size_t widest = 0;
  vesk::PngBatch::RowFill fill = [&](std::size_t index, std::size_t first, std::size_t end,
                                     std::uint8_t* out, std::size_t stride) {
    {
      std::lock_guard<std::mutex> guard(lock);
      widest = std::max(widest, end - first);
    }
    for (std::size_t r = first; r < end; ++r) {
      std::memcpy(out + (r - first) * stride, pictures[index].data() + r * w * c, w * c);
    }
  };
  for (unsigned threads : {1u, 3u, 8u}) {
    vesk::PngBatch batch(count, h, w, c, {0, 1}, fill, threads);
    const std::string folder = temp_folder();
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t slot = 0; slot < 2; ++slot) {
        const std::string path = folder + "/" + std::to_string(i) + "_" + std::to_string(slot);
        ASSERT_EQ(batch.write(i, slot, path), 0);
        const vesk::PngData expected =
            vesk::encode_png({pictures[i].data(), h, w, c, w * c}, slot == 0 ? 0 : 1);
        ASSERT_EQ(read_all(path),
                  std::string(reinterpret_cast<const char*>(expected.bytes.get()), expected.size))
            << "picture " << i << ", slot " << slot << ", " << threads << " threads";
      }
    }
  }
  EXPECT_GT(widest, 0u);
  EXPECT_LT(widest, h);
}

TEST(PngBatchRows, EncoderFailuresReachTheCaller) {
  vesk::PngBatch batch(2, 4, 4, 5, {0},
                       vesk::PngBatch::RowFill([](std::size_t, std::size_t, std::size_t,
                                                  std::uint8_t*, std::size_t) {}),
                       2);
  EXPECT_THROW(batch.write(0, 0, temp_folder() + "/x.png"), vesk::PngError);
}

}  // namespace
