/*
 * Shared helpers of the fuzz targets: a self-log printer that discards every line, and a temporary
 * log directory that is made once, named in logpath before vt::LogInit opens the day's logs there,
 * and removed at exit after the logs are closed. Parts cuts an input into a fixed count of views
 * into it. MemFile reuses one memfd whose contents each call replaces.
 */
#include "fuzz/fuzz.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/logger.h"
#include "vt/conf.h"
#include "vt/log.h"

namespace fuzz {
namespace {

class DroppingPrinter final : public support::Printer {
 public:
  void Write(std::string) override {}
};

std::string& TempDir() {
  static std::string dir;
  return dir;
}

// Closes the logs before deleting the directory that holds them. Removal errors go into ec and are
// ignored.
void RemoveTempDir() {
  vt::LogClose();
  std::error_code ec;
  std::filesystem::remove_all(TempDir(), ec);
}

}  // namespace

void QuietSelfLog() {
  support::SetSelfLog(std::make_unique<DroppingPrinter>());
  support::SetSelfLogLevel(0);
}

void DailyLogsInTemp() {
  const char* base = getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in place, hence pattern.data().
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vt_fuzz_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  TempDir() = pattern;
  atexit(RemoveTempDir);
  vt::Cfg().logpath = pattern + "/";
  vt::LogInit(std::chrono::system_clock::now());
}

std::vector<std::string_view> Parts(std::string_view data, size_t n) {
  constexpr std::string_view kCut = "\n%%\n";
  std::vector<std::string_view> parts;
  // At most n-1 cuts are made. Each part keeps its own trailing newline, and the last part keeps
  // any further "%%" lines.
  while (parts.size() + 1 < n) {
    size_t at = data.find(kCut);
    if (at == std::string_view::npos) break;
    parts.push_back(data.substr(0, at + 1));
    data.remove_prefix(at + kCut.size());
  }
  parts.push_back(data);
  parts.resize(n);
  return parts;
}

const std::string& MemFile(std::string_view text) {
  static int fd = -1;
  static std::string path;
  // The memfd is made on the first call only. Later calls rewrite it, so the returned path stays
  // the same.
  if (fd < 0) {
    fd = memfd_create("vt_fuzz", MFD_CLOEXEC);
    if (fd < 0) {
      perror("memfd_create");
      abort();
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  // The file is truncated first so that a shorter text leaves nothing of the previous one.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    perror("memfd write");
    abort();
  }
  return path;
}

}  // namespace fuzz
