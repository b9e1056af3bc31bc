#include "toolkit/parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

unsigned core_count() { return std::max(1u, std::thread::hardware_concurrency()); }

void parallel_for(std::size_t count, std::size_t min_chunk, unsigned threads,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  min_chunk = std::max<std::size_t>(min_chunk, 1);
  const std::size_t chunks = std::min<std::size_t>(threads, (count + min_chunk - 1) / min_chunk);
  if (chunks <= 1) {
    body(0, count);
    return;
  }
  std::exception_ptr failure;
  std::mutex lock;
  auto run = [&](std::size_t part) {
    const std::size_t begin = count * part / chunks, end = count * (part + 1) / chunks;
    try {
      body(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(chunks - 1);
  try {
    for (std::size_t part = 1; part < chunks; ++part) pool.emplace_back(run, part);
  } catch (...) {
    // No thread could be started: the rest runs here.
    for (std::size_t part = pool.size() + 1; part < chunks; ++part) run(part);
  }
  run(0);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vesk
