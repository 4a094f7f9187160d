// printf-style formatting into std::string, and the "operands joined" form of
// the ...ln functions.
#pragma once

#include <cstdarg>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/error.h"

namespace support {

// vsnprintf into a string; any length.
std::string Vsprintf(const char* format, va_list args);
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace internal {
// Turns an argument into something printf can take: strings and errors pass
// their C text, everything else passes through unchanged.
inline const char* PrintfArg(const std::string& s) { return s.c_str(); }
inline const char* PrintfArg(const Error& e) { return e.message.c_str(); }
template <typename T>
  requires std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_enum_v<T>
T PrintfArg(T v) {
  return v;
}
}  // namespace internal

// Format(fmt, args...): printf formatting that also takes std::string and
// Error for %s. With no arguments the format is returned unchanged, percent
// signs included, so a finished text can be passed as the format.
template <typename... Args>
std::string Format(const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format;
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return Sprintf(format, internal::PrintfArg(args)...);
#pragma GCC diagnostic pop
  }
}

// Every operand in its default text form, separated by single spaces, ended
// by a line feed.
template <typename... Args>
std::string JoinLine(const Args&... args) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " ") << args, first = false), ...);
  os << '\n';
  return os.str();
}

}  // namespace support
