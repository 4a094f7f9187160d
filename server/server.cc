#include "server/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/server_posix.h>

#include "check/check.h"
#include "link/link.h"
#include "sched/scheduler.h"
#include "server/metrics.h"
#include "server/watchdog.h"
#include "support/fd.h"
#include "support/logger.h"
#include "vt/log.h"
#include "vt/reply.h"

namespace server {
namespace {

std::unique_ptr<ConnSlots> slots;

using Steady = std::chrono::steady_clock;

// What a client sends first on HTTP/2: the fixed preface, then the 9-byte
// header of its SETTINGS frame. Whether that frame is right is gRPC's to say.
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kHandshakeBytes = kClientPreface.size() + 9;

// True when the peer has hung up or the socket failed. A caller that sent
// something and then closed shows POLLRDHUP beside its unread bytes.
bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Calls in flight on each connection handed to gRPC, known by the number of
// the descriptor gRPC serves it on: gRPC names a connection made from a
// descriptor "fd:N" as the peer of its calls. A number is reused once gRPC
// has closed it, so each hand-over opens a new generation of its entry and
// only that generation may remove it.
class ConnCalls {
 public:
  static ConnCalls& Get() {
    static ConnCalls* calls = new ConnCalls;
    return *calls;
  }

  // The descriptor number in a call's peer, or -1.
  static int FdOf(const std::string& peer) {
    if (!peer.starts_with("fd:")) return -1;
    int fd = 0;
    for (char c : std::string_view(peer).substr(3)) {
      if (c < '0' || c > '9' || fd > 1'000'000) return -1;
      fd = fd * 10 + (c - '0');
    }
    return peer.size() > 3 ? fd : -1;
  }

  // A connection on fd is handed to gRPC: no call yet. Returns its
  // generation.
  uint64_t Open(int fd) {
    std::lock_guard lock(mu_);
    entries_[fd] = Entry{0, Steady::now(), ++generation_};
    return generation_;
  }
  void Forget(int fd, uint64_t generation) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(fd);
    if (it != entries_.end() && it->second.generation == generation) entries_.erase(it);
  }
  void Begin(int fd) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(fd);
    if (it == entries_.end()) return;
    it->second.calls++;
    it->second.since = Steady::now();
  }
  void End(int fd) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(fd);
    if (it == entries_.end()) return;
    if (it->second.calls > 0) it->second.calls--;
    it->second.since = Steady::now();
  }
  // Whether fd's connection has had no call in flight for idle or longer.
  bool IdleFor(int fd, uint64_t generation, Steady::duration idle, Steady::time_point now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(fd);
    return it != entries_.end() && it->second.generation == generation && it->second.calls == 0 &&
           now - it->second.since >= idle;
  }

 private:
  struct Entry {
    int calls;
    Steady::time_point since;  // of the last call's start or end, or the hand-over
    uint64_t generation;
  };
  std::mutex mu_;
  std::map<int, Entry> entries_;  // guarded by mu_
  uint64_t generation_ = 0;       // guarded by mu_
};

// One accepted connection as the slot keeper sees it. Until its handshake
// is in, fd is ours and gRPC has not seen it. After that, gRPC owns fd and
// watchFd, a duplicate polled for hang-up and never read, is what we keep:
// it stops the number from being reused under us once gRPC closes its copy,
// and gRPC shuts the socket down before closing it, so our copy sees the
// end whichever side ends the connection.
struct Conn {
  support::Fd fd;           // ours until handed to gRPC; empty after
  support::Fd watchFd;
  int grpcFd = -1;          // the number gRPC serves it on, once handed over
  uint64_t generation = 0;  // of its ConnCalls entry
  Steady::time_point handshakeBy;
  bool partial = false;  // some of the handshake is in, not all of it
  std::once_flag once;

  // Gives the slot back on the first call only.
  void Close() {
    std::call_once(once, [] { Slots().Give(); });
    if (grpcFd >= 0) ConnCalls::Get().Forget(grpcFd, generation);
    grpcFd = -1;
    fd.Reset();
    watchFd.Reset();
  }
};

// Watches every open connection: hands it to gRPC once its handshake is in,
// closes it when it ends, when its handshake does not come in time, and
// when it has had no call in flight for kIdleTimeout. Closing one gRPC
// serves is shutting the socket down: gRPC sees the end and closes it.
class ConnWatcher {
 public:
  explicit ConnWatcher(grpc::Server* grpcServer) : grpcServer_(grpcServer) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      support::Fatalf("failed to serve: %s", support::ErrnoError("pipe", errno));
    }
    wakeRead_.Reset(ends[0]);
    wakeWrite_.Reset(ends[1]);
    std::thread([this] { run(); }).detach();
  }

  void Add(std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(conn));
    }
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &b, 1);
  }

 private:
  enum class Handshake { Waiting, Partial, Done };

  // Looks at what the caller has sent without taking it off the socket:
  // gRPC reads it all again. Bytes that are not HTTP/2 count as done, so
  // gRPC answers them (by hanging up) rather than our time-out.
  static Handshake peek(int fd) {
    char buf[kHandshakeBytes];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return Handshake::Waiting;
    std::string_view got(buf, static_cast<size_t>(n));
    size_t preface = std::min(got.size(), kClientPreface.size());
    if (got.substr(0, preface) != kClientPreface.substr(0, preface)) return Handshake::Done;
    return got.size() < kHandshakeBytes ? Handshake::Partial : Handshake::Done;
  }

  void run() {
    std::vector<std::unique_ptr<Conn>> open;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (auto& c : pending_) open.push_back(std::move(c));
        pending_.clear();
      }
      // A connection whose handshake is partly in has bytes waiting that
      // we do not read, so polling it for input would spin: it is looked
      // at again every 50 ms instead.
      fds.assign(1, pollfd{wakeRead_.get(), POLLIN, 0});
      Steady::time_point now = Steady::now();
      int timeout = -1;
      for (auto& c : open) {
        short events = POLLRDHUP;
        if (c->fd.valid()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(c->handshakeBy - now).count();
          int wait = static_cast<int>(std::max<int64_t>(0, left));
          if (c->partial) wait = std::min(wait, 50);
          else events |= POLLIN;
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        // Served connections are looked at for idleness once a second.
        if (!c->fd.valid()) timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
        fds.push_back(pollfd{c->fd.valid() ? c->fd.get() : c->watchFd.get(), events, 0});
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) continue;  // EINTR
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
        }
      }
      now = Steady::now();
      std::vector<std::unique_ptr<Conn>> still;
      for (size_t i = 0; i < open.size(); i++) {
        Conn& c = *open[i];
        if (fds[i + 1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          c.Close();
          continue;
        }
        if (c.fd.valid()) {
          Handshake h = peek(c.fd.get());
          if (h == Handshake::Done) {
            // gRPC owns the descriptor from here and closes it when the
            // connection ends.
            c.grpcFd = c.fd.Release();
            c.generation = ConnCalls::Get().Open(c.grpcFd);
            grpc::AddInsecureChannelFromFd(grpcServer_, c.grpcFd);
          } else if (now >= c.handshakeBy) {
            support::Warnln("a connection sent no HTTP/2 handshake within 10 s; closed");
            ::shutdown(c.fd.get(), SHUT_RDWR);
            c.Close();
            continue;
          } else {
            c.partial = h == Handshake::Partial;
          }
        } else if (ConnCalls::Get().IdleFor(c.grpcFd, c.generation, kIdleTimeout, now)) {
          support::Infof("closing a connection with no call for 60 s");
          ::shutdown(c.watchFd.get(), SHUT_RDWR);
          c.Close();
          continue;
        }
        still.push_back(std::move(open[i]));
      }
      open.swap(still);
    }
  }

  grpc::Server* const grpcServer_;
  support::Fd wakeRead_;  // the watcher's poll wakes when Add writes a byte
  support::Fd wakeWrite_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> pending_;  // guarded by mu_
};

// Calls that are sending: a caller that lets one write wait for
// kStalledReadTimeout (its flow-control window shut, because it reads
// nothing) has that call cancelled, which fails the write and every later
// one, so the method runs to its end.
class StallWatch {
 public:
  struct Call {
    grpc::ServerContext* ctx;
    std::atomic<int64_t> writingSince{0};  // Steady ticks; 0: not writing
    bool cancelled = false;                // guarded by StallWatch::mu_
  };

  static StallWatch& Get() {
    static StallWatch* watch = new StallWatch;
    return *watch;
  }

  void Add(Call* c) {
    std::lock_guard lock(mu_);
    calls_.push_back(c);
  }
  void Remove(Call* c) {
    std::lock_guard lock(mu_);
    std::erase(calls_, c);
  }

 private:
  StallWatch() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      int64_t now = Steady::now().time_since_epoch().count();
      int64_t limit = std::chrono::duration_cast<Steady::duration>(kStalledReadTimeout).count();
      std::lock_guard lock(mu_);
      for (Call* c : calls_) {
        int64_t since = c->writingSince.load();
        if (since == 0 || c->cancelled || now - since < limit) continue;
        c->cancelled = true;
        c->ctx->TryCancel();
        support::Warnln("a caller read nothing for 60 s while its call had more to send; call cancelled");
      }
    }
  }

  std::mutex mu_;
  std::vector<Call*> calls_;  // guarded by mu_
};

// One call in flight: counted against kCallsInFlight and watched for a
// stalled reader while it lives.
class CallInFlight {
 public:
  explicit CallInFlight(grpc::ServerContext* ctx) : call_{ctx}, connFd_(ConnCalls::FdOf(ctx->peer())) {
    ConnCalls::Get().Begin(connFd_);
    admitted_ = inFlight.fetch_add(1) < kCallsInFlight;
    if (admitted_) StallWatch::Get().Add(&call_);
  }
  ~CallInFlight() {
    if (admitted_) StallWatch::Get().Remove(&call_);
    inFlight.fetch_sub(1);
    ConnCalls::Get().End(connFd_);
  }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

  bool Admitted() const { return admitted_; }
  static grpc::Status Refused() {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls in flight");
  }

  // Runs one blocking write with the watch on it.
  template <typename Writer, typename Message>
  bool Write(Writer* writer, const Message& msg) {
    call_.writingSince.store(Steady::now().time_since_epoch().count());
    bool ok = writer->Write(msg);
    call_.writingSince.store(0);
    return ok;
  }

 private:
  static inline std::atomic<int> inFlight{0};
  StallWatch::Call call_;
  const int connFd_;  // the connection's descriptor number, or -1
  bool admitted_ = false;
};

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
class FindingWriter final : public vt::rpcStream {
 public:
  FindingWriter(grpc::ServerWriter<rpc::Response>* writer, CallInFlight& call)
      : writer_(writer), call_(call) {}
  bool Send(const vt::Response& r) override {
    rpc::Response msg;
    msg.set_id(r.id);
    msg.set_mod(r.mod);
    msg.set_detail(r.detail);
    return call_.Write(writer_, msg);
  }

 private:
  grpc::ServerWriter<rpc::Response>* writer_;
  CallInFlight& call_;
};

class LogWriter final : public vt::rpcLogStream {
 public:
  LogWriter(grpc::ServerWriter<rpc::LogResponse>* writer, CallInFlight& call)
      : writer_(writer), call_(call) {}
  bool Send(const vt::LogResponse& r) override {
    rpc::LogResponse msg;
    msg.set_description(r.description);
    return call_.Write(writer_, msg);
  }

 private:
  grpc::ServerWriter<rpc::LogResponse>* writer_;
  CallInFlight& call_;
};

// A Refresh that could not start every check fails the call: its findings
// would be partly stale.
grpc::Status RefreshFailed(const support::Error& e) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, e.message);
}

}  // namespace

void MakeConnSlots() { slots = std::make_unique<ConnSlots>(); }
ConnSlots& Slots() { return *slots; }

grpc::Status server::Check(grpc::ServerContext* ctx, const rpc::CheckMsg* msg,
                           grpc::ServerWriter<rpc::Response>* writer) {
  CallInFlight call(ctx);
  if (!call.Admitted()) return CallInFlight::Refused();
  if (auto refreshed = sched::Refresh(); !refreshed) return RefreshFailed(refreshed.error());
  FindingWriter stream(writer, call);
  vt::Reply reply{0, msg->level(), &stream};
  for (check::Handler* h : check::Registry()) check::RunCheck(*h, reply);
  NotifyTextfileExport();
  return grpc::Status::OK;
}

grpc::Status server::CheckHistoryLog(grpc::ServerContext* ctx, const rpc::DateMsg* msg,
                                     grpc::ServerWriter<rpc::LogResponse>* writer) {
  CallInFlight call(ctx);
  if (!call.Admitted()) return CallInFlight::Refused();
  LogWriter stream(writer, call);
  vt::LogReply reply{&stream};
  vt::LogSend(msg->level(), msg->date(), reply);
  return grpc::Status::OK;
}

// A request without an address decodes to dip 0 (0.0.0.0), and is
// detected like any other address.
grpc::Status server::Detect(grpc::ServerContext* ctx, const rpc::DetectMsg* msg,
                            grpc::ServerWriter<rpc::Response>* writer) {
  CallInFlight call(ctx);
  if (!call.Admitted()) return CallInFlight::Refused();
  if (auto refreshed = sched::Refresh(); !refreshed) return RefreshFailed(refreshed.error());
  FindingWriter stream(writer, call);
  vt::Reply reply{0, vt::LevelError | vt::LevelWarning | vt::LevelInfo, &stream};
  auto status = vtlink::Detect(msg->dip(), reply, msg->explain());
  if (!status) return grpc::Status(grpc::StatusCode::UNKNOWN, status.error().message);
  return grpc::Status::OK;
}

grpc::Status server::RpFilter(grpc::ServerContext* ctx, const rpc::DetectMsg*,
                              grpc::ServerWriter<rpc::Response>*) {
  CallInFlight call(ctx);
  if (!call.Admitted()) return CallInFlight::Refused();
  return grpc::Status::OK;
}

support::Status GiveSocketToGroup(const std::string& path, const char* group) {
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int err;
  while ((err = ::getgrnam_r(group, &entry, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // No such group (or no group database to ask): the socket stays root's.
  if (found == nullptr) return {};
  if (::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0) {
    return std::unexpected(support::ErrnoError("chown " + path, errno));
  }
  return {};
}

void startServer(const std::string& path) {
  ::unlink(path.c_str());
  support::Trace();
  auto listener = Listen(path);
  if (!listener) {
    support::Fatalf("failed to listen: %s", listener.error());
    return;
  }
  // Never closed: the daemon serves until it exits.
  const support::Fd& lfd = *listener;
  if (support::Status given = GiveSocketToGroup(path, kSocketGroup); !given) {
    support::Errorf("socket group: %s", given.error());
  }

  static server service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kCallsPerConnection);
  // Never freed: the connection watcher hands it connections for as long
  // as the process lives.
  grpc::Server* grpcServer = builder.BuildAndStart().release();
  if (grpcServer == nullptr) {
    support::Fatalf("failed to serve: %s", "the RPC server did not start");
    return;
  }
  // Never destroyed: its thread polls the connections until the process ends.
  static ConnWatcher* const watcher = new ConnWatcher(grpcServer);
  StallWatch::Get();
  // The socket listens, so a client's connect succeeds from now on; the
  // accepts below take what arrives meanwhile from the backlog.
  Notify("READY=1");
  StartWatchdog();

  for (;;) {
    int fd = ::accept4(lfd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Retry what passes: interruptions, a peer gone before we took it,
      // and running short of descriptors or memory for a moment.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM || errno == EPROTO) {
        if (errno != EINTR && errno != ECONNABORTED) ::usleep(5000);
        continue;
      }
      support::Fatalf("failed to serve: %s", support::ErrnoError("accept", errno));
      return;
    }
    support::Fd accepted(fd);
    // While both slots are taken the caller may give up; one that has is
    // dropped here instead of being handed the next free slot.
    bool gone = false;
    while (!gone && !Slots().TryTakeFor(std::chrono::milliseconds(200))) gone = PeerGone(fd);
    if (gone) continue;
    support::Fd watchFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!watchFd.valid()) {
      Slots().Give();
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = std::move(accepted);
    conn->watchFd = std::move(watchFd);
    conn->handshakeBy = Steady::now() + kHandshakeTimeout;
    watcher->Add(std::move(conn));
  }
}

}  // namespace server
