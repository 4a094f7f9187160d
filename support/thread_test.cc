/*
 * Checks that StartThread runs its function, that a swapped-in starter failing like an exhausted
 * host keeps the function from running, and that nullptr restores the default.
 */
#include "support/thread.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace support {
namespace {

Result<std::thread> NoThreads(std::function<void()>) {
  return Fail("cannot start a thread: Resource temporarily unavailable");
}

TEST(StartThread, RunsTheFunctionOrSaysWhyNot) {
  std::atomic<bool> ran{false};
  auto t = StartThread([&ran] { ran = true; });
  ASSERT_TRUE(t) << t.error();
  t->join();
  EXPECT_TRUE(ran);

  // A host out of threads, as tests make it: the function never runs.
  SetThreadStarter(NoThreads);
  ran = false;
  auto refused = StartThread([&ran] { ran = true; });
  // Restored before the asserts, so a failing ASSERT_FALSE cannot leave NoThreads in place for the
  // tests that follow.
  SetThreadStarter(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot start a thread: Resource temporarily unavailable");
  EXPECT_FALSE(ran);

  auto again = StartThread([&ran] { ran = true; });
  ASSERT_TRUE(again) << again.error();
  again->join();
  EXPECT_TRUE(ran) << "nullptr put std::thread back";
}

}  // namespace
}  // namespace support
