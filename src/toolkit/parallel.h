// Splitting pure C++ loops over a few threads. Call these without the GIL: the bodies must
// not touch Python objects.
#pragma once

#include <cstddef>
#include <functional>

namespace vesk {

// The number of threads worth starting for local media work (at least 1, at most 8).
unsigned worker_count();

// The machine's cores (at least 1): the pool of a batch of pictures.
unsigned core_count();

// Runs body(begin, end) over [0, count) in chunks of at least `min_chunk` items, on up to
// `threads` threads (the calling thread among them). The first exception a body throws is
// rethrown here once every thread has finished.
void parallel_for(std::size_t count, std::size_t min_chunk, unsigned threads,
                  const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace vesk
