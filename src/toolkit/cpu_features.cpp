/*
 * Each query takes the lower of the processor's level, probed once, and an adjustable process-wide
 * cap, so a cap can narrow the kernels' choice but never widen it.
 */
#include "toolkit/cpu_features.h"

#include <algorithm>
#include <atomic>

namespace vesk {

namespace {

Simd detected() {
#if defined(__x86_64__)
  static const Simd level = __builtin_cpu_supports("avx2") ? Simd::avx2 : Simd::sse2;
  return level;
#else
  return Simd::scalar;
#endif
}

std::atomic<int> g_cap{static_cast<int>(Simd::avx2)};

}  // namespace

Simd simd() { return static_cast<Simd>(std::min(static_cast<int>(detected()), g_cap.load())); }

bool has_clmul() {
#if defined(__x86_64__)
  static const bool clmul = __builtin_cpu_supports("pclmul");
  // A cap of sse2 still allows carry-less multiplication; scalar turns it off.
  return clmul && simd() != Simd::scalar;
#else
  return false;
#endif
}

Simd cap_simd(Simd cap) { return static_cast<Simd>(g_cap.exchange(static_cast<int>(cap))); }

}  // namespace vesk
