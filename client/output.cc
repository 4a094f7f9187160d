/*
 * Turns the daemon's findings and failed calls into terminal text, JSON documents and exit
 * statuses. Each finding's level, name, brief and reference are looked up in the vt module table
 * by module number. Text bound for a terminal goes through TerminalText and text bound for JSON
 * goes through JsonString, so the daemon's bytes are escaped on every way out. Detect calls reuse
 * FormatFinding and FormatSummary with `path` set, which lets the route and reply roles replace
 * the table level. DetectExitStatus decides the verdict that FormatDetectEnd puts into words. Path
 * findings are parsed by ParsePathFinding into a PathRow, which FormatPaths and PathsJson then
 * render.
 */
#include "client/output.h"

#include <algorithm>
#include <vector>

#include "support/format.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "vt/module.h"

namespace client {

namespace {

// Nine blanks: FormatFinding pads the level word up to this width, and continuation, brief and
// reference lines start with it so they sit under the module name.
constexpr std::string_view Indent = "         ";  // under the text after "warning  "

// How much of a failed call's message and socket path is shown.
constexpr size_t kMessageBytes = 1024;

// The table row of `mod`, or null when the module is 0 or beyond the table.
const vt::Module* Row(uint32_t mod) {
  // A row whose level is 0 is treated as absent too, so a gap in the table is shown and counted
  // like a number past its end.
  if (mod == 0 || mod >= vt::ModCount || vt::Modules[mod].level == 0) return nullptr;
  return &vt::Modules[mod];
}

// Falls back to "module N" so a number the table lacks still names itself, e.g. 400 gives "module
// 400".
std::string ModuleName(uint32_t mod) {
  if (const vt::Module* row = Row(mod)) return std::string(row->name);
  return support::Format("module %u", mod);
}

// What a detect call shows in place of the level for the findings that
// describe the path rather than a fault of the host; "" for the others.
std::string_view PathWord(uint32_t mod) {
  // Only the route and reply roles get a word. Every other role, blockers included, keeps the
  // level taken from the table.
  switch (vt::ModRole(mod)) {
    case vt::PathRole::kRoute:
      return "route";
    case vt::PathRole::kReply:
      return "reply";
    default:
      return "";
  }
}

// Green, for path words and for the "up" state in FormatPaths; it differs from each colour
// ColourOf returns.
constexpr std::string_view PathColour = "\x1b[1;32m";

// Any level not listed gets "", which FormatFinding takes as a cue to print the bare word even
// when colour is on.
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
  // Example: "a\nb\n\n" loses both trailing line feeds and becomes "a", a line feed, nine blanks,
  // then "b".
  std::string out;
  // Indent is added after TerminalText runs because TerminalText keeps '\n' as it is. Each inner
  // line feed is followed by Indent.
  for (char c : TerminalText(detail)) {
    out += c;
    if (c == '\n') out += Indent;
  }
  return out;
}

// Both fields go through JsonString, so a code or message holding quotes or invalid UTF-8 still
// yields a valid JSON object.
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
  // Each step consumes `n` bytes: a single ASCII byte, one invalid byte, or a whole valid UTF-8
  // sequence as support::DecodeRune sizes it.
  while (!bytes.empty()) {
    const unsigned char c = static_cast<unsigned char>(bytes[0]);
    size_t n = 1;
    // DEL (0x7f) fails this range check and falls to the next branch with the other C0 controls.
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
      // The whole sequence is spelled, so U+009B shows as \xc2\x9b rather than as half a
      // character.
      if (r.rune < 0xa0) {
        spell(bytes.substr(0, n));
      } else {
        // From U+00A0 up, the sequence is copied whole.
        out.append(bytes.substr(0, n));
      }
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string FormatFinding(const Finding& finding, bool colour, bool path) {
  const vt::Module* row = Row(finding.mod);
  // Without a table row the level is 0, which vt::LevelName turns into the word shown for unknown
  // modules and which ColourOf leaves uncoloured.
  int32_t level = row ? row->level : 0;
  std::string_view name = vt::LevelName(level);
  std::string_view paint = ColourOf(level);
  // The path word replaces both the word and its colour, and only when `path` is set; outside a
  // detect call ModRouteTable prints its table level.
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
  // Padding is counted from the bare word, not from the escape sequences around it, so coloured
  // and plain output line up: "error" gets four blanks.
  out.append(Indent.size() - name.size(), ' ');
  out += ModuleName(finding.mod);
  // The ": " separator appears only when the displayed detail is not empty, so a detail made only
  // of line feeds shows just the module name.
  if (std::string text = Displayed(finding.detail); !text.empty()) {
    out += ": ";
    out += text;
  }
  out += '\n';
  // Without a row both trailing lines are skipped, so an unknown module prints a single line.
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
    // In a detect call, route and reply roles are counted under their own words before the level
    // switch, so a route that the table rates as an error is not counted as one.
    if (path && vt::ModRole(f.mod) == vt::PathRole::kRoute) {
      ++routes;
      continue;
    }
    if (path && vt::ModRole(f.mod) == vt::PathRole::kReply) {
      ++replies;
      continue;
    }
    // Any other level, such as that of a module beyond the table, falls into "others".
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
  // The total is the number of findings, and each finding lands in exactly one bucket, so the
  // total equals the sum of the parts printed after it.
  std::string out = support::Format("%zu finding%s:", findings.size(), findings.size() == 1 ? "" : "s");
  const char* sep = " ";
  // A zero count is skipped, and the separator turns from a blank into a comma after the first
  // part printed: counts 1, 2, 0 give " 1 error, 2 warnings".
  auto part = [&](size_t n, const char* one, const char* many) {
    if (n == 0) return;
    out += support::Format("%s%zu %s", sep, n, n == 1 ? one : many);
    sep = ", ";
  };
  part(errors, "error", "errors");
  part(warnings, "warning", "warnings");
  // "info" has no plural form here, so two of them print as "2 info".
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
          // A valid sequence is consumed whole, so its continuation bytes are never judged as lead
          // bytes.
          n = r.size;
          out.append(bytes.substr(0, n));
        }
    }
    bytes.remove_prefix(n);
  }
  out += '"';
  return out;
}

namespace {

// The findings array of a JSON document, from "[" to "]".
std::string FindingsArray(std::span<const Finding> findings) {
  std::string out = "[";
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const vt::Module* row = Row(f.mod);
    // The first element follows a bare line feed and later ones follow a comma and line feed,
    // giving one finding per line with no trailing comma.
    out += i == 0 ? "\n" : ",\n";
    out += support::Format("    {\"id\": %d, \"mod\": %u, \"name\": ", f.id, f.mod);
    // A module outside the table still gets every key, filled with empty strings and the unknown
    // level word, so all elements have the same shape.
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
  // An empty array closes on the same line ("[]"); a filled one closes on its own indented line.
  out += findings.empty() ? "]" : "\n  ]";
  return out;
}

}  // namespace

std::string FindingsJson(std::span<const Finding> findings, const CallError* error) {
  std::string out = "{\n  \"findings\": " + FindingsArray(findings);
  // The error member is added only when `error` is not null, after the findings.
  if (error) out += ",\n  \"error\": " + ErrorJson(*error);
  out += "\n}\n";
  return out;
}

std::string HistoryJson(int32_t level, std::string_view date, std::string_view log,
                        const CallError* error) {
  // The level number is written as its word from vt::LevelName, e.g. 2 becomes "warning".
  std::string out = "{\n  \"level\": " + JsonString(vt::LevelName(level));
  out += ",\n  \"date\": " + JsonString(date);
  out += ",\n  \"log\": " + JsonString(log);
  if (error) out += ",\n  \"error\": " + ErrorJson(*error);
  out += "\n}\n";
  return out;
}

int ExitStatus(std::span<const Finding> findings) {
  // Returns as soon as an error is seen, since nothing ranks higher. A warning only raises the
  // status, and a later info never lowers it.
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
  // UNAVAILABLE counts as unreachable only when nothing was received; once findings arrived, the
  // same code means the call broke midway and takes the general form below.
  if (error.code == "UNAVAILABLE" && !anythingReceived) {
    return support::Format("vantorel: cannot reach the daemon at %s: %s\n",
                           support::QuoteOutside(socket, kMessageBytes), message);
  }
  // `method` is printed as the caller gave it; only the code, message and socket are quoted.
  std::string out = support::Format("vantorel: %s failed with status %s", std::string(method),
                                    support::QuoteOutside(error.code, kMessageBytes));
  // An empty message drops the ": " too, so the line ends right after the code.
  if (!message.empty()) out += ": " + message;
  out += '\n';
  // The daemon ends Detect this way when the echo probe timed out and
  // net.ipv4.conf.all.rp_filter is 1; the module table explains it under
  // ModRpFilter, which is never sent as a finding.
  if (error.message == "needRpFilter") {
    // ModRpFilter is indexed directly rather than looked up through Row().
    const vt::Module& row = vt::Modules[vt::ModRpFilter];
    out += support::Format("vantorel: %s Reference: %s\n", std::string(row.brief), std::string(row.ref));
  }
  return out;
}

bool IsNeedRpFilter(const CallError* error) {
  // Both the code and the message must match; another UNKNOWN text counts as a failed call.
  return error != nullptr && error->code == "UNKNOWN" && error->message == "needRpFilter";
}

int DetectExitStatus(std::span<const Finding> findings, const CallError* error) {
  // Any other error ends as ExitFailed before the findings are read, so findings that did arrive
  // do not change the status.
  if (error != nullptr && !IsNeedRpFilter(error)) return ExitFailed;
  // needRpFilter itself already counts as a problem.
  bool problem = error != nullptr;
  bool answered = false;
  for (const Finding& f : findings) {
    // Only the blocker and reply roles move the flags. A blocker anywhere wins over a reply, so an
    // answered echo beside a missing ARP entry is still an error.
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
  // With no problem, the status hangs on whether a reply came; no findings at all gives
  // ExitWarning.
  return answered ? ExitNothingWorse : ExitWarning;
}

std::string FormatDetectEnd(std::span<const Finding> findings, const CallError* error,
                            std::string_view address) {
  std::string where(address);
  // Reuses DetectExitStatus so the sentence always matches the exit code; ExitError and ExitFailed
  // both fall through to the problem wording below.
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

namespace {

bool IsDigits(std::string_view s) {
  // An empty string is not digits, so an empty field fails every shape check built on this.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD HH:MM:SS", by its shape.
bool IsDateTime(std::string_view s) {
  // Checks shape only: no field's range is checked, so any digits in the right places pass.
  return s.size() == 19 && IsDigits(s.substr(0, 4)) && s[4] == '-' && IsDigits(s.substr(5, 2)) && s[7] == '-' &&
         IsDigits(s.substr(8, 2)) && s[10] == ' ' && IsDigits(s.substr(11, 2)) && s[13] == ':' &&
         IsDigits(s.substr(14, 2)) && s[16] == ':' && IsDigits(s.substr(17, 2));
}

// A decimal that is a JSON number as written: digits, no leading zero
// before others, and at most one "." between digits.
bool IsDecimal(std::string_view s) {
  // With no dot, find returns npos and substr keeps the whole string: "0.412" and "12" pass, while
  // "01", ".5", "1." and "1.2.3" fail.
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (!IsDigits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
  return dot == std::string_view::npos || IsDigits(s.substr(dot + 1));
}

// A cell of the paths table: one line whatever the daemon sent.
std::string Cell(std::string_view text) {
  std::string out;
  // TerminalText keeps line feed and tab, so they are spelled out here as well; every cell then
  // stays on one line and holds no tab to upset the padding.
  for (char c : TerminalText(text)) {
    if (c == '\n') {
      out += "\\x0a";
    } else if (c == '\t') {
      out += "\\x09";
    } else {
      out += c;
    }
  }
  return out;
}

// What the last column of the table shows for `row`.
std::string LastCell(const PathRow& row) {
  // An unread row shows its whole detail, an up row shows e.g. "rtt 0.412 ms", and a down row
  // shows its cause.
  if (!row.detail.empty()) return row.detail;
  if (row.state == "up") return "rtt " + row.rtt + " ms";
  return row.cause;
}

// The columns of a row shown on a terminal hold printable ASCII or UTF-8:
// their width is the number of characters, which is what a terminal pads.
size_t Width(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "café" counts 4. Cells
  // carry no colour when measured; FormatPaths adds it only on output.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

PathRow ParsePathFinding(const Finding& finding) {
  PathRow row;
  // The state depends on the module alone, so a detail that fails to parse still keeps "down" or
  // "up".
  row.state = finding.mod == vt::ModPathDown ? "down" : finding.mod == vt::ModPathState ? "up" : "unknown";
  std::string_view rest = finding.detail;
  auto unread = [&] {
    row.since.clear();
    row.cause.clear();
    row.rtt.clear();
    row.detail = finding.detail;
    return row;
  };
  constexpr std::string_view kPathTo = "path to ";
  if (!rest.starts_with(kPathTo)) return unread();
  rest.remove_prefix(kPathTo.size());
  size_t blank = rest.find(' ');
  // A blank right after "path to " means an empty target; no blank means the detail ends inside
  // the target.
  if (blank == 0 || blank == std::string_view::npos) return unread();
  row.target = rest.substr(0, blank);
  // The blank is left at the front so the patterns below, which start with a blank, match from
  // here.
  rest.remove_prefix(blank);
  if (finding.mod == vt::ModPathDown) {
    constexpr std::string_view kDownSince = " down since ", kDown = " down: ";
    if (rest.starts_with(kDownSince)) {
      rest.remove_prefix(kDownSince.size());
      // After " down since ", 19 date characters and ": " are required; the cause is everything
      // from position 21, colons included.
      if (rest.size() < 21 || !IsDateTime(rest.substr(0, 19)) || rest.substr(19, 2) != ": ") return unread();
      row.since = rest.substr(0, 19);
      row.cause = rest.substr(21);
    } else if (rest.starts_with(kDown)) {
      row.cause = rest.substr(kDown.size());
    } else {
      return unread();
    }
    // A down row with an empty cause is unread, whichever of the two forms it came in.
    if (row.cause.empty()) return unread();
    return row;
  }
  if (finding.mod == vt::ModPathState) {
    constexpr std::string_view kUpRtt = " up: rtt ", kMs = " ms";
    // The up form must match exactly at both ends, and the number between must pass IsDecimal, so
    // PathsJson can write it as a bare JSON number.
    if (!rest.starts_with(kUpRtt) || !rest.ends_with(kMs)) return unread();
    rest.remove_prefix(kUpRtt.size());
    rest.remove_suffix(kMs.size());
    if (!IsDecimal(rest)) return unread();
    row.rtt = rest;
    return row;
  }
  // Any other module is unread even when its detail has the down or up shape, but the target read
  // above stays.
  return unread();
}

std::string FormatPaths(std::span<const Finding> findings, bool colour) {
  if (findings.empty()) return "No watched paths to show.\n";
  struct Line {
    std::string cells[4];
    std::string_view paint;
  };
  std::vector<Line> lines;
  // The header is a line like the others, so it takes part in the width computation; its empty
  // paint leaves it uncoloured.
  lines.push_back({{"TARGET", "STATE", "SINCE", "CAUSE OR RTT"}, ""});
  size_t down = 0, up = 0, unknown = 0;
  for (const Finding& f : findings) {
    PathRow row = ParsePathFinding(f);
    std::string_view paint;
    if (row.state == "down") {
      ++down;
      paint = ColourOf(vt::LevelError);
    } else if (row.state == "up") {
      ++up;
      paint = PathColour;
    } else {
      ++unknown;
    }
    // The state is not passed through Cell because it is always one of three fixed words.
    lines.push_back({{Cell(row.target), row.state, Cell(row.since), Cell(LastCell(row))}, paint});
  }
  // Only the first three columns are padded; the last is written as it is, so a long cause never
  // widens the table.
  size_t width[3] = {0, 0, 0};
  for (const Line& line : lines) {
    // Widths are maxima over the header and all rows, in characters: with TARGET (6) and
    // fe80::1%eth0 (12), the first column is 12 wide.
    for (size_t i = 0; i < 3; ++i) width[i] = std::max(width[i], Width(line.cells[i]));
  }
  std::string out;
  for (const Line& line : lines) {
    std::string text;
    for (size_t i = 0; i < 3; ++i) {
      // Colour wraps only the state cell, and padding uses the bare cell width, so the escape
      // sequences do not shift the columns.
      if (i == 1 && colour && !line.paint.empty()) {
        text += line.paint;
        text += line.cells[i];
        text += "\x1b[0m";
      } else {
        text += line.cells[i];
      }
      // Pads to the column width, plus two blanks between columns.
      text.append(width[i] - Width(line.cells[i]) + 2, ' ');
    }
    // An empty last cell leaves trailing padding, which the loop below trims.
    text += line.cells[3];
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  }
  // The count is of findings, which equals down plus up plus unknown because each finding lands in
  // exactly one of them.
  out += support::Format("\n%zu path%s:", findings.size(), findings.size() == 1 ? "" : "s");
  const char* sep = " ";
  auto part = [&](size_t n, const char* word) {
    if (n == 0) return;
    out += support::Format("%s%zu %s", sep, n, word);
    sep = ", ";
  };
  part(down, "down");
  part(up, "up");
  part(unknown, "unknown");
  out += ".\n";
  return out;
}

std::string PathsJson(std::span<const Finding> findings, const CallError* error) {
  std::string out = "{\n  \"paths\": [";
  for (size_t i = 0; i < findings.size(); ++i) {
    PathRow row = ParsePathFinding(findings[i]);
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"target\": " + JsonString(row.target) + ", \"state\": " + JsonString(row.state);
    // An unread row carries "detail" alone. An up row writes rtt unquoted, which ParsePathFinding
    // accepted only as a plain decimal. A down row writes "since" even when it is empty.
    if (!row.detail.empty()) {
      out += ", \"detail\": " + JsonString(row.detail);
    } else if (row.state == "up") {
      out += ", \"rtt_ms\": " + row.rtt;
    } else {
      out += ", \"since\": " + JsonString(row.since) + ", \"cause\": " + JsonString(row.cause);
    }
    out += "}";
  }
  out += findings.empty() ? "]" : "\n  ]";
  // The raw findings follow the rows in the same shape as FindingsJson, so an unread row loses
  // nothing.
  out += ",\n  \"findings\": " + FindingsArray(findings);
  if (error) out += ",\n  \"error\": " + ErrorJson(*error);
  out += "\n}\n";
  return out;
}

int PathsExitStatus(std::span<const Finding> findings, const CallError* error) {
  if (error != nullptr) return ExitFailed;
  for (const Finding& f : findings) {
    // The module decides, not the parsed row, so a down finding with an unreadable detail still
    // gives ExitError.
    if (f.mod == vt::ModPathDown) return ExitError;
  }
  return ExitNothingWorse;
}

}  // namespace client
