// Errors are values: every fallible operation returns its result beside an
// Error, never throws.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace support {

// One failure, described by its message text. The text is what reaches the
// self log or an RPC status, so it is written for an operator to read.
struct Error {
  std::string message;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }

// A value or the Error that stopped it: std::expected, but one a caller
// cannot drop without a word. A result that is deliberately not looked at is
// cast to void where it is dropped, with the reason beside it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// What an operation that yields nothing returns: an empty Result.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The system's text for errno `err`, after `context` and ": " when context is
// not empty ("open /x: No such file or directory").
Error ErrnoError(std::string_view context, int err);

}  // namespace support
