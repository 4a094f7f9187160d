// printf-style formatting into std::string, and the "operands joined" form of
// the ...ln functions.
#pragma once

#include <cstdarg>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/args.h>
#include <fmt/printf.h>

#include "support/error.h"

namespace support {

// vsnprintf into a string; any length. For the daemon's own fixed formats,
// which the compiler checks against their arguments.
std::string Vsprintf(const char* format, va_list args);
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace internal {
// The argument as fmt's printf takes it: an Error is its message, anything
// else passes through.
inline const std::string& FormatArg(const Error& e) { return e.message; }
template <typename T>
const T& FormatArg(const T& v) {
  return v;
}

// The default text form of a value, for "%v": a number in decimal, text as
// it is, an Error as its message.
template <typename T>
std::string DefaultForm(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.message;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1 && !std::is_same_v<T, char>) {
    return std::to_string(static_cast<int>(v));  // a byte is a number, not a letter
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}

// For each conversion of a printf format in argument order, whether it is
// "%v"; and the format with every "%v" turned into "%s". "%%" converts
// nothing; a "*" width or precision takes an argument of its own.
struct VerbScan {
  std::string format;
  std::vector<bool> isV;
  std::vector<size_t> letterAt;  // per argument, where its letter is in format; npos for "*"
};
VerbScan ScanVerbs(const char* format);

}  // namespace internal

// Format(fmt, args...): printf-style formatting that knows each argument's
// type, so "%d" prints any integer (a 64-bit counter included) and "%s"
// takes std::string, string_view, C text and Error. "%v" prints a value in
// its default form (numbers in decimal, text as it is). With no arguments
// the format is returned unchanged, percent signs included, so a finished
// text can be passed as the format. A format that does not fit its
// arguments never throws: the raw format comes back instead.
template <typename... Args>
std::string Format(const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format;
  } else {
    try {
      internal::VerbScan scan = internal::ScanVerbs(format);
      fmt::dynamic_format_arg_store<fmt::printf_context> store;
      size_t i = 0;
      auto push = [&](const auto& arg) {
        using T = std::decay_t<decltype(arg)>;
        if (i < scan.isV.size() && scan.isV[i]) {
          store.push_back(internal::DefaultForm(arg));
        } else {
          // printf's %d would print an unsigned counter above INT64_MAX as
          // negative; its value is what the text must show.
          if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
            if (i < scan.letterAt.size() && scan.letterAt[i] != std::string::npos) {
              char& letter = scan.format[scan.letterAt[i]];
              if (letter == 'd' || letter == 'i') letter = 'u';
            }
          }
          store.push_back(internal::FormatArg(arg));
        }
        i++;
      };
      (push(args), ...);
      return fmt::vsprintf(fmt::string_view(scan.format), store);
    } catch (const std::exception&) {
      return format;
    }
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
