#include "link/ping6.h"

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trace/test_netns.h"

namespace vtlink {
namespace {

using namespace std::chrono_literals;
using trace::testing::NetnsPair;

support::Address V6(const char* text) {
  auto a = support::ParseAddress(text);
  EXPECT_TRUE(a && a->IsV6()) << text;
  return a.value_or(support::Address{});
}

const support::Address kTarget = V6("2001:db8:7::7");
const support::Address kRouter = V6("2001:db8::1");
constexpr uint16_t kId = 0x1234;

// An echo reply with identifier id, 24 bytes as the kernel answers ours.
std::vector<uint8_t> Reply(uint16_t id) {
  std::vector<uint8_t> p(24, 0);
  p[0] = 129;
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  return p;
}

// An ICMPv6 error of type and code, its 4-byte field set to info, quoting
// an echo request (type 128) with id from 2001:db8::2 to quotedTo, as the
// kernel quotes it: the IPv6 header, then the request.
std::vector<uint8_t> ErrorQuoting(uint8_t type, uint8_t code, uint32_t info, uint16_t id,
                                  const support::Address& quotedTo, uint8_t nextHeader = IPPROTO_ICMPV6,
                                  uint8_t quotedType = 128) {
  std::vector<uint8_t> p(8 + 40 + 24, 0);
  p[0] = type;
  p[1] = code;
  for (int i = 0; i < 4; i++) p[4 + i] = static_cast<uint8_t>(info >> (24 - 8 * i));
  p[8] = 0x60;
  p[8 + 5] = 24;  // payload length
  p[8 + 6] = nextHeader;
  p[8 + 7] = 64;
  p[8 + 8] = 0x20, p[8 + 9] = 0x01, p[8 + 10] = 0x0d, p[8 + 11] = 0xb8, p[8 + 23] = 2;
  std::copy(quotedTo.v6.begin(), quotedTo.v6.end(), p.begin() + 8 + 24);
  p[48] = quotedType;
  p[52] = static_cast<uint8_t>(id >> 8);
  p[53] = static_cast<uint8_t>(id);
  return p;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> p, size_t size) {
  p.resize(size);
  return p;
}

TEST(ReadPacket6, TakesOnlyItsOwnAnswers) {
  struct Row {
    const char* name;
    std::vector<uint8_t> packet;
    support::Address from;
    std::optional<Message> want;  // none: skipped
  };
  const Row rows[] = {
      {"its echo reply", Reply(kId), kTarget, Message{129, 0, 0, kTarget}},
      {"another probe's echo reply", Reply(0x4321), kTarget, std::nullopt},
      {"its identifier, but from another host", Reply(kId), kRouter, std::nullopt},
      {"an echo reply cut before its identifier", Cut(Reply(kId), 5), kTarget, std::nullopt},
      {"no route, from a router", ErrorQuoting(1, 0, 0, kId, kTarget), kRouter, Message{1, 0, 0, kRouter}},
      {"port unreachable, from the target", ErrorQuoting(1, 4, 0, kId, kTarget), kTarget, Message{1, 4, 0, kTarget}},
      {"packet too big with its MTU", ErrorQuoting(2, 0, 1280, kId, kTarget), kRouter,
       Message{2, 0, 1280, kRouter}},
      {"time exceeded", ErrorQuoting(3, 0, 0, kId, kTarget), kRouter, Message{3, 0, 0, kRouter}},
      {"parameter problem", ErrorQuoting(4, 1, 40, kId, kTarget), kRouter, Message{4, 1, 0, kRouter}},
      {"an error quoting another probe's request", ErrorQuoting(1, 0, 0, 0x4321, kTarget), kRouter, std::nullopt},
      {"an error quoting a request to another address", ErrorQuoting(1, 0, 0, kId, kRouter), kRouter,
       std::nullopt},
      {"an error quoting a UDP datagram", ErrorQuoting(1, 4, 0, kId, kTarget, IPPROTO_UDP), kTarget, std::nullopt},
      {"an error quoting an echo reply", ErrorQuoting(1, 4, 0, kId, kTarget, IPPROTO_ICMPV6, 129), kTarget,
       std::nullopt},
      {"an error cut inside the quoted header", Cut(ErrorQuoting(1, 0, 0, kId, kTarget), 40), kRouter,
       std::nullopt},
      {"an error cut before the quoted identifier", Cut(ErrorQuoting(1, 0, 0, kId, kTarget), 53), kRouter,
       std::nullopt},
      {"an error too short to quote anything", Cut(ErrorQuoting(1, 0, 0, kId, kTarget), 8), kRouter, std::nullopt},
      {"an echo request", Cut(ErrorQuoting(128, 0, kId << 16, kId, kTarget), 24), kTarget, std::nullopt},
      {"a neighbour advertisement", Cut(ErrorQuoting(136, 0, 0, kId, kTarget), 24), kTarget, std::nullopt},
      {"the shortest message", Cut(Reply(kId), 4), kTarget, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ReadPacket6(row.packet, kId, kTarget, row.from);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->skip, !row.want.has_value());
    if (row.want) {
      EXPECT_EQ(got->answer.Type, row.want->Type);
      EXPECT_EQ(got->answer.Code, row.want->Code);
      EXPECT_EQ(got->answer.Mtu, row.want->Mtu);
      EXPECT_EQ(got->answer.From, row.want->From);
    }
  }
}

TEST(ReadPacket6, AReplyToALinkLocalTargetComesOverItsInterface) {
  support::Address target = V6("fe80::2%lo");
  support::Address from = target;
  auto got = ReadPacket6(Reply(kId), kId, target, from);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->skip);
  from.scope = target.scope + 1;
  got = ReadPacket6(Reply(kId), kId, target, from);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->skip) << "the same address on another link is another host";
}

TEST(ReadPacket6, TooShortForAType) {
  for (size_t size : {0, 1, 3}) {
    auto got = ReadPacket6(Cut(Reply(kId), size), kId, kTarget, kTarget);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "recv ICMPv6 packet length " + std::to_string(size) + " is smaller than 4");
  }
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// Namespaces A and B (trace/test_netns.h) with IPv6 on their link, without
// duplicate address detection: 2001:db8:99::1 and fe80::1 on a0 in A,
// 2001:db8:99::2 and fe80::2 on b0 in B.
class Ping6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ns_.ok());
    ASSERT_TRUE(ns_.A("ip addr add 2001:db8:99::1/64 dev a0 nodad"));
    ASSERT_TRUE(ns_.A("ip addr add fe80::1/64 dev a0 nodad"));
    ASSERT_TRUE(ns_.B("ip addr add 2001:db8:99::2/64 dev b0 nodad"));
    ASSERT_TRUE(ns_.B("ip addr add fe80::2/64 dev b0 nodad"));
  }
  // One probe from A with kId; the target is read inside A, where its
  // interface is.
  support::Result<Outcome> Probe(const char* target, std::chrono::nanoseconds timeout = 2s) {
    return NetnsPair::In(ns_.a(), [&]() -> support::Result<Outcome> {
      auto a = support::ParseAddress(target);
      if (!a) return support::Fail(std::string("no address ") + target);
      return IP6Ping(*a, timeout, kId);
    });
  }
  NetnsPair ns_;
};

TEST_F(Ping6Test, ThePeerAnswers) {
  size_t before = OpenDescriptors();
  // The host's own loopback answers too, after our request passed by
  // (the filter keeps echo requests out of the socket).
  for (const char* target : {"2001:db8:99::2", "fe80::2%a0", "::1"}) {
    SCOPED_TRACE(target);
    auto got = Probe(target);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->answer);
    EXPECT_EQ(got->answer->Type, kIcmp6EchoReply);
    EXPECT_EQ(got->answer->From.String(), target);
    EXPECT_GT(got->rtt, 0ns);
    EXPECT_LT(got->rtt, 1s);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// The peer rejects the request with the code its rule names.
TEST_F(Ping6Test, ThePeerRejects) {
  ASSERT_TRUE(ns_.B("nft add table ip6 t"));
  ASSERT_TRUE(ns_.B("nft add chain ip6 t i '{ type filter hook input priority 0; }'"));
  struct Row {
    const char* with;
    uint8_t code;
  } rows[] = {{"port-unreachable", 4}, {"admin-prohibited", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.with);
    ASSERT_TRUE(ns_.B("nft flush chain ip6 t i"));
    ASSERT_TRUE(ns_.B(std::string("nft add rule ip6 t i icmpv6 type echo-request reject with icmpv6 type ") + row.with));
    auto got = Probe("2001:db8:99::2");
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->answer);
    EXPECT_EQ(got->answer->Type, kIcmp6Unreachable);
    EXPECT_EQ(got->answer->Code, row.code);
    EXPECT_EQ(got->answer->From.String(), "2001:db8:99::2");
  }
}

// A router on the way has no route on: its error comes from itself, not
// from the target, and is the probe's answer all the same.
TEST_F(Ping6Test, ARoutersErrorIsTheAnswer) {
  ASSERT_TRUE(ns_.A("ip -6 route add 2001:db8:55::/64 via 2001:db8:99::2"));
  ASSERT_TRUE(ns_.B("sysctl -qw net.ipv6.conf.all.forwarding=1"));
  auto got = Probe("2001:db8:55::7");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->answer);
  EXPECT_EQ(got->answer->Type, kIcmp6Unreachable);
  EXPECT_EQ(got->answer->Code, 0) << "no route";
  EXPECT_EQ(got->answer->From.String(), "2001:db8:99::2");
}

// A neighbour that never answers: this host gives up after its
// solicitations and tells the sender "address unreachable" itself.
TEST_F(Ping6Test, ANeighbourThatNeverAnswers) {
  auto got = Probe("2001:db8:99::99", 4s);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->answer);
  EXPECT_EQ(got->answer->Type, kIcmp6Unreachable);
  EXPECT_EQ(got->answer->Code, 3) << "address unreachable";
}

// The kernel refuses the send: the request never leaves, and the errno
// says why.
TEST_F(Ping6Test, ARefusedRequest) {
  ASSERT_TRUE(ns_.A("ip -6 route add unreachable 2001:db8:1::/64"));
  ASSERT_TRUE(ns_.A("ip -6 route add prohibit 2001:db8:2::/64"));
  ASSERT_TRUE(ns_.A("ip -6 route add blackhole 2001:db8:3::/64"));
  ASSERT_TRUE(ns_.A("nft add table ip6 t"));
  ASSERT_TRUE(ns_.A("nft add chain ip6 t o '{ type filter hook output priority 0; }'"));
  ASSERT_TRUE(ns_.A("nft add rule ip6 t o ip6 daddr 2001:db8:99::2 drop"));
  struct Row {
    const char* target;
    int err;
  } rows[] = {{"2001:db8:1::1", EHOSTUNREACH},
              {"2001:db8:2::1", EACCES},
              {"2001:db8:3::1", EINVAL},
              {"2001:db8:99::2", EPERM}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto got = Probe(row.target, 1s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->answer);
    ASSERT_TRUE(got->notSent);
    EXPECT_EQ(got->notSent->err, row.err);
    EXPECT_EQ(got->notSent->error.message,
              std::string("send echo request to ") + row.target + ": " + std::strerror(row.err));
  }
}

TEST_F(Ping6Test, NoAnswerBeforeTheDeadline) {
  // The peer drops the request silently.
  ASSERT_TRUE(ns_.B("ip6tables -A INPUT -p icmpv6 --icmpv6-type echo-request -j DROP"));
  auto start = std::chrono::steady_clock::now();
  auto got = Probe("2001:db8:99::2", 500ms);
  auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->answer);
  EXPECT_FALSE(got->notSent);
  EXPECT_EQ(got->rtt, 0ns);
  EXPECT_GE(spent, 500ms);
  EXPECT_LT(spent, 1500ms);
}

}  // namespace
}  // namespace vtlink
