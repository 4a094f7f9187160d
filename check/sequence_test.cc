// Overlapping passes where the one that read first applies last: for each
// check that reads the host outside its lock, the older reading must not
// overwrite the newer one. Were it applied, the check would hold the old
// state and the next pass, reading the new one again, would log the same
// change a second time.
#include "check/sequence.h"

#include <gtest/gtest.h>
#include <linux/if.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check/ethtool.h"
#include "check/interface.h"
#include "check/iptables.h"
#include "check/tc.h"
#include "check/testing.h"

namespace check {
namespace {

using testutil::DailyLogs;
using Strings = std::vector<std::string>;

TEST(ReadingOrderTest, AppliesOnlyWhatNoNewerReadingPreceded) {
  ReadingOrder order;
  const uint64_t first = order.Take(), second = order.Take(), third = order.Take();
  EXPECT_LT(first, second);
  EXPECT_TRUE(order.Apply(second));
  EXPECT_FALSE(order.Apply(first)) << "older than one applied";
  EXPECT_TRUE(order.Apply(second)) << "the same reading again is not older";
  EXPECT_TRUE(order.Apply(third));
}

// The first call blocks, until the test lets it go, and then answers with
// the old state; every later call answers at once with the new one.
template <typename T>
class Overtaken {
 public:
  Overtaken(T old, T fresh) : old_(std::move(old)), fresh_(std::move(fresh)) {}

  std::function<support::Result<T>()> Source() {
    return [this]() -> support::Result<T> {
      std::unique_lock lock(mu_);
      if (calls_++ > 0) return fresh_;
      started_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return old_;
    };
  }

  // A slow pass reads the old state while a quick one reads the new and
  // applies it; then the slow one applies; then one more pass reads the
  // new state again.
  // (A check that fetched under its lock would hold the quick pass back;
  // the slow one is let go after a while all the same, so such a check
  // fails the test instead of hanging it.)
  void Run(Handler& h) {
    std::thread slow([&] { h.Perform(); });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return started_; });
    }
    std::thread quick([&] {
      h.Perform();
      std::lock_guard lock(mu_);
      quickDone_ = true;
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return quickDone_; });
      released_ = true;
      cv_.notify_all();
    }
    quick.join();
    slow.join();
    h.Perform();
  }

 private:
  const T old_, fresh_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;          // guarded by mu_
  bool started_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
  bool quickDone_ = false; // guarded by mu_
};

const char* kDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

std::string DevLine(int rxErrs) {
  return "  eth0: 100 1 " + std::to_string(rxErrs) + " 0 0 0 0 0 100 1 0 0 0 0 0 0\n";
}

Link MakeLink(uint32_t flags) {
  Link l;
  l.index = 2;
  l.mtu = 1500;
  l.name = "eth0";
  l.flags = flags;
  return l;
}

TEST(ReadingOrderTest, AnOlderReadingAppliedLastIsDropped) {
  const std::string rule1 =
      "    5   300 DROP       0    --  *      *       10.0.0.0/8           0.0.0.0/0           \n";
  const std::string rule2 =
      "    7   420 DROP       0    --  *      *       10.0.0.0/8           0.0.0.0/0           \n";
  const std::string chain = "Chain INPUT (policy ACCEPT 120 packets, 9800 bytes)\n";
  const std::string header =
      " pkts bytes target     prot opt in     out     source               destination         \n";

  struct Row {
    const char* name;
    std::function<void(std::unique_ptr<Handler>&)> run;  // builds and runs the check
    std::string fresh;  // logged once, for the new state
    std::string stale;  // never logged: the old state
  };
  std::vector<Row> rows;
  {
    auto src = std::make_shared<Overtaken<std::string>>("qdisc tbf 1: dev a root\n",
                                                        "qdisc tbf 2: dev a root\n");
    rows.push_back({"tc", [src](std::unique_ptr<Handler>& h) {
                      h = std::make_unique<Tc>(600, src->Source());
                      src->Run(*h);
                    },
                    "qdisc tbf 2: dev a root", "qdisc tbf 1"});
  }
  {
    auto src = std::make_shared<Overtaken<std::string>>(chain + header + rule1, chain + header + rule2);
    rows.push_back({"iptables", [src](std::unique_ptr<Handler>& h) {
                      h = std::make_unique<Iptables>(600, src->Source());
                      src->Run(*h);
                    },
                    "    7   420 DROP", "    5   300 DROP"});
  }
  {
    auto src = std::make_shared<Overtaken<std::string>>(kDevHeader + DevLine(3), kDevHeader + DevLine(5));
    rows.push_back({"ethtool", [src](std::unique_ptr<Handler>& h) {
                      h = std::make_unique<VtEthtool>(
                          600, src->Source(), [](const std::string&) {
                            return EthtoolRun{support::Fail("no stats available"), true};
                          });
                      src->Run(*h);
                    },
                    "eth0: Receive packet error increase to 5", "increase to 3"});
  }
  {
    // Built with the link up; the old reading says down, the new one up
    // with another MTU.
    Link up = MakeLink(IFF_UP), down = MakeLink(0), changed = MakeLink(IFF_UP);
    changed.mtu = 9000;
    auto src = std::make_shared<Overtaken<std::vector<Link>>>(std::vector<Link>{down},
                                                              std::vector<Link>{changed});
    rows.push_back({"interface", [src, up](std::unique_ptr<Handler>& h) {
                      auto first = std::make_shared<bool>(true);
                      auto inner = src->Source();
                      h = std::make_unique<VtInterface>(600, [first, inner, up]() -> support::Result<std::vector<Link>> {
                        if (*first) {  // the fetch at construction
                          *first = false;
                          return std::vector<Link>{up};
                        }
                        return inner();
                      });
                      src->Run(*h);
                    },
                    "The eth0 interface MTU becomes 9000 from 1500.", "status is down"});
  }

  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    DailyLogs logs;
    std::unique_ptr<Handler> h;
    row.run(h);
    std::string all;
    for (const char* kind : {"error", "warning", "info"}) {
      for (const std::string& m : logs.Messages(kind)) all += m + "\n";
    }
    size_t fresh = 0;
    for (size_t at = all.find(row.fresh); at != std::string::npos; at = all.find(row.fresh, at + 1)) fresh++;
    EXPECT_EQ(fresh, 1u) << all;
    EXPECT_EQ(all.find(row.stale), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace check
