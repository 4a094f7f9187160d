#include "tests/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/generic/generic_stub.h>

#include "grpc.grpc.pb.h"

extern char** environ;

namespace e2e {
namespace {

// Where libfaketime lives on Debian (multi-threaded variant, for a daemon
// with threads).
const char* const kFakeTimeLibs[] = {
    "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
    "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
    "/usr/lib/faketime/libfaketimeMT.so.1",
};

// The directory Debian's node_exporter reads metrics files from, and the
// default of the daemon's textfile setting.
const char* const kTextfileDir = "/var/lib/prometheus/node-exporter";

// Texts in the daemon's output that mean a sanitizer found a fault.
const char* const kSanitizerReports[] = {
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "runtime error:",
    "WARNING: ThreadSanitizer",
};

// Quotes s for sh: inside single quotes everything is literal but ' itself.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

ExitStatus FromWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Spawns argv with standard input on /dev/null and standard output and error
// into the files out and err, in a new process group with default signal
// handling and no blocked signals. Returns the pid or -1 (errno kept).
pid_t SpawnTo(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// Waits up to timeout for pid; its exit status, or nullopt if still running.
std::optional<ExitStatus> WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return FromWaitStatus(status);
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Sockets of the daemon's socket file in a /proc/.../net/unix listing: the
// listener carries the flag __SO_ACCEPTCON (00010000), and the daemon's end
// of every connection carries the listener's address too.
struct UnixSockets {
  bool listening = false;
  std::set<std::string> connections;  // inodes
};
UnixSockets ReadUnixSockets(const std::string& listing) {
  UnixSockets s;
  std::ifstream in(listing);
  std::string line;
  std::getline(in, line);  // Num RefCount Protocol Flags Type St Inode Path
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, ref, proto, flags, type, st, inode, path;
    fields >> num >> ref >> proto >> flags >> type >> st >> inode >> path;
    if (!path.ends_with("/vantorel.go.sock")) continue;
    if (flags == "00010000") {
      s.listening = true;
    } else {
      s.connections.insert(inode);
    }
  }
  return s;
}

// Inodes of the sockets that pid holds open, or nullopt when it is gone.
std::optional<std::set<std::string>> SocketInodes(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::set<std::string> inodes;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (ec) {
      ec.clear();  // closed meanwhile
      continue;
    }
    if (target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  if (ec) return std::nullopt;
  return inodes;
}

}  // namespace

std::string QuietConfig(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> keys = {
      {"logpath", "/var/log/vantorel/"},
      {"number_of_days", "30"},
      {"interface", "0"},
      {"sysctl", "0"},
      {"ethtool", "0"},
      {"arp", "0"},
      {"iptables", "0"},
      {"nf_conntrack", "0"},
      {"route", "0"},
      {"tcp_syn", "0"},
      {"netdev_max_backlog", "0"},
      {"tc", "0"},
      {"logLevel", "2"},
      {"textfile", ""},
  };
  for (const auto& [k, v] : overrides) keys[k] = v;
  std::string text;
  for (const auto& [k, v] : keys) text += k + " = " + v + "\n";
  return text;
}

Daemon::Daemon() {
  // Not under a directory that the namespace mounts over.
  std::string tmp = std::filesystem::temp_directory_path().string();
  for (const char* hidden : {"/run", "/var/run", "/var/log", "/etc", "/proc"}) {
    if (tmp == hidden || tmp.starts_with(std::string(hidden) + "/")) tmp = "/tmp";
  }
  std::string tmpl = tmp + "/vantorel-e2e.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  root_ = tmpl;
  for (const char* dir : {"/etc", "/varlog", "/run", "/textfile", "/etc-upper", "/etc-work"}) {
    std::filesystem::create_directory(root_ + dir);
  }
  // The export writes only into a directory that root alone may write to,
  // whatever umask the tests run under.
  std::filesystem::permissions(root_ + "/textfile", std::filesystem::perms(0755));
}

Daemon::~Daemon() {
  if (unsharePid_ > 0 && !exit_) {
    ::kill(-unsharePid_, SIGKILL);
    int status = 0;
    while (::waitpid(unsharePid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::string output = Stdout() + Stderr();
  for (const char* report : kSanitizerReports) {
    if (output.find(report) != std::string::npos) {
      ADD_FAILURE() << "the daemon's output holds a sanitizer report:\n" << output;
      break;
    }
  }
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

testing::AssertionResult Daemon::Spawn(const DaemonOptions& o) {
  if (root_.empty()) return testing::AssertionFailure() << "no temporary directory";
  if (unsharePid_ > 0) return testing::AssertionFailure() << "started twice";
  if (o.config) WriteFile(EtcDir() + "/vantorel.conf", *o.config);
  if (o.sysctlDefault) WriteFile(EtcDir() + "/sysctlDefault", *o.sysctlDefault);

  std::string script = "set -e\n";
  script += "mount --make-rprivate /\n";
  // Without a host /etc/vantorel to mount over, a copy-on-write /etc gives
  // one in this namespace only.
  script += "if [ ! -d /etc/vantorel ]; then\n";
  script +=
      "  mount -t overlay overlay -o " +
      ShellQuote("lowerdir=/etc,upperdir=" + root_ + "/etc-upper,workdir=" + root_ + "/etc-work") +
      " /etc\n";
  script += "  mkdir /etc/vantorel\n";
  script += "fi\n";
  script += "mount --bind " + ShellQuote(EtcDir()) + " /etc/vantorel\n";
  script += "mount --bind " + ShellQuote(VarLogDir()) + " /var/log\n";
  script += "mount --bind " + ShellQuote(RunDir()) + " /run\n";
  // The default metrics file's directory, where node_exporter is installed:
  // a configuration that keeps the default must not write the host's.
  script += "if [ -d " + ShellQuote(kTextfileDir) + " ]; then mount --bind " +
            ShellQuote(TextfileDir()) + " " + ShellQuote(kTextfileDir) + "; fi\n";
  script += "mount -t proc proc /proc\n";
  if (!o.procNet.empty()) {
    // This shell execs the daemon, so the daemon's /proc/self/net is the
    // shell's (/proc/1/net as PID 1 of its namespace). A directory mounts
    // over it; a single file over one of its entries does not.
    std::string dir = root_ + "/procnet";
    std::filesystem::create_directory(dir);
    for (const auto& [name, text] : o.procNet) WriteFile(dir + "/" + name, text);
    script += "mount --bind " + ShellQuote(dir) + " /proc/$$/net\n";
  }
  if (o.loopbackUp) script += "ip link set lo up\n";
  if (!o.fakeBinDir.empty()) {
    script += "export PATH=" + ShellQuote(o.fakeBinDir) + (o.fakeBinOnly ? "\n" : ":\"$PATH\"\n");
  }
  if (!o.fakeTime.empty()) {
    std::string lib;
    for (const char* candidate : kFakeTimeLibs) {
      if (::access(candidate, R_OK) == 0) lib = candidate;
    }
    if (lib.empty()) return testing::AssertionFailure() << "libfaketime is not installed";
    script += "export LD_PRELOAD=" + ShellQuote(lib) + "\n";
    script += "export FAKETIME=" + ShellQuote(o.fakeTime) + "\n";
    script += "export FAKETIME_DONT_FAKE_MONOTONIC=1\n";
    // The preloaded library comes before a sanitizer runtime.
    script += "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n";
  }
  const char* daemon = std::getenv("VT_E2E_DAEMON");
  script += "exec";
  for (const std::string& word : o.wrapper) script += " " + ShellQuote(word);
  script += " " + ShellQuote(daemon != nullptr ? daemon : VANTORELD_BINARY) + "\n";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);

  std::vector<std::string> argv = {"unshare", "--mount", "--net"};
  if (o.pidNamespace) argv.push_back("--pid");
  for (const char* a : {"--fork", "--kill-child", "sh", "-c"}) argv.push_back(a);
  argv.push_back(script);
  unsharePid_ = SpawnTo(argv, env, root_ + "/stdout", root_ + "/stderr");
  if (unsharePid_ < 0) {
    return testing::AssertionFailure() << "spawn unshare: " << std::strerror(errno);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Daemon::Start(const DaemonOptions& options,
                                       std::chrono::milliseconds timeout) {
  if (auto spawned = Spawn(options); !spawned) return spawned;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Listening, not just the socket file: a connect before listen() is
    // refused, and a stale file from an earlier run may already be there.
    if (pid_t pid = Pid(); pid > 0) {
      if (ReadUnixSockets("/proc/" + std::to_string(pid) + "/net/unix").listening) {
        return testing::AssertionSuccess();
      }
    }
    if (auto status = Wait(0ms)) {
      return testing::AssertionFailure()
             << "vantoreld ended with status " << *status << " before listening; stderr:\n"
             << Stderr();
    }
    if (std::chrono::steady_clock::now() >= end) {
      return testing::AssertionFailure()
             << "vantoreld did not listen within " << timeout.count() << " ms; stderr:\n"
             << Stderr();
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<ExitStatus> Daemon::Wait(std::chrono::milliseconds timeout) {
  if (exit_ || unsharePid_ <= 0) return exit_;
  exit_ = WaitFor(unsharePid_, timeout);
  return exit_;
}

bool Daemon::Signal(int sig) {
  pid_t pid = Pid();
  return pid > 0 && ::kill(pid, sig) == 0;
}

pid_t Daemon::Pid() const {
  if (unsharePid_ <= 0 || exit_) return -1;
  std::string p = std::to_string(unsharePid_);
  std::ifstream in("/proc/" + p + "/task/" + p + "/children");
  pid_t child = -1;
  if (in >> child) return child;
  return -1;
}

int Daemon::FdCount() const {
  pid_t pid = Pid();
  if (pid <= 0) return -1;
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return ec ? -1 : n;
}

int Daemon::OpenConnections() const {
  pid_t pid = Pid();
  if (pid <= 0) return -1;
  auto held = SocketInodes(pid);
  if (!held) return -1;
  // The daemon's end of a connection is made in the connecting process's
  // network namespace, which is this test's, not the daemon's. Sockets of
  // other daemons (tests running in parallel) are not among its descriptors.
  int n = 0;
  for (const std::string& inode : ReadUnixSockets("/proc/self/net/unix").connections) {
    n += held->contains(inode);
  }
  return n;
}

bool Daemon::WaitNoConnections(std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (OpenConnections() != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Daemon::Stdout() const { return ReadFile(root_ + "/stdout"); }
std::string Daemon::Stderr() const { return ReadFile(root_ + "/stderr"); }
std::string Daemon::SelfLog() const { return ReadFile(LogDir() + "/self.log"); }
std::string Daemon::DailyLog(const std::string& name) const {
  return ReadFile(LogDir() + "/" + name);
}

std::shared_ptr<grpc::Channel> Daemon::NewChannel() const {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + SocketPath(), grpc::InsecureChannelCredentials(),
                                   args);
}

RawResult RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                  const std::string& request, std::chrono::milliseconds deadline) {
  RawResult result;
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  // One operation in flight at a time, so the next event is always its own.
  auto done = [&cq] {
    void* tag = nullptr;
    bool ok = false;
    return cq.Next(&tag, &ok) && ok;
  };
  auto call = stub.PrepareCall(&ctx, method, &cq);
  call->StartCall(nullptr);
  if (done()) {
    grpc::Slice slice(request);
    grpc::ByteBuffer req(&slice, 1);
    call->WriteLast(req, grpc::WriteOptions(), nullptr);
    done();
    for (;;) {
      grpc::ByteBuffer buf;
      call->Read(&buf, nullptr);
      if (!done()) break;
      std::vector<grpc::Slice> slices;
      std::string msg;
      if (buf.Dump(&slices).ok()) {
        for (const auto& s : slices) msg.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
      result.messages.push_back(std::move(msg));
    }
  }
  call->Finish(&result.status, nullptr);
  done();
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return result;
}

HistoryResult CheckHistoryLog(const std::shared_ptr<grpc::Channel>& channel, int32_t level,
                              const std::string& date) {
  rpc::DateMsg msg;
  msg.set_level(level);
  msg.set_date(date);
  RawResult raw = RawCall(channel, "/rpc.Vt/CheckHistoryLog", msg.SerializeAsString());
  HistoryResult result{raw.status, {}};
  // LogResponse field 1, read as bytes: a piece may end inside a UTF-8
  // character, which a string field's parser would refuse.
  using google::protobuf::internal::WireFormatLite;
  for (const std::string& m : raw.messages) {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(m.data()),
                                              static_cast<int>(m.size()));
    std::string piece;
    while (uint32_t tag = in.ReadTag()) {
      if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
        uint32_t len = 0;
        if (!in.ReadVarint32(&len) || !in.ReadString(&piece, static_cast<int>(len))) break;
      } else if (!WireFormatLite::SkipField(&in, tag)) {
        break;
      }
    }
    result.pieces.push_back(std::move(piece));
  }
  return result;
}

RpFilterResult RpFilter(const std::shared_ptr<grpc::Channel>& channel,
                        std::chrono::milliseconds deadline) {
  auto stub = rpc::Vt::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  RpFilterResult result;
  auto reader = stub->RpFilter(&ctx, rpc::DetectMsg());
  rpc::Response r;
  while (reader->Read(&r)) result.responses++;
  result.status = reader->Finish();
  return result;
}

bool HaveClient() {
#ifdef VANTOREL_CLIENT
  return true;
#else
  return false;
#endif
}

ClientResult RunClient(const Daemon& d, const std::vector<std::string>& args) {
  ClientResult result;
#ifdef VANTOREL_CLIENT
  std::vector<std::string> argv = {VANTOREL_CLIENT, "--socket", d.SocketPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  std::string out = d.Root() + "/client.out", err = d.Root() + "/client.err";
  pid_t pid = SpawnTo(argv, env, out, err);
  if (pid < 0) {
    result.err = std::string("spawn: ") + std::strerror(errno);
    return result;
  }
  auto status = WaitFor(pid, 30s);
  if (!status) {
    ::kill(-pid, SIGKILL);
    status = WaitFor(pid, 30s);
    result.err = "client timed out\n";
  }
  result.status = status.value_or(-1);
  result.out = ReadFile(out);
  result.err += ReadFile(err);
#else
  (void)d;
  (void)args;
  result.err = "the client is not built";
#endif
  return result;
}

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Close-on-exec: tests write stand-in tools from several threads while
  // others spawn daemons and shells. A child that inherited the descriptor
  // would hold the file open for writing for its whole life, and every
  // exec of that stand-in would fail with "Text file busy".
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
    return;
  }
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace e2e
