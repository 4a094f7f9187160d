/*
 * Tests ReadDatagram's walk over hand-built datagrams and Exchange against the real kernel of the
 * test's network namespace. Datagram lays messages end to end in a zeroed buffer, each carrying a
 * 4-byte tag, and Length rewrites a header's nlmsg_len afterwards to make lying lengths. Read
 * collects the tags handed over, so each test checks exactly which messages were read before the
 * walk stopped. The local Request template builds one header plus one family struct for the
 * Exchange tests.
 */
#include "support/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support::netlink {
namespace {

using namespace std::chrono_literals;

// A datagram of netlink messages, built one by one as the kernel lays them
// out; each carries a 4-byte payload that says which it is.
class Datagram {
 public:
  // Zeroed up front, so padding and any fixed part left unset read as zeros.
  Datagram() : buf_(4096, '\0') {}

  // The 4-byte tag becomes the extra header, so each such message is 16 + 4 = 20 bytes; used_ then
  // moves past it, leaving the next header 4-byte aligned.
  Datagram& Message(uint16_t type, uint32_t tag = 0) {
    nlmsghdr* nlh = put(type);
    *static_cast<uint32_t*>(mnl_nlmsg_put_extra_header(nlh, sizeof(uint32_t))) = tag;
    used_ += nlh->nlmsg_len;
    return *this;
  }
  // NLMSG_DONE with tag 0, also 20 bytes.
  Datagram& Done() { return Message(NLMSG_DONE); }
  // The payload is a whole nlmsgerr (4-byte code plus an embedded 16-byte header), making a
  // 36-byte message of which only the code is set.
  Datagram& ErrorCode(int code) {
    nlmsghdr* nlh = put(NLMSG_ERROR);
    static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)))->error = code;
    used_ += nlh->nlmsg_len;
    return *this;
  }
  // Overwrites the length field of the last message put, leaving its bytes.
  Datagram& Length(uint32_t len) {
    // last_ is where put began the last message; used_ is left alone, so Bytes still covers its
    // true bytes.
    reinterpret_cast<nlmsghdr*>(buf_.data() + last_)->nlmsg_len = len;
    return *this;
  }
  // cut drops bytes from the end: two 20-byte messages with cut 2 give 38 bytes, leaving 18 for a
  // second message that claims 20.
  std::span<const char> Bytes(size_t cut = 0) const { return std::span<const char>(buf_.data(), used_ - cut); }

 private:
  // used_ is not advanced here; callers add nlmsg_len once the payload has grown it.
  nlmsghdr* put(uint16_t type) {
    last_ = used_;
    // NLM_F_MULTI is set as on the messages of a dump answer.
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + used_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_MULTI;
    return nlh;
  }
  std::string buf_;
  size_t used_ = 0;
  size_t last_ = 0;
};

// The first 4 payload bytes, where Message wrote the tag.
uint32_t Tag(const nlmsghdr& m) { return *static_cast<const uint32_t*>(mnl_nlmsg_get_payload(&m)); }

// Reads a datagram, keeping the tag of every message handed over.
Result<Part> Read(std::span<const char> datagram, std::vector<uint32_t>& tags) {
  // "netlink TEST" is the prefix every expected error text below begins with.
  return ReadDatagram(datagram, "netlink TEST", [&tags](const nlmsghdr& m) -> Status {
    tags.push_back(Tag(m));
    return {};
  });
}

TEST(ReadDatagram, MessagesInOrderUntilDone) {
  std::vector<uint32_t> tags;
  Datagram more;
  // No NLMSG_DONE, so the walk ends with the datagram and gives kMore.
  more.Message(RTM_NEWLINK, 1).Message(RTM_NEWADDR, 2).Message(RTM_NEWLINK, 3);
  auto part = Read(more.Bytes(), tags);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(*part, Part::kMore);
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2, 3}));

  // Nothing after NLMSG_DONE is read, not even a broken length.
  tags.clear();
  Datagram last;
  // The message after DONE claims almost 4 GiB; kDone with tag 4 alone shows its length is never
  // looked at.
  last.Message(RTM_NEWLINK, 4).Done().Message(RTM_NEWLINK, 5).Length(0xfffffff0u);
  part = Read(last.Bytes(), tags);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(*part, Part::kDone);
  EXPECT_EQ(tags, std::vector<uint32_t>{4});

  // The reader's error ends the walk as it is.
  tags.clear();
  // The reader's error comes back without the "netlink TEST" prefix, and tag 3 is never handed
  // over.
  part = ReadDatagram(more.Bytes(), "netlink TEST", [&tags](const nlmsghdr& m) -> Status {
    tags.push_back(Tag(m));
    if (Tag(m) == 2) return Fail("no twos");
    return {};
  });
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message, "no twos");
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2}));
}

TEST(ReadDatagram, ErrorAnswers) {
  struct Row {
    const char* name;
    int code;
    std::string want;
    ErrorKind kind;
    int errnum;
  };
  const Row rows[] = {
      {"-errno", -EPERM, "netlink TEST: Operation not permitted", ErrorKind::kSystem, EPERM},
      {"INT_MIN has no negation", std::numeric_limits<int>::min(), "netlink TEST: error code -2147483648",
       ErrorKind::kOther, 0},
      {"an acknowledgement", 0, "netlink TEST: error code 0", ErrorKind::kOther, 0},
      {"positive", 5, "netlink TEST: error code 5", ErrorKind::kOther, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint32_t> tags;
    Datagram d;
    // The error sits between two messages: tag 1 is read first and tag 2 never is.
    d.Message(RTM_NEWLINK, 1).ErrorCode(row.code).Message(RTM_NEWLINK, 2);
    auto part = Read(d.Bytes(), tags);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().message, row.want);
    EXPECT_EQ(part.error().kind, row.kind);
    EXPECT_EQ(part.error().errnum, row.errnum);
    EXPECT_EQ(tags, std::vector<uint32_t>{1});
  }

  std::vector<uint32_t> tags;
  Datagram shortError;
  // A 4-byte payload makes this 20 bytes, under the 36 an nlmsgerr message needs.
  shortError.Message(NLMSG_ERROR);
  auto part = Read(shortError.Bytes(), tags);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message, "netlink TEST: short error message");
}

// A length field is only believed when the message it claims fits in what
// is left of the datagram: one past the end, or of 2 GiB and more (negative
// as an int), once sent the walk gigabytes past the buffer.
TEST(ReadDatagram, LengthsPastTheDatagramEndTheWalk) {
  struct Row {
    const char* name;
    Datagram d;
    size_t cut = 0;
    std::vector<uint32_t> read;
  };
  Row rows[] = {
      {"one byte longer than the datagram", Datagram().Message(RTM_NEWLINK, 1), 0, {}},
      {"of 2 GiB", Datagram().Message(RTM_NEWLINK, 1), 0, {}},
      {"of almost 4 GiB after a message", Datagram().Message(RTM_NEWLINK, 1).Message(RTM_NEWADDR, 2), 0, {1}},
      {"of almost 4 GiB", Datagram().Message(RTM_NEWLINK, 1), 0, {}},
      {"shorter than a header", Datagram().Message(RTM_NEWLINK, 1), 0, {}},
      {"the last message cut", Datagram().Message(RTM_NEWLINK, 1).Message(RTM_NEWLINK, 2), 2, {1}},
      {"fewer bytes than a header", Datagram().Done(), sizeof(nlmsghdr) + 4 - 1, {}},
  };
  // One message of 20 bytes claiming 21.
  rows[0].d.Length(static_cast<uint32_t>(rows[0].d.Bytes().size()) + 1);
  // 0x80000000 is negative as an int, so only the unsigned comparison stops it.
  rows[1].d.Length(0x80000000u);
  // The first message is read (tag 1); the second, at offset 20, claims nearly 4 GiB.
  rows[2].d.Length(0xfffffff0u);
  rows[3].d.Length(0xfffffffcu);
  // 8 bytes is shorter than the 16-byte header.
  rows[4].d.Length(8);
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint32_t> tags;
    // The last row's 20-byte DONE cut by 19 leaves 1 byte, too few for a header, so the walk ends
    // with bytes left over.
    auto part = Read(row.d.Bytes(row.cut), tags);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().message, "netlink TEST: message cut short");
    EXPECT_EQ(tags, row.read);
  }
}

TEST(ReadDatagram, UnalignedDatagram) {
  Datagram d;
  d.Message(RTM_NEWLINK, 7).Message(RTM_NEWLINK, 8).Done();
  // One leading byte puts the data at an odd address once subspan(1) skips it, forcing the copying
  // path.
  std::string shifted = " " + std::string(d.Bytes().data(), d.Bytes().size());
  std::vector<uint32_t> tags;
  auto part = Read(std::span<const char>(shifted).subspan(1), tags);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(*part, Part::kDone);
  EXPECT_EQ(tags, (std::vector<uint32_t>{7, 8}));
}

// A request of one header and one family message, as the kernel takes it.
template <typename Family>
struct Request {
  alignas(nlmsghdr) char buf[256] = {};
  nlmsghdr* nlh;
  Family* body;
  Request(uint16_t type, uint16_t flags) {
    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = 1;
    // The family struct follows the header, zeroed by mnl_nlmsg_put_extra_header.
    body = static_cast<Family*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Family)));
  }
};

// The kernel of this test's network namespace answers for real.
TEST(Exchange, DumpReadsEveryDatagramUntilDone) {
  Request<ifinfomsg> req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  std::vector<std::string> names;
  int datagrams = 0;
  // Counts datagrams, to show the dump spans more than one.
  auto done = ExchangeDatagrams(Bytes(*req.nlh), [&](std::span<const char> datagram) {
    datagrams++;
    return ReadDatagram(datagram, "netlink RTM_GETLINK", [&](const nlmsghdr& m) -> Status {
      if (m.nlmsg_type != RTM_NEWLINK) return {};
      // Attributes begin after the ifinfomsg fixed part.
      mnl_attr_parse(&m, sizeof(ifinfomsg), [](const nlattr* a, void* data) {
        if (mnl_attr_get_type(a) == IFLA_IFNAME) {
          static_cast<std::vector<std::string>*>(data)->push_back(mnl_attr_get_str(a));
        }
        return MNL_CB_OK;
      }, &names);
      return {};
    });
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_GE(datagrams, 2);  // the links, then NLMSG_DONE alone
  std::vector<std::string> want;
  struct if_nameindex* all = if_nameindex();
  ASSERT_NE(all, nullptr);
  // if_nameindex's list ends at an entry of index 0; names are compared in order, so the dump must
  // list links in the same order.
  for (auto* p = all; p->if_index != 0; p++) want.push_back(p->if_name);
  if_freenameindex(all);
  EXPECT_EQ(names, want);
}

TEST(Exchange, SingleAnswerAndRefusal) {
  // No NLM_F_DUMP: ExchangeDatagrams reads just the one answer datagram.
  Request<rtmsg> route(RTM_GETROUTE, NLM_F_REQUEST);
  route.body->rtm_family = AF_INET;
  route.body->rtm_dst_len = 32;
  mnl_attr_put_u32(route.nlh, RTA_DST, htonl(0x7f000001));
  std::vector<uint16_t> types;
  auto got = Exchange(Bytes(*route.nlh), "netlink RTM_GETROUTE", [&](const nlmsghdr& m) -> Status {
    types.push_back(m.nlmsg_type);
    return {};
  });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(types, std::vector<uint16_t>{RTM_NEWROUTE});

  // One link by an index no link has.
  Request<ifinfomsg> link(RTM_GETLINK, NLM_F_REQUEST);
  // INT_MAX as the link index, which the kernel refuses with -ENODEV, reported through the -errno
  // path as kind kSystem.
  link.body->ifi_index = std::numeric_limits<int>::max();
  got = Exchange(Bytes(*link.nlh), "netlink RTM_GETLINK", [](const nlmsghdr&) -> Status { return {}; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::kSystem);
  EXPECT_EQ(got.error().errnum, ENODEV);
  EXPECT_EQ(got.error().message, "netlink RTM_GETLINK: No such device");
}

// The kernel answers nothing to a message that is not a request.
TEST(Exchange, NoAnswerWithinTheWait) {
  // NLM_F_DUMP without NLM_F_REQUEST.
  Request<ifinfomsg> req(RTM_GETLINK, NLM_F_DUMP);
  auto got = Exchange(Bytes(*req.nlh), "netlink RTM_GETLINK", [](const nlmsghdr&) -> Status { return {}; }, 50ms);
  ASSERT_FALSE(got);
  // 50 is not a whole number of seconds, so WaitText prints milliseconds.
  EXPECT_EQ(got.error().message, "netlink receive: no answer within 50 ms");
}

}  // namespace
}  // namespace support::netlink
