/*
 * Tests the link-dump parser, the kernel's own link list and VtInterface's passes. Datagram writes
 * netlink messages back to back into a fixed buffer with libmnl, the way the kernel's dump answer
 * lays them out, and can spoil the last message's length field. VtInterfaceTest hands the check a
 * LinkSource that pops one queued result per fetch. The constructor's fetch takes the first one,
 * so each test queues a list for construction before the lists for its passes. Results are read
 * back from the day's logs, the self log and Findings.
 */
#include "check/interface.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <deque>
#include <limits>

#include <gtest/gtest.h>

#include "check/testing.h"
#include "support/clock.h"

namespace check {
namespace {

using testutil::CapturedSelfLog;
using testutil::CheckTest;
using testutil::DailyLogs;
using testutil::Findings;
using Strings = std::vector<std::string>;
using FindingList = std::vector<std::pair<uint32_t, std::string>>;

// kDown differs from kUp only by IFF_UP, so swapping them between passes changes only the bit that
// Up() reads.
constexpr uint32_t kUp = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
constexpr uint32_t kDown = IFF_BROADCAST | IFF_MULTICAST;
constexpr uint32_t kLoUp = IFF_UP | IFF_LOOPBACK;

// Every link gets the same six-byte hardware address, so links built here differ only in index,
// MTU, name and flags.
Link L(int32_t index, std::string name, int32_t mtu, uint32_t flags) {
  return Link{index, mtu, std::move(name), std::string("\x02\x00\x00\x00\x00\x01", 6), flags};
}

// Netlink datagrams as the kernel writes them, built message by message.
class Datagram {
 public:
  // The buffer never grows: 8192 zero bytes, written in place. Every datagram these tests build is
  // far smaller.
  Datagram() : buf_(8192, '\0') {}

  // An RTM_NEWLINK message; a name or MTU of nullopt leaves the attribute out.
  Datagram& NewLink(int index, uint32_t flags, std::optional<std::string> name,
                    std::optional<uint32_t> mtu, std::string address = "") {
    // libmnl puts a zeroed header with nlmsg_len set to the header size, and each attribute put
    // after it grows nlmsg_len. used_ therefore advances only once the whole message is written.
    nlmsghdr* nlh = put(RTM_NEWLINK);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_index = index;
    ifi->ifi_flags = flags;
    if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, *mtu);
    if (name) mnl_attr_put_strz(nlh, IFLA_IFNAME, name->c_str());
    if (!address.empty()) mnl_attr_put(nlh, IFLA_ADDRESS, address.size(), address.data());
    // nlmsg_len is kept aligned by libmnl, so the next message put starts on an aligned offset, as
    // in a kernel datagram.
    used_ += nlh->nlmsg_len;
    return *this;
  }
  Datagram& Other(uint16_t type) {
    nlmsghdr* nlh = put(type);
    // The body is a zeroed ifinfomsg with no attributes, so the message is shaped like a link
    // message and only its type marks it to be skipped.
    mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg));
    used_ += nlh->nlmsg_len;
    return *this;
  }
  Datagram& Done() {
    // NLMSG_DONE carries a single int of zero as its body.
    nlmsghdr* nlh = put(NLMSG_DONE);
    *static_cast<int*>(mnl_nlmsg_put_extra_header(nlh, sizeof(int))) = 0;
    used_ += nlh->nlmsg_len;
    return *this;
  }
  // Error takes a positive errno and stores its negation, as nlmsgerr.error holds it. ErrorCode
  // stores the raw value, so a test can store a code that has no positive counterpart.
  Datagram& Error(int err) { return ErrorCode(-err); }
  Datagram& ErrorCode(int code) {
    nlmsghdr* nlh = put(NLMSG_ERROR);
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    e->error = code;
    used_ += nlh->nlmsg_len;
    return *this;
  }
  // Overwrites the length field of the last message put, leaving its bytes.
  Datagram& Length(uint32_t len) {
    // Only the header field changes; used_ stays, so Bytes still covers the real bytes and the
    // claimed length can lie past them or short of a header.
    reinterpret_cast<nlmsghdr*>(buf_.data() + last_)->nlmsg_len = len;
    return *this;
  }
  // cut drops bytes from the end. Bytes(4) leaves the last message four bytes shorter than its
  // nlmsg_len claims.
  std::span<const char> Bytes(size_t cut = 0) const {
    return std::span<const char>(buf_.data(), used_ - cut);
  }

 private:
  // last_ records where this message begins, before anything is written, so Length can find its
  // header later.
  nlmsghdr* put(uint16_t type) {
    last_ = used_;
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + used_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_MULTI;
    return nlh;
  }
  std::string buf_;
  size_t used_ = 0;
  size_t last_ = 0;
};

// Five link messages and one other message in one datagram. Only three links are usable, and they
// must come out in message order.
TEST(ParseLinkDump, LinksInMessageOrder) {
  const std::string mac("\xee\xb4\x74\x4b\x9f\x00", 6);
  Datagram d;
  d.NewLink(1, kLoUp, "lo", 65536, std::string(6, '\0'))
      .Other(RTM_NEWADDR)
      .NewLink(7, kDown, "abcdefghijklmno", 9000, mac)  // 15 bytes, the longest name
      .NewLink(8, kUp, std::nullopt, 1500)              // no name: skipped
      .NewLink(9, kUp, "nomtu", std::nullopt)           // no MTU: skipped
      .NewLink(3, kUp, "tun0", 1400);                   // no hardware address
  std::vector<Link> links;
  auto part = ParseLinkDump(d.Bytes(), links);
  ASSERT_TRUE(part) << part.error();
  // No NLMSG_DONE in this datagram, so the dump is reported as unfinished.
  EXPECT_EQ(*part, DumpPart::kMore);
  std::vector<Link> want = {
      {1, 65536, "lo", std::string(6, '\0'), kLoUp},
      {7, 9000, "abcdefghijklmno", mac, kDown},
      {3, 1400, "tun0", "", kUp},
  };
  EXPECT_EQ(links, want);
  EXPECT_TRUE(links[0].Up() && links[0].Loopback());
  EXPECT_FALSE(links[1].Up() || links[1].Loopback());

  Datagram last;
  last.NewLink(4, kUp, "eth1", 1500).Done();
  // The same vector is passed again and the new link is appended to it: three links from before
  // plus eth1 makes four.
  part = ParseLinkDump(last.Bytes(), links);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(*part, DumpPart::kDone);
  EXPECT_EQ(links.size(), 4u);
}

TEST(ParseLinkDump, ErrorsAndCutMessages) {
  std::vector<Link> links;
  Datagram err;
  err.Error(EPERM);
  auto part = ParseLinkDump(err.Bytes(), links);
  ASSERT_FALSE(part);
  // The errno is turned into its system text after the "netlink RTM_GETLINK" prefix.
  EXPECT_EQ(part.error().message, "netlink RTM_GETLINK: Operation not permitted");

  // INT_MIN has no negation in an int.
  Datagram odd;
  // Negating INT_MIN overflows an int, so the message shows the raw code instead of an errno text.
  odd.ErrorCode(std::numeric_limits<int>::min());
  part = ParseLinkDump(odd.Bytes(), links);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message, "netlink RTM_GETLINK: error code -2147483648");

  Datagram cut;
  cut.NewLink(1, kUp, "eth0", 1500);
  // The only message loses its last four bytes while its length field still claims them. It is
  // rejected, and nothing is appended.
  part = ParseLinkDump(cut.Bytes(4), links);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message, "netlink RTM_GETLINK: message cut short");
  EXPECT_TRUE(links.empty());
}

// A length field is only believed when the message it claims fits in what
// is left of the datagram: one past the end, or of 2 GiB and more (negative
// as an int), once sent the walk gigabytes past the buffer.
TEST(ParseLinkDump, LengthsPastTheDatagramEndTheWalk) {
  struct Row {
    const char* name;
    Datagram d;
  };
  Row rows[] = {
      {"link message one byte longer than the datagram", Datagram().NewLink(1, kUp, "eth0", 1500)},
      {"link message of 2 GiB", Datagram().NewLink(1, kUp, "eth0", 1500)},
      {"other message of almost 4 GiB after a link", Datagram().NewLink(1, kUp, "eth0", 1500).Other(RTM_NEWADDR)},
      {"link message of almost 4 GiB", Datagram().NewLink(1, kUp, "eth0", 1500)},
      {"length shorter than a header", Datagram().NewLink(1, kUp, "eth0", 1500)},
  };
  // lengths[0] is never used, because row 0 gets the datagram's size plus one. 0x80000000 is 2
  // GiB, negative as an int. The next two are just under 4 GiB. 8 is shorter than the 16-byte
  // nlmsghdr.
  const uint32_t lengths[] = {0, 0x80000000u, 0xfffffff0u, 0xfffffffcu, 8};
  // Row 0's datagram is exactly one message, so its size plus one ends one byte past the datagram.
  rows[0].d.Length(static_cast<uint32_t>(rows[0].d.Bytes().size()) + 1);
  // In row 2, Length rewrites the last message put, the RTM_NEWADDR one, so the link before it is
  // walked first and the error comes after it.
  for (size_t i = 1; i < std::size(rows); i++) rows[i].d.Length(lengths[i]);
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Link> links;
    auto part = ParseLinkDump(row.d.Bytes(), links);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().message, "netlink RTM_GETLINK: message cut short");
  }

  // A datagram shorter than one header is not read at all.
  std::vector<Link> links;
  Datagram d;
  d.Done();
  // 15 bytes, one fewer than a netlink header, so no message can even be begun.
  auto part = ParseLinkDump(d.Bytes().first(sizeof(nlmsghdr) - 1), links);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message, "netlink RTM_GETLINK: message cut short");
}

// The kernel's own answer in this test's network namespace, against the
// list glibc makes of it.
TEST(DumpLinks, ListsEveryLinkInKernelOrder) {
  // This opens a real netlink socket; the names are compared with glibc's if_nameindex list in the
  // same order.
  auto links = DumpLinks();
  ASSERT_TRUE(links) << links.error();
  ASSERT_FALSE(links->empty());
  Strings names;
  for (const Link& l : *links) names.push_back(l.name);
  Strings want;
  struct if_nameindex* all = if_nameindex();
  ASSERT_NE(all, nullptr);
  // if_nameindex ends its array with an entry whose index is 0.
  for (auto* p = all; p->if_index != 0; p++) want.push_back(p->if_name);
  if_freenameindex(all);
  EXPECT_EQ(names, want);

  auto lo = std::find_if(links->begin(), links->end(), [](const Link& l) { return l.Loopback(); });
  ASSERT_NE(lo, links->end());
  EXPECT_EQ(lo->name, "lo");
  EXPECT_EQ(lo->index, static_cast<int32_t>(if_nametoindex("lo")));
  EXPECT_GT(lo->mtu, 0);
  // Loopback's IFLA_ADDRESS is six zero bytes, so an all-zero address still comes back non-empty.
  EXPECT_EQ(lo->hardwareAddr, std::string(6, '\0'));
}

// A VtInterface fed the lists the test queues, with the day's logs and the
// self log caught.
class VtInterfaceTest : public CheckTest {
 protected:
  // The construction's fetch takes the first queued list.
  std::unique_ptr<VtInterface> Make(int64_t seconds = 300) {
    // An empty queue yields a failed fetch, "no list queued", so a fetch the test did not plan for
    // shows up as a failure rather than a crash.
    return std::make_unique<VtInterface>(seconds, [this]() -> support::Result<std::vector<Link>> {
      if (lists_.empty()) return support::Fail("no list queued");
      auto next = std::move(lists_.front());
      lists_.pop_front();
      return next;
    });
  }
  void Queue(std::vector<Link> links) { lists_.push_back(std::move(links)); }
  void QueueFailure(std::string message) { lists_.push_back(support::Fail(std::move(message))); }

  DailyLogs logs_;
  // Each element is a Result, so failures can be queued in order between lists.
  std::deque<support::Result<std::vector<Link>>> lists_;
};

TEST_F(VtInterfaceTest, FirstPassLogsTheFullPicture) {
  const std::vector<Link> host = {
      L(1, "lo", 65536, kLoUp),  // loopback: its MTU is never a finding
      L(2, "eth0", 1500, kUp),
      L(3, "eth1", 9000, kUp),
      L(4, "eth2", 9000, kDown),  // down: one line, no MTU line
      L(5, "abcdefghijklmno", 1500, kDown),
  };
  // One copy is for the constructor's fetch and one is for the pass after Init.
  Queue(host);
  Queue(host);
  auto c = Make();
  EXPECT_EQ(c->InterfaceNames(), (Strings{"lo", "eth0", "eth1", "eth2", "abcdefghijklmno"}));
  // Init empties the stored list, so the pass compares five links against zero and logs the full
  // picture.
  c->Init();
  EXPECT_TRUE(c->InterfaceNames().empty());
  c->Perform();
  EXPECT_EQ(logs_.Messages("error"), (Strings{"The eth2 interface status is down.",
                                              "The abcdefghijklmno interface status is down."}));
  // The blank before the comma is part of the message's fixed text. lo's 65536 gives no line
  // because lo is loopback, and eth2's 9000 gives none because eth2 is down.
  EXPECT_EQ(logs_.Messages("info"), (Strings{"The eth1 interface MTU is 9000 ,is not equal to 1500."}));
  EXPECT_EQ(Findings(*c), (FindingList{{vt::ModIfMtu, "The eth1 interface MTU is not 1500."},
                                       {vt::ModIfDown, "The eth2 interface status is down."},
                                       {vt::ModIfDown, "The abcdefghijklmno interface status is down."}}));
  // No fetch failed, so nothing reached the self log.
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
}

// A caller that stops reading its Check must not hold up the passes or
// the day cycle's Init.
TEST_F(VtInterfaceTest, StalledCheckHoldsUpNeitherPerformNorInit) {
  const std::vector<Link> host = {L(1, "lo", 65536, kLoUp), L(2, "eth0", 1500, kDown)};
  for (int i = 0; i < 3; i++) Queue(host);
  auto c = Make();
  // The pass stores a list with eth0 down, so the stalled Check has a finding to send.
  c->Perform();
  EXPECT_TRUE(testutil::PerformAndInitPassAStalledCheck(*c));
}

TEST_F(VtInterfaceTest, ChangesBetweenPasses) {
  struct Step {
    const char* name;
    std::vector<Link> links;
    Strings error, info;  // what this pass adds to the two logs
  };
  // Each step's error and info hold only what that pass adds; the expectations further down
  // accumulate them.
  const Step steps[] = {
      {"first: full picture",
       {L(1, "lo", 65536, kLoUp), L(2, "eth0", 1500, kUp), L(3, "eth1", 1500, kDown)},
       {"The eth1 interface status is down."},
       {}},
      {"down stays down: nothing",
       {L(1, "lo", 65536, kLoUp), L(2, "eth0", 1500, kUp), L(3, "eth1", 1500, kDown)},
       {},
       {}},
      {"taken down with a new MTU: the status only",
       {L(1, "lo", 65536, kLoUp), L(2, "eth0", 9000, kDown), L(3, "eth1", 1500, kDown)},
       {"The eth0 interface status is down."},
       {}},
      {"brought up with a new MTU: status, then MTU new first",
       {L(1, "lo", 65536, kLoUp), L(2, "eth0", 9000, kDown), L(3, "eth1", 9000, kUp)},
       {"The eth1 interface status is up."},
       {"The eth1 interface MTU becomes 9000 from 1500."}},
      {"loopback down and its MTU changed: compared like any link",
       {L(1, "lo", 1500, IFF_LOOPBACK), L(2, "eth0", 9000, kDown), L(3, "eth1", 9000, kUp)},
       {"The lo interface status is down."},
       {}},
      {"one removed, one added: paired by position, new names",
       {L(1, "lo", 1500, IFF_LOOPBACK), L(2, "eth0", 9000, kDown), L(4, "veth9", 1500, kUp)},
       {},
       {"The veth9 interface MTU becomes 1500 from 9000."}},
      {"one added: the full picture again",
       {L(1, "lo", 1500, IFF_LOOPBACK), L(2, "eth0", 9000, kDown), L(4, "veth9", 1500, kUp),
        L(5, "br0", 9000, kUp)},
       {"The lo interface status is down.", "The eth0 interface status is down."},
       {"The br0 interface MTU is 9000 ,is not equal to 1500."}},
  };
  // The constructor takes this empty list, and Init clears whatever is stored, so the first step
  // is compared against nothing and logs the full picture.
  Queue({});  // the construction's fetch
  for (const Step& s : steps) Queue(s.links);
  auto c = Make();
  c->Init();
  Strings error, info;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    c->Perform();
    error.insert(error.end(), s.error.begin(), s.error.end());
    info.insert(info.end(), s.info.begin(), s.info.end());
    EXPECT_EQ(logs_.Messages("error"), error);
    EXPECT_EQ(logs_.Messages("info"), info);
  }
  EXPECT_TRUE(logs_.Messages("warning").empty());
  // Findings come from the last stored list only: lo and eth0 down, and br0 up with MTU 9000.
  EXPECT_EQ(Findings(*c), (FindingList{{vt::ModIfDown, "The lo interface status is down."},
                                       {vt::ModIfDown, "The eth0 interface status is down."},
                                       {vt::ModIfMtu, "The br0 interface MTU is not 1500."}}));
}

TEST_F(VtInterfaceTest, FailedFetchEmptiesTheListAndTheNextPassLogsTheFullPicture) {
  const std::vector<Link> host = {L(1, "lo", 65536, kLoUp), L(2, "eth0", 1500, kDown)};
  QueueFailure("netlink socket: Too many open files");
  Queue(host);
  QueueFailure("netlink receive: No buffer space available");
  Queue(host);
  // Construction fails, which goes to the self log and leaves the list empty. The first pass logs
  // eth0 down in full. The second fails and empties the list. The third sees an empty old list
  // again, so eth0 down is logged twice.
  auto c = Make();
  ASSERT_EQ(CapturedSelfLog::Get().Texts(), (Strings{"netlink socket: Too many open files\n"}));
  EXPECT_TRUE(c->InterfaceNames().empty());
  c->Perform();
  c->Perform();
  EXPECT_TRUE(c->InterfaceNames().empty());
  EXPECT_TRUE(Findings(*c).empty());
  c->Perform();
  EXPECT_EQ(logs_.Messages("error"), (Strings{"The eth0 interface status is down.",
                                              "The eth0 interface status is down."}));
  EXPECT_EQ(CapturedSelfLog::Get().Texts().back(), "netlink receive: No buffer space available\n");
  EXPECT_TRUE(c->IsSleep()) << "a failed pass counts as a run";
}

TEST_F(VtInterfaceTest, SwitchedOffNeverFetches) {
  Queue({L(1, "lo", 65536, kLoUp), L(2, "eth0", 1500, kDown)});
  // Seconds of 0 switch the check off. The construction's fetch still takes the one queued list,
  // and InterfaceNames stays empty after Init because no pass refills it.
  auto c = Make(0);
  c->Init();
  EXPECT_TRUE(c->IsSleep());
  c->Perform();
  EXPECT_TRUE(lists_.empty());
  EXPECT_TRUE(c->InterfaceNames().empty());
  EXPECT_TRUE(Findings(*c).empty());
  EXPECT_TRUE(logs_.Messages("error").empty());
}

// Passes, Check, InterfaceNames and Init from several threads at once (for
// ThreadSanitizer).
TEST_F(VtInterfaceTest, OverlappingPassesAndReaders) {
  std::atomic<int> fetches{0};
  VtInterface c(300, [&]() -> support::Result<std::vector<Link>> {
    // eth0's MTU alternates between 1500 and 1501 with each fetch, so passes that compare back to
    // back see changes, while the list length stays at two.
    int n = fetches++;
    return std::vector<Link>{L(1, "lo", 65536, kLoUp), L(2, "eth0", 1500 + n % 2, kUp)};
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        if (t == 0) c.Perform();
        if (t == 1) c.Perform();
        if (t == 2) {
          EXPECT_LE(c.InterfaceNames().size(), 2u);
        }
        if (t == 3) {
          Findings(c);
          // i of 0, 10, 20, 30 and 40 gives five Inits, each emptying the list while the other
          // threads run passes and reads.
          if (i % 10 == 0) c.Init();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 101 is the constructor's fetch plus 50 Performs on each of two threads. Init, Check and
  // InterfaceNames never fetch.
  EXPECT_EQ(fetches, 101);
}

}  // namespace
}  // namespace check
