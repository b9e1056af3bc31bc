// Splitting loops over threads: the thread-count knob, failures in bodies, threads that cannot
// start, and the team that keeps its threads for many loops.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "toolkit/parallel.h"

namespace {

// Sets or clears VESK_THREADS for the scope, then restores what was there.
class ThreadsVariable {
 public:
  // A null value removes the variable, while an empty string sets it to empty; the tests use both.
  // Scopes may nest, since each destructor puts back what its own constructor found.
  explicit ThreadsVariable(const char* value) {
    const char* old = std::getenv("VESK_THREADS");
    had_ = old != nullptr;
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer that getenv
    // returned.
    if (had_) old_ = old;
    if (value) {
      setenv("VESK_THREADS", value, 1);
    } else {
      unsetenv("VESK_THREADS");
    }
  }
  ~ThreadsVariable() {
    if (had_) {
      setenv("VESK_THREADS", old_.c_str(), 1);
    } else {
      unsetenv("VESK_THREADS");
    }
  }

 private:
  // Tells a variable that was unset from one that was set but empty; old_ is empty in both cases.
  bool had_ = false;
  std::string old_;
};

// Counts the CPUs in the calling thread's affinity mask, which may be fewer than the machine has.
unsigned affinity_count() {
  cpu_set_t set;
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<unsigned>(CPU_COUNT(&set));
}

TEST(ThreadKnob, DefaultsToTheCoresThisProcessMayUse) {
  ThreadsVariable unset(nullptr);
  EXPECT_EQ(vesk::core_count(), affinity_count());
  // Only the default worker count is capped: with 16 usable CPUs core_count() is 16 and
  // worker_count() 8, with 4 both are 4.
  EXPECT_EQ(vesk::worker_count(), std::min(affinity_count(), 8u));
}

TEST(ThreadKnob, APositiveIntegerIsObeyed) {
  for (const char* value : {"1", "3", "12", "64"}) {
    ThreadsVariable set(value);
    EXPECT_EQ(vesk::worker_count(), static_cast<unsigned>(std::stoul(value))) << value;
    // 12 and 64 lie above the default's cap of 8, so they show that an explicit value is not cut
    // down to it.
    EXPECT_EQ(vesk::core_count(), static_cast<unsigned>(std::stoul(value))) << value;
  }
}

TEST(ThreadKnob, AnythingElseMeansTheDefault) {
  unsigned workers, cores;
  {
    ThreadsVariable unset(nullptr);
    workers = vesk::worker_count();
    cores = vesk::core_count();
  }
  // Some of these would pass a lenient parser: strtoul skips the blank in " 4", takes "+4" and
  // stops at the x of "3x". The last value does not fit in 64 bits.
  for (const char* value :
       {"", "0", "-2", "abc", "3x", " 4", "4 ", "+4", "1.5", "0x10", "99999999999999999999"}) {
    ThreadsVariable set(value);
    EXPECT_EQ(vesk::worker_count(), workers) << "'" << value << "'";
    EXPECT_EQ(vesk::core_count(), cores) << "'" << value << "'";
  }
}

TEST(ThreadKnob, ANarrowedAffinityIsObeyed) {
  ThreadsVariable unset(nullptr);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "this process may run on one CPU only";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two CPUs of the current mask, as CPUs 0 and 1 need not be in it: a mask of {2,
  // 3, 5} gives {2, 3}.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  // Read now but compared only after the full mask is back, so that a mismatch cannot leave the
  // thread narrowed for later tests.
  const unsigned cores = vesk::core_count(), workers = vesk::worker_count();
  {
    ThreadsVariable set("5");  // the variable still wins
    EXPECT_EQ(vesk::worker_count(), 5u);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(cores, 2u);
  EXPECT_EQ(workers, 2u);
}

// ---- parallel_for

// Four chunks of one item each; chunk `thrower` throws `what` (chunk 0 runs on the caller).
struct Recorder {
  std::atomic<int> finished[4] = {};
  std::mutex lock;
  std::set<std::thread::id> threads;
};

TEST(ParallelFor, AFailureIsRethrownOnceEveryChunkHasRun) {
  for (std::size_t thrower : {0u, 2u}) {  // the calling thread's chunk and a worker's
    Recorder seen;
    try {
      vesk::parallel_for(4, 1, 4, [&](std::size_t begin, std::size_t end) {
        ASSERT_EQ(end, begin + 1);
        // The last chunk is the slowest, so a rethrow that did not wait for it would find
        // finished[3] still 0.
        if (begin == 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set before the throw, so that the failing chunk counts as run too.
        seen.finished[begin] = 1;
        if (begin == thrower) throw std::runtime_error("chunk " + std::to_string(begin));
      });
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "chunk " + std::to_string(thrower));
      for (int k = 0; k < 4; ++k) EXPECT_EQ(seen.finished[k].load(), 1) << "chunk " << k;
    }
  }
}

TEST(ParallelFor, TheFirstFailureWins) {
  for (std::size_t first : {0u, 1u}) {
    // The pairs are (0, 2) and (1, 0), so the caller's chunk fails first in one round and later in
    // the other.
    const std::size_t second = first == 0 ? 2 : 0;
    std::atomic<bool> thrown{false};
    try {
      vesk::parallel_for(3, 1, 3, [&](std::size_t begin, std::size_t) {
        if (begin == first) {
          thrown = true;
          throw std::runtime_error("first");
        }
        // This wait ends only if the two chunks run on different threads, hence three threads for
        // three items.
        if (begin == second) {
          while (!thrown) std::this_thread::yield();
          // The flag goes up just before the throw, so the pause gives the first exception time to
          // be caught and recorded.
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          throw std::logic_error("second");
        }
      });
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "first");
    } catch (const std::logic_error&) {
      ADD_FAILURE() << "the later failure won (first chunk " << first << ")";
    }
  }
}

TEST(ParallelFor, ChunksLeftByThreadsThatCannotStartRunOnTheCaller) {
  for (int startable : {0, 1, 3}) {
    int started = 0;
    const vesk::ThreadStarter start = [&](std::function<void()> run) {
      // std::thread's constructor reports a thread it cannot start with this same exception type.
      if (started == startable) throw std::system_error(EAGAIN, std::generic_category());
      ++started;
      return std::thread(std::move(run));
    };
    std::vector<std::atomic<int>> ran(1000);
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::vector<std::thread::id> owner(5);
    vesk::parallel_for(
        1000, 1, 5,
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) ++ran[i];
          std::lock_guard<std::mutex> guard(lock);
          threads.insert(std::this_thread::get_id());
          // 1000 items in 5 chunks make 200 each, so a chunk beginning at 600 is number 3.
          owner[begin / 200] = std::this_thread::get_id();
        },
        start);
    for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i].load(), 1) << "item " << i;
    // With one startable thread, chunk 1 runs on it and chunks 0, 2, 3 and 4 on the caller: two
    // ids.
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(startable) + 1) << startable;
    for (std::size_t part = startable + 1; part < 5; ++part) {
      EXPECT_EQ(owner[part], std::this_thread::get_id()) << "chunk " << part;
    }
  }
}

// ---- the team

TEST(ThreadTeam, ManyLoopsCoverEveryItemOnce) {
  vesk::ThreadTeam team(4);
  EXPECT_EQ(team.size(), 4u);
  std::vector<int> hits(5000);
  for (int round = 0; round < 300; ++round) {
    // Stays within 1 to 5000 and jumps about: round 135 has 4996 items, round 136 only 33. The
    // second argument of run() is then 37, more than the whole count.
    const std::size_t count = 1 + (round * 37) % hits.size();
    team.run(count, 1 + round % 50, [&](std::size_t begin, std::size_t end) {
      // Plain ints suffice only while chunks never overlap and run() returns after the last one
      // has finished.
      for (std::size_t i = begin; i < end; ++i) ++hits[i];
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i], 1) << "round " << round;
    std::fill(hits.begin(), hits.end(), 0);
  }
}

TEST(ThreadTeam, AFailureIsRethrownAndTheTeamGoesOn) {
  vesk::ThreadTeam team(3);
  std::atomic<int> finished{0};
  EXPECT_THROW(team.run(3, 1,
                        [&](std::size_t begin, std::size_t) {
                          if (begin == 1) throw std::runtime_error("worker");
                          // Keeps the two good chunks busy past the failure, so a run() that
                          // returned early would leave finished below 2.
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          ++finished;
                        }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 2);
  std::atomic<int> total{0};
  // Chunk sizes add up to 90 however the items are split, so this checks the reused team without
  // fixing its chunking.
  team.run(90, 1, [&](std::size_t begin, std::size_t end) { total += int(end - begin); });
  EXPECT_EQ(total.load(), 90);
}

}  // namespace
