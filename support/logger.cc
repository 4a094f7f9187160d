#include "support/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

std::unique_ptr<Logger> Logger::NewLog(const std::string& dir, const std::string& name) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) StdFatal(ErrnoError("stat " + dir, errno).message);
    if (auto made = MakeDirs(dir); !made) StdFatal(made.error().message);
  }
  std::string path = dir + name;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) StdFatal(ErrnoError("stat " + path, errno).message);
    Fd created(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!created.valid()) StdFatal(ErrnoError("open " + path, errno).message);
  }
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) StdFatal(ErrnoError("open " + path, errno).message);
  return std::unique_ptr<Logger>(new Logger(std::move(fd), std::move(path)));
}

Logger::~Logger() { Close(); }

void Logger::Close() {
  std::lock_guard lock(mu_);
  fd_.Reset();
}

void Logger::Write(std::string text) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    std::string err = ErrnoError("stat " + path_, errno).message + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, err.data(), err.size());
    return;
  }
  if (st.st_size > size_.load(std::memory_order_relaxed)) return;
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return;
  // One write call per text: O_APPEND places it whole at the end, so a crash
  // leaves either the whole line or none of it.
  ssize_t n;
  do {
    n = ::write(fd_.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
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
  static std::mutex keepMu;
  static auto* keep = new std::vector<std::unique_ptr<Printer>>;
  std::lock_guard lock(keepMu);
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
