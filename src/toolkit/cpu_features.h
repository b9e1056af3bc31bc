// The vector instructions the media kernels may use on this processor. Each kernel has a
// portable scalar path, an SSE2 path (the x86-64 baseline) and, where it pays, an AVX2 path
// chosen at run time. All paths give the same bytes.
#pragma once

namespace vesk {

enum class Simd { scalar = 0, sse2 = 1, avx2 = 2 };

// The widest level the processor (and the system) supports, within the cap below.
Simd simd();

// Carry-less multiplication (PCLMULQDQ) for the CRC-32 of PNG chunks, within the cap.
bool has_clmul();

// Caps the level the kernels use, so that tests run the narrower paths on a processor that has
// the wider ones; returns the previous cap. Process-wide: set it while no kernel runs.
Simd cap_simd(Simd cap);

}  // namespace vesk
