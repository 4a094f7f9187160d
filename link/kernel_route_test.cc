#include "link/kernel_route.h"

#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vtlink {
namespace {

constexpr uint32_t kDip = 0xcb007105;  // 203.0.113.5

RouteLookup Found(KernelRoute r) { return RouteLookup{std::move(r), 0, ""}; }
RouteLookup Refused(int err) { return RouteLookup{std::nullopt, err, ""}; }

TEST(FormatKernelRoute, AsIpRouteGetPrintsIt) {
  struct Row {
    const char* name;
    RouteLookup lookup;
    const char* want;
  };
  const Row rows[] = {
      {"direct", Found({RTN_UNICAST, RT_TABLE_MAIN, 0, "", 3, "vd0", 0x0a090001}),
       "kernel route to 203.0.113.5: dev vd0 src 10.9.0.1"},
      {"through a gateway in table 100", Found({RTN_UNICAST, 100, 0x0a090002, "", 3, "vd0", 0x0a090001}),
       "kernel route to 203.0.113.5: via 10.9.0.2 dev vd0 table 100 src 10.9.0.1"},
      {"this host's own", Found({RTN_LOCAL, RT_TABLE_LOCAL, 0, "", 1, "lo", 0xcb007105}),
       "kernel route to 203.0.113.5: local dev lo table local src 203.0.113.5"},
      {"an IPv6 next hop, the device gone", Found({RTN_UNICAST, RT_TABLE_DEFAULT, 0, "inet6 fe80::1", 7, "", 0}),
       "kernel route to 203.0.113.5: via inet6 fe80::1 dev if7 table default"},
      {"blackhole", Refused(EINVAL), "kernel route to 203.0.113.5: none (blackhole route)"},
      {"prohibit", Refused(EACCES), "kernel route to 203.0.113.5: none (prohibit route)"},
      {"unreachable", Refused(EHOSTUNREACH), "kernel route to 203.0.113.5: none (unreachable route)"},
      {"no route", Refused(ENETUNREACH), "kernel route to 203.0.113.5: none (no route)"},
      {"another errno", Refused(ENODEV), "kernel route to 203.0.113.5: none (No such device)"},
      {"not asked", RouteLookup{std::nullopt, 0, "netlink socket: Too many open files"},
       "kernel route to 203.0.113.5: none (netlink socket: Too many open files)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatKernelRoute(kDip, row.lookup), row.want);
  }
}

std::vector<uint8_t> ErrorReply(int error, size_t cut = 0) {
  std::vector<uint8_t> out(NLMSG_LENGTH(sizeof(nlmsgerr)), 0);
  nlmsghdr h{static_cast<uint32_t>(out.size()), NLMSG_ERROR, 0, 1, 0};
  nlmsgerr e{};
  e.error = error;
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &e, sizeof e);
  out.resize(out.size() - cut);
  return out;
}

TEST(ParseRouteReply, ErrorsAndBrokenReplies) {
  auto refused = ParseRouteReply(ErrorReply(-EINVAL));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->route);
  EXPECT_EQ(refused->err, EINVAL);

  EXPECT_FALSE(ParseRouteReply(ErrorReply(0)));            // an acknowledgement is no answer
  EXPECT_FALSE(ParseRouteReply(ErrorReply(-EINVAL, 4)));   // cut short
  EXPECT_FALSE(ParseRouteReply(std::vector<uint8_t>(3)));  // not even a header
}

// The test's own network namespace always has its loopback route. Without
// policy rules of its own the kernel keeps the local table merged into the
// main one, and says main, as `ip route get 127.0.0.1` does.
TEST(LookUpKernelRoute, Loopback) {
  RouteLookup got = LookUpKernelRoute(0x7f000001);
  ASSERT_TRUE(got.route) << got.failure << " " << got.err;
  EXPECT_EQ(FormatKernelRoute(0x7f000001, got), "kernel route to 127.0.0.1: local dev lo src 127.0.0.1");
}

}  // namespace
}  // namespace vtlink
