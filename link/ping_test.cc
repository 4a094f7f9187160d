#include "link/ping.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/capabilities.h"

namespace vtlink {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// An IPv4 packet of total bytes whose header is words*4 bytes and whose
// ICMP type is type.
std::vector<uint8_t> Packet(int words, uint8_t type, size_t total) {
  std::vector<uint8_t> p(total, 0);
  p[0] = static_cast<uint8_t>(0x40 | words);
  if (static_cast<size_t>(words) * 4 < total) p[words * 4] = type;
  return p;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(Checksum, Rfc1071) {
  // The worked example of RFC 1071 section 3: the sum is ddf2.
  EXPECT_EQ(checkSum(Bytes({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7})), 0x220d);
  // An odd last byte is padded with zero; carries wrap around.
  EXPECT_EQ(checkSum(Bytes({0x01})), 0xfeff);
  EXPECT_EQ(checkSum(Bytes({0xff, 0xff, 0xff, 0xff})), 0x0000);
  EXPECT_EQ(checkSum({}), 0xffff);
}

TEST(Checksum, TheRequestOnTheWire) {
  auto request = EchoRequest();
  std::vector<uint8_t> want = Bytes({0x08, 0x00, 0x8e, 0x1d, 0x00, 0x00, 0x00, 0x00});
  for (char c : std::string("HELLO-R-U-THERE.")) want.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.end()), want);
  // A receiver that sums the request with its checksum gets 0.
  EXPECT_EQ(checkSum(request), 0);
}

TEST(ReadPacket, LengthsAndTypes) {
  struct Row {
    const char* name;
    std::vector<uint8_t> packet;
    std::optional<uint8_t> type;  // none: skipped
    const char* error;            // non-null: the error text
  };
  const Row rows[] = {
      {"20-byte header, echo reply", Packet(5, 0, 28), 0, nullptr},
      {"24-byte header, unreachable", Packet(6, 3, 56), 3, nullptr},
      {"type byte is the last byte", Packet(5, 11, 21), 11, nullptr},
      {"our own echo request is skipped", Packet(5, 8, 28), std::nullopt, nullptr},
      {"exactly 20 bytes", Packet(5, 0, 20), 0, "recv packet length is smaller than 21"},
      {"empty", {}, 0, "recv packet length is smaller than 21"},
      {"60-byte header in 40 bytes", Packet(15, 0, 40), 0,
       "recv packet of 40 bytes has an IPv4 header of 60 bytes and no ICMP type"},
      {"header length equal to the bytes read", Packet(6, 0, 24), 0,
       "recv packet of 24 bytes has an IPv4 header of 24 bytes and no ICMP type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ReadPacket(row.packet);
    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->skip, !row.type.has_value());
    if (row.type) {
      EXPECT_EQ(got->answer.Type, *row.type);
    }
  }
}

// An echo reply, or an error quoting an echo request, for echo identifier id.
std::vector<uint8_t> Reply(uint16_t id) {
  std::vector<uint8_t> p = Packet(5, 0, 28);
  p[24] = static_cast<uint8_t>(id >> 8);
  p[25] = static_cast<uint8_t>(id);
  return p;
}
std::vector<uint8_t> ErrorQuoting(uint8_t type, uint16_t id, uint8_t protocol = IPPROTO_ICMP) {
  std::vector<uint8_t> p = Packet(5, type, 56);
  p[28] = 0x45;      // the quoted IPv4 header
  p[37] = protocol;  // its protocol
  p[48] = 8;         // the quoted echo request
  p[52] = static_cast<uint8_t>(id >> 8);
  p[53] = static_cast<uint8_t>(id);
  return p;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> p, size_t size) {
  p.resize(size);
  return p;
}

TEST(ReadPacket, OnlyAnswersToItsOwnIdentifier) {
  struct Row {
    const char* name;
    std::vector<uint8_t> packet;
    bool taken;  // by a probe with identifier 0x1234
  };
  const Row rows[] = {
      {"its echo reply", Reply(0x1234), true},
      {"another probe's echo reply", Reply(0x1235), false},
      {"unreachable for its request", ErrorQuoting(3, 0x1234), true},
      {"time exceeded for its request", ErrorQuoting(11, 0x1234), true},
      {"unreachable for another probe", ErrorQuoting(3, 0x4321), false},
      {"unreachable for a UDP datagram", ErrorQuoting(3, 0x1234, IPPROTO_UDP), false},
      {"an error cut before the quoted identifier", Cut(ErrorQuoting(3, 0x1234), 52), false},
      {"an echo reply cut before its identifier", Packet(5, 0, 24), false},
      {"a timestamp reply", Packet(5, 14, 40), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ReadPacket(row.packet, 0x1234);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->skip, !row.taken);
    // Without an identifier of its own, the probe takes any of them.
    auto any = ReadPacket(row.packet);
    ASSERT_TRUE(any) << any.error();
    EXPECT_FALSE(any->skip);
  }
}

TEST(Checksum, ARequestWithAnIdentifier) {
  auto request = EchoRequest(0xbeef);
  EXPECT_EQ(request[4], 0xbe);
  EXPECT_EQ(request[5], 0xef);
  EXPECT_EQ(checkSum(request), 0);
}

// Identifiers held at once, from several threads, are all different and
// never 0; a released one may come again, a held one never.
TEST(EchoId, HeldOnesAreNeverHandedOutTwice) {
  constexpr int kThreads = 4, kEach = 4000;
  std::vector<std::vector<EchoId>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&held, t] {
      for (int i = 0; i < kEach; i++) {
        auto id = EchoId::Take();
        if (id) held[t].push_back(std::move(*id));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint16_t> values;
  for (const auto& list : held) {
    for (const EchoId& id : list) values.insert(id.value());
  }
  EXPECT_EQ(values.size(), size_t{kThreads * kEach});
  EXPECT_FALSE(values.contains(0));
  // Not a counter: the first few are not consecutive.
  EXPECT_NE(held[0][1].value(), static_cast<uint16_t>(held[0][0].value() + 1));
  held.clear();
  // All released: 60,000 can be held again.
  std::vector<EchoId> again;
  for (int i = 0; i < 60000; i++) {
    auto id = EchoId::Take();
    ASSERT_TRUE(id);
    again.push_back(std::move(*id));
  }
}

// A datagram socket pair: what one end sends, the other reads one packet
// at a time, as from a raw socket.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Put(const std::vector<uint8_t>& p) { ASSERT_EQ(::send(fds_[1], p.data(), p.size(), 0), ssize_t(p.size())); }
  int fds_[2];
};

TEST_F(Pair, SkipsEchoRequestsAndReturnsTheAnswer) {
  Put(Packet(5, 8, 44));
  Put(Packet(5, 8, 44));
  Put(Packet(6, 0, 48));
  auto got = AwaitAnswer(fds_[0], Clock::now() + 2s, "10.0.0.1");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->answer);
  EXPECT_EQ(got->answer->Type, 0);
}

// Another probe's answers arrive first: they are passed over, and this
// probe's own is taken.
TEST_F(Pair, TakesOnlyItsOwnAnswer) {
  Put(Reply(0x0101));
  Put(ErrorQuoting(3, 0x0101));
  Put(Reply(0x0202));
  auto got = AwaitAnswer(fds_[0], Clock::now() + 2s, "10.0.0.1", 0x0202);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->answer);
  EXPECT_EQ(got->answer->Type, 0);
  Put(Reply(0x0101));
  auto none = AwaitAnswer(fds_[0], Clock::now() + 100ms, "10.0.0.1", 0x0202);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->answer);
}

TEST_F(Pair, ErrorsAfterTheLengthChecks) {
  Put(Packet(5, 0, 20));
  auto got = AwaitAnswer(fds_[0], Clock::now() + 2s, "10.0.0.1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "recv packet length is smaller than 21");
}

TEST_F(Pair, OneDeadlineForAllReads) {
  // Echo requests keep coming every 50 ms; they are skipped and do not
  // extend the wait.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      auto p = Packet(5, 8, 44);
      ::send(fds_[1], p.data(), p.size(), MSG_DONTWAIT);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto start = Clock::now();
  auto got = AwaitAnswer(fds_[0], start + 400ms, "10.0.0.1");
  auto spent = Clock::now() - start;
  stop = true;
  sender.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->answer) << "no answer before the deadline";
  EXPECT_GE(spent, 400ms);
  EXPECT_LT(spent, 1s);
}

TEST_F(Pair, DrainDropsWhatIsQueued) {
  Put(Packet(5, 0, 28));
  Put(Packet(5, 3, 28));
  Drain(fds_[0]);
  auto got = AwaitAnswer(fds_[0], Clock::now() + 50ms, "10.0.0.1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->answer);
  // A deadline already past reads nothing.
  Put(Packet(5, 0, 28));
  auto late = AwaitAnswer(fds_[0], Clock::now() - 1s, "10.0.0.1");
  ASSERT_TRUE(late) << late.error();
  EXPECT_FALSE(late->answer);
}

bool CanOpenRawSockets() {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Loopback answers through the kernel's own echo reply, after the socket
// has seen our request on its way in.
TEST(IP4Ping, LoopbackAnswers) {
  if (!CanOpenRawSockets()) GTEST_SKIP() << "no raw sockets here";
  size_t before = OpenDescriptors();
  for (int i = 0; i < 20; i++) {
    auto id = EchoId::Take();
    ASSERT_TRUE(id) << id.error();
    auto got = IP4Ping(0x7f000001, 4s, i % 2 == 0 ? 0 : id->value());
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->answer) << "loopback always answers";
    EXPECT_EQ(got->answer->Type, 0);
    EXPECT_GT(got->rtt, std::chrono::nanoseconds::zero());
    EXPECT_LT(got->rtt, 4s);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// A blackhole route refuses the connect: the request never leaves, and
// the errno says why. Run in a network namespace of a thread of our own.
TEST(IP4Ping, ARefusedRequest) {
  if (!CanOpenRawSockets()) GTEST_SKIP() << "no raw sockets here";
  std::optional<support::Result<Outcome>> got;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    if (std::system("ip route add blackhole 203.0.113.0/24 2>/dev/null") != 0) return;
    got = IP4Ping(0xcb007105, 1s, 7);
  }).join();
  if (!got) GTEST_SKIP() << "no network namespace of our own here";
  ASSERT_TRUE(*got) << got->error();
  ASSERT_TRUE((*got)->notSent);
  EXPECT_FALSE((*got)->answer);
  EXPECT_EQ((*got)->rtt, std::chrono::nanoseconds::zero());
  EXPECT_EQ((*got)->notSent->err, EINVAL);
  EXPECT_EQ((*got)->notSent->error.message, "connect raw ICMP socket to 203.0.113.5: Invalid argument");
}

// Capabilities belong to a thread: this one gives up CAP_NET_RAW and
// probes.
TEST(IP4Ping, WithoutThePrivilegeForRawSockets) {
  if (!CanOpenRawSockets()) GTEST_SKIP() << "no raw sockets here";
  size_t before = OpenDescriptors();
  support::Result<Outcome> got;
  std::thread([&] {
    auto caps = support::GetCapabilities();
    ASSERT_TRUE(caps);
    caps->effective &= ~support::CapabilityBit(CAP_NET_RAW);
    ASSERT_TRUE(support::SetCapabilities(*caps));
    got = IP4Ping(0x7f000001, 1s);
  }).join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "open raw ICMP socket: Operation not permitted");
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace vtlink
