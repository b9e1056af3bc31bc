// Runs a check once on each vector level the processor has (cpu_features.h), so that the
// scalar and SSE2 paths are tested on a processor with AVX2 too.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "toolkit/cpu_features.h"

template <typename F>
void on_every_level(F check) {
  const vesk::Simd top = vesk::simd();
  for (vesk::Simd level : {vesk::Simd::scalar, vesk::Simd::sse2, vesk::Simd::avx2}) {
    if (static_cast<int>(level) > static_cast<int>(top)) break;
    const vesk::Simd previous = vesk::cap_simd(level);
    SCOPED_TRACE("vector level " + std::to_string(static_cast<int>(level)));
    check();
    vesk::cap_simd(previous);
  }
}
