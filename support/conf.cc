/*
 * Reads a flat key = value file once at start-up. NewConf checks the file's size with stat and
 * opens it read-only, ending the process on any failure. Load then reads it in blocks and passes
 * each complete line to AddLine, which trims key and value and stores them in a hash map, so a
 * later key replaces an earlier one. Callers fetch a Section by key; its conversions report bad
 * values as Result errors that quote the value, instead of ending the process.
 */
#include "support/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/number.h"
#include "support/quote.h"
#include "support/stdlog.h"
#include "support/utf8.h"

namespace support {
namespace {

// A value from the file as it is echoed on standard error: one line, at
// most 256 bytes of it, control and non-UTF-8 bytes escaped.
std::string Quoted(const std::string& value) { return QuoteOutside(value, 256); }

// NewConf rejects a file larger than this; a file of exactly this size is accepted.
constexpr off_t kMaxConfSize = 5242880;

// The ASCII white space characters, NEL, no-break space, the line and paragraph separators, a few
// other space separators, and the run 0x2000 to 0x200A.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// Trimming stops at the first invalid sequence from either end, so malformed bytes and everything
// inside them are kept.
std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forwards.
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s.substr(start));
    if (!r.valid || !IsUnicodeSpace(r.rune)) break;
    start += r.size;
  }
  s.remove_prefix(start);
  // Trailing: find the start of the last sequence (at most 4 bytes back).
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to reach a lead byte; for a trailing E3 80 80
    // back ends at 3.
    size_t back = 1;
    while (back < 4 && back < s.size() &&
           (static_cast<unsigned char>(s[s.size() - back]) & 0xC0) == 0x80) {
      back++;
    }
    Rune r = DecodeRune(s.substr(s.size() - back));
    // A size that differs from back means the sequence does not end exactly at the end of s, as
    // with a lone continuation byte, so trimming stops there.
    if (!r.valid || r.size != back || !IsUnicodeSpace(r.rune)) break;
    s.remove_suffix(back);
  }
  return s;
}

// A missing key also lands here, because GetSection returns an empty Section for it.
Result<std::string> Section::String() const {
  if (value_.empty()) return Fail("can't parse the string type");
  return value_;
}

Result<int64_t> Section::Int() const {
  auto n = ParseInt64(value_);
  if (!n) return Fail(Quoted(value_) + "can't parse the Int type.");
  return *n;
}

Result<uint32_t> Section::UInt() const {
  auto n = ParseUint32(value_);
  if (!n) return Fail(Quoted(value_) + " can't parse the UInt type.");
  return *n;
}

Result<bool> Section::Bool() const {
  // The raw value is logged before the comparison, whatever its outcome.
  StdPrintln(Quoted(value_));
  if (value_ == "true") return true;
  if (value_ == "false") return false;
  return Fail(Quoted(value_) + "can't parse the bool type.");
}

Conf Conf::NewConf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    StdFatal(" get conf info error:" + ErrnoError("stat " + path, errno).message);
  }
  // The comparison is strict, so a file of exactly 5,242,880 bytes passes.
  if (st.st_size > kMaxConfSize) StdFatal("sysctlDefault size exceed limit");
  // Read-only: the file is never written, and a read-only /etc must not
  // keep the daemon from starting.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) StdFatal(ErrnoError("open " + path, errno).message);
  return Conf(std::move(fd));
}

// Reserves room for about 50 entries up front.
Conf::Conf(Fd fd) : fd_(std::move(fd)) { secs_.reserve(50); }

Conf::Conf(Conf&& other) noexcept = default;

Conf::~Conf() { Close(); }

void Conf::Close() { fd_.Reset(); }

void Conf::AddLine(std::string_view line) {
  // Only byte 0 is checked: "  #k=x" is stored as key "#k" once the key is trimmed.
  if (!line.empty() && line[0] == '#') return;
  size_t eq = line.find('=');
  // Any second '=' skips the whole line, so a value can never contain '='.
  if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) return;
  std::string key(TrimSpace(line.substr(0, eq)));
  // A key may be empty: "=x" is stored under "".
  secs_.insert_or_assign(std::move(key), Section(std::string(TrimSpace(line.substr(eq + 1)))));
}

void Conf::Load() {
  if (!fd_.valid()) return;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      StdPrintln(ErrnoError("read", errno).message);
      return;
    }
    // Bytes still in pending with no line feed are discarded.
    if (n == 0) return;  // an unterminated last line is dropped
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // Each slice keeps its trailing '\n', which TrimSpace strips from the value. A line split
    // across two reads waits in pending until its line feed arrives.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      AddLine(std::string_view(pending).substr(start, nl + 1 - start));
    }
    // Keeps only the unfinished tail for the next read.
    pending.erase(0, start);
  }
}

Section Conf::GetSection(const std::string& key) const {
  auto it = secs_.find(key);
  // Returns a copy. A missing key and an empty value look alike here; Has tells them apart.
  return it == secs_.end() ? Section() : it->second;
}

bool Conf::Has(const std::string& key) const { return secs_.contains(key); }

}  // namespace support
