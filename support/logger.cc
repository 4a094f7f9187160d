#include "support/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "support/stdlog.h"

namespace support {
namespace {

constexpr mode_t kDirMode = 0750;

std::atomic<int64_t> selfLogLevel{2};
std::atomic<Printer*> selfLog{nullptr};
constexpr bool traceOn = false;

// mkdir -p: creates every missing directory of dir.
Status MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return std::unexpected(ErrnoError("mkdir " + part, errno));
    }
  }
  return {};
}

// Opens dir+name for appending, creating the file and, when dir is gone,
// the directories as well.
Result<Fd> OpenLog(const std::string& dir, const std::string& path) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(ErrnoError("stat " + dir, errno));
    if (auto made = MakeDirs(dir); !made) return std::unexpected(made.error());
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(ErrnoError("open " + path, errno));
  return fd;
}

constexpr auto kFollowEvery = std::chrono::seconds(1);

}  // namespace

std::unique_ptr<Logger> Logger::NewLog(const std::string& dir, const std::string& name) {
  std::string path = dir + name;
  auto fd = OpenLog(dir, path);
  if (!fd) StdFatal(fd.error().message);
  return std::unique_ptr<Logger>(new Logger(std::move(*fd), dir, std::move(path)));
}

Logger::Logger(Fd fd, std::string dir, std::string path)
    : dir_(std::move(dir)), path_(std::move(path)) {
  MutexLock lock(mu_);
  Adopt(std::move(fd));
  nextCheck_ = GetClock().SteadyNow() + kFollowEvery;
}

Logger::~Logger() { Close(); }

void Logger::Close() {
  MutexLock lock(mu_);
  fd_.Reset();
  closed_ = true;
}

void Logger::Adopt(Fd fd) {
  fd_ = std::move(fd);
  struct stat st;
  if (::fstat(fd_.get(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

void Logger::Fail(const Error& err) {
  if (failing_) return;
  failing_ = true;
  std::string line = err.message + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

bool Logger::Follow() {
  MutexLock lock(mu_);
  if (closed_) return false;
  SteadyPoint now = GetClock().SteadyNow();
  if (now < nextCheck_) return false;
  nextCheck_ = now + kFollowEvery;
  struct stat st;
  if (fd_.valid() && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    return false;
  }
  // The path names another file or none: the open one was removed or
  // renamed away. Texts written to it now would be lost or go where the
  // operator moved them, so the path is opened again.
  auto fd = OpenLog(dir_, path_);
  if (!fd) {
    fd_.Reset();
    Fail(fd.error());
    return false;
  }
  Adopt(std::move(*fd));
  return true;
}

void Logger::Append(std::string text) {
  MutexLock lock(mu_);
  if (!fd_.valid()) return;
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) {
    Fail(ErrnoError("stat " + path_, errno));
    return;
  }
  if (st.st_size > size_.load(std::memory_order_relaxed)) return;
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // One write call per text: O_APPEND places it whole at the end, so a crash
  // leaves either the whole line or none of it.
  ssize_t n;
  do {
    n = ::write(fd_.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(text.size())) {
    failing_ = false;
    return;
  }
  // A full file system or the file size limit took part of the text, or
  // none: cut the file back so the next line does not continue a torn one.
  int err = n < 0 ? errno : ENOSPC;
  if (n > 0) {
    while (::ftruncate(fd_.get(), st.st_size) != 0 && errno == EINTR) {
    }
  }
  Fail(ErrnoError("write " + path_, err));
}

void Logger::Write(std::string text) {
  Follow();
  Append(std::move(text));
}

std::unique_ptr<Logger> DefaultSelfLog() {
  auto log = Logger::NewLog("/var/log/vantorel/", "self.log");
  log->SetMaxSize(16777216);
  return log;
}

void SetSelfLog(std::unique_ptr<Printer> printer) {
  // Printers are kept until the process ends, never freed: a thread may
  // still be writing through the one being replaced, and detached threads
  // still log while the process exits.
  static Mutex keepMu;
  static auto* keep GUARDED_BY(keepMu) = new std::vector<std::unique_ptr<Printer>>;
  MutexLock lock(keepMu);
  selfLog.store(printer.get());
  keep->push_back(std::move(printer));
}

Printer* SelfLog() { return selfLog.load(); }

void SetSelfLogLevel(int64_t level) { selfLogLevel.store(level, std::memory_order_relaxed); }
int64_t SelfLogLevel() { return selfLogLevel.load(std::memory_order_relaxed); }

namespace internal {

bool LevelOn(int rank) { return SelfLogLevel() <= rank; }

void WritePlain(std::string text) {
  if (Printer* log = SelfLog()) log->Write(std::move(text));
}

void WriteAt(const std::source_location& loc, std::string text) {
  std::string_view file = loc.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  WritePlain(Sprintf("%.*s %d:", static_cast<int>(file.size()), file.data(),
                     static_cast<int>(loc.line())));
  WritePlain(std::move(text));
}

void ExitFatal() { ::_exit(10); }

void TraceAt(const std::source_location& loc) {
  if (!traceOn) return;
  std::string line = Sprintf("%s:%d----->%s\n", loc.file_name(), static_cast<int>(loc.line()),
                             loc.function_name());
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace internal
}  // namespace support
