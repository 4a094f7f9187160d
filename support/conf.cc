#include "support/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "support/stdlog.h"

namespace support {
namespace {

constexpr off_t kMaxConfSize = 5242880;

// Decodes the code point that starts at s[i]; len gets its byte count, 0 when
// the bytes there are not a valid sequence.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 0;
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  size_t n;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *len = n;
  return cp;
}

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

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forwards.
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t c = DecodeAt(s, start, &len);
    if (len == 0 || !IsUnicodeSpace(c)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: find the start of the last sequence (at most 4 bytes back).
  while (!s.empty()) {
    size_t back = 1;
    while (back < 4 && back < s.size() &&
           (static_cast<unsigned char>(s[s.size() - back]) & 0xC0) == 0x80) {
      back++;
    }
    size_t len;
    char32_t c = DecodeAt(s, s.size() - back, &len);
    if (len != back || !IsUnicodeSpace(c)) break;
    s.remove_suffix(back);
  }
  return s;
}

Result<std::string> Section::String() const {
  if (value_.empty()) return Fail("can't parse the string type");
  return value_;
}

Result<int64_t> Section::Int() const {
  std::string_view v = value_;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // Accumulate as unsigned magnitude so the most negative value still fits.
  uint64_t mag = 0;
  bool ok = !v.empty();
  for (char c : v) {
    if (c < '0' || c > '9' || mag > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
      ok = false;
      break;
    }
    mag = mag * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!ok || mag > limit) return Fail(value_ + "can't parse the Int type.");
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

Result<uint32_t> Section::UInt() const {
  uint64_t n = 0;
  bool ok = !value_.empty();
  for (char c : value_) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 4294967295u) {
      ok = false;
      break;
    }
  }
  if (!ok) return Fail(value_ + " can't parse the UInt type.");
  return static_cast<uint32_t>(n);
}

Result<bool> Section::Bool() const {
  StdPrintln(value_);
  if (value_ == "true") return true;
  if (value_ == "false") return false;
  return Fail(value_ + "can't parse the bool type.");
}

Conf Conf::NewConf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    StdFatal(" get conf info error:" + ErrnoError("stat " + path, errno).message);
  }
  if (st.st_size > kMaxConfSize) StdFatal("sysctlDefault size exceed limit");
  // Read-only: the file is never written, and a read-only /etc must not
  // keep the daemon from starting.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) StdFatal(ErrnoError("open " + path, errno).message);
  return Conf(std::move(fd));
}

Conf::Conf(Fd fd) : fd_(std::move(fd)) { secs_.reserve(50); }

Conf::Conf(Conf&& other) noexcept = default;

Conf::~Conf() { Close(); }

void Conf::Close() { fd_.Reset(); }

void Conf::AddLine(std::string_view line) {
  if (!line.empty() && line[0] == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) return;
  std::string key(TrimSpace(line.substr(0, eq)));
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
    if (n == 0) return;  // an unterminated last line is dropped
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      AddLine(std::string_view(pending).substr(start, nl + 1 - start));
    }
    pending.erase(0, start);
  }
}

Section Conf::GetSection(const std::string& key) const {
  auto it = secs_.find(key);
  return it == secs_.end() ? Section() : it->second;
}

}  // namespace support
