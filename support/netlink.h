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

#include <linux/netlink.h>

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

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

// The bytes of one netlink message built in place, for Exchange's request.
inline std::span<const char> Bytes(const nlmsghdr& message) {
  return std::span<const char>(reinterpret_cast<const char*>(&message), message.nlmsg_len);
}

}  // namespace support::netlink
