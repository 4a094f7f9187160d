#include "support/netlink.h"

#include <libmnl/libmnl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/fd.h"

namespace support::netlink {
namespace {

std::string WaitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

// Waits until the socket has a datagram or `wait` has passed; false on the
// time-out.
Result<bool> WaitReadable(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::unexpected(ErrnoError("netlink receive", errno));
  }
}

}  // namespace

// mnl_nlmsg_ok reads a message's length only once a whole header is left,
// but compares it with the rest as an int: a length of 2 GiB or more passes
// as negative, and mnl_nlmsg_next would then step gigabytes past the
// datagram. So the walk also requires the length to fit in what is left, as
// an unsigned number.
Result<Part> ReadDatagram(std::span<const char> datagram, std::string_view what, const MessageReader& each) {
  const std::string prefix(what);
  if (datagram.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail(prefix + ": datagram too large");
  }
  std::vector<char> copy;
  if (reinterpret_cast<uintptr_t>(datagram.data()) % alignof(nlmsghdr) != 0) {
    copy.assign(datagram.begin(), datagram.end());  // operator new aligns for any scalar
    datagram = copy;
  }
  int len = static_cast<int>(datagram.size());
  auto fits = [&len](const nlmsghdr* nlh) {
    return mnl_nlmsg_ok(nlh, len) && nlh->nlmsg_len <= static_cast<uint32_t>(len);
  };
  auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
  for (; fits(nlh); nlh = mnl_nlmsg_next(nlh, &len)) {
    if (nlh->nlmsg_type == NLMSG_DONE) return Part::kDone;
    if (nlh->nlmsg_type == NLMSG_ERROR) {
      if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return Fail(prefix + ": short error message");
      auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      if (err->error < 0 && err->error != std::numeric_limits<int>::min()) {
        return std::unexpected(ErrnoError(prefix, -err->error));
      }
      return Fail(prefix + ": error code " + std::to_string(err->error));
    }
    if (auto read = each(*nlh); !read) return std::unexpected(std::move(read.error()));
  }
  if (len != 0) return Fail(prefix + ": message cut short");
  return Part::kMore;
}

Status ExchangeDatagrams(std::span<const char> request, const DatagramReader& reader,
                         std::chrono::milliseconds wait) {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) return std::unexpected(ErrnoError("netlink socket", errno));

  bool dump = false;
  if (request.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, request.data(), sizeof header);
    dump = (header.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(sock.get(), request.data(), request.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) break;
    if (errno != EINTR) return std::unexpected(ErrnoError("netlink send", errno));
  }

  // The kernel fills each answer datagram up to the reader's buffer (at
  // most 32 KiB of messages); a bigger buffer costs nothing and keeps
  // MSG_TRUNC away.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto readable = WaitReadable(sock.get(), wait);
    if (!readable) return std::unexpected(std::move(readable.error()));
    if (!*readable) return Fail("netlink receive: no answer within " + WaitText(wait));
    const ssize_t got = ::recv(sock.get(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::unexpected(ErrnoError("netlink receive", errno));
    if (static_cast<size_t>(got) > buf.size()) return Fail("netlink receive: answer truncated");
    if (got == 0) return Fail("netlink receive: dump ended without NLMSG_DONE");
    auto part = reader(std::span<const char>(buf.data(), static_cast<size_t>(got)));
    if (!part) return std::unexpected(std::move(part.error()));
    if (*part == Part::kDone || !dump) return {};
  }
}

Status Exchange(std::span<const char> request, std::string_view what, const MessageReader& each,
                std::chrono::milliseconds wait) {
  return ExchangeDatagrams(
      request, [&](std::span<const char> datagram) { return ReadDatagram(datagram, what, each); }, wait);
}

}  // namespace support::netlink
