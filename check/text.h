// Text helpers shared by the checks' parsers: lines, fields, the numbers
// that /proc files and tools print (read by support/number.h), and the
// thresholds made from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace check {

// What to do with a last line that has no line feed. Most tools' output is
// read by a line reader that drops it (sysctl -a, ethtool -S, route -n,
// iptables, tc); softnet_stat is read whole and counts it.
enum class LastLine {
  kSkipUnterminated,
  kKeepUnterminated,
};

// The lines of text, each with its line feed (a kept unterminated last line
// has none). The views point into text.
std::vector<std::string_view> Lines(std::string_view text, LastLine last);

// Calls fn(line) for each line as Lines would give it, without building the
// list. Stops early when fn returns false.
template <typename Fn>
void ForEachLine(std::string_view text, LastLine last, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      if (last == LastLine::kKeepUnterminated) fn(text);
      return;
    }
    if (!fn(text.substr(0, nl + 1))) return;
    text.remove_prefix(nl + 1);
  }
}

// Cuts text that arrives in pieces (a command's output as the pipe gives
// it) into the lines that ForEachLine would give for the whole text. A
// line that spans pieces is put together in a buffer of its own; every
// other line is a view into the piece it came in, valid during the call.
class LineSplitter {
 public:
  // Calls fn(line) for every line that piece completes, each with its line
  // feed. Once fn returns false, this call and every later one returns
  // false without calling fn again.
  template <typename Fn>
  bool Feed(std::string_view piece, Fn&& fn) {
    if (stopped_) return false;
    while (!piece.empty()) {
      const size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(piece);
        return true;
      }
      std::string_view line = piece.substr(0, nl + 1);
      if (!partial_.empty()) {
        partial_.append(line);
        line = partial_;
      }
      piece.remove_prefix(nl + 1);
      const bool more = fn(line);
      partial_.clear();
      if (!more) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }

  // At the end of the text: the last line if it had no line feed (empty
  // when the text ended with one), for a reader that keeps it.
  std::string_view Unterminated() const { return stopped_ ? std::string_view() : std::string_view(partial_); }

 private:
  std::string partial_;
  bool stopped_ = false;
};

// line without its final line feed, if it has one.
std::string_view Chomp(std::string_view line);

// The most of one line of a tool's output that goes into a self-log line.
inline constexpr size_t kQuotedLine = 256;

// A line of a tool's output as it may go into the self log: its text
// escaped and cut as support::QuoteOutside does at kQuotedLine bytes, with
// its own final line feed, if it had one, kept after it. An ordinary line
// comes out as it went in.
std::string OutsideLine(std::string_view line);

// White space as the tools' columns are separated: blank, tab, line feed,
// carriage return, vertical tab and form feed.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Calls fn(field) for each field of line split at runs of white space, in
// order, without building a list; leading and trailing white space give no
// empty fields. Stops early when fn returns false.
template <typename Fn>
void ForEachField(std::string_view line, Fn&& fn) {
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && IsSpace(line[pos])) pos++;
    if (pos == line.size()) return;
    size_t end = pos;
    while (end < line.size() && !IsSpace(line[end])) end++;
    if (!fn(line.substr(pos, end - pos))) return;
    pos = end;
  }
}

// The fields of line, as ForEachField walks them.
std::vector<std::string_view> Fields(std::string_view line);

// Field i (from 0) of line split as Fields does, without building the list.
std::optional<std::string_view> Field(std::string_view line, size_t i);

// The number that cat printed for a /proc value (or `wc -l` for a count):
// the output less its final line feed, read by support::ParseInt64. Output without a
// line feed is read whole; empty output is an error.
support::Result<int64_t> ParseCatNumber(std::string_view output);

// max * fraction, truncated toward zero: the "nearly full" mark of a
// threshold check (max 7 at 0.8 gives 5, max 128 at 0.9 gives 115).
int64_t NearMark(int64_t max, double fraction);

// A number read from the host that may never have been read: none until the
// first successful read, then the last good value. A limit that could not
// be read is unknown, not 0, so a check never calls a table "full, 0 of 0"
// on a host that lacks the file. Stored and loaded whole from any thread.
class Reading {
 public:
  void Store(int64_t v) {
    value_.store(v);
    read_.store(true);
  }
  std::optional<int64_t> Load() const {
    if (!read_.load()) return std::nullopt;
    return value_.load();
  }

 private:
  std::atomic<int64_t> value_{0};
  std::atomic<bool> read_{false};
};

}  // namespace check
