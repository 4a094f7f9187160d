/*
 * Builds Sources as lambdas that hold their arguments by value, so each call reads afresh: a file
 * read in-process, a command or cat run through TickerCommand, canned text or a canned failure.
 * The three number readers share ReadText, which writes a failed reading to the self log and gives
 * nothing, and then parse with ParseCatNumber. They differ only in how a parse error is written.
 * Each passes the caller's source_location, so the log lines name the caller's place.
 */
#include "check/source.h"

#include "check/ticker.h"
#include "check/text.h"
#include "support/file.h"
#include "support/logger.h"
#include "support/quote.h"

namespace check {

Source FileSource(std::string path) {
  return [path = std::move(path)] { return support::ReadFile(path); };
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
  // The captured text is const in this lambda, so each call returns a copy and the source can be
  // called any number of times.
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
  // Moving the text out of the local result avoids copying the whole output.
  return std::move(*output);
}

}  // namespace

std::optional<int64_t> ReadNumber(const Source& source, std::source_location loc) {
  // The self-log lines name the caller's place, not this one.
  auto output = ReadText(source, loc);
  if (!output) return std::nullopt;
  auto value = ParseCatNumber(*output);
  if (!value) {
    // The unparsed output follows the error, quoted by QuoteOutside and bounded by kQuotedLine.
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
    // The label stands in for the output, which is not written here.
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
    // The file name with a colon comes first, so the line reads "FILE: error: OUTPUT".
    support::Errorln(support::Operand(std::string(file) + ":", loc), value.error(),
                     support::QuoteOutside(*output, kQuotedLine));
    return std::nullopt;
  }
  return *value;
}

}  // namespace check
