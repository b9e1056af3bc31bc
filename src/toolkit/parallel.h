// Splitting pure C++ loops over a few threads. Call these without the GIL: the bodies must
// not touch Python objects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

// The number of threads worth starting for local media work: VESK_THREADS when it holds a
// positive integer, else the cores this process may run on (its CPU affinity), at most 8.
// Read at each call.
unsigned worker_count();

// The pool of a batch of pictures: VESK_THREADS when it holds a positive integer, else the
// cores this process may run on. Read at each call.
unsigned core_count();

// Runs body(begin, end) over [0, count) in chunks of at least `min_chunk` items, on up to
// `threads` threads (the calling thread among them). Every chunk runs, whatever the others
// throw; the first exception a body throws is rethrown here once every thread has finished.
// When a thread cannot be started, the calling thread runs the chunks left.
void parallel_for(std::size_t count, std::size_t min_chunk, unsigned threads,
                  const std::function<void(std::size_t, std::size_t)>& body);

// Starts a thread running `run`; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// parallel_for with the threads started by `start` (tests make it fail).
void parallel_for(std::size_t count, std::size_t min_chunk, unsigned threads,
                  const std::function<void(std::size_t, std::size_t)>& body,
                  const ThreadStarter& start);

// A task run on a thread of its own while the calling thread does other work, such as the
// tensor of a picture filled while its PNG is encoded. When no thread can be started, the task
// runs on the calling thread in finish(). A task on its thread has ended when finish() returns
// or the object is destroyed (without finish(), a task that had no thread does not run).
class Alongside {
 public:
  explicit Alongside(std::function<void()> task);
  Alongside(std::function<void()> task, const ThreadStarter& start);
  ~Alongside();
  Alongside(const Alongside&) = delete;
  Alongside& operator=(const Alongside&) = delete;

  // Waits for the task, or runs it here, and rethrows what it threw.
  void finish();

 private:
  void run();

  std::function<void()> task_;
  std::thread thread_;
  bool ran_ = false;
  std::exception_ptr failure_;
};

// A few threads kept for a run of parallel loops, so that many short loops (a picture
// converted band by band) do not each start their own. The thread that made the team takes
// part in every loop; only that thread may call run(). A loop is cut into a few chunks per
// thread, and each thread takes the next chunk left: a thread that is slow to wake (a busy
// machine) leaves its share to the others instead of holding the loop up.
class ThreadTeam {
 public:
  // Up to threads − 1 workers: fewer when no more can be started.
  explicit ThreadTeam(unsigned threads);
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  // The workers and the calling thread.
  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // body(begin, end) over [0, count) in chunks of at least `min_chunk` items, on the team's
  // threads. Every chunk runs, whatever the others throw; the first exception a body throws is
  // rethrown once every chunk has finished.
  void run(std::size_t count, std::size_t min_chunk,
           const std::function<void(std::size_t, std::size_t)>& body);

 private:
  struct Loop {
    std::uint64_t generation = 0;
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t count = 0, chunks = 0;
  };
  void work();
  void take_chunks(const Loop& loop);

  std::mutex lock_;
  std::condition_variable wake_, done_;
  Loop loop_;  // the current loop (chunks 0 once it is over)
  bool stopping_ = false;
  // The loop's generation (high 32 bits) and its next chunk: a thread takes a chunk only of the
  // loop it read, so one that wakes late never runs a chunk of the next loop.
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
};

}  // namespace vesk
