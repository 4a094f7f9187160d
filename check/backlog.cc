#include "check/backlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "support/format.h"
#include "support/logger.h"
#include "vt/conf.h"
#include "vt/log.h"

namespace check {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Field i (from 0) of a line split at runs of blanks.
std::optional<std::string_view> Field(std::string_view line, size_t i) {
  size_t pos = 0;
  for (size_t n = 0;; n++) {
    while (pos < line.size() && IsBlank(line[pos])) pos++;
    if (pos == line.size()) return std::nullopt;
    size_t end = pos;
    while (end < line.size() && !IsBlank(line[end])) end++;
    if (n == i) return line.substr(pos, end - pos);
    pos = end;
  }
}

support::Result<uint64_t> ParseHex(std::string_view s) {
  auto fail = [&](const char* why) {
    return support::Fail("parsing \"" + std::string(s) + "\": " + why);
  };
  // from_chars would also take a leading '-'; the counters are unsigned.
  if (s.empty() || s.front() == '-') return fail("invalid syntax");
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || end != s.data() + s.size()) return fail("invalid syntax");
  return v;
}

support::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::ErrnoError("open " + path, errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      auto err = support::ErrnoError("read " + path, errno);
      ::close(fd);
      return std::unexpected(err);
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

support::Result<SoftnetTotal> ParseSoftnet(std::string_view text) {
  SoftnetTotal total;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto field = Field(line, 1);
    if (!field) {
      return support::Fail("softnet_stat line " + std::to_string(total.cpus + 1) +
                           " has no column 1: \"" + std::string(line) + "\"");
    }
    auto dropped = ParseHex(*field);
    if (!dropped) return std::unexpected(dropped.error());
    total.cpus++;
    total.dropped += *dropped;
  }
  return total;
}

Backlog::Backlog(std::string path)
    : sleep(static_cast<int64_t>(vt::Cfg().netdev_max_backlog) * 1000000000),
      path_(std::move(path)) {}

void Backlog::Check(vt::Reply& reply) {
  uint64_t total;
  {
    std::lock_guard lock(mu_);
    total = backlog;
  }
  if (total == 0) return;
  reply.Send(vt::ModBacklogDrop,
             support::Sprintf("/proc/net/softnet_stat backlog over limit %llu",
                              static_cast<unsigned long long>(total)));
}

void Backlog::Init() {
  std::lock_guard lock(mu_);
  backlog = 0;
}

bool Backlog::IsSleep() { return Sleeping(sleep, last.load()); }

void Backlog::Perform() {
  if (sleep == 0) return;
  getBacklog();
  last.store(NowNanos());
}

void Backlog::getBacklog() {
  cpuNum.store(0);
  auto text = ReadFile(path_);
  if (!text) {
    support::Errorln(text.error());
    return;
  }
  auto total = ParseSoftnet(*text);
  if (!total) {
    support::Errorln(total.error());
    return;
  }
  cpuNum.store(total->cpus);
  std::lock_guard lock(mu_);
  if (total->dropped <= backlog) return;
  backlog = total->dropped;
  // Logged under the lock: an overlapping pass that read the same total
  // then finds it stored and stays quiet.
  vt::Log(vt::ModBacklogDrop, "/proc/net/softnet_stat backlog over limit %llu",
          static_cast<unsigned long long>(backlog));
}

}  // namespace check
