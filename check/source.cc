#include "check/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "check/command.h"

namespace check {

support::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::ErrnoError("open " + path, errno));
  std::string text;
  char buf[16384];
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

Source FileSource(std::string path) {
  return [path = std::move(path)] { return ReadWholeFile(path); };
}

Source CommandSource(std::chrono::nanoseconds timeout, std::string name,
                     std::vector<std::string> args) {
  return [timeout, name = std::move(name), args = std::move(args)] {
    return TickerCommand(timeout, name, args);
  };
}

Source CatSource(std::string path) {
  return [path = std::move(path)] { return CommandStdout("cat", {path}); };
}

Source TextSource(std::string text) {
  return [text = std::move(text)]() -> support::Result<std::string> { return text; };
}

Source FailingSource(std::string message) {
  return [message = std::move(message)]() -> support::Result<std::string> {
    return support::Fail(message);
  };
}

}  // namespace check
