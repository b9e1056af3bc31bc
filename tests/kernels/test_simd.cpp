// The vector paths of the PNG row filters and checksums against plain definitions, on every
// level the processor has (cpu_features.h caps the level for each run).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "simd_levels.h"
#include "toolkit/checksums.h"
#include "toolkit/cpu_features.h"
#include "toolkit/png_filter.h"

namespace {

// ---- the definitions (the PNG format's filter method 0)

std::uint8_t predict(int type, const std::vector<std::uint8_t>& row,
                     const std::vector<std::uint8_t>& prior, std::size_t i, std::size_t bpp) {
  const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
  switch (type) {
    case 1:
      return static_cast<std::uint8_t>(a);
    case 2:
      return static_cast<std::uint8_t>(b);
    case 3:
      return static_cast<std::uint8_t>((a + b) / 2);
    case 4: {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
    default:
      return 0;
  }
}

std::vector<std::uint8_t> filtered(int type, const std::vector<std::uint8_t>& row,
                                   const std::vector<std::uint8_t>& prior, std::size_t bpp) {
  std::vector<std::uint8_t> out(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(row[i] - predict(type, row, prior, i, bpp));
  }
  return out;
}

int chosen(const std::vector<std::uint8_t>& row, const std::vector<std::uint8_t>& prior,
           std::size_t bpp) {
  int best = 0;
  std::uint64_t best_sum = ~std::uint64_t(0);
  for (int type = 0; type < 5; ++type) {
    std::uint64_t sum = 0;
    for (std::uint8_t v : filtered(type, row, prior, bpp)) sum += v < 128 ? v : 256 - v;
    if (sum < best_sum) best_sum = sum, best = type;
  }
  return best;
}

// Rows of noise, of extreme bytes (0, 1, 127, 128, 129, 255: Paeth's distances and the
// magnitude of 128), ramps and flat runs, so that every filter and tie comes up.
std::vector<std::uint8_t> row_of(std::mt19937& random, std::size_t n, int kind) {
  static const std::uint8_t extremes[] = {0, 1, 127, 128, 129, 254, 255};
  std::vector<std::uint8_t> row(n);
  const unsigned base = random() % 256, step = random() % 7;
  for (std::size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        row[i] = static_cast<std::uint8_t>(random());
        break;
      case 1:
        row[i] = extremes[random() % 7];
        break;
      case 2:
        row[i] = static_cast<std::uint8_t>(base + i * step);
        break;
      default:
        row[i] = static_cast<std::uint8_t>(base + (random() % 8 == 0 ? random() % 3 : 0));
    }
  }
  return row;
}

TEST(PngFilter, EveryPathMatchesTheDefinitions) {
  std::mt19937 random(11);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 130; ++n) lengths.push_back(n);
  for (std::size_t n : {255, 256, 257, 1000, 3001}) lengths.push_back(n);
  on_every_level([&] {
    for (std::size_t bpp = 1; bpp <= 4; ++bpp) {
      for (std::size_t n : lengths) {
        if (n < bpp) continue;
        for (int kind = 0; kind < 4; ++kind) {
          const auto row = row_of(random, n, kind);
          const auto prior = kind == 3 ? std::vector<std::uint8_t>(n) : row_of(random, n, kind);
          ASSERT_EQ(vesk::choose_filter(row.data(), prior.data(), n, bpp), chosen(row, prior, bpp))
              << "n " << n << " bpp " << bpp << " kind " << kind;
          for (int type = 0; type < 5; ++type) {
            std::vector<std::uint8_t> out(n + 1, 0x5a);  // one byte past the row stays
            vesk::apply_filter(type, row.data(), prior.data(), n, bpp, out.data());
            ASSERT_EQ(out.back(), 0x5a);
            out.pop_back();
            ASSERT_EQ(out, filtered(type, row, prior, bpp))
                << "type " << type << " n " << n << " bpp " << bpp;
          }
        }
      }
    }
  });
}

TEST(PngFilter, TiesGoToTheLowestType) {
  on_every_level([] {
    const std::vector<std::uint8_t> zeros(64);
    // All filters give zeros: none wins.
    EXPECT_EQ(vesk::choose_filter(zeros.data(), zeros.data(), 64, 3), 0);
    // A flat row of 9 under a flat row of 9: sub gives 9 + 9 + 9 and zeros, as do up, average
    // (9 − 9) and Paeth; none gives 64 × 9. Sub is the lowest of the tied.
    const std::vector<std::uint8_t> nines(64, 9);
    EXPECT_EQ(vesk::choose_filter(nines.data(), nines.data(), 64, 3), 2);
    EXPECT_EQ(vesk::choose_filter(nines.data(), zeros.data(), 64, 3), 1);
  });
}

TEST(Checksums, AsZlibGivesThem) {
  std::mt19937 random(5);
  std::vector<std::uint8_t> data(3 << 20);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  // Long runs of 255 push the Adler sums to their largest.
  std::fill(data.begin() + (1 << 20), data.begin() + (2 << 20), 0xff);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {5551, 5552, 5553, 65536 + 13, 1 << 20, (1 << 20) + 7}) {
    lengths.push_back(n);
  }
  on_every_level([&] {
    for (std::size_t n : lengths) {
      for (std::size_t offset : {0, 1, 7, 1 << 20}) {
        const std::uint8_t* p = data.data() + offset;
        const auto seed = static_cast<std::uint32_t>(random());
        ASSERT_EQ(vesk::crc32_of(0, p, n), crc32_z(0, p, n)) << n << " at " << offset;
        ASSERT_EQ(vesk::crc32_of(seed, p, n), crc32_z(seed, p, n)) << n << " at " << offset;
        ASSERT_EQ(vesk::adler32_of(1, p, n), adler32_z(1, p, n)) << n << " at " << offset;
        const auto adler = static_cast<std::uint32_t>(adler32_z(1, p + n, 1000));
        ASSERT_EQ(vesk::adler32_of(adler, p, n), adler32_z(adler, p, n)) << n << " at " << offset;
      }
    }
  });
}

}  // namespace
