// Asking the kernel over rtnetlink (NETLINK_ROUTE): one request, then its
// answer read datagram by datagram and message by message, with every length
// the kernel writes checked before it is believed.
//
// The answer to a dump request (NLM_F_DUMP, e.g. RTM_GETLINK for every link)
// is any number of datagrams of messages ending with one NLMSG_DONE; the
// answer to any other request (RTM_GETROUTE for one address) is a single
// datagram holding one message. Either answer can instead be NLMSG_ERROR
// with the kernel's -errno ("RTNETLINK answers: Invalid argument").
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.h"

namespace support::netlink {

// Whether an answer goes on after the datagram just read.
enum class Part { kMore, kDone };

// Reads one message of an answer; an error ends the walk with that error.
// The message is aligned and its nlmsg_len lies within the datagram, at
// least one header long; what follows the header has not been checked.
using MessageReader = std::function<Status(const nlmsghdr& message)>;

// Walks the messages of one answer datagram in order, handing each to `each`
// other than these two:
//   NLMSG_DONE   ends the walk: kDone (messages after it are not read).
//   NLMSG_ERROR  ends it with an error: for a code of -errno, "<what>: " and
//                the system's text ("netlink RTM_GETLINK: Operation not
//                permitted", kind kSystem, errnum the errno); for any other
//                code (0, an acknowledgement, which no request here asks
//                for; a positive number; INT_MIN, which has no negation)
//                "<what>: error code N". One too short to hold its code is
//                "<what>: short error message".
// A datagram that ends without NLMSG_DONE gives kMore.
//
// A message whose length is shorter than a header or runs past the end of
// the datagram, or bytes left over that are too few for a header, end the
// walk with "<what>: message cut short": a lying length is never followed.
// `what` names the request, as "netlink RTM_GETLINK". The datagram need not
// be aligned (a fuzzer's is not); an unaligned one is copied first.
Result<Part> ReadDatagram(std::span<const char> datagram, std::string_view what, const MessageReader& each);

// Reads one answer datagram as the kernel sent it; kDone ends the answer.
using DatagramReader = std::function<Result<Part>(std::span<const char> datagram)>;

// Sends `request` (one whole netlink message; its nlmsg_len says how long)
// to the kernel on a new NETLINK_ROUTE socket of the calling thread's
// network namespace, close-on-exec and closed before returning, and hands
// the answer's datagrams to `reader`:
//   - for a dump request, until reader says kDone;
//   - for any other, its one datagram, whatever reader says then.
// Each datagram is waited for at most `wait` (the kernel answers at once;
// the bound only keeps a broken kernel from holding the caller).
//
// Fails on reader's error, or with "netlink socket: ...", "netlink send:
// ...", "netlink receive: ..." (a failed call), "netlink receive: no answer
// within 1 s", "netlink receive: answer truncated" (a datagram over 64 KiB)
// or "netlink receive: dump ended without NLMSG_DONE".
Status ExchangeDatagrams(std::span<const char> request, const DatagramReader& reader,
                         std::chrono::milliseconds wait = std::chrono::seconds(1));

// ExchangeDatagrams with each datagram walked by ReadDatagram: `each` sees
// every message of the answer, and NLMSG_DONE or NLMSG_ERROR ends it.
Status Exchange(std::span<const char> request, std::string_view what, const MessageReader& each,
                std::chrono::milliseconds wait = std::chrono::seconds(1));

// Exchange on a socket with strict checking (NETLINK_GET_STRICT_CHK): the
// kernel then applies a dump request's filters (RTM_GETROUTE: the table in
// RTA_TABLE, the route type in rtm_type) instead of dumping everything, and
// refuses a request it cannot read whole.
Status ExchangeStrict(std::span<const char> request, std::string_view what, const MessageReader& each,
                      std::chrono::milliseconds wait = std::chrono::seconds(1));

// The bytes of one netlink message built in place, for Exchange's request.
inline std::span<const char> Bytes(const nlmsghdr& message) {
  return std::span<const char>(reinterpret_cast<const char*>(&message), message.nlmsg_len);
}

// One request message built in place: a header of type, flags and seq,
// then the zeroed fixed part that Extra adds, then attributes put on
// header() with libmnl's mnl_attr_put*. Room for 256 bytes: a request here
// carries a few attributes of at most 16 bytes each.
class Request {
 public:
  Request(uint16_t type, uint16_t flags, uint32_t seq) : nlh_(mnl_nlmsg_put_header(buf_)) {
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = flags;
    nlh_->nlmsg_seq = seq;
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The fixed part after the header (rtmsg, ifaddrmsg, ...); call once,
  // before any attribute.
  template <typename T>
  T* Extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }
  nlmsghdr* header() { return nlh_; }
  std::span<const char> bytes() const { return Bytes(*nlh_); }

 private:
  alignas(nlmsghdr) uint8_t buf_[256];
  nlmsghdr* nlh_;
};

// Sends request (no dump) and hands its one answer datagram whole to parse,
// an NLMSG_ERROR as much as any other message: for requests whose refusal
// is itself the answer (a route lookup's -EINVAL for a blackhole route).
// parse takes std::span<const uint8_t> and returns a Result; that Result is
// returned, or ExchangeDatagrams' failure. `what` names the request.
template <typename Parse>
auto AskOne(std::span<const char> request, std::string_view what, Parse parse)
    -> std::invoke_result_t<Parse&, std::span<const uint8_t>> {
  std::invoke_result_t<Parse&, std::span<const uint8_t>> got = Fail(std::string(what) + ": no answer");
  auto asked = ExchangeDatagrams(request, [&](std::span<const char> datagram) -> Result<Part> {
    got = parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()));
    return Part::kDone;
  });
  if (!asked) return std::unexpected(std::move(asked.error()));
  return got;
}

// The bytes of one message of an answer, as a parser of messages takes them.
inline std::span<const uint8_t> MessageBytes(const nlmsghdr& message) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&message), message.nlmsg_len);
}

// One message copied out of bytes that need not be aligned (a slice of a
// datagram, a fuzzer's input), padded with zeros to a whole number of 8
// bytes, so that its header, fixed part and attributes can be read in
// place with libmnl (which walks attributes to the message's aligned end).
class MessageCopy {
 public:
  // nullopt when bytes are shorter than a header, or the header's
  // nlmsg_len is shorter than a header and `fixed` bytes or runs past
  // bytes. Only nlmsg_len bytes are copied.
  static std::optional<MessageCopy> Of(std::span<const uint8_t> bytes, size_t fixed) {
    if (bytes.size() < sizeof(nlmsghdr)) return std::nullopt;
    nlmsghdr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.nlmsg_len < mnl_nlmsg_size(fixed) || h.nlmsg_len > bytes.size()) return std::nullopt;
    MessageCopy c;
    c.words_.resize((h.nlmsg_len + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    std::memcpy(c.words_.data(), bytes.data(), h.nlmsg_len);
    return c;
  }
  const nlmsghdr* header() const { return reinterpret_cast<const nlmsghdr*>(words_.data()); }

 private:
  MessageCopy() = default;
  std::vector<uint64_t> words_;
};

// Calls fn(attr) for each attribute of nlh after its header and the first
// offset bytes of its payload (the fixed part); returns what mnl_attr_parse
// does: below 0 when the attributes are malformed.
template <typename Fn>
int ForEachAttr(const nlmsghdr* nlh, size_t offset, Fn fn) {
  return mnl_attr_parse(
      nlh, static_cast<unsigned>(offset),
      [](const nlattr* attr, void* data) {
        (*static_cast<Fn*>(data))(attr);
        return MNL_CB_OK;
      },
      &fn);
}

}  // namespace support::netlink
