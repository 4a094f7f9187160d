#include "check/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "check/command.h"
#include "check/text.h"
#include "support/fd.h"
#include "support/logger.h"
#include "support/quote.h"

namespace check {

support::Result<std::string> ReadWholeFile(const std::string& path) {
  support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(support::ErrnoError("open " + path, errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(support::ErrnoError("read " + path, errno));
    if (got == 0) return text;
    text.append(buf, static_cast<size_t>(got));
  }
}

Source FileSource(std::string path) {
  return [path = std::move(path)] { return ReadWholeFile(path); };
}

Source CommandSource(std::chrono::nanoseconds timeout, std::string name,
                     std::vector<std::string> args, size_t maxOutput) {
  return [timeout, name = std::move(name), args = std::move(args), maxOutput] {
    return TickerCommand(timeout, name, args, maxOutput);
  };
}

Source CatSource(std::string path, std::chrono::nanoseconds timeout) {
  return [path = std::move(path), timeout] {
    return TickerCommand(timeout, "cat", {path}, kNumberOutputLimit);
  };
}

Source TextSource(std::string text) {
  return [text = std::move(text)]() -> support::Result<std::string> { return text; };
}

Source FailingSource(std::string message) {
  return [message = std::move(message)]() -> support::Result<std::string> {
    return support::Fail(message);
  };
}

namespace {

// The text of source, or nothing once why not is in the self log at loc.
std::optional<std::string> ReadText(const Source& source, const std::source_location& loc) {
  auto output = source();
  if (!output) {
    support::Errorln(support::Operand(output.error(), loc));
    return std::nullopt;
  }
  return std::move(*output);
}

}  // namespace

std::optional<int64_t> ReadNumber(const Source& source, std::source_location loc) {
  // The self-log lines name the caller's place, not this one.
  auto output = ReadText(source, loc);
  if (!output) return std::nullopt;
  auto value = ParseCatNumber(*output);
  if (!value) {
    support::Errorln(support::Operand(value.error(), loc), support::QuoteOutside(*output, kQuotedLine));
    return std::nullopt;
  }
  return *value;
}

std::optional<int64_t> ReadNumber(const Source& source, std::string_view label,
                                  std::source_location loc) {
  auto output = ReadText(source, loc);
  if (!output) return std::nullopt;
  auto value = ParseCatNumber(*output);
  if (!value) {
    support::Errorln(support::Operand(label, loc), value.error());
    return std::nullopt;
  }
  return *value;
}

std::optional<int64_t> ReadFileNumber(const Source& source, std::string_view file,
                                      std::source_location loc) {
  auto output = ReadText(source, loc);
  if (!output) return std::nullopt;
  auto value = ParseCatNumber(*output);
  if (!value) {
    support::Errorln(support::Operand(std::string(file) + ":", loc), value.error(),
                     support::QuoteOutside(*output, kQuotedLine));
    return std::nullopt;
  }
  return *value;
}

}  // namespace check
