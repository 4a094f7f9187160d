#include "client/output.h"

#include "support/format.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "vt/module.h"

namespace client {

namespace {

constexpr std::string_view Indent = "         ";  // under the text after "warning  "

// How much of a failed call's message and socket path is shown.
constexpr size_t kMessageBytes = 1024;

// The table row of `mod`, or null when the module is 0 or beyond the table.
const vt::Module* Row(uint32_t mod) {
  if (mod == 0 || mod >= vt::ModCount || vt::Modules[mod].level == 0) return nullptr;
  return &vt::Modules[mod];
}

std::string ModuleName(uint32_t mod) {
  if (const vt::Module* row = Row(mod)) return std::string(row->name);
  return support::Format("module %u", mod);
}

// What a detect call shows in place of the level for the findings that
// describe the path rather than a fault of the host; "" for the others.
std::string_view PathWord(uint32_t mod) {
  switch (vt::ModRole(mod)) {
    case vt::PathRole::kRoute:
      return "route";
    case vt::PathRole::kReply:
      return "reply";
    default:
      return "";
  }
}

constexpr std::string_view PathColour = "\x1b[1;32m";

std::string_view ColourOf(int32_t level) {
  switch (level) {
    case vt::LevelError:
      return "\x1b[1;31m";
    case vt::LevelWarning:
      return "\x1b[1;33m";
    case vt::LevelInfo:
      return "\x1b[1;36m";
    default:
      return "";
  }
}

// The detail for a terminal: no trailing line feeds, continuation lines
// indented, control characters spelled out.
std::string Displayed(std::string_view detail) {
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
  std::string out;
  for (char c : TerminalText(detail)) {
    out += c;
    if (c == '\n') out += Indent;
  }
  return out;
}

std::string ErrorJson(const CallError& error) {
  return "{\"code\": " + JsonString(error.code) + ", \"message\": " + JsonString(error.message) + "}";
}

}  // namespace

std::string TerminalText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto spell = [&out](std::string_view raw) {
    for (unsigned char c : raw) out += support::Format("\\x%02x", c);
  };
  while (!bytes.empty()) {
    const unsigned char c = static_cast<unsigned char>(bytes[0]);
    size_t n = 1;
    if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      spell(bytes.substr(0, 1));
    } else if (const support::Rune r = support::DecodeRune(bytes); !r.valid) {
      spell(bytes.substr(0, 1));
    } else {
      // U+0080 to U+009F are the C1 controls: U+009B alone opens a control
      // sequence on many terminals, as ESC [ does.
      n = r.size;
      if (r.rune < 0xa0) {
        spell(bytes.substr(0, n));
      } else {
        out.append(bytes.substr(0, n));
      }
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string FormatFinding(const Finding& finding, bool colour, bool path) {
  const vt::Module* row = Row(finding.mod);
  int32_t level = row ? row->level : 0;
  std::string_view name = vt::LevelName(level);
  std::string_view paint = ColourOf(level);
  if (std::string_view word = path ? PathWord(finding.mod) : ""; !word.empty()) {
    name = word;
    paint = PathColour;
  }
  std::string out;
  if (colour && !paint.empty()) {
    out += paint;
    out += name;
    out += "\x1b[0m";
  } else {
    out += name;
  }
  out.append(Indent.size() - name.size(), ' ');
  out += ModuleName(finding.mod);
  if (std::string text = Displayed(finding.detail); !text.empty()) {
    out += ": ";
    out += text;
  }
  out += '\n';
  if (row && !row->brief.empty()) {
    out += Indent;
    out += row->brief;
    out += '\n';
  }
  if (row && !row->ref.empty()) {
    out += Indent;
    out += "Reference: ";
    out += row->ref;
    out += '\n';
  }
  return out;
}

std::string FormatSummary(std::span<const Finding> findings, bool path) {
  if (findings.empty()) return "No findings.\n";
  size_t errors = 0, warnings = 0, infos = 0, others = 0, routes = 0, replies = 0;
  for (const Finding& f : findings) {
    if (path && vt::ModRole(f.mod) == vt::PathRole::kRoute) {
      ++routes;
      continue;
    }
    if (path && vt::ModRole(f.mod) == vt::PathRole::kReply) {
      ++replies;
      continue;
    }
    switch (vt::ModLevel(f.mod)) {
      case vt::LevelError:
        ++errors;
        break;
      case vt::LevelWarning:
        ++warnings;
        break;
      case vt::LevelInfo:
        ++infos;
        break;
      default:
        ++others;
    }
  }
  std::string out = support::Format("%zu finding%s:", findings.size(), findings.size() == 1 ? "" : "s");
  const char* sep = " ";
  auto part = [&](size_t n, const char* one, const char* many) {
    if (n == 0) return;
    out += support::Format("%s%zu %s", sep, n, n == 1 ? one : many);
    sep = ", ";
  };
  part(errors, "error", "errors");
  part(warnings, "warning", "warnings");
  part(infos, "info", "info");
  part(others, "other", "others");
  part(routes, "route", "routes");
  part(replies, "reply", "replies");
  out += ".\n";
  return out;
}

std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    unsigned char c = static_cast<unsigned char>(bytes[0]);
    size_t n = 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += support::Format("\\u%04x", c);
        } else if (support::Rune r = support::DecodeRune(bytes); !r.valid) {
          out += "\\ufffd";
        } else {
          n = r.size;
          out.append(bytes.substr(0, n));
        }
    }
    bytes.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string FindingsJson(std::span<const Finding> findings, const CallError* error) {
  std::string out = "{\n  \"findings\": [";
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const vt::Module* row = Row(f.mod);
    out += i == 0 ? "\n" : ",\n";
    out += support::Format("    {\"id\": %d, \"mod\": %u, \"name\": ", f.id, f.mod);
    out += JsonString(row ? row->name : "");
    out += ", \"level\": ";
    out += JsonString(vt::LevelName(row ? row->level : 0));
    out += ", \"detail\": ";
    out += JsonString(f.detail);
    out += ", \"brief\": ";
    out += JsonString(row ? row->brief : "");
    out += ", \"ref\": ";
    out += JsonString(row ? row->ref : "");
    out += "}";
  }
  out += findings.empty() ? "]" : "\n  ]";
  if (error) out += ",\n  \"error\": " + ErrorJson(*error);
  out += "\n}\n";
  return out;
}

std::string HistoryJson(int32_t level, std::string_view date, std::string_view log,
                        const CallError* error) {
  std::string out = "{\n  \"level\": " + JsonString(vt::LevelName(level));
  out += ",\n  \"date\": " + JsonString(date);
  out += ",\n  \"log\": " + JsonString(log);
  if (error) out += ",\n  \"error\": " + ErrorJson(*error);
  out += "\n}\n";
  return out;
}

int ExitStatus(std::span<const Finding> findings) {
  int status = ExitNothingWorse;
  for (const Finding& f : findings) {
    int32_t level = vt::ModLevel(f.mod);
    if (level == vt::LevelError) return ExitError;
    if (level == vt::LevelWarning) status = ExitWarning;
  }
  return status;
}

std::string CallFailureText(std::string_view method, std::string_view socket, const CallError& error,
                            bool anythingReceived) {
  // gRPC's messages repeat the socket path, and the daemon's are its own
  // text: both are quoted like any other text from outside.
  const std::string message = support::QuoteOutside(error.message, kMessageBytes);
  if (error.code == "UNAVAILABLE" && !anythingReceived) {
    return support::Format("vantorel: cannot reach the daemon at %s: %s\n",
                           support::QuoteOutside(socket, kMessageBytes), message);
  }
  std::string out = support::Format("vantorel: %s failed with status %s", std::string(method),
                                    support::QuoteOutside(error.code, kMessageBytes));
  if (!message.empty()) out += ": " + message;
  out += '\n';
  // The daemon ends Detect this way when the echo probe timed out and
  // net.ipv4.conf.all.rp_filter is 1; the module table explains it under
  // ModRpFilter, which is never sent as a finding.
  if (error.message == "needRpFilter") {
    const vt::Module& row = vt::Modules[vt::ModRpFilter];
    out += support::Format("vantorel: %s Reference: %s\n", std::string(row.brief), std::string(row.ref));
  }
  return out;
}

bool IsNeedRpFilter(const CallError* error) {
  return error != nullptr && error->code == "UNKNOWN" && error->message == "needRpFilter";
}

int DetectExitStatus(std::span<const Finding> findings, const CallError* error) {
  if (error != nullptr && !IsNeedRpFilter(error)) return ExitFailed;
  bool problem = error != nullptr;
  bool answered = false;
  for (const Finding& f : findings) {
    switch (vt::ModRole(f.mod)) {
      case vt::PathRole::kBlocker:
        problem = true;
        break;
      case vt::PathRole::kReply:
        answered = true;
        break;
      default:
        break;
    }
  }
  if (problem) return ExitError;
  return answered ? ExitNothingWorse : ExitWarning;
}

std::string FormatDetectEnd(std::span<const Finding> findings, const CallError* error,
                            std::string_view address) {
  std::string where(address);
  switch (DetectExitStatus(findings, error)) {
    case ExitNothingWorse:
      return where + " answered the echo and no problem was found on the path.\n";
    case ExitWarning:
      return "No problem was found on the path to " + where +
             ", but the echo probe gave no answer to show (see the daemon's self log).\n";
    default:
      break;
  }
  // The daemon's needRpFilter is its diagnosis of this path, so it is said
  // in the verdict itself: a status line of its own above the verdict was
  // read as a second verdict.
  if (IsNeedRpFilter(error)) {
    return support::Format(
        "A problem was found on the path to %s (needRpFilter): the echo got no answer, and the reverse-path "
        "filter (net.ipv4.conf.all.rp_filter = 1) may drop the replies; see %s.\n",
        where, std::string(vt::Modules[vt::ModRpFilter].ref));
  }
  return "A problem was found on the path to " + where + ".\n";
}

}  // namespace client
