#include "server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <grpcpp/server_posix.h>

#include "check/check.h"
#include "link/detect6.h"
#include "link/link.h"
#include "sched/scheduler.h"
#include "metrics/export.h"
#include "server/privilege.h"
#include "server/watchdog.h"
#include "support/address.h"
#include "support/fd.h"
#include "support/logger.h"
#include "support/quote.h"
#include "vt/log.h"
#include "vt/reply.h"
#include "watch/watcher.h"

namespace server {
namespace {

// How much of an address that does not parse the self log shows: past
// the longest one that could, quoted (support/quote.h), then cut.
constexpr size_t kQuotedAddress = 2 * support::kMaxAddressText;

// The guard every call counts itself in; set before the first connection
// is handed to gRPC, and never destroyed: calls may be under way when the
// process ends.
std::atomic<Guard*> guard{nullptr};

// Counts a call in the guard, which may keep it waiting for its turn; a
// call the guard does not admit is refused at once with Refused(call).
// expected: how long the call's own work may take once it runs.
Guard::Call Admit(grpc::ServerContext* ctx, std::chrono::nanoseconds expected = {}) {
  std::chrono::nanoseconds timeLeft = kNoDeadline;
  if (ctx->deadline() != std::chrono::system_clock::time_point::max()) {
    timeLeft = ctx->deadline() - std::chrono::system_clock::now();
  }
  return Guard::Call(*guard.load(), ctx->peer(), [ctx] { ctx->TryCancel(); }, timeLeft, expected);
}

grpc::Status Refused(const Guard::Call& call) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, call.Refusal());
}

// The calls refreshing the checks right now.
std::atomic<int> refreshing{0};

// How long a Refresh may take: a pass of the slowest check, as long as its
// last pass took; two while another call refreshes (a call waits for the
// pass under way, then for one of its own).
std::chrono::nanoseconds RefreshTime() {
  int64_t slowest = 0;
  for (check::Handler* h : check::Registry()) slowest = std::max(slowest, h->Stats().duration.load());
  return (refreshing.load() > 0 ? 2 : 1) * std::chrono::nanoseconds(slowest);
}

support::Status CountedRefresh() {
  refreshing++;
  support::Status refreshed = sched::Refresh();
  refreshing--;
  return refreshed;
}

// Listens on path. The socket's mode is set on the socket itself before bind,
// so the file appears with at most 0660 (less the umask) and is then set to
// exactly 0660; it is never wider.
support::Result<support::Fd> Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return support::Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(support::ErrnoError("socket", errno));
  auto fail = [&](const char* what) {
    return std::unexpected(support::ErrnoError(std::string(what) + " unix " + path, errno));
  };
  if (::fchmod(fd.get(), 0660) != 0) return fail("chmod");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("listen");
  if (::chmod(path.c_str(), 0660) != 0) return fail("chmod");
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  return fd;
}

// The call's gRPC writer seen as the stream of findings a Reply sends on.
//
// A Check can send hundreds of thousands of findings in one burst (every
// route through a gateway without an ARP entry, on a host with a full
// routing table), and one write on the socket per finding costs the daemon
// more CPU than the host tools of the whole Check. So a gathering writer
// holds each finding back until the next one comes, then hands it to gRPC
// with a buffer hint: gRPC gathers such messages and sends many in one
// write (a hundred or so). Flush writes the finding held back without the
// hint, which sends everything gathered; the caller flushes wherever its
// findings may pause (after each check). The caller receives the same
// messages in the same order either way; only the number of socket writes
// changes.
//
// A buffered write still blocks once gRPC holds as much as it will buffer
// and the caller does not read, so the guard's stalled-reader rule covers
// every write. The message is one object reused for every finding: its
// detail keeps its capacity, so a finding costs no allocation here.
class FindingWriter final : public vt::rpcStream {
 public:
  // gather: hold findings back and send them in bursts, as above; a Detect,
  // whose findings come between probes, writes each one as it comes.
  FindingWriter(grpc::ServerWriter<rpc::Response>* writer, Guard::Call& call, bool gather)
      : writer_(writer), call_(call), gather_(gather) {}
  ~FindingWriter() override { Flush(); }

  // With gathering, reports how the write of the finding before this one
  // went (callers of Reply never look).
  bool Send(const vt::Response& r) override {
    bool ok = true;
    if (held_) ok = write(grpc::WriteOptions().set_buffer_hint());
    msg_.set_id(r.id);
    msg_.set_mod(r.mod);
    msg_.set_detail(r.detail);
    held_ = true;
    // The call's first message goes out at once. It carries the response
    // headers, which gRPC would hold back with a buffered message; and a
    // buffered write does not return before the headers are out, so the
    // call would wait for ever.
    if (!gather_ || !started_) ok = Flush();
    started_ = true;
    return ok;
  }

  // Writes the finding held back, if any, and everything gRPC gathered
  // before it.
  bool Flush() { return held_ ? write(grpc::WriteOptions()) : true; }

 private:
  bool write(const grpc::WriteOptions& options) {
    held_ = false;
    return call_.Write([&] { return writer_->Write(msg_, options); });
  }

  grpc::ServerWriter<rpc::Response>* writer_;
  Guard::Call& call_;
  const bool gather_;
  rpc::Response msg_;
  bool held_ = false;
  bool started_ = false;  // a message was written
};

class LogWriter final : public vt::rpcLogStream {
 public:
  LogWriter(grpc::ServerWriter<rpc::LogResponse>* writer, Guard::Call& call)
      : writer_(writer), call_(call) {}
  bool Send(const vt::LogResponse& r) override {
    rpc::LogResponse msg;
    msg.set_description(r.description);
    return call_.Write([&] { return writer_->Write(msg); });
  }

 private:
  grpc::ServerWriter<rpc::LogResponse>* writer_;
  Guard::Call& call_;
};

// A Refresh that could not start every check fails the call: its findings
// would be partly stale.
grpc::Status RefreshFailed(const support::Error& e) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, e.message);
}

}  // namespace

grpc::Status server::Check(grpc::ServerContext* ctx, const rpc::CheckMsg* msg,
                           grpc::ServerWriter<rpc::Response>* writer) {
  Guard::Call call = Admit(ctx, RefreshTime());
  if (!call.Admitted()) return Refused(call);
  if (auto refreshed = CountedRefresh(); !refreshed) return RefreshFailed(refreshed.error());
  FindingWriter stream(writer, call, true);
  vt::Reply reply{0, msg->level(), &stream};
  for (check::Handler* h : check::Registry()) {
    check::RunCheck(*h, reply);
    stream.Flush();
  }
  // The watched paths down now, as the last round left them.
  if (const watch::Watcher* w = watch::DaemonWatcher()) w->ReportDown(reply);
  metrics::NotifyTextfileExport();
  return grpc::Status::OK;
}

grpc::Status server::CheckHistoryLog(grpc::ServerContext* ctx, const rpc::DateMsg* msg,
                                     grpc::ServerWriter<rpc::LogResponse>* writer) {
  Guard::Call call = Admit(ctx);
  if (!call.Admitted()) return Refused(call);
  LogWriter stream(writer, call);
  vt::LogReply reply{&stream};
  vt::LogSend(msg->level(), msg->date(), reply);
  return grpc::Status::OK;
}

// The target is address where that is set (dip is then ignored), else dip;
// a request with neither decodes to dip 0 (0.0.0.0), and is detected like
// any other address.
grpc::Status server::Detect(grpc::ServerContext* ctx, const rpc::DetectMsg* msg,
                            grpc::ServerWriter<rpc::Response>* writer) {
  Guard::Call call = Admit(ctx, RefreshTime() + vtlink::kPingTimeout);
  if (!call.Admitted()) return Refused(call);
  support::Address target = support::IPv4Address(msg->dip());
  if (!msg->address().empty()) {
    // Read in this thread's namespace, the one the probe leaves from, so a
    // "%IFACE" names an interface the probe can use.
    auto parsed = support::ParseAddress(msg->address());
    if (!parsed) {
      support::Errorf("detect: invalid address \"%s\"", support::QuoteOutside(msg->address(), kQuotedAddress));
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid address");
    }
    target = std::move(*parsed);
  }
  if (auto refreshed = CountedRefresh(); !refreshed) return RefreshFailed(refreshed.error());
  FindingWriter stream(writer, call, false);
  vt::Reply reply{0, vt::LevelError | vt::LevelWarning | vt::LevelInfo, &stream};
  auto status = vtlink::Detect(target, reply, msg->explain());
  if (!status) return grpc::Status(grpc::StatusCode::UNKNOWN, status.error().message);
  return grpc::Status::OK;
}

grpc::Status server::RpFilter(grpc::ServerContext* ctx, const rpc::DetectMsg*,
                              grpc::ServerWriter<rpc::Response>*) {
  Guard::Call call = Admit(ctx);
  if (!call.Admitted()) return Refused(call);
  return grpc::Status::OK;
}

grpc::Status server::Paths(grpc::ServerContext* ctx, const rpc::CheckMsg* msg,
                           grpc::ServerWriter<rpc::Response>* writer) {
  Guard::Call call = Admit(ctx);
  if (!call.Admitted()) return Refused(call);
  FindingWriter stream(writer, call, true);
  vt::Reply reply{0, msg->level(), &stream};
  if (const watch::Watcher* w = watch::DaemonWatcher()) w->ReportAll(reply);
  return grpc::Status::OK;
}

support::Status GiveSocketToGroup(const std::string& path, const char* group) {
  // No such group (or no group database to ask): the socket stays root's.
  std::optional<gid_t> gid = LookupGroup(group);
  if (!gid) return {};
  if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    return std::unexpected(support::ErrnoError("chown " + path, errno));
  }
  return {};
}

namespace {

// path with its directory's real name (/var/run/x: /run/x), or path itself
// when the directory cannot be resolved.
std::string RealDirectory(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return path;
  std::string out(real);
  if (out != "/") out += '/';
  return out + path.substr(slash + 1);
}

// True when fd is a Unix stream socket that listens on path, named as path
// or with its directory's real name.
bool ListensOn(int fd, const std::string& path) {
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) > 0) return true;
  std::string real = RealDirectory(path);
  return real != path && sd_is_socket_unix(fd, SOCK_STREAM, 1, real.c_str(), 0) > 0;
}

}  // namespace

support::Result<std::optional<support::Fd>> TakeServiceManagerSocket(const std::string& path) {
  int n = sd_listen_fds(1);
  if (n < 0) return std::unexpected(support::ErrnoError("sockets from the service manager", -n));
  std::optional<support::Fd> taken;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; fd++) {
    support::Fd passed(fd);
    if (!taken && ListensOn(fd, path)) {
      taken = std::move(passed);
      continue;
    }
    support::Errorf("socket from the service manager refused: descriptor %d is not a Unix stream socket listening on %s",
                    fd, path);
  }
  if (n > 0 && !taken) {
    return support::Fail("no socket from the service manager listens on " + path);
  }
  return taken;
}

void startServer(std::optional<support::Fd> inherited, const std::string& path) {
  support::Trace();
  const bool fromManager = inherited.has_value();
  support::Result<support::Fd> listener = fromManager ? support::Result<support::Fd>(std::move(*inherited)) : [&] {
    ::unlink(path.c_str());
    return Listen(path);
  }();
  if (!listener) {
    support::Fatalf("failed to listen: %s", listener.error());
    return;
  }
  // Never closed: the daemon serves until it exits.
  const support::Fd& lfd = *listener;
  if (!fromManager) {
    if (support::Status given = GiveSocketToGroup(path, kSocketGroup); !given) {
      support::Errorf("socket group: %s", given.error());
    }
  }

  static server service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kCallsPerConnection);
  // Never freed: the guard hands it connections for as long as the process
  // lives.
  grpc::Server* grpcServer = builder.BuildAndStart().release();
  if (grpcServer == nullptr) {
    support::Fatalf("failed to serve: %s", "the RPC server did not start");
    return;
  }
  // Never destroyed, like the RPC server: calls count themselves in it for
  // as long as the process lives.
  Guard* connGuard =
      new Guard(Slots(), [grpcServer](int fd) { grpc::AddInsecureChannelFromFd(grpcServer, fd); });
  guard.store(connGuard);
  // The socket listens, so a client's connect succeeds from now on; the
  // guard takes what arrives meanwhile from the backlog.
  Notify("READY=1");
  StartWatchdog();
  support::Status served = connGuard->Serve(lfd.get());
  if (!served) support::Fatalf("failed to serve: %s", served.error());
}

}  // namespace server
