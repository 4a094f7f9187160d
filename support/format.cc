/*
 * Formats text with the C library, turns an errno into a kSystem Error, and rewrites formats for
 * the fmt-based formatter. Sprintf collects its arguments and passes them to Vsprintf. ScanVerbs
 * walks a format once and records, for each argument consumed, whether it is "%v" and where its
 * conversion letter ended up.
 */
#include "support/format.h"

#include <cstdio>
#include <cstring>

namespace support {

Error ErrnoError(std::string_view context, int err) {
  std::string text(context);
  // An empty context yields only the system's text, with no leading ": ".
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error{std::move(text), ErrorKind::kSystem, err};
}

std::string Vsprintf(const char* format, va_list args) {
  va_list copy;
  // vsnprintf consumes a va_list, so the measuring call uses a copy and args stays usable for the
  // second call.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // For a 300-character result, n is 300, which does not fit in 256, so a 301-byte string holds
  // the terminating NUL and is then cut back to 300.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = Vsprintf(format, args);
  va_end(args);
  return out;
}

namespace internal {

VerbScan ScanVerbs(const char* format) {
  VerbScan scan;
  std::string_view f = format;
  scan.format.reserve(f.size());
  for (size_t i = 0; i < f.size(); i++) {
    scan.format.push_back(f[i]);
    if (f[i] != '%') continue;
    if (i + 1 < f.size() && f[i + 1] == '%') {
      scan.format.push_back('%');
      i++;
      continue;
    }
    // Flags, width, precision and length up to the conversion letter.
    size_t j = i + 1;
    for (; j < f.size(); j++) {
      char c = f[j];
      // A "*" consumes an argument of its own, so it gets an entry with npos because it has no
      // letter to rewrite.
      if (c == '*') {
        scan.isV.push_back(false);
        scan.letterAt.push_back(std::string::npos);
      } else if (std::string_view("-+ #0123456789.hlLqjzt").find(c) == std::string_view::npos) {
        break;
      }
      scan.format.push_back(c);
    }
    // A format that ends inside a conversion, such as "trailing %", adds no entry for it.
    if (j == f.size()) break;
    scan.isV.push_back(f[j] == 'v');
    scan.letterAt.push_back(scan.format.size());
    // Example: "%d %v" gives format "%d %s", isV {false, true} and letterAt {1, 4}.
    scan.format.push_back(f[j] == 'v' ? 's' : f[j]);
    i = j;
  }
  return scan;
}

}  // namespace internal
}  // namespace support
