// Shared set-up of the fuzz targets: a silent self log, the daily logs in a
// private temporary directory, a file whose text each run replaces, and the
// input cut into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vt/reply.h"

namespace fuzz {

// The interval the checks are built with: any but 0 (switched off).
inline constexpr int64_t kSeconds = 60;

// The fuzz input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Installs a self log that drops every line, at the debug level, so the
// formatting of every self-log line still runs.
void QuietSelfLog();

// Points the "logpath" setting at a fresh directory under TMPDIR (removed
// at exit) and opens the day's logs there, so the checks' findings are
// written as in the daemon.
void DailyLogsInTemp();

// The input cut at each line "%%": "a\n%%\nb" gives "a\n" and "b". Always
// exactly n parts: missing ones are empty, the last keeps any further "%%"
// lines.
std::vector<std::string_view> Parts(std::string_view data, size_t n);

// A file in memory whose whole text each call replaces; gives its path
// ("/proc/self/fd/N"), valid for the life of the process.
const std::string& MemFile(std::string_view text);

// A finding stream that keeps only the count and the bytes it was handed.
class CountingStream final : public vt::rpcStream {
 public:
  bool Send(const vt::Response& msg) override {
    sent++;
    bytes += msg.detail.size();
    return true;
  }
  size_t sent = 0;
  size_t bytes = 0;
};

// Sends h's findings at every level into a CountingStream; gives the count.
template <typename H>
size_t CheckAll(H& h) {
  CountingStream stream;
  vt::Reply reply{0, 7, &stream};
  h.Check(reply);
  return stream.sent;
}

}  // namespace fuzz
