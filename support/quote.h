// Text from outside the daemon (a tool's output, a caller's date, a value
// from the configuration file) made fit for one line of a log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// text with every byte that could break or forge a log line written out:
// control bytes (below 0x20, and 0x7f), the bytes of the C1 controls
// (U+0080 to U+009F, "\xc2\x9b" for U+009B) and bytes that are not part of
// a valid UTF-8 sequence become "\xNN", a backslash becomes "\\"; line feed,
// carriage return and tab read "\n", "\r" and "\t". Valid UTF-8 text is
// kept as it is. Only the first maxBytes bytes of text are looked at; when
// text is longer, "..." follows what was kept, so a reader can tell a cut
// from the end. The result never holds a line feed.
std::string QuoteOutside(std::string_view text, size_t maxBytes);

}  // namespace support
