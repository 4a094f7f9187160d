// Shared pieces of the end-to-end tests of the checks: a stand-in for `cat`
// that serves the conntrack counters, the Check call, a reader of daily-log
// lines and a walk over the daemon's processes.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grpc.grpc.pb.h"
#include "tests/harness.h"

namespace e2e {

// Polls done every 20 ms until it holds (true) or timeout has passed (false).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The output (standard output and error joined) and exit status of a shell
// command.
struct ShellResult {
  int status = -1;
  std::string out;
};

// Runs `sh -c command` and waits for it.
inline ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "re");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A shell script run in pid's network namespace through nsenter, e.g. to
// add veth devices, qdiscs, routes or iptables rules beside the daemon.
inline ShellResult ShellInNetns(pid_t pid, const std::string& script) {
  std::string quoted = "'";
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return RunShell("nsenter -t " + std::to_string(pid) + " -n sh -c " + quoted);
}

// script under `set -e` in the daemon's network namespace; fails the test
// unless it exits 0. Its output comes back.
inline std::string InDaemonNet(const Daemon& d, const std::string& script) {
  ShellResult r = ShellInNetns(d.Pid(), "set -e\n" + script);
  EXPECT_EQ(r.status, 0) << script << "\n" << r.out;
  return r.out;
}

// The number of lines (line feeds) in text.
inline size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline constexpr const char* kCountPath = "/proc/sys/net/netfilter/nf_conntrack_count";
inline constexpr const char* kMaxPath = "/proc/sys/net/netfilter/nf_conntrack_max";

// softnet_stat of four CPUs whose column 1 (drops for a full backlog) adds
// up to 12, as the kernel writes it.
inline const std::string kSoftnet12 =
    "0000a1b2 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
    "00000000 00000000 00000000 00000000 00000000\n"
    "00003c4d 00000002 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
    "00000000 00000000 00000001 00000000 00000000\n"
    "00000e0f 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
    "00000000 00000000 00000002 00000000 00000000\n"
    "0000ffff 0000000a 00000003 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
    "00000000 00000000 00000003 00000000 00000000\n";
inline const std::string kBacklog12 = "/proc/net/softnet_stat backlog over limit 12";

inline std::string ConntrackText(int64_t count, int64_t max) {
  return "nf_conntrack_count = " + std::to_string(count) +
         ", nf_conntrack_max = " + std::to_string(max);
}

// A directory to put first in the daemon's PATH, holding a `cat` that prints
// the test's chosen text for the two conntrack counters and hands every other
// path to the real cat. A value of "exit N" makes that read fail with status
// N after a message on standard error. With RecordFds on, every fake read
// first lists the descriptors it inherited (`ls -l /proc/self/fd/` run from
// it) into fds/<pid>.
class FakeCat {
 public:
  explicit FakeCat(const std::string& root) : dir_(root + "/fakebin") {
    std::filesystem::create_directories(dir_ + "/fds");
    Set("0", "0");
    WriteFile(dir_ + "/cat",
              "#!/bin/sh\n"
              "d='" + dir_ + "'\n"
              "case \"$1\" in\n"
              "  " + kCountPath + ") f=\"$d/count\" ;;\n"
              "  " + kMaxPath + ") f=\"$d/max\" ;;\n"
              "  *) exec /bin/cat \"$@\" ;;\n"
              "esac\n"
              // ls lists what it inherited from this shell, which got
              // it from the daemon; its own extra is the directory it reads.
              "if [ -e \"$d/record-fds\" ]; then\n"
              "  l=$(ls -l /proc/self/fd/ 2>&1)\n"
              "  printf '%s\\n' \"$l\" > \"$d/fds/$$\"\n"
              "fi\n"
              "v=$(/bin/cat \"$f\")\n"
              "case \"$v\" in\n"
              "  'exit '*) echo \"cat: $1: Input/output error\" >&2; exit \"${v#exit }\" ;;\n"
              "esac\n"
              "printf '%s\\n' \"$v\"\n");
    ::chmod((dir_ + "/cat").c_str(), 0755);
  }

  const std::string& Dir() const { return dir_; }

  // What the next reads of the two counters print (without the line feed).
  void Set(const std::string& count, const std::string& max) {
    WriteFile(dir_ + "/count", count);
    WriteFile(dir_ + "/max", max);
  }

  void RecordFds() { WriteFile(dir_ + "/record-fds", ""); }

  // Every descriptor listing the fake reads made: file name -> `ls -l` text.
  std::map<std::string, std::string> FdListings() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/fds")) {
      out[e.path().filename().string()] = ReadFile(e.path().string());
    }
    return out;
  }

 private:
  std::string dir_;
};

// One streamed Response as the test compares it.
struct Found {
  int32_t id = 0;
  uint32_t mod = 0;
  std::string detail;
  bool operator==(const Found&) const = default;
};
inline void PrintTo(const Found& f, std::ostream* os) {
  *os << "{id " << f.id << ", mod " << f.mod << ", \"" << f.detail << "\"}";
}

struct CheckResult {
  grpc::Status status;
  std::vector<Found> found;
  bool briefOrRefSet = false;  // any Response carried brief or ref
};

// The RPC Check with the given level mask, read to its end.
inline CheckResult CallCheck(const std::shared_ptr<grpc::Channel>& channel, int32_t mask) {
  auto stub = rpc::Vt::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  rpc::CheckMsg msg;
  msg.set_level(mask);
  CheckResult result;
  auto reader = stub->Check(&ctx, msg);
  rpc::Response r;
  while (reader->Read(&r)) {
    result.found.push_back({r.id(), r.mod(), r.detail()});
    result.briefOrRefSet |= !r.brief().empty() || !r.ref().empty();
  }
  result.status = reader->Finish();
  return result;
}

// One line of a daily log: "%4d. [YYYY-MM-DD HH:MM:SS] message".
struct LogLine {
  int64_t number = 0;
  std::string stamp;  // "YYYY-MM-DD HH:MM:SS"
  std::string text;
};

// The lines of a daily log. A line that is not of the daily-log form (and a
// last line without its line feed) fails the test.
inline std::vector<LogLine> ParseLog(const std::string& file) {
  static const std::regex form(R"(( *)([0-9]+)\. \[([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\] (.*))");
  std::vector<LogLine> lines;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t nl = file.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "log ends without a line feed: " << file.substr(pos);
      break;
    }
    std::string line = file.substr(pos, nl - pos);
    pos = nl + 1;
    std::smatch m;
    if (!std::regex_match(line, m, form)) {
      ADD_FAILURE() << "not a daily-log line: \"" << line << "\"";
      continue;
    }
    // Right-aligned in four columns: padding only up to four characters.
    size_t width = m[1].length() + m[2].length();
    if (width != std::max<size_t>(4, m[2].length()) || m[2].str()[0] == '0') {
      ADD_FAILURE() << "line number not in \"%4d\" form: \"" << line << "\"";
    }
    lines.push_back({std::stoll(m[2]), m[3], m[4]});
  }
  return lines;
}

// The messages of a daily log, after checking that its lines are numbered
// 1, 2, ... in file order and stamped on the given date.
inline std::vector<std::string> LogMessages(const std::string& file, const std::string& date) {
  std::vector<std::string> texts;
  int64_t want = 1;
  for (const LogLine& l : ParseLog(file)) {
    EXPECT_EQ(l.number, want) << "line \"" << l.text << "\"";
    EXPECT_EQ(l.stamp.substr(0, 10), date) << "line " << l.number;
    want = l.number + 1;
    texts.push_back(l.text);
  }
  return texts;
}

// Dates of the daily logs in dir, by kind: "error" -> {"2021-03-31", ...}.
inline std::map<std::string, std::set<std::string>> DailyLogDates(const std::string& dir) {
  static const std::regex name(R"((error|warning|info)_([0-9]{4}-[0-9]{2}-[0-9]{2})\.log)");
  std::map<std::string, std::set<std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::smatch m;
    std::string n = e.path().filename().string();
    if (std::regex_match(n, m, name)) out[m[1]].insert(m[2]);
  }
  return out;
}

// A process as the host's /proc shows it.
struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
  bool operator==(const Proc&) const = default;
};
inline void PrintTo(const Proc& p, std::ostream* os) {
  *os << p.pid << " (" << p.comm << ") state " << p.state << " parent " << p.ppid;
}

// Every process below pid (children, their children, ...), zombies
// included. The daemon is init of its PID namespace, so every process ever
// started in there that still exists, orphans too, is below it.
inline std::vector<Proc> Descendants(pid_t pid) {
  std::vector<Proc> all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) S ppid ...": comm may hold blanks and parentheses.
    std::string stat = ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;  // gone meanwhile
    Proc p;
    p.pid = std::stoi(n);
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    rest >> p.state >> p.ppid;
    all.push_back(p);
  }
  std::set<pid_t> below = {pid};
  std::vector<Proc> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const Proc& p : all) {
      if (below.contains(p.ppid) && !below.contains(p.pid)) {
        below.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

// Every process in pid's PID namespace other than pid itself (zombies
// included), by the namespace's inode.
inline std::vector<pid_t> NamespacePeers(pid_t pid) {
  std::error_code ec;
  auto ns = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec);
  if (ec) {
    ADD_FAILURE() << "no PID namespace of " << pid << ": " << ec.message();
    return {};
  }
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto other = std::filesystem::read_symlink(e.path() / "ns/pid", ec);
    if (!ec && other == ns && std::stoi(n) != pid) out.push_back(std::stoi(n));
  }
  return out;
}

}  // namespace e2e
