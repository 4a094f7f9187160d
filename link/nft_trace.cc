#include "link/nft_trace.h"

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "link/nft.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/mutex.h"

namespace vtlink {
namespace {

// The kernel's own answers come at once; this only bounds a kernel that
// never answers.
constexpr int kAckWaitMs = 2000;
// Room for the events of a few probes at once, each a few hundred bytes;
// only the probes' own packets are traced, so it fills only when others
// trace much of their own.
constexpr int kEventBuffer = 1 << 20;
// One datagram the kernel sends (a page or two), and one batch of ours.
constexpr size_t kReadSize = 32 * 1024;
constexpr size_t kBatchSize = 16 * 1024;

struct SocketClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketClose>;

support::Mutex reportMu;
std::string lastReport GUARDED_BY(reportMu);  // the reason last written

// Says why nftables cannot trace, once for each reason in a row.
void ReportUnavailable(const std::string& why) {
  support::MutexLock lock(reportMu);
  if (why == lastReport) return;
  lastReport = why;
  support::Errorf("nftables trace unavailable: %s", why);
}

support::Result<Socket> Open(int flags) {
  Socket s(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC | flags));
  if (!s) return std::unexpected(support::ErrnoError("open a netfilter netlink socket", errno));
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return std::unexpected(support::ErrnoError("bind a netfilter netlink socket", errno));
  }
  return s;
}

// A batch of nf_tables messages, each asking for its acknowledgement, each
// about a table of family (NFPROTO_IPV4 or NFPROTO_IPV6) unless it names
// another.
class Batch {
 public:
  explicit Batch(uint8_t family = NFPROTO_IPV4)
      : family_(family), batch_(mnl_nlmsg_batch_start(buf_.data(), kBatchSize)) {
    nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
    mnl_nlmsg_batch_next(batch_);
  }
  ~Batch() { mnl_nlmsg_batch_stop(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  nlmsghdr* Next(uint16_t type, uint16_t flags) { return Next(type, flags, family_); }
  nlmsghdr* Next(uint16_t type, uint16_t flags, uint8_t family) {
    last_ = seq_;
    return nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), type, family,
                                 flags | NLM_F_ACK, seq_++);
  }
  // A message that ends past kBatchSize still lies in the buffer, which
  // holds twice that (no message of ours comes near kBatchSize), but is
  // not part of the batch: the batch is then refused whole.
  void Done() {
    if (!mnl_nlmsg_batch_next(batch_)) overflow_ = true;
  }

  // Sends the batch and waits for the acknowledgement of its last message;
  // the first error any message got.
  support::Status Send(mnl_socket* nl) {
    if (overflow_) return support::Fail("nf_tables batch over " + std::to_string(kBatchSize) + " bytes");
    nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
    if (!mnl_nlmsg_batch_next(batch_)) return support::Fail("nf_tables batch over " + std::to_string(kBatchSize) + " bytes");
    if (mnl_socket_sendto(nl, mnl_nlmsg_batch_head(batch_), mnl_nlmsg_batch_size(batch_)) < 0) {
      return std::unexpected(support::ErrnoError("send to nf_tables", errno));
    }
    int first = 0;
    alignas(nlmsghdr) std::array<char, kReadSize> in;
    for (;;) {
      pollfd p{mnl_socket_get_fd(nl), POLLIN, 0};
      int ready = ::poll(&p, 1, kAckWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return support::Fail("nf_tables did not answer");
      ssize_t n = mnl_socket_recvfrom(nl, in.data(), in.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(support::ErrnoError("read from nf_tables", errno));
      }
      auto* nlh = reinterpret_cast<const nlmsghdr*>(in.data());
      int left = static_cast<int>(n);
      bool done = false;
      for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr)) continue;
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        if (err->error != 0 && first == 0) first = err->error == INT_MIN ? EINVAL : -err->error;
        if (nlh->nlmsg_seq == last_) done = true;
      }
      if (done) break;
    }
    if (first != 0) return std::unexpected(support::ErrnoError("nf_tables", first));
    return {};
  }

 private:
  uint8_t family_;
  alignas(nlmsghdr) std::array<char, 2 * kBatchSize> buf_;
  mnl_nlmsg_batch* batch_;
  bool overflow_ = false;
  uint32_t seq_ = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint32_t last_ = 0;
};

void AddTable(Batch& b, const std::string& name) {
  nftnl_table* t = nftnl_table_alloc();
  nftnl_table_set_str(t, NFTNL_TABLE_NAME, name.c_str());
  nftnl_table_nlmsg_build_payload(b.Next(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL), t);
  b.Done();
  nftnl_table_free(t);
}

void DeleteTable(Batch& b, uint8_t family, const std::string& name) {
  nftnl_table* t = nftnl_table_alloc();
  nftnl_table_set_str(t, NFTNL_TABLE_NAME, name.c_str());
  nftnl_table_nlmsg_build_payload(b.Next(NFT_MSG_DELTABLE, 0, family), t);
  b.Done();
  nftnl_table_free(t);
}

// A chain without a hook, entered only by a jump.
void AddRegularChain(Batch& b, const std::string& table, const std::string& name) {
  nftnl_chain* c = nftnl_chain_alloc();
  nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, table.c_str());
  nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, name.c_str());
  nftnl_chain_nlmsg_build_payload(b.Next(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL), c);
  b.Done();
  nftnl_chain_free(c);
}

void AddChain(Batch& b, const std::string& table, const char* name, uint32_t hook) {
  nftnl_chain* c = nftnl_chain_alloc();
  nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, table.c_str());
  nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, name);
  nftnl_chain_set_u32(c, NFTNL_CHAIN_HOOKNUM, hook);
  nftnl_chain_set_s32(c, NFTNL_CHAIN_PRIO, INT_MIN);
  nftnl_chain_set_str(c, NFTNL_CHAIN_TYPE, "filter");
  nftnl_chain_set_u32(c, NFTNL_CHAIN_POLICY, NF_ACCEPT);
  nftnl_chain_nlmsg_build_payload(b.Next(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL), c);
  b.Done();
  nftnl_chain_free(c);
}

// One rule made of matches on the packet's bytes, then `meta nftrace set 1`.
class Rule {
 public:
  Rule(const std::string& table, const std::string& chain) : r_(nftnl_rule_alloc()) {
    nftnl_rule_set_str(r_, NFTNL_RULE_TABLE, table.c_str());
    nftnl_rule_set_str(r_, NFTNL_RULE_CHAIN, chain.c_str());
  }
  ~Rule() { nftnl_rule_free(r_); }
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;

  // The bytes at offset of the network or transport header equal bytes
  // (at most 16, one register).
  Rule& Is(uint32_t base, uint32_t offset, std::initializer_list<uint8_t> bytes) {
    return Is(base, offset, std::span<const uint8_t>(std::data(bytes), bytes.size()));
  }
  Rule& Is(uint32_t base, uint32_t offset, std::span<const uint8_t> bytes) {
    load(base, offset, static_cast<uint32_t>(bytes.size()));
    nftnl_expr* e = nftnl_expr_alloc("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, bytes.data(), static_cast<uint32_t>(bytes.size()));
    nftnl_rule_add_expr(r_, e);
    return *this;
  }
  // The byte at offset of the header lies in [from, to].
  Rule& Within(uint32_t base, uint32_t offset, uint8_t from, uint8_t to) {
    load(base, offset, 1);
    nftnl_expr* e = nftnl_expr_alloc("range");
    nftnl_expr_set_u32(e, NFTNL_EXPR_RANGE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_RANGE_OP, NFT_RANGE_EQ);
    nftnl_expr_set(e, NFTNL_EXPR_RANGE_FROM_DATA, &from, 1);
    nftnl_expr_set(e, NFTNL_EXPR_RANGE_TO_DATA, &to, 1);
    nftnl_rule_add_expr(r_, e);
    return *this;
  }
  void AddTo(Batch& b) {
    const uint8_t one = 1;
    nftnl_expr* imm = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(imm, NFTNL_EXPR_IMM_DREG, NFT_REG_1);
    nftnl_expr_set(imm, NFTNL_EXPR_IMM_DATA, &one, 1);
    nftnl_rule_add_expr(r_, imm);
    nftnl_expr* meta = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, NFT_META_NFTRACE);
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_SREG, NFT_REG_1);
    nftnl_rule_add_expr(r_, meta);
    append(b);
  }
  // As AddTo, jumping to chain instead: the trace is set there.
  void JumpTo(Batch& b, const std::string& chain) {
    nftnl_expr* imm = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(imm, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(imm, NFTNL_EXPR_IMM_VERDICT, static_cast<uint32_t>(NFT_JUMP));
    nftnl_expr_set_str(imm, NFTNL_EXPR_IMM_CHAIN, chain.c_str());
    nftnl_rule_add_expr(r_, imm);
    append(b);
  }
  void MarkOrJump(Batch& b, const std::string& jump) {
    if (jump.empty()) {
      AddTo(b);
    } else {
      JumpTo(b, jump);
    }
  }

 private:
  void append(Batch& b) {
    nftnl_rule_nlmsg_build_payload(b.Next(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND), r_);
    b.Done();
  }
  void load(uint32_t base, uint32_t offset, uint32_t len) {
    nftnl_expr* e = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
    nftnl_rule_add_expr(r_, e);
  }

  nftnl_rule* r_;
};

constexpr uint32_t kNet = NFT_PAYLOAD_NETWORK_HEADER;
constexpr uint32_t kL4 = NFT_PAYLOAD_TRANSPORT_HEADER;

// The table's batch. The request: ICMP (protocol 1) to the address, an
// echo request (type 8) with the identifier. The reply: ICMP from the
// address, an echo reply (0) with it. An error (3-5, 11-12) about the
// request: it quotes the request's IPv4 header (20 bytes, 0x45) and its
// first 8 bytes after the error's own 8.
// With jump not empty the rules jump to that chain instead of setting the
// trace themselves.
void AddProbeRules(Batch& b, const std::string& table, uint32_t address, uint16_t echoId, const std::string& jump) {
  const uint8_t a0 = address >> 24, a1 = address >> 16 & 0xff, a2 = address >> 8 & 0xff, a3 = address & 0xff;
  const uint8_t i0 = echoId >> 8, i1 = echoId & 0xff;
  Rule(table, "output").Is(kNet, 9, {1}).Is(kNet, 16, {a0, a1, a2, a3}).Is(kL4, 0, {8}).Is(kL4, 4, {i0, i1}).MarkOrJump(b, jump);
  Rule(table, "prerouting").Is(kNet, 9, {1}).Is(kNet, 12, {a0, a1, a2, a3}).Is(kL4, 0, {0}).Is(kL4, 4, {i0, i1}).MarkOrJump(b, jump);
  for (auto [from, to] : {std::pair<uint8_t, uint8_t>{3, 5}, {11, 12}}) {
    Rule(table, "prerouting")
        .Is(kNet, 9, {1})
        .Within(kL4, 0, from, to)
        .Is(kL4, 8, {0x45})
        .Is(kL4, 17, {1})
        .Is(kL4, 24, {a0, a1, a2, a3})
        .Is(kL4, 28, {8})
        .Is(kL4, 32, {i0, i1})
        .MarkOrJump(b, jump);
  }
}

void AddProbeChains(Batch& b, const std::string& table) {
  AddTable(b, table);
  AddChain(b, table, "output", NF_INET_LOCAL_OUT);
  AddChain(b, table, "prerouting", NF_INET_PRE_ROUTING);
}

void AddProbeTable(Batch& b, const std::string& table, uint32_t address, uint16_t echoId) {
  AddProbeChains(b, table);
  AddProbeRules(b, table, address, echoId, "");
}

// The same for IPv6, in a table of the ip6 family. The request: next
// header ICMPv6 (58) to the address, an echo request (128) with the
// identifier. The reply: from the address, an echo reply (129) with it. An
// error (1-4) about the request: after the error's own 8 bytes it quotes
// the request's IPv6 header (next header 58 at 6, the destination at 24),
// then the request (type at 40, identifier at 44). The probe sends no
// extension headers, so the ICMPv6 header follows the fixed one.
void AddProbeRules6(Batch& b, const std::string& table, const std::array<uint8_t, 16>& address, uint16_t echoId,
                    const std::string& jump) {
  const uint8_t i0 = echoId >> 8, i1 = echoId & 0xff;
  Rule(table, "output").Is(kNet, 6, {58}).Is(kNet, 24, address).Is(kL4, 0, {128}).Is(kL4, 4, {i0, i1}).MarkOrJump(b, jump);
  Rule(table, "prerouting").Is(kNet, 6, {58}).Is(kNet, 8, address).Is(kL4, 0, {129}).Is(kL4, 4, {i0, i1}).MarkOrJump(b, jump);
  Rule(table, "prerouting")
      .Is(kNet, 6, {58})
      .Within(kL4, 0, 1, 4)
      .Is(kL4, 8 + 6, {58})
      .Is(kL4, 8 + 24, address)
      .Is(kL4, 8 + 40, {128})
      .Is(kL4, 8 + 44, {i0, i1})
      .MarkOrJump(b, jump);
}

void AddProbeTable6(Batch& b, const std::string& table, const std::array<uint8_t, 16>& address, uint16_t echoId) {
  AddProbeChains(b, table);
  AddProbeRules6(b, table, address, echoId, "");
}

std::string NewTableName() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) {
    static std::atomic<uint64_t> n{0};
    r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + n++;
  }
  return std::string(kTraceTablePrefix) + support::Format("%016x", r);
}

// Every event the kernel has sent so far on events, without waiting: the
// probes' packets were traced while they passed, before the probes ended.
void ReadEvents(mnl_socket* events, const std::function<void(const TraceEvent&)>& sink) {
  alignas(nlmsghdr) std::array<uint8_t, kReadSize> buf;
  bool lost = false;
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(mnl_socket_get_fd(events), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        lost = true;
        continue;
      }
      break;
    }
    // Only the kernel (port 0) speaks for the trace; any process may
    // send to a netlink port.
    if (fromLen != sizeof from || from.nl_pid != 0) continue;
    auto decoded = DecodeTraceDatagram({buf.data(), static_cast<size_t>(n)}, sink);
    if (!decoded) support::Errorln(decoded.error());
  }
  if (lost) support::Errorln("nftables trace: events lost, the receive buffer was full");
}

// The finding of one stop: the rule's line in its chain's listing (run
// lists it), with its packet count.
std::string StopFinding(const NftStop& stop, const NftRunner& run) {
  if (!stop.handle) return FormatNftStop(stop, "", std::nullopt);
  const std::string family = FamilyName(stop.family);
  std::string rule = "handle " + std::to_string(*stop.handle);
  std::optional<uint64_t> packets;
  if (!NftWord(stop.table) || !NftWord(stop.chain)) return FormatNftStop(stop, rule, packets);
  RuleLineFinder finder(*stop.handle);
  auto listed = run({"-a", "list", "chain", family, stop.table, stop.chain},
                     [&](std::string_view piece) { return finder.Feed(piece); });
  finder.End();
  if (!listed) support::Errorln(listed.error());
  if (!finder.Line()) return FormatNftStop(stop, rule, packets);
  RuleText text = StatelessRule(*finder.Line());
  packets = text.packets;
  if (text.namedCounter && NftWord(*text.namedCounter)) {
    std::string listing;
    auto counted = run({"list", "counter", family, stop.table, *text.namedCounter}, [&](std::string_view piece) {
      listing.append(piece.substr(0, 4096 - std::min<size_t>(listing.size(), 4096)));
      return listing.size() < 4096;
    });
    if (counted) packets = CounterPackets(listing);
  }
  return FormatNftStop(stop, text.text, packets);
}

// Deletes a trace's table; a failure is only told, the table then being
// left for RemoveLeftTraceTables.
void RemoveTraceTable(mnl_socket* command, uint8_t family, const std::string& table) {
  Batch b(family);
  DeleteTable(b, family, table);
  if (auto sent = b.Send(command); !sent) {
    support::Errorf("nftables trace: remove table %s %s: %s", FamilyName(family), table, sent.error());
  }
}

class KernelTrace final : public NftTrace {
 public:
  KernelTrace(uint8_t family, Socket events, Socket command, std::string table, NftRunner run)
      : family_(family),
        events_(std::move(events)),
        command_(std::move(command)),
        table_(std::move(table)),
        run_(std::move(run)) {}
  ~KernelTrace() override { removeTable(); }
  KernelTrace(const KernelTrace&) = delete;
  KernelTrace& operator=(const KernelTrace&) = delete;

  std::vector<std::string> Finish() override {
    removeTable();
    ProbeTrace probe(family_, table_);
    readEvents(probe);
    std::vector<std::string> out;
    for (const NftStop& stop : probe.Stops()) out.push_back(finding(stop));
    return out;
  }

 private:
  void removeTable() {
    if (removed_) return;
    removed_ = true;
    RemoveTraceTable(command_.get(), family_, table_);
  }

  void readEvents(ProbeTrace& probe) {
    ReadEvents(events_.get(), [&](const TraceEvent& e) { probe.Add(e); });
  }
  std::string finding(const NftStop& stop) { return StopFinding(stop, run_); }

  const uint8_t family_;
  Socket events_;
  Socket command_;
  const std::string table_;
  NftRunner run_;
  bool removed_ = false;
};

// A socket subscribed to the trace events, with a receive buffer of
// buffer bytes: past net.core.rmem_max where the daemon may
// (CAP_NET_ADMIN); the default otherwise.
support::Result<Socket> OpenTraceEvents(int buffer) {
  auto events = Open(SOCK_NONBLOCK);
  if (!events) return events;
  const int group = NFNLGRP_NFTRACE;
  if (::setsockopt(mnl_socket_get_fd(events->get()), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    return std::unexpected(support::ErrnoError("join the nftables trace group", errno));
  }
  if (::setsockopt(mnl_socket_get_fd(events->get()), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    (void)::setsockopt(mnl_socket_get_fd(events->get()), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  return events;
}

// The trace of a round of probes: one table, each probe's packets jumping
// to a chain of its own that sets the trace.
class KernelRoundTrace final : public NftRoundTrace {
 public:
  KernelRoundTrace(uint8_t family, Socket events, Socket command, std::string table, size_t probes, NftRunner run)
      : family_(family),
        events_(std::move(events)),
        command_(std::move(command)),
        table_(std::move(table)),
        probes_(probes),
        run_(std::move(run)) {}
  ~KernelRoundTrace() override { removeTable(); }
  KernelRoundTrace(const KernelRoundTrace&) = delete;
  KernelRoundTrace& operator=(const KernelRoundTrace&) = delete;

  std::vector<std::vector<std::string>> Finish() override {
    removeTable();
    std::vector<TraceEvent> events;
    ReadEvents(events_.get(), [&](const TraceEvent& e) {
      if (events.size() < kMaxRoundEvents) events.push_back(e);
    });
    std::vector<std::vector<std::string>> out(probes_);
    // Probes stopped in one place (a rule that drops a whole network) are
    // listed once: each listing is an nft run.
    std::vector<std::pair<NftStop, std::string>> listed;
    for (size_t k = 0; k < probes_; k++) {
      ProbeTrace probe(family_, table_, RoundChain(k));
      for (const TraceEvent& e : events) probe.Add(e);
      for (const NftStop& stop : probe.Stops()) {
        auto seen = std::find_if(listed.begin(), listed.end(), [&](const auto& l) { return l.first == stop; });
        if (seen == listed.end()) seen = listed.insert(listed.end(), {stop, StopFinding(stop, run_)});
        out[k].push_back(seen->second);
      }
    }
    return out;
  }

  static std::string RoundChain(size_t k) { return "p" + std::to_string(k); }

  // Sends b on the trace's own command socket.
  support::Status Add(Batch& b) { return b.Send(command_.get()); }

 private:
  // A round's packets and the chains they pass: a few thousand events.
  static constexpr size_t kMaxRoundEvents = 1 << 16;

  void removeTable() {
    if (removed_) return;
    removed_ = true;
    RemoveTraceTable(command_.get(), family_, table_);
  }

  const uint8_t family_;
  Socket events_;
  Socket command_;
  const std::string table_;
  const size_t probes_;
  NftRunner run_;
  bool removed_ = false;
};

}  // namespace

namespace {

// The two sockets of a trace: one subscribed to its events (with a receive
// buffer of buffer bytes, as OpenTraceEvents), one for the table's batches.
struct TraceSockets {
  Socket events;
  Socket command;
};
support::Result<TraceSockets> OpenTraceSockets(int buffer) {
  auto events = OpenTraceEvents(buffer);
  if (!events) return std::unexpected(events.error());
  auto command = Open(0);
  if (!command) return std::unexpected(command.error());
  return TraceSockets{std::move(*events), std::move(*command)};
}

// Says why a trace could not start ("DOING: " before the error's text
// where doing is given); no trace then.
std::nullptr_t Unavailable(const support::Error& e, const std::string& doing = "") {
  ReportUnavailable(doing.empty() ? e.message : doing + ": " + e.message);
  return nullptr;
}

// Subscribes to the trace, then adds the probe's table of family with add.
std::unique_ptr<NftTrace> Start(uint8_t family, const std::function<void(Batch&, const std::string&)>& add,
                                NftRunner run) {
  auto sockets = OpenTraceSockets(kEventBuffer);
  if (!sockets) return Unavailable(sockets.error());
  std::string table = NewTableName();
  Batch b(family);
  add(b, table);
  if (auto added = b.Send(sockets->command.get()); !added) {
    return Unavailable(added.error(), "add table " + FamilyName(family) + " " + table);
  }
  return std::make_unique<KernelTrace>(family, std::move(sockets->events), std::move(sockets->command),
                                       std::move(table), std::move(run));
}

}  // namespace

std::unique_ptr<NftTrace> StartNftTrace(uint32_t address, uint16_t echoId, NftRunner run) {
  return Start(
      NFPROTO_IPV4, [&](Batch& b, const std::string& table) { AddProbeTable(b, table, address, echoId); },
      std::move(run));
}

std::unique_ptr<NftTrace> StartNftTrace6(const std::array<uint8_t, 16>& address, uint16_t echoId, NftRunner run) {
  return Start(
      NFPROTO_IPV6, [&](Batch& b, const std::string& table) { AddProbeTable6(b, table, address, echoId); },
      std::move(run));
}

namespace {

// Subscribes to the trace, then adds the round's table of family, and
// with add each probe's chain and the rules that jump there.
std::unique_ptr<NftRoundTrace> StartRound(uint8_t family, size_t probes,
                                          const std::function<void(Batch&, const std::string& table, size_t k,
                                                                   const std::string& chain)>& add,
                                          NftRunner run) {
  // Each of the round's packets passes the table's chains once: a few
  // events each, for every probe of the round.
  auto sockets = OpenTraceSockets(4 * kEventBuffer);
  if (!sockets) return Unavailable(sockets.error());
  std::string table = NewTableName();
  const std::string named = FamilyName(family) + " " + table;
  {
    Batch b(family);
    AddProbeChains(b, table);
    if (auto added = b.Send(sockets->command.get()); !added) return Unavailable(added.error(), "add table " + named);
  }
  auto trace = std::make_unique<KernelRoundTrace>(family, std::move(sockets->events), std::move(sockets->command),
                                                  table, probes, std::move(run));
  // A probe's chain and rules take about 3 KiB of a batch's 16: three a
  // batch. The table is removed with the trace if one fails.
  constexpr size_t kProbesPerBatch = 3;
  for (size_t at = 0; at < probes; at += kProbesPerBatch) {
    Batch b(family);
    for (size_t k = at; k < std::min(probes, at + kProbesPerBatch); k++) {
      const std::string chain = KernelRoundTrace::RoundChain(k);
      AddRegularChain(b, table, chain);
      Rule(table, chain).AddTo(b);
      add(b, table, k, chain);
    }
    if (auto added = trace->Add(b); !added) return Unavailable(added.error(), "add rules to table " + named);
  }
  return trace;
}

}  // namespace

std::unique_ptr<NftRoundTrace> StartNftRoundTrace(std::span<const TracedProbe> probes, NftRunner run) {
  return StartRound(
      NFPROTO_IPV4, probes.size(),
      [&](Batch& b, const std::string& table, size_t k, const std::string& chain) {
        AddProbeRules(b, table, probes[k].address, probes[k].echoId, chain);
      },
      std::move(run));
}

std::unique_ptr<NftRoundTrace> StartNftRoundTrace6(std::span<const TracedProbe6> probes, NftRunner run) {
  return StartRound(
      NFPROTO_IPV6, probes.size(),
      [&](Batch& b, const std::string& table, size_t k, const std::string& chain) {
        AddProbeRules6(b, table, probes[k].address, probes[k].echoId, chain);
      },
      std::move(run));
}

void RemoveLeftTraceTables() {
  auto nl = Open(0);
  if (!nl) {
    support::Debugln("nftables trace: no leftover tables looked for:", nl.error().message);
    return;
  }
  alignas(nlmsghdr) std::array<char, kReadSize> buf;
  const uint32_t seq = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Every family's tables: the probe's are ip or ip6 ones.
  nlmsghdr* req = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, NFPROTO_UNSPEC, NLM_F_DUMP, seq);
  if (mnl_socket_sendto(nl->get(), req, req->nlmsg_len) < 0) {
    support::Debugln("nftables trace: no leftover tables looked for:", std::strerror(errno));
    return;
  }
  std::vector<std::pair<uint8_t, std::string>> left;
  auto onTable = [](const nlmsghdr* nlh, void* data) {
    nftnl_table* t = nftnl_table_alloc();
    if (t != nullptr && nftnl_table_nlmsg_parse(nlh, t) == 0 && nftnl_table_is_set(t, NFTNL_TABLE_NAME) &&
        nftnl_table_is_set(t, NFTNL_TABLE_FAMILY)) {
      std::string name = nftnl_table_get_str(t, NFTNL_TABLE_NAME);
      const uint32_t family = nftnl_table_get_u32(t, NFTNL_TABLE_FAMILY);
      if (name.starts_with(kTraceTablePrefix) && (family == NFPROTO_IPV4 || family == NFPROTO_IPV6)) {
        static_cast<std::vector<std::pair<uint8_t, std::string>>*>(data)->emplace_back(family, name);
      }
    }
    nftnl_table_free(t);
    return MNL_CB_OK;
  };
  const uint32_t portid = mnl_socket_get_portid(nl->get());
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, onTable, &left);
    if (ret < 0) {
      support::Debugln("nftables trace: no leftover tables looked for:", std::strerror(errno));
      return;
    }
    if (ret == MNL_CB_STOP) break;
  }
  if (left.empty()) return;
  // A batch holds a few dozen deletions.
  for (size_t at = 0; at < left.size(); at += 32) {
    Batch b;
    for (size_t i = at; i < std::min(left.size(), at + 32); i++) DeleteTable(b, left[i].first, left[i].second);
    if (auto removed = b.Send(nl->get()); !removed) {
      support::Errorf("nftables trace: remove %d tables left by an earlier run: %s", left.size(), removed.error());
      return;
    }
  }
  support::Infof("nftables trace: removed %d tables left by an earlier run", left.size());
}

}  // namespace vtlink
