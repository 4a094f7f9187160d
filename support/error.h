// Errors are values: every fallible operation returns its result beside an
// Error, never throws.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace support {

// What kind of failure an Error is, for callers that act on it: they test
// the kind, never the wording of the message. Most errors are kOther: their
// message is all there is to them.
enum class ErrorKind : uint8_t {
  kOther,
  // A system call failed; Error::errnum says how.
  kSystem,
  // A host command could not be started (missing program, no permission,
  // a time-out already spent); errnum is set where the system said why.
  kStart,
  // A host command ended with a non-zero exit status.
  kExit,
  // A host command was ended by a signal that the runner did not send.
  kSignal,
  // A host command ran into its time-out and was killed with its group.
  kTimeout,
  // A host command printed more than its bound and was killed.
  kOverLimit,
  // The reader of a host command's output asked it to stop: not a fault of
  // the command.
  kStopped,
};

// One failure, described by its message text. The text is what reaches the
// self log or an RPC status, so it is written for an operator to read; kind
// and errnum are for the code.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  int errnum = 0;  // the errno behind it, 0 where there is none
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

// A failure of a given kind (and errno, where there is one).
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message, int errnum = 0) {
  return std::unexpected<Error>(Error{std::move(message), kind, errnum});
}

// The system's text for errno `err`, after `context` and ": " when context is
// not empty ("open /x: No such file or directory"); of kind kSystem, with
// errnum `err`.
Error ErrnoError(std::string_view context, int err);

}  // namespace support
