#include "toolkit/parallel.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace vesk {

namespace {

// Local media work is bound by memory traffic: more than this many threads gain nothing on
// one picture (bench/kernel_bench measures it).
constexpr unsigned kDefaultWorkerCap = 8;

// VESK_THREADS as a positive integer, or 0 when it is unset or holds anything else.
unsigned threads_from_environment() {
  const char* text = std::getenv("VESK_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  unsigned long long n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > UINT_MAX) return 0;
  }
  return static_cast<unsigned>(n);
}

// The CPUs in this thread's affinity mask (inherited by the threads it starts).
unsigned allowed_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  } else if (errno == EINVAL) {
    // More CPUs than a cpu_set_t holds.
    for (int cpus = 2 * CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
      cpu_set_t* wide = CPU_ALLOC(cpus);
      if (wide == nullptr) break;
      const std::size_t size = CPU_ALLOC_SIZE(cpus);
      const int got = sched_getaffinity(0, size, wide);
      const int n = got == 0 ? CPU_COUNT_S(size, wide) : 0;
      CPU_FREE(wide);
      if (got == 0 && n > 0) return static_cast<unsigned>(n);
      if (got != 0 && errno != EINVAL) break;
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::thread start_thread(std::function<void()> run) { return std::thread(std::move(run)); }

}  // namespace

unsigned worker_count() {
  const unsigned asked = threads_from_environment();
  return asked != 0 ? asked : std::min(allowed_cores(), kDefaultWorkerCap);
}

unsigned core_count() {
  const unsigned asked = threads_from_environment();
  return asked != 0 ? asked : allowed_cores();
}

void parallel_for(std::size_t count, std::size_t min_chunk, unsigned threads,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  parallel_for(count, min_chunk, threads, body, start_thread);
}

void parallel_for(std::size_t count, std::size_t min_chunk, unsigned threads,
                  const std::function<void(std::size_t, std::size_t)>& body,
                  const ThreadStarter& start) {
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
    for (std::size_t part = 1; part < chunks; ++part) {
      pool.push_back(start([&run, part] { run(part); }));
    }
  } catch (...) {
    // No more threads could be started: the rest runs here.
    for (std::size_t part = pool.size() + 1; part < chunks; ++part) run(part);
  }
  run(0);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

Alongside::Alongside(std::function<void()> task) : Alongside(std::move(task), start_thread) {}

Alongside::Alongside(std::function<void()> task, const ThreadStarter& start)
    : task_(std::move(task)) {
  try {
    thread_ = start([this] { run(); });
  } catch (...) {
    // finish() runs the task here.
  }
}

Alongside::~Alongside() {
  // Left without finish(): the caller is leaving with an error, and nothing needs the task.
  if (thread_.joinable()) thread_.join();
}

void Alongside::finish() {
  if (thread_.joinable()) {
    thread_.join();
  } else if (!ran_) {
    run();
  }
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Alongside::run() {
  ran_ = true;
  try {
    task_();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

ThreadTeam::ThreadTeam(unsigned threads) {
  const unsigned workers = std::max(1u, threads) - 1;
  workers_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // The team is as large as the threads that could start.
  }
}

ThreadTeam::~ThreadTeam() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadTeam::take_chunks(const Loop& loop) {
  const std::uint64_t mine = loop.generation << 32;
  std::uint64_t next = next_.load();
  for (;;) {
    if ((next & ~0xffffffffULL) != mine || (next & 0xffffffffULL) >= loop.chunks) return;
    if (!next_.compare_exchange_weak(next, next + 1)) continue;
    const std::size_t part = next & 0xffffffffULL;
    const std::size_t begin = loop.count * part / loop.chunks;
    const std::size_t end = loop.count * (part + 1) / loop.chunks;
    try {
      (*loop.body)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock_);
      if (!failure_) failure_ = std::current_exception();
    }
    if (finished_.fetch_add(1) + 1 == loop.chunks) {
      // Under the lock, so that the caller cannot miss the last chunk between its check and
      // its wait.
      std::lock_guard<std::mutex> guard(lock_);
      done_.notify_one();
    }
    next = next_.load();
  }
}

void ThreadTeam::work() {
  std::uint64_t seen = 0;
  for (;;) {
    Loop loop;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [&] { return stopping_ || loop_.generation != seen; });
      if (stopping_) return;
      loop = loop_;
      seen = loop.generation;
    }
    if (loop.chunks > 0) take_chunks(loop);
  }
}

void ThreadTeam::run(std::size_t count, std::size_t min_chunk,
                     const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  min_chunk = std::max<std::size_t>(min_chunk, 1);
  // A few chunks per thread, so that the share of a thread slow to start is taken by others.
  const std::size_t chunks =
      std::min<std::size_t>(std::size_t(4) * size(), (count + min_chunk - 1) / min_chunk);
  if (chunks <= 1 || workers_.empty()) {
    body(0, count);
    return;
  }
  Loop loop;
  {
    std::lock_guard<std::mutex> guard(lock_);
    loop.generation = (loop_.generation + 1) & 0xffffffffULL;
    if (loop.generation == 0) loop.generation = 1;
    loop.body = &body;
    loop.count = count;
    loop.chunks = chunks;
    loop_ = loop;
    failure_ = nullptr;
    finished_ = 0;
    next_ = loop.generation << 32;
  }
  wake_.notify_all();
  take_chunks(loop);
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> guard(lock_);
    done_.wait(guard, [&] { return finished_.load() == chunks; });
    failure = failure_;
    failure_ = nullptr;
    loop_.chunks = 0;  // a worker that wakes only now finds nothing to do
    loop_.body = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vesk
