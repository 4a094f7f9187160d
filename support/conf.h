// A reader for flat files of key = value lines, used once at start-up.
//
// Format: lines end with a line feed (a last line without one is not read).
// A line whose very first byte is '#' is a comment. Any other line holding
// exactly one '=' is an entry; the key and value are trimmed of Unicode white
// space (so CR LF files read like LF files). Lines with no '=' or with two or
// more are skipped silently. There is no quoting or escaping, keys are
// case-sensitive, and a later entry for a key replaces an earlier one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/error.h"
#include "support/fd.h"

namespace support {

// Unicode white space trimmed from both ends of UTF-8 text: ASCII space, tab,
// LF, VT, FF, CR, U+0085, U+00A0 and the Unicode space separators.
std::string_view TrimSpace(std::string_view s);

// One value as text, with its conversions. The error texts are shown to the
// operator as they are.
class Section {
 public:
  Section() = default;
  explicit Section(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }

  // The value; the empty value fails with "can't parse the string type".
  Result<std::string> String() const;
  // A decimal integer with an optional sign, in the signed 64-bit range.
  // Fails with the value followed by "can't parse the Int type.".
  Result<int64_t> Int() const;
  // Digits only, at most 4294967295. Fails with the value followed by
  // " can't parse the UInt type.".
  Result<uint32_t> UInt() const;
  // Writes the raw value to the standard logger on every call; then "true"
  // or "false" exactly. Fails with the value followed by
  // "can't parse the bool type.".
  Result<bool> Bool() const;

 private:
  std::string value_;
};

class Conf {
 public:
  // Opens path for reading. Ends the process with exit status 1 and a line on
  // the standard logger when the file cannot be examined
  // (" get conf info error:" then the system's text), is larger than
  // 5,242,880 bytes, or cannot be opened.
  static Conf NewConf(const std::string& path);

  Conf(Conf&& other) noexcept;
  Conf& operator=(Conf&&) = delete;
  ~Conf();

  // Reads every entry from the current position to the end. A read error
  // other than end of file is written to the standard logger; the entries
  // read before it stay.
  void Load();

  // The value stored for key, or the empty value.
  Section GetSection(const std::string& key) const;

  // Whether the file has an entry for key, even one with an empty value.
  bool Has(const std::string& key) const;

  // Closes the file; the entries stay readable. Safe to call twice.
  void Close();

  // Parses one line (without its line feed) into the table, as Load does.
  void AddLine(std::string_view line);

 private:
  explicit Conf(Fd fd);

  Fd fd_;
  std::unordered_map<std::string, Section> secs_;
};

}  // namespace support
