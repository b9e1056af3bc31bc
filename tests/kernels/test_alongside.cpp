// A task run on a thread of its own beside the caller's work: it runs once, its failure reaches
// finish(), and it runs on the caller when no thread can start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "toolkit/parallel.h"

namespace {

// Checks vesk::Alongside both with a real thread and with a starter that throws the error
// std::thread gives when the system has no thread to spare. In the first case finish() waits for
// the task; in the second the task is kept back until finish() runs it on the caller.
std::thread no_thread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(Alongside, RunsOnceOnAnotherThreadBesideTheCaller) {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  vesk::Alongside task([&] {
    ran_on = std::this_thread::get_id();
    ++runs;
  });
  // `ran_on` is a plain variable, so it may be read only once finish() has waited for the task.
  task.finish();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(Alongside, FinishRethrowsWhatTheTaskThrew) {
  vesk::Alongside task([] { throw std::runtime_error("task failed"); });
  EXPECT_THROW(
      {
        try {
          task.finish();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task failed");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Alongside, WithoutAThreadTheTaskRunsInFinishOnTheCaller) {
  int runs = 0;
  std::thread::id ran_on;
  vesk::Alongside task(
      [&] {
        ran_on = std::this_thread::get_id();
        ++runs;
      },
      no_thread);
  EXPECT_EQ(runs, 0);
  task.finish();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // A task run by finish() itself passes on its exception too.
  EXPECT_THROW(vesk::Alongside([] { throw std::logic_error("x"); }, no_thread).finish(),
               std::logic_error);
}

TEST(Alongside, LeftWithoutFinishTheStartedTaskHasEndedAndAnUnstartedOneNeverRuns) {
  std::atomic<bool> ended{false};
  {
    vesk::Alongside task([&] {
      // The sleep lets the scope end while the task is still busy, so `ended` shows that the
      // destructor waited.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
  bool ran = false;
  {
    vesk::Alongside task([&] { ran = true; }, no_thread);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
