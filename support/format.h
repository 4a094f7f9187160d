// printf-style formatting into std::string, and the "operands joined" form of
// the ...ln functions.
#pragma once

#include <cstdarg>
#include <source_location>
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

// The kind of argument a conversion letter takes.
enum class ArgKind { kInteger, kChar, kText, kFloat, kPointer, kOther };

template <typename T>
consteval ArgKind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, char>) {
    return ArgKind::kChar;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return ArgKind::kInteger;
  } else if constexpr (std::is_floating_point_v<U>) {
    return ArgKind::kFloat;
  } else if constexpr (std::is_same_v<U, Error> || std::is_convertible_v<const U&, std::string_view>) {
    return ArgKind::kText;
  } else if constexpr (std::is_pointer_v<U>) {
    return ArgKind::kPointer;
  } else {
    return ArgKind::kOther;
  }
}

// Not constexpr: reaching one while a format is checked stops the compile,
// and the function's name says why.
void format_has_more_conversions_than_arguments();
void format_has_fewer_conversions_than_arguments();
void format_conversion_does_not_fit_its_argument();
void format_has_an_unknown_conversion_letter();
void format_ends_inside_a_conversion();

// Checks a printf format against the kinds of its arguments, in order:
// %d %i %u %x %X %o take an integer (or a char), %c a char or an integer,
// %s text or an Error, %f %g %e (and capitals, %a) a floating number, %p a
// pointer, %v anything; "*" as width or precision takes an integer; "%%"
// takes nothing.
consteval void CheckFormat(std::string_view f, const ArgKind* kinds, size_t count) {
  size_t next = 0;
  auto take = [&](bool fits) {
    if (next >= count) format_has_more_conversions_than_arguments();
    next++;
    if (!fits) format_conversion_does_not_fit_its_argument();
  };
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') continue;
    i++;
    if (i == f.size()) format_ends_inside_a_conversion();
    if (f[i] == '%') continue;
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '*') {
        take(next < count && kinds[next] == ArgKind::kInteger);
      } else if (std::string_view("-+ #0123456789.hlLqjzt").find(c) == std::string_view::npos) {
        break;
      }
    }
    if (i == f.size()) format_ends_inside_a_conversion();
    ArgKind k = next < count ? kinds[next] : ArgKind::kOther;
    switch (f[i]) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
        take(k == ArgKind::kInteger || k == ArgKind::kChar);
        break;
      case 's':
        take(k == ArgKind::kText);
        break;
      case 'f': case 'F': case 'g': case 'G': case 'e': case 'E': case 'a': case 'A':
        take(k == ArgKind::kFloat);
        break;
      case 'p':
        take(k == ArgKind::kPointer);
        break;
      case 'v':
        take(true);
        break;
      default:
        format_has_an_unknown_conversion_letter();
    }
  }
  if (next != count) format_has_fewer_conversions_than_arguments();
}

}  // namespace internal

// A printf format checked, when the program is compiled, against the types
// of the arguments that follow it (see internal::CheckFormat), together with
// the place of the call that wrote it. Only a constant text converts; a text
// made at run time is passed as the argument of "%s". A format without
// arguments is a finished text and is not read for conversions.
template <typename... Args>
class BasicFormat {
 public:
  consteval BasicFormat(const char* text, std::source_location loc = std::source_location::current())
      : text_(text), loc_(loc) {
    // With no arguments the text is finished and printed as it is, percent
    // signs included.
    if constexpr (sizeof...(Args) > 0) {
      constexpr internal::ArgKind kinds[] = {internal::KindOf<Args>()...};
      internal::CheckFormat(std::string_view(text), kinds, sizeof...(Args));
    }
  }

  const char* get() const { return text_; }
  const std::source_location& location() const { return loc_; }

 private:
  const char* text_;
  std::source_location loc_;
};

template <typename... Args>
using FormatString = BasicFormat<std::type_identity_t<Args>...>;

namespace internal {

// Format's work, on a format nobody has checked: one that does not fit its
// arguments never throws, the raw format comes back instead.
template <typename... Args>
std::string FormatUnchecked(const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format;
  } else {
    try {
      VerbScan scan = ScanVerbs(format);
      fmt::dynamic_format_arg_store<fmt::printf_context> store;
      size_t i = 0;
      auto push = [&](const auto& arg) {
        using T = std::decay_t<decltype(arg)>;
        if (i < scan.isV.size() && scan.isV[i]) {
          store.push_back(DefaultForm(arg));
        } else {
          // printf's %d would print an unsigned counter above INT64_MAX as
          // negative; its value is what the text must show.
          if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
            if (i < scan.letterAt.size() && scan.letterAt[i] != std::string::npos) {
              char& letter = scan.format[scan.letterAt[i]];
              if (letter == 'd' || letter == 'i') letter = 'u';
            }
          }
          store.push_back(FormatArg(arg));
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

}  // namespace internal

// Format(fmt, args...): printf-style formatting that knows each argument's
// type, so "%d" prints any integer (a 64-bit counter included) and "%s"
// takes std::string, string_view, C text and Error. "%v" prints a value in
// its default form (numbers in decimal, text as it is). With no arguments
// the format is returned unchanged, percent signs included. The format is
// checked against the arguments when compiling.
template <typename... Args>
std::string Format(FormatString<Args...> format, const Args&... args) {
  return internal::FormatUnchecked(format.get(), args...);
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
