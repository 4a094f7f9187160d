#include "vt/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "support/clock.h"
#include "support/fd.h"
#include "support/logger.h"
#include "support/mutex.h"
#include "support/quote.h"
#include "vt/conf.h"

namespace vt {
namespace {

constexpr int64_t kMaxLogSize = 8388608;

// How much of a caller's date a self-log line shows.
constexpr size_t kDateQuoteBytes = 64;

struct DailyLog {
  const char* prefix;    // file name prefix
  const char* nilText;   // reported when a line finds no open log
  support::Mutex mu;
  std::unique_ptr<support::Logger> logger GUARDED_BY(mu);
  int64_t count GUARDED_BY(mu) = 0;
};

// Error, warning, info: the order every walk over the logs takes.
DailyLog logs[3] = {
    {"error_", "error log is nil.", {}, nullptr, 0},
    {"warning_", "warning log is nil.", {}, nullptr, 0},
    {"info_", "info log is nil.", {}, nullptr, 0},
};

DailyLog* LogOfLevel(int32_t level) {
  switch (level) {
    case LevelError: return &logs[0];
    case LevelWarning: return &logs[1];
    case LevelInfo: return &logs[2];
    default: return nullptr;
  }
}

void WriteStderr(std::string line) {
  line.push_back('\n');
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void LogText(ModType mod, const std::string& text) {
  if (mod >= ModCount) {
    WriteStderr("mod is error code");
    return;
  }
  DailyLog* log = LogOfLevel(ModLevel(mod));
  if (log == nullptr) return;
  support::MutexLock lock(log->mu);
  if (!log->logger) {
    WriteStderr(log->nilText);
    return;
  }
  // A file opened again at the path (removed, or renamed by rotation) is
  // numbered as a newly opened set is: from 1.
  if (log->logger->Follow()) log->count = 0;
  log->count++;
  std::string stamp = support::FormatLocal(support::GetClock().Now(), "%Y-%m-%d %H:%M:%S");
  log->logger->Append(support::Sprintf("%4lld. [%s] %s\n", static_cast<long long>(log->count),
                                      stamp.c_str(), text.c_str()));
}

void LogInit(TimePoint t) {
  support::Trace();
  std::string date = support::FormatDate(t);
  for (DailyLog& log : logs) {
    support::MutexLock lock(log.mu);
    if (log.logger) log.logger->Close();
    log.logger = support::Logger::NewLog(Cfg().logpath, log.prefix + date + ".log");
    log.logger->SetMaxSize(kMaxLogSize);
    log.count = 0;
  }
}

void LogClose() {
  for (DailyLog& log : logs) {
    support::MutexLock lock(log.mu);
    if (log.logger) log.logger->Close();
    log.logger.reset();
  }
}

void LogDelete() { LogDelete(support::GetClock().Now()); }

void LogDelete(TimePoint now) {
  const std::string& dir = Cfg().logpath;
  int days = static_cast<int>(std::min<uint32_t>(Cfg().number_of_days, 1u << 30));
  time_t cutoff = std::chrono::system_clock::to_time_t(support::AddLocalDays(now, -days));

  struct dirent** entries = nullptr;
  int n = ::scandir(dir.c_str(), &entries, nullptr, alphasort);
  if (n < 0) {
    support::Errorln(support::ErrnoError("open " + dir, errno));
    return;
  }
  for (int i = 0; i < n; i++) {
    std::string name = entries[i]->d_name;
    ::free(entries[i]);
    if (name.size() < 4 || name.compare(name.size() - 3, 3, "log") != 0) continue;
    std::string stem = name.substr(0, name.size() - 4);
    size_t us = stem.find('_');
    if (us == std::string::npos || stem.find('_', us + 1) != std::string::npos) continue;
    std::string date = stem.substr(us + 1);
    auto midnight = support::ParseDate(date);
    if (!midnight) {
      // Any program may name a file here: the name reaches the self log
      // escaped and cut short.
      support::Errorln(support::QuoteOutside(midnight.error().message, 2 * kDateQuoteBytes),
                       support::QuoteOutside(date, kDateQuoteBytes));
      continue;
    }
    if (*midnight < cutoff) ::unlink((dir + "/" + name).c_str());
  }
  ::free(entries);
}

void LogSend(int32_t level, const std::string& date, LogReply& reply) {
  DailyLog* log = LogOfLevel(level);
  if (log == nullptr) return;
  // The date comes from the caller and becomes part of a file name and of
  // the self-log line below: anything but the shape of a log's date sends
  // nothing, as a missing log does, and is quoted short and escaped.
  if (!support::IsDateShape(date)) {
    support::Errorf("history date \"%s\" is not YYYY-MM-DD", support::QuoteOutside(date, kDateQuoteBytes));
    return;
  }
  std::string path = Cfg().logpath + "/" + log->prefix + date + ".log";
  support::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    support::Errorln(support::ErrnoError("open " + path, errno));
    return;
  }
  char buf[512];
  for (;;) {
    ssize_t got = ::read(file.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      support::Errorln(support::ErrnoError("read " + path, errno));
      break;
    }
    if (got == 0) break;
    reply.Send(std::string(buf, static_cast<size_t>(got)));
  }
}

}  // namespace vt
