// Size-limited file logging, and the daemon's self log with its level
// functions.
//
// A Logger appends whole texts to one file, each with a single write call
// under its own lock, so a line is never torn or mixed with another. Once the
// file is larger than the limit, texts are dropped silently; nothing
// truncates or rotates it.
//
// The file is the one at the logger's path, not the one it happened to open:
// when an operator removes the file or its directory, or rotation renames it
// away, the next write after at most a second (of the process clock's steady
// time) opens the path again, creating the directory and the file as at
// start-up. A write the file system cannot take whole (full disk, file size
// limit) is cut back to the size before it, so no part of a line is left.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <source_location>
#include <string>

#include "support/clock.h"
#include "support/fd.h"
#include "support/format.h"
#include "support/mutex.h"

namespace support {

// Where formatted texts go. Write adds a line feed when the text has none.
class Printer {
 public:
  virtual ~Printer() = default;
  virtual void Write(std::string text) = 0;

  template <typename... Args>
  void Printf(FormatString<Args...> format, const Args&... args) {
    Write(Format(format, args...));
  }
  template <typename... Args>
  void Println(const Args&... args) {
    Write(JoinLine(args...));
  }
};

class Logger : public Printer {
 public:
  // Creates dir (with its parents, mode 0750) and the file dir+name (mode
  // 0666 before the umask) when missing, and opens the file for appending.
  // Any failure ends the process with exit status 1 and a line on the
  // standard logger. dir ends with "/".
  static std::unique_ptr<Logger> NewLog(const std::string& dir, const std::string& name);

  ~Logger() override;

  // Follow, then Append.
  void Write(std::string text) override;

  // Makes sure the open file is the one at the path: at most once a second
  // it compares the two (device and inode) and, when the path names another
  // file or none, opens the path again, creating what is missing. True when
  // this call opened a new file. A failing open drops texts until a later
  // check succeeds; it is reported once on standard error.
  bool Follow();

  // Size rule, then one write to the open file. A write that fails or is
  // cut short is truncated away; the first failure after a success is
  // reported with one line on standard error, never on standard output.
  // After Close texts are dropped.
  void Append(std::string text);

  // The limit in bytes; 0 until set, so an unset logger writes only into an
  // empty file.
  void SetMaxSize(int64_t n) { size_.store(n, std::memory_order_relaxed); }

  // Closes the file; later writes are dropped. Safe to call twice.
  void Close();

  const std::string& path() const { return path_; }

 private:
  Logger(Fd fd, std::string dir, std::string path);

  // Takes fd as the open file and remembers its identity.
  void Adopt(Fd fd) REQUIRES(mu_);
  // Reports err on standard error unless this failure episode already has
  // been.
  void Fail(const Error& err) REQUIRES(mu_);

  Mutex mu_;
  Fd fd_ GUARDED_BY(mu_);  // invalid once closed or while the path cannot be opened
  bool closed_ GUARDED_BY(mu_) = false;
  bool failing_ GUARDED_BY(mu_) = false;  // a failure has been reported and no write succeeded since
  dev_t dev_ GUARDED_BY(mu_) = 0;         // identity of the open file
  ino_t ino_ GUARDED_BY(mu_) = 0;
  SteadyPoint nextCheck_ GUARDED_BY(mu_);  // the earliest time Follow looks at the path again
  std::atomic<int64_t> size_{0};
  const std::string dir_;
  const std::string path_;
};

// The self log: "self.log" in "/var/log/vantorel/", limited to 16 MiB.
std::unique_ptr<Logger> DefaultSelfLog();

// Installs the process's self log. Called once at start-up (and by tests);
// the printer lives until the process ends.
void SetSelfLog(std::unique_ptr<Printer> printer);
Printer* SelfLog();

// The self log's level: the lowest rank written (0 debug .. 4 fatal); 5 or
// more writes nothing, not even fatal reports, which then return.
void SetSelfLogLevel(int64_t level);
int64_t SelfLogLevel();

namespace internal {
bool LevelOn(int rank);
// Writes the "file line:" location line, then text, to the self log.
void WriteAt(const std::source_location& loc, std::string text);
void WritePlain(std::string text);
[[noreturn]] void ExitFatal();
void TraceAt(const std::source_location& loc);
}  // namespace internal

// The first operand of a ...ln level function, with the place of the call:
// taking it is what lets the level functions be plain functions.
class Operand {
 public:
  template <typename T>
  Operand(const T& value, std::source_location loc = std::source_location::current())
      : value_(&value), put_([](std::ostream& os, const void* v) { os << *static_cast<const T*>(v); }),
        loc_(loc) {}

  const std::source_location& location() const { return loc_; }
  friend std::ostream& operator<<(std::ostream& os, const Operand& op) {
    op.put_(os, op.value_);
    return os;
  }

 private:
  const void* value_;
  void (*put_)(std::ostream&, const void*);
  std::source_location loc_;
};

namespace internal {

template <typename... Args>
void LevelFormat(int rank, bool located, bool fatal, const FormatString<Args...>& format,
                 const Args&... args) {
  if (!LevelOn(rank)) return;
  if (located) WriteAt(format.location(), Format(format, args...));
  else WritePlain(Format(format, args...));
  if (fatal) ExitFatal();
}

template <typename... Rest>
void LevelJoin(int rank, bool located, bool fatal, const Operand& first, const Rest&... rest) {
  if (!LevelOn(rank)) return;
  if (located) WriteAt(first.location(), JoinLine(first, rest...));
  else WritePlain(JoinLine(first, rest...));
  if (fatal) ExitFatal();
}

}  // namespace internal

// The level functions: Errorf("x %s", s) formats, Errorln(a, b) joins its
// operands with spaces. The located ones write the caller's "file line:"
// first. Fatalf and Fatalln end the process with status 10 after writing,
// unless the self log's level silences them; then they return.
template <typename... Args>
void Debugf(FormatString<Args...> format, const Args&... args) {
  internal::LevelFormat(0, false, false, format, args...);
}
template <typename... Rest>
void Debugln(Operand first, const Rest&... rest) {
  internal::LevelJoin(0, false, false, first, rest...);
}
template <typename... Args>
void Infof(FormatString<Args...> format, const Args&... args) {
  internal::LevelFormat(1, false, false, format, args...);
}
template <typename... Rest>
void Warnln(Operand first, const Rest&... rest) {
  internal::LevelJoin(2, true, false, first, rest...);
}
template <typename... Args>
void Errorf(FormatString<Args...> format, const Args&... args) {
  internal::LevelFormat(3, true, false, format, args...);
}
template <typename... Rest>
void Errorln(Operand first, const Rest&... rest) {
  internal::LevelJoin(3, true, false, first, rest...);
}
template <typename... Args>
void Fatalf(FormatString<Args...> format, const Args&... args) {
  internal::LevelFormat(4, true, true, format, args...);
}
template <typename... Rest>
void Fatalln(Operand first, const Rest&... rest) {
  internal::LevelJoin(4, true, true, first, rest...);
}

// Call tracing on standard error ("file:line----->function"). The switch is
// off and nothing turns it on; the calls mark the operations worth tracing.
inline void Trace(std::source_location loc = std::source_location::current()) {
  internal::TraceAt(loc);
}

}  // namespace support
