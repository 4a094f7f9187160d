// End-to-end harness: runs the real vantoreld in private mount, network and
// PID namespaces and talks to it through its real socket.
//
// The daemon's fixed paths are temporary directories bind-mounted inside its
// mount namespace, so the host's own /etc/vantorel, /var/log/vantorel and
// /run are never read or written:
//
//   inside the daemon        on the host (Root() is a fresh temp directory)
//   /etc/vantorel            Root()/etc          EtcDir()
//   /var/log                 Root()/varlog       VarLogDir(); the self log is
//                                                in LogDir() = VarLogDir()/vantorel
//   /run (= /var/run)        Root()/run          RunDir(); the socket is SocketPath()
//   /var/lib/prometheus/     Root()/textfile     TextfileDir(); only where the host
//     node-exporter                              has that directory
//
// The daemon is the one built with the tests, or the binary named by the
// environment variable VT_E2E_DAEMON. It is exec'd as PID 1 of its namespace
// (unless DaemonOptions::pidNamespace is false) by `sh` under `unshare`, on a
// fresh /proc, with only `lo` (up) as network.
// Path-based Unix sockets work across network namespaces, so the test reaches
// SocketPath() from outside. As PID 1 the daemon also inherits the orphans of
// its children, and it gets only the signals it handles (and SIGKILL).
//
// Typical use:
//   e2e::Daemon d;                                   // makes the directories
//   WriteFile(d.LogDir() + "/error_2020-05-05.log", "...");  // plant files
//   ASSERT_TRUE(d.Start());                          // waits until it listens
//   auto ch = d.NewChannel();
//   ...
//   d.Signal(SIGUSR1); EXPECT_EQ(d.Wait(), 0);
// The destructor SIGKILLs whatever is still running, removes the temporary
// directories, and fails the test if the daemon's standard error holds a
// sanitizer report.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

namespace e2e {

using namespace std::chrono_literals;

// A configuration that sets every key, so a start prints no complaint, with
// every periodic check switched off (interval 0), the daily logs in
// /var/log/vantorel/ kept 30 days and no metrics file (textfile empty).
// overrides replace or add key = value lines.
std::string QuietConfig(const std::map<std::string, std::string>& overrides = {});

// An expected-values file that tracks net.ipv4.tcp_tw_recycle alone, as
// off: every other line of `sysctl -a` is a miss, which the daemon only
// notes at log level 1.
inline const std::string kQuietSysctlDefault = "net.ipv4.tcp_tw_recycle = 0\n";

struct DaemonOptions {
  // Text of /etc/vantorel/vantorel.conf; nullopt starts without the file.
  std::optional<std::string> config = QuietConfig();
  // Text of /etc/vantorel/sysctlDefault, the expected sysctl values;
  // nullopt starts without the file (start-up then ends with status 10).
  // The default tracks only tcp_tw_recycle, as off, so a daemon reports no
  // sysctl finding unless a test asks for one.
  std::optional<std::string> sysctlDefault = kQuietSysctlDefault;
  // Extra environment variables for the daemon (added to the test's own).
  std::vector<std::pair<std::string, std::string>> env;
  // A host directory put first in the daemon's PATH (fake host tools).
  std::string fakeBinDir;
  // PATH is fakeBinDir alone, so a tool missing from it is missing for the
  // daemon (start-up's own mount and ip still run with the full PATH).
  bool fakeBinOnly = false;
  // Files the daemon sees in /proc/self/net (name -> content), e.g.
  // {"softnet_stat", "..."}. When non-empty they replace the whole directory:
  // the daemon then sees these files and no others there.
  std::map<std::string, std::string> procNet;
  // A libfaketime FAKETIME value for the daemon and its children, e.g.
  // "@2021-03-31 23:59:50" (start at that local time, clock running).
  // Monotonic clocks stay real.
  std::string fakeTime;
  // Bring the namespace's loopback interface up.
  bool loopbackUp = true;
  // A program and its arguments that the daemon is exec'd through once its
  // namespaces and mounts are ready, e.g. {"setpriv", "--no-new-privs", "--"}:
  // the daemon's path comes after the last of them. Empty: the daemon
  // itself.
  std::vector<std::string> wrapper;
  // Run the daemon as PID 1 of a PID namespace of its own. false leaves it
  // in the test's PID namespace (still in its own mount and network
  // namespaces), where, unlike an init, it gets every signal sent to it.
  bool pidNamespace = true;
};

// Exit status of a finished process: the exit code, or 128 + signal number
// when it was killed.
using ExitStatus = int;

class Daemon {
 public:
  // Makes the temporary directories; starts nothing.
  Daemon();
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Host views of the daemon's directories (see the table above).
  const std::string& Root() const { return root_; }
  std::string EtcDir() const { return root_ + "/etc"; }
  std::string VarLogDir() const { return root_ + "/varlog"; }
  std::string LogDir() const { return root_ + "/varlog/vantorel"; }
  std::string RunDir() const { return root_ + "/run"; }
  std::string SocketPath() const { return root_ + "/run/vantorel.go.sock"; }
  std::string TextfileDir() const { return root_ + "/textfile"; }

  // Starts the daemon and waits (up to timeout) until it listens on its
  // socket. Fails, with the daemon's standard error in the message, when it
  // exits first or the time runs out. Call once.
  testing::AssertionResult Start(const DaemonOptions& options = {},
                                 std::chrono::milliseconds timeout = 30s);

  // Starts the daemon without waiting for its socket (for starts that are
  // meant to fail). Call once, instead of Start.
  testing::AssertionResult Spawn(const DaemonOptions& options = {});

  // Waits up to timeout for the daemon to end; its exit status, or nullopt
  // while it still runs. unshare passes the daemon's exit code on and dies of
  // the daemon's fatal signal, except SIGKILL: that unshare (util-linux 2.38)
  // reports as exit code 1 with "sigprocmask unblock failed" on stderr.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = 30s);

  // Sends sig to the daemon itself (PID 1 of its namespace, which gets only
  // the signals it handles). False when it is not running.
  bool Signal(int sig);

  // The daemon's PID as the host sees it, or -1 when not running.
  pid_t Pid() const;

  // Number of open descriptors of the daemon, or -1.
  int FdCount() const;

  // Connections that the daemon has accepted and not yet closed (every
  // descriptor of them), or -1 when not running. A connection still waiting
  // in the listen backlog is not counted.
  int OpenConnections() const;

  // Waits up to timeout for OpenConnections() to reach 0: every connection
  // the daemon took is closed on its side as well.
  bool WaitNoConnections(std::chrono::milliseconds timeout = 10s) const;

  // Captured output and logs ("" when the file does not exist).
  std::string Stdout() const;
  std::string Stderr() const;
  std::string SelfLog() const;
  // A file of the default daily-log directory, e.g. "error_2020-05-05.log".
  std::string DailyLog(const std::string& name) const;

  // A channel to the daemon's socket with a connection of its own: channels
  // never share a connection, so each one takes its own connection slot.
  std::shared_ptr<grpc::Channel> NewChannel() const;

 private:
  std::string root_;
  pid_t unsharePid_ = -1;  // process group leader of everything started
  std::optional<ExitStatus> exit_;
};

// A call with raw request bytes and raw response messages.
struct RawResult {
  grpc::Status status;
  std::vector<std::string> messages;  // serialized responses, in order
};
// Calls the server-streaming method (e.g. "/rpc.Vt/RpFilter") with request as
// the request message's bytes and reads the whole stream. Like the helpers
// below, the call waits for a connection (wait-for-ready) until the deadline.
RawResult RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                  const std::string& request, std::chrono::milliseconds deadline = 30s);

// CheckHistoryLog through RawCall: the pieces' bytes exactly as sent, even
// where a piece cuts a multi-byte character.
struct HistoryResult {
  grpc::Status status;
  std::vector<std::string> pieces;
};
HistoryResult CheckHistoryLog(const std::shared_ptr<grpc::Channel>& channel, int32_t level,
                              const std::string& date);

// RpFilter: its status and the number of responses it streamed.
struct RpFilterResult {
  grpc::Status status;
  size_t responses = 0;
};
RpFilterResult RpFilter(const std::shared_ptr<grpc::Channel>& channel,
                        std::chrono::milliseconds deadline = 30s);

// A raw connection to the Unix socket at path (close-on-exec), for callers
// that do not speak gRPC or speak it by hand; -1 if it fails.
int ConnectUnix(const std::string& path);

// The command-line client, when it is part of the build.
bool HaveClient();
struct ClientResult {
  ExitStatus status = -1;
  std::string out;
  std::string err;
};
// Runs `vantorel --socket SOCKET args...` (up to 30 s) against d.
ClientResult RunClient(const Daemon& d, const std::vector<std::string>& args);

// Small file helpers; a missing file reads as "".
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace e2e
