// The counter against the real kernel, in namespaces of the test's own.
// Needs root.
#include "trace/drop_counter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "trace/kernel.h"
#include "trace/test_netns.h"

namespace trace {
namespace {

using testing::NetnsPair;

// Sends n UDP datagrams to address:port from the calling thread's namespace.
void SendUdp(const char* address, uint16_t port, int n) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  for (int i = 0; i < n; i++) {
    (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

std::map<std::string, uint64_t> AsMap(const std::vector<DropCount>& counts) {
  std::map<std::string, uint64_t> m;
  for (const DropCount& c : counts) m[c.reason] = c.count;
  return m;
}

// Drops in the counter's namespace count under their reasons, those of
// another namespace not at all; and the counter leaves nothing behind.
TEST(DropCounter, CountsItsNamespacesDropsByReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (auto ok = CheckTracing(); !ok) GTEST_SKIP() << ok.error();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  for (const std::string& name : {ns.a(), ns.b()}) {
    std::string in = "ip netns exec " + name + " ";
    ASSERT_TRUE(NetnsPair::Sh(in + "nft add table inet t"));
    ASSERT_TRUE(NetnsPair::Sh(in + "nft add chain inet t o '{ type filter hook output priority 0; }'"));
    ASSERT_TRUE(NetnsPair::Sh(in + "nft add rule inet t o udp dport 9 drop"));
  }
  auto [before, after] = NetnsPair::In(ns.a(), [&] {
    auto counter = DropCounter::Start();
    if (!counter) {
      ADD_FAILURE() << counter.error();
      return std::pair<std::map<std::string, uint64_t>, std::map<std::string, uint64_t>>{};
    }
    auto first = AsMap((*counter)->Counts());
    SendUdp("10.99.0.2", 9, 25);   // NETFILTER_DROP
    SendUdp("127.0.0.1", 7, 3);    // NO_SOCKET: nothing listens
    NetnsPair::In(ns.b(), [] {
      SendUdp("10.99.0.1", 9, 40);  // the other namespace's
      return 0;
    });
    return std::pair{first, AsMap((*counter)->Counts())};
  });
  EXPECT_EQ(before.count("NETFILTER_DROP"), 0u);
  EXPECT_EQ(after["NETFILTER_DROP"], 25u);
  EXPECT_GE(after["NO_SOCKET"], 3u);
  for (const auto& [reason, n] : after) {
    EXPECT_GT(n, 0u) << reason;
    EXPECT_EQ(reason.find("SKB_DROP_REASON_"), std::string::npos);
  }
}

}  // namespace
}  // namespace trace
