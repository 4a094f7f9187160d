#include "check/ticker.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace check {
namespace {

using namespace std::chrono_literals;

TEST(TickerCommand, OutputVariantMatches) {
  const auto got = TickerCommandOutput(5s, "/bin/sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "out\nerr\n");
  const auto failed = TickerCommandOutput(5s, "/bin/sh", {"-c", "echo x; exit 3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "echo x; exit 3: exit status 3: x\\n");
}

// Failures are charged to the scope open on the calling thread: every kind
// of failure of every entry point counts once, successes and a stop by the
// reader do not, an inner scope takes over until it ends, and other
// threads' commands are not seen.
TEST(CommandFailureScope, FailuresCountInTheCallingThreadsScope) {
  std::atomic<uint64_t> outer{0}, inner{0};
  const auto keep = [](std::string_view) { return true; };
  {
    CommandFailureScope scope(&outer);
    EXPECT_TRUE(TickerCommand(5s, "true", {}).has_value());
    EXPECT_FALSE(TickerCommand(5s, "false", {}).has_value());
    EXPECT_FALSE(TickerCommand(50ms, "sleep", {"10"}).has_value());
    EXPECT_FALSE(TickerCommandOutput(5s, "vantorel-no-such-program", {}).has_value());
    EXPECT_FALSE(TickerCommand(5s, "cat", {"/nonexistent/vantorel"}).has_value());
    EXPECT_FALSE(TickerCommandStream(5s, "yes", {}, 100, keep).has_value());
    EXPECT_TRUE(TickerCommand(5s, "true", {}).has_value());
    auto stopped = TickerCommandStream(5s, "yes", {}, kListingOutputLimit, [](std::string_view) { return false; });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, support::ErrorKind::kStopped);
    auto streamedStop = StreamOf([] { return support::Result<std::string>("abc"); }, 1)(
        [](std::string_view) { return false; });
    ASSERT_FALSE(streamedStop.has_value());
    EXPECT_EQ(streamedStop.error().message, "stopped by its reader");
    {
      CommandFailureScope nested(&inner);
      EXPECT_FALSE(TickerCommand(5s, "false", {}).has_value());
      std::thread([] { EXPECT_FALSE(TickerCommand(5s, "false", {}).has_value()); }).join();
    }
    EXPECT_FALSE(TickerCommand(5s, "false", {}).has_value());
  }
  EXPECT_FALSE(TickerCommand(5s, "false", {}).has_value());
  EXPECT_EQ(outer.load(), 6u);
  EXPECT_EQ(inner.load(), 1u);

  CommandFailureScope none(nullptr);
  EXPECT_FALSE(TickerCommand(5s, "false", {}).has_value());
}

// A failed exit the caller takes for the tool's answer is not counted; the
// caller sees the status and all the tool printed, and every other failure
// counts as TickerCommand's would.
TEST(CommandFailureScope, AnAnswerIsNotCountedAsAFailure) {
  std::atomic<uint64_t> failures{0};
  CommandFailureScope scope(&failures);
  const FailureAnswer noStats = [](int status, std::string_view output) {
    return status == 94 && output == "no stats available\n";
  };
  auto answered = TickerCommandAnswer(5s, "sh", {"-c", "echo no stats available >&2; exit 94"}, 4096, noStats);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().kind, support::ErrorKind::kExit);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_FALSE(TickerCommandAnswer(5s, "sh", {"-c", "echo no stats available; exit 93"}, 4096, noStats).has_value());
  EXPECT_FALSE(TickerCommandAnswer(5s, "sh", {"-c", "echo other; exit 94"}, 4096, noStats).has_value());
  EXPECT_FALSE(TickerCommandAnswer(50ms, "sleep", {"10"}, 4096, noStats).has_value());
  EXPECT_FALSE(TickerCommandAnswer(5s, "vantorel-no-such-program", {}, 4096, noStats).has_value());
  EXPECT_EQ(failures.load(), 4u);
  EXPECT_EQ(TickerCommandAnswer(5s, "echo", {"ok"}, 4096, noStats), "ok\n");
  EXPECT_EQ(failures.load(), 4u);
}

}  // namespace
}  // namespace check
