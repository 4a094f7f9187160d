/*
 * Turns the words after the program name into one Options value, or into one error sentence, for
 * main to act on. ParseArgs makes two passes: the first looks only for -h or --help before any
 * "--", and the second sorts every word into options and positional words. It then finds the
 * command, checks which options that command allows, and only then parses the values the command
 * uses. ParseLevel, ParseLevelMask, ParseAddress and CheckDate do those value checks, and each
 * builds its error text with Quoted.
 */
#include "client/args.h"

#include <optional>
#include <vector>

#include "support/date.h"
#include "support/format.h"
#include "support/ipv4.h"
#include "support/number.h"
#include "support/quote.h"
#include "vt/module.h"

namespace client {

// main prints this text as it stands for Command::Help and exits 0 if it could be flushed.
const std::string_view Usage =
    "Usage: vantorel [--socket PATH] [--json] [--timeout SECONDS] COMMAND [ARGS]\n"
    "\n"
    "Ask the vantoreld daemon about the network of this host.\n"
    "\n"
    "Commands:\n"
    "  check [--level LEVELS]    refresh all checks and show their current findings;\n"
    "                            LEVELS is a comma list of error, warning, info,\n"
    "                            or all (the default), or a mask 1-7 (error 1,\n"
    "                            warning 2, info 4)\n"
    "  detect [--no-explain] ADDRESS\n"
    "                            diagnose the path to an IPv4 address (e.g. 10.0.0.1):\n"
    "                            the route taken, the next hop's ARP entry, the\n"
    "                            iptables DROP rules for it, one ICMP echo, and the\n"
    "                            status; needRpFilter means the echo got no answer\n"
    "                            and the reverse-path filter (net.ipv4.conf.all.\n"
    "                            rp_filter = 1) may drop the replies. It also asks\n"
    "                            the kernel: the route it really takes, why it\n"
    "                            refused to send the echo, where it dropped the\n"
    "                            echo or its reply, and the nftables rules that drop\n"
    "                            or reject the address; --no-explain leaves these out\n"
    "  history --level LEVEL [--date YYYY-MM-DD]\n"
    "                            print one day's error, warning or info log\n"
    "                            (default date: today, local time)\n"
    "  paths [--level LEVELS]    the watched paths' state now, without probing: one\n"
    "                            row per target, up with the round trip of its\n"
    "                            last answer, or down since when and why (error\n"
    "                            shows only the paths down, info only those up)\n"
    "  rpfilter                  call RpFilter (the daemon answers with no findings)\n"
    "  help                      show this text\n"
    "\n"
    "Options:\n"
    "  --socket PATH   the daemon's socket (default /var/run/vantorel.go.sock)\n"
    "  --json          print one JSON document instead of text\n"
    "  --timeout SECONDS\n"
    "                  give up on the call after SECONDS (default 30, detect 60;\n"
    "                  0 waits for ever)\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status: 0 no finding worse than info (history: the log was fetched),\n"
    "1 the worst finding is a warning, 2 at least one error finding, 3 the call\n"
    "failed (daemon unreachable, error status, timed out) or the command line is\n"
    "wrong.\n"
    "\n"
    "Exit status of paths: 0 no watched path is down (or none is watched), 2 at\n"
    "least one is down, 3 the call failed or the command line is wrong.\n"
    "\n"
    "Exit status of detect: 0 the address answered the echo and no problem was\n"
    "found; 1 no problem was found but the echo gave no answer to show (the probe\n"
    "could not run, or got an ICMP type that is not reported); 2 a problem was\n"
    "found (no route, a next hop without ARP entry, a DROP rule, an unreachable or\n"
    "timed-out echo, needRpFilter, a kernel drop, an echo the kernel would not\n"
    "send, or an nftables rule); 3 the call failed or the address is not a dotted\n"
    "IPv4 address.\n";

namespace {

// One row of the command table: the exact, case-sensitive word typed after the options, and the
// Command it selects.
struct CommandName {
  std::string_view name;
  Command command;
};

// ParseArgs checks words[0] against every row here, so each name must appear only once. The word
// "help" maps to Command::Help, and ParseArgs then returns default Options without looking at any
// other word.
constexpr CommandName Commands[] = {
    {"check", Command::Check},
    {"detect", Command::Detect},
    {"history", Command::History},
    {"rpfilter", Command::RpFilter},
    {"paths", Command::Paths},
    {"help", Command::Help},
};

// A word of the command line inside an error message: cut, and with
// control bytes and broken UTF-8 spelled out, so a long or hostile argument
// cannot flood or drive the terminal that shows the message.
constexpr size_t kQuotedBytes = 64;
// The result always has double quotes around it, so an empty word shows as "" in the message.
std::string Quoted(std::string_view s) { return "\"" + support::QuoteOutside(s, kQuotedBytes) + "\""; }

// Accepts only ASCII '0' to '9'. It takes a char directly, so it needs none of the unsigned char
// cast that std::isdigit needs.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares the word to vt::LevelName of each of the three bits with exact equality, so "Error" and
// "warn" both give nullopt.
std::optional<int32_t> LevelBit(std::string_view word) {
  for (int32_t bit : {vt::LevelError, vt::LevelWarning, vt::LevelInfo}) {
    if (word == vt::LevelName(bit)) return bit;
  }
  return std::nullopt;
}

}  // namespace

// Takes exactly one level, because a history log is per level. "4" gives '4' - '0' = 4. The masks
// "3" and "7" are refused even though ParseLevelMask accepts them.
support::Result<int32_t> ParseLevel(std::string_view text) {
  if (auto bit = LevelBit(text)) return *bit;
  if (text == "1" || text == "2" || text == "4") return text[0] - '0';
  return support::Fail("unknown level " + Quoted(text) + ": use error, warning or info");
}

support::Result<int32_t> ParseLevelMask(std::string_view text) {
  // A leading digit means a numeric mask, and only one digit is allowed. So "07" is refused even
  // though its value is 7, and "0" and "8" fail the range check. "-1" does not start with a digit,
  // so it falls through to the word list and fails as an unknown level.
  if (!text.empty() && IsDigit(text[0])) {
    auto n = support::ParseUint32(text);
    if (text.size() != 1 || !n || *n < 1 || *n > 7) {
      return support::Fail("level mask " + Quoted(text) + " is not a number from 1 to 7");
    }
    return static_cast<int32_t>(*n);
  }
  // Splits on commas and ORs each word's bit into the mask. For "error,info": the comma is at 5,
  // so the first word is "error" (mask 1); start becomes 6, find returns npos, the word is "info",
  // and the mask is 5.
  int32_t mask = 0;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // With npos as the length, substr takes the rest of the text.
    std::string_view word = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // "all" may be mixed with other words: "all,error" is still 7.
    if (word == "all") {
      mask |= 7;
    } else if (auto bit = LevelBit(word)) {
      mask |= *bit;
    } else if (word.empty()) {
      return support::Fail("empty level in " + Quoted(text) + ": use a comma list of error, warning, info");
    } else {
      return support::Fail("unknown level " + Quoted(word) + ": use a comma list of error, warning, info");
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Never 0 here: each pass that gets this far has set at least one bit.
  return mask;
}

// The error repeats the whole word, quoted, because a detect address is the one positional
// argument a user types.
support::Result<uint32_t> ParseAddress(std::string_view text) {
  if (auto addr = support::ParseIPv4(text)) return *addr;
  return support::Fail(Quoted(text) + " is not an IPv4 address (four dotted numbers 0-255, such as 10.0.0.1)");
}

// Only checks the text. ParseArgs stores the text as given, and ParseDate receives a std::string
// copy of it.
support::Status CheckDate(std::string_view text) {
  if (!support::ParseDate(std::string(text))) {
    return support::Fail("date " + Quoted(text) + " is not of the form YYYY-MM-DD");
  }
  return {};
}

support::Result<Options> ParseArgs(std::span<const std::string_view> args) {
  Options opt;
  std::vector<std::string_view> words;
  std::optional<std::string_view> level;
  std::optional<std::string_view> date;
  std::optional<int> timeout;
  bool noExplain = false;
  bool optionsEnded = false;

  // First pass: help anywhere before "--" wins, even over an unknown option or command later on.
  // "check --bogus -h" gives Help. After "--", "-h" is an ordinary word.
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return Options{};
  }

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A word that starts with "-" and a digit is a (bad) address, not an
    // option: "detect -1.0.0.0" should say so rather than "unknown option".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || IsDigit(arg[1])) {
      words.push_back(arg);
      continue;
    }
    // Only the first "--" is consumed. Once options have ended, a later "--" is kept as a word by
    // the test above.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Flags take no value: "--json=x" has the name "--json", which is not in the value list below,
    // so it is an unknown option.
    if (arg == "--json") {
      opt.json = true;
      continue;
    }
    if (arg == "--no-explain") {
      noExplain = true;
      continue;
    }
    // The options that take a value, as "--name VALUE" or "--name=VALUE".
    std::string_view name = arg.substr(0, arg.find('='));
    if (name != "--socket" && name != "--level" && name != "--date" && name != "--timeout") {
      return support::Fail("unknown option " + Quoted(arg));
    }
    std::string_view value;
    // The "=" form may give an empty value ("--socket=" then fails below). Otherwise the next word
    // is taken whatever it looks like, so "--level --json" uses "--json" as the level and does not
    // set json.
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      // The name is one of the four fixed names above, so it needs no quoting.
      return support::Fail("option " + std::string(name) + " needs a value");
    }
    if (name == "--socket") {
      if (value.empty()) return support::Fail("--socket needs a path");
      if (value.size() > kMaxSocketPath) {
        return support::Fail("--socket path is " + std::to_string(value.size()) + " bytes long; at most " +
                             std::to_string(kMaxSocketPath) + " fit in a Unix socket address");
      }
      // A repeated value option overwrites the earlier one, so the last one wins. The same holds
      // for level, timeout and date.
      opt.socket = value;
    } else if (name == "--level") {
      level = value;
    } else if (name == "--timeout") {
      // ParseUint32 refuses "-1" and "1m", as the tests show. The cap of 999999 keeps the cast to
      // int exact.
      auto seconds = support::ParseUint32(value);
      if (!seconds || *seconds > 999999) {
        return support::Fail("--timeout " + Quoted(value) + " is not a number of seconds (0 to 999999)");
      }
      timeout = static_cast<int>(*seconds);
    } else {
      // The only name left here is "--date".
      date = value;
    }
  }

  // Also reached when the command line held only options, such as "--json".
  if (words.empty()) return support::Fail("no command given");
  const CommandName* found = nullptr;
  for (const auto& c : Commands) {
    // There is no break; with unique names at most one row matches.
    if (c.name == words[0]) found = &c;
  }
  if (!found) return support::Fail("unknown command " + Quoted(words[0]));
  // Help as the command returns before the word count is checked, so "help x" is accepted.
  if (found->command == Command::Help) return Options{};
  opt.command = found->command;

  // Detect takes the address as its only argument; every other command takes none. Since words is
  // not empty, only detect can fall short, which is why the message names it.
  size_t wantWords = opt.command == Command::Detect ? 2 : 1;
  if (words.size() < wantWords) return support::Fail("detect needs an IPv4 address");
  if (words.size() > wantWords) return support::Fail("unexpected argument " + Quoted(words[wantWords]));
  if (level && opt.command != Command::Check && opt.command != Command::History &&
      opt.command != Command::Paths) {
    return support::Fail("--level applies only to check, paths and history");
  }
  if (date && opt.command != Command::History) return support::Fail("--date applies only to history");
  if (noExplain && opt.command != Command::Detect) return support::Fail("--no-explain applies only to detect");
  opt.explain = !noExplain;
  // A given --timeout wins, even 0 (no deadline). Otherwise detect gets 60 seconds and every other
  // command gets 30.
  opt.timeoutSeconds = timeout ? *timeout : opt.command == Command::Detect ? kDetectTimeoutSeconds
                                                                           : kTimeoutSeconds;

  switch (opt.command) {
    case Command::Check:
    case Command::Paths:
      // Without --level the mask keeps its default of 7.
      if (level) {
        auto mask = ParseLevelMask(*level);
        // std::unexpected carries the error over into the Result<Options> type.
        if (!mask) return std::unexpected(mask.error());
        opt.mask = *mask;
      }
      break;
    case Command::Detect: {
      auto dip = ParseAddress(words[1]);
      if (!dip) return std::unexpected(dip.error());
      opt.dip = *dip;
      // The address is kept as typed for display, next to its numeric form in dip.
      opt.address = words[1];
      break;
    }
    case Command::History: {
      if (!level) return support::Fail("history needs --level error, warning or info");
      auto bit = ParseLevel(*level);
      if (!bit) return std::unexpected(bit.error());
      opt.level = *bit;
      // Without --date, opt.date stays empty and main fills in today's date.
      if (date) {
        if (auto ok = CheckDate(*date); !ok) return std::unexpected(ok.error());
        opt.date = *date;
      }
      break;
    }
    // Help returned earlier; it is listed so that the switch covers every enumerator.
    case Command::RpFilter:
    case Command::Help:
      break;
  }
  return opt;
}

}  // namespace client
