/*
 * Writes log lines to standard error: each line copies the shared prefix and date setting under
 * formMu, adds a time stamp, the message and a line feed, and goes out through WriteAll.
 */
#include "support/stdlog.h"

#include <unistd.h>

#include "support/clock.h"
#include "support/date.h"
#include "support/mutex.h"

namespace support {
namespace {

Mutex formMu;
std::string formPrefix GUARDED_BY(formMu);
bool formWithDate GUARDED_BY(formMu) = true;

// A short write drops the bytes already written and loops for the rest; any error but EINTR
// abandons the line.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetStdLogForm(std::string prefix, bool withDate) {
  MutexLock lock(formMu);
  formPrefix = std::move(prefix);
  formWithDate = withDate;
}

void StdPrintln(std::string_view msg) {
  std::string line;
  bool withDate;
  {
    // Copies the settings under the lock, so formatting and writing run unlocked.
    MutexLock lock(formMu);
    line = formPrefix;
    withDate = formWithDate;
  }
  line += FormatLocal(GetClock().Now(), withDate ? "%Y/%m/%d %H:%M:%S " : "%H:%M:%S ");
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

void StdFatal(std::string_view msg) {
  StdPrintln(msg);
  ::_exit(1);
}

}  // namespace support
