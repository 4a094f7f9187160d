// What vantorel prints: findings as text for people or as JSON for scripts,
// the messages for failed calls, and the exit status. Everything here is pure
// formatting; main.cc decides where it goes.
//
// The daemon sends a finding as a bare module number and its text; the level,
// name, brief and reference command come from the module table in
// vt/module.h, which the client compiles too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace client {

// One Response of a Check, Detect or RpFilter stream.
struct Finding {
  int32_t id = 0;
  uint32_t mod = 0;
  std::string detail;  // raw bytes from the daemon, not necessarily UTF-8
};

// How a call ended when it did not end with status OK. `code` is the gRPC
// status code's name ("UNKNOWN", "UNAVAILABLE"); `message` its text.
struct CallError {
  std::string code;
  std::string message;
};

inline constexpr int ExitNothingWorse = 0;  // no finding above info, or history fetched
inline constexpr int ExitWarning = 1;       // the worst finding is a warning
inline constexpr int ExitError = 2;         // at least one error finding
inline constexpr int ExitFailed = 3;        // the call failed, or a bad command line


// `bytes` fit to print on a terminal: printable text, valid UTF-8, line
// feed and tab are kept; every byte of another control character (C0,
// DEL, and the C1 controls U+0080 to U+009F) and every byte that does not
// belong to a valid UTF-8 sequence is written "\xNN". So neither the
// daemon's text nor a log line can drive the terminal (ESC [, or U+009B).
std::string TerminalText(std::string_view bytes);

// One finding for people, as a block of lines each ending with "\n":
//
//   warning  ModNoDefaultRoute: missing default route
//            Missing default route, the system may has some unreachable addresses.
//            Reference: route -n
//
// The level is padded to seven columns; the brief and reference lines are left
// out when the table has no text for them. Line feeds inside the detail go on
// indented lines, trailing line feeds are dropped, and the rest is shown as
// TerminalText shows it. With `colour`, the level word is wrapped in ANSI
// colour sequences.
//
// With `path` (a detect call), the findings that only describe the path are
// shown by what they are rather than by their module's level: the route
// taken (ModRouteTable) and the kernel's route (ModKernelRoute) as "route",
// an echo reply (ModIcmpReply) as "reply".
std::string FormatFinding(const Finding& finding, bool colour, bool path = false);

// The closing line for people: "No findings.\n", or the count and the count
// per level, "3 findings: 1 error, 2 warnings.\n". With `path`, the route
// and the reply are counted under those words and not as errors, so only the
// real problems on the path count as errors: "2 findings: 1 route, 1 reply.\n".
std::string FormatSummary(std::span<const Finding> findings, bool path = false);

// `bytes` as a JSON string literal, quotes included. Quote, backslash and
// control bytes are escaped; valid UTF-8 passes through unchanged; each byte
// that does not belong to a valid UTF-8 sequence becomes \ufffd, so the output
// is always valid JSON.
std::string JsonString(std::string_view bytes);

// The whole JSON document of a Check, Detect or RpFilter call:
//   {"findings": [{"id", "mod", "name", "level", "detail", "brief", "ref"}...]}
// plus "error": {"code", "message"} when `error` is not null. Ends with "\n".
std::string FindingsJson(std::span<const Finding> findings, const CallError* error);

// The whole JSON document of a history call: {"level", "date", "log"} plus
// "error" as above. `log` is the reassembled file. Ends with "\n".
std::string HistoryJson(int32_t level, std::string_view date, std::string_view log,
                        const CallError* error);

// The exit status for the worst level among `findings`: ExitError,
// ExitWarning or ExitNothingWorse. Modules outside the table count as nothing.
int ExitStatus(std::span<const Finding> findings);

// How a detect call ended, for its exit status and closing lines.
//   ExitNothingWorse (0): the address answered the echo (ModIcmpReply) and
//     no problem was found;
//   ExitWarning (1): no problem was found, but the probe gave no answer to
//     show (it could not run, or got an ICMP type no module reports);
//   ExitError (2): a problem was found: a missing route (25), a next hop
//     without an ARP entry (14, 31), a DROP rule (32), an unreachable or
//     timed-out echo (29, 30), a kernel drop of the probe (33), a request
//     the kernel would not send (34), an nftables rule that drops or
//     rejects the address (36, an info module), or the status
//     "needRpFilter", which is a diagnosis and not a failed call;
//   ExitFailed (3): the call itself failed (any other status).
// ModRouteTable (26) and ModKernelRoute (35) only show the route taken and
// decide nothing.
// `error` is null when the call ended with status OK.
int DetectExitStatus(std::span<const Finding> findings, const CallError* error);

// Whether `error` is the daemon's "needRpFilter" diagnosis of a detect call.
bool IsNeedRpFilter(const CallError* error);

// The closing line of a detect call that did not fail, for people: the
// verdict of DetectExitStatus, one line that can be read one way only, e.g.
//   10.0.0.1 answered the echo and no problem was found on the path.
//   A problem was found on the path to 10.0.0.1.
// The daemon's "needRpFilter" is part of that verdict, with what it means:
//   A problem was found on the path to 10.0.0.1 (needRpFilter): the echo got
//   no answer, and the reverse-path filter (net.ipv4.conf.all.rp_filter = 1)
//   may drop the replies; see sysctl -a | grep rp_filter.
// (one line).
std::string FormatDetectEnd(std::span<const Finding> findings, const CallError* error,
                            std::string_view address);

// The text for standard error when the call of `method` ("Check", "Detect",
// "CheckHistoryLog", "RpFilter") on the daemon at `socket` failed. A call that
// ended UNAVAILABLE before anything arrived never reached the daemon:
//   vantorel: cannot reach the daemon at /var/run/vantorel.go.sock: <message>
// Any other failure shows the status:
//   vantorel: Detect failed with status UNKNOWN: needRpFilter
// and "needRpFilter" gets a second line with the rp_filter module's brief and
// reference command. Every line ends with "\n". The socket, the code and the
// message are quoted and cut as support::QuoteOutside does.
std::string CallFailureText(std::string_view method, std::string_view socket, const CallError& error,
                            bool anythingReceived);

}  // namespace client

namespace client {

// One row of `vantorel paths`, read from a finding of the Paths call. The
// state comes from the module, the rest from the detail, which the daemon
// writes as
//   ModPathDown (43): "path to 10.0.0.9 down since 2026-12-17 03:12:40: blackhole route"
//   ModPathState (45): "path to fe80::1%eth0 up: rtt 0.412 ms"
// (a Check's ModPathDown has no "since": "path to 10.0.0.9 down: blackhole route").
// The target never holds a blank (an address, with an interface name after
// "%" for a link-local one); the cause is the rest of the line, whatever it
// holds. A detail of another shape keeps what could be read and the whole
// detail in `detail`, so nothing the daemon said is lost.
struct PathRow {
  std::string target;  // "" when the detail does not name one
  std::string state;   // "down" (ModPathDown), "up" (ModPathState), else "unknown"
  std::string since;   // down: "YYYY-MM-DD HH:MM:SS", the daemon's local time; or ""
  std::string cause;   // down: why the probe failed
  std::string rtt;     // up: milliseconds as the daemon wrote them, digits and at most one "."
  std::string detail;  // the whole detail when it has none of the shapes above; else ""
};

PathRow ParsePathFinding(const Finding& finding);

// The table of `vantorel paths` for people: a header, then one row per
// finding in the order given, columns TARGET, STATE, SINCE and CAUSE OR RTT
// ("rtt X ms" for a path up; for a detail of another shape, the detail)
// padded to their widest cell, then a line feed and the count:
//
//   TARGET    STATE  SINCE                CAUSE OR RTT
//   10.0.0.9  down   2026-12-17 03:12:40  blackhole route
//   10.0.0.1  up                          rtt 0.412 ms
//
//   2 paths: 1 down, 1 up.
//
// With no finding: "No watched paths to show.\n". Every cell is shown as
// TerminalText shows it, line feeds and tabs spelled out too, so a row stays
// one line. With `colour`, "down" and "up" are coloured (red, green).
std::string FormatPaths(std::span<const Finding> findings, bool colour);

// The JSON document of a paths call: the rows, then the findings and the
// error as FindingsJson has them:
//   {"paths": [{"target", "state", "since", "cause"} or {"target", "state",
//   "rtt_ms"}...], "findings": [...], "error": {...}}
// rtt_ms is a JSON number; a row of another shape has "detail" in place of
// the fields it lacks. Ends with "\n".
std::string PathsJson(std::span<const Finding> findings, const CallError* error);

// The exit status of a paths call: ExitFailed when `error` is not null,
// ExitError when any finding is a ModPathDown, else ExitNothingWorse.
int PathsExitStatus(std::span<const Finding> findings, const CallError* error);

}  // namespace client
