// Splitting pure C++ loops over a few threads. Call these without the GIL: the bodies must
// not touch Python objects.
#pragma once

#include <condition_variable>
#include <cstddef>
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

// A few threads kept for a run of parallel loops, so that many short loops (a picture
// converted band by band) do not each start their own. The thread that made the team takes
// part in every loop; only that thread may call run().
class ThreadTeam {
 public:
  // Up to threads − 1 workers: fewer when no more can be started.
  explicit ThreadTeam(unsigned threads);
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  // The workers and the calling thread.
  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // As parallel_for, on the team's threads.
  void run(std::size_t count, std::size_t min_chunk,
           const std::function<void(std::size_t, std::size_t)>& body);

 private:
  void work(unsigned index);
  void run_chunk(std::size_t part);

  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::size_t generation_ = 0;  // counts the loops handed out
  bool stopping_ = false;
  const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0, chunks_ = 0;
  std::size_t unfinished_ = 0;  // workers' chunks of the current loop not yet done
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
};

}  // namespace vesk
