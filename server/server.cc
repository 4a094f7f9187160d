#include "server/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/server_posix.h>

#include "check/check.h"
#include "link/link.h"
#include "server/metrics.h"
#include "server/watchdog.h"
#include "support/fd.h"
#include "support/logger.h"
#include "vt/log.h"
#include "vt/reply.h"

namespace server {
namespace {

std::unique_ptr<ConnSlots> slots;

// One accepted connection as the slot keeper sees it: a duplicate of the
// descriptor gRPC serves, polled for hang-up and never read. A duplicate
// keeps the number from being reused under us once gRPC closes its copy;
// gRPC shuts the socket down before closing it, so our copy sees the end
// whichever side ends the connection.
struct Conn {
  support::Fd watchFd;
  std::once_flag once;

  // Gives the slot back on the first call only.
  void Close() {
    std::call_once(once, [] { Slots().Give(); });
    watchFd.Reset();
  }
};

// Watches every open connection and closes it when it ends.
class ConnWatcher {
 public:
  ConnWatcher() {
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
  void run() {
    std::vector<std::unique_ptr<Conn>> open;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (auto& c : pending_) open.push_back(std::move(c));
        pending_.clear();
      }
      fds.assign(1, pollfd{wakeRead_.get(), POLLIN, 0});
      for (auto& c : open) fds.push_back(pollfd{c->watchFd.get(), POLLRDHUP, 0});
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) continue;  // EINTR
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
        }
      }
      std::vector<std::unique_ptr<Conn>> still;
      for (size_t i = 0; i < open.size(); i++) {
        if (fds[i + 1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          open[i]->Close();
        } else {
          still.push_back(std::move(open[i]));
        }
      }
      open.swap(still);
    }
  }

  support::Fd wakeRead_;   // the watcher's poll wakes when Add writes a byte
  support::Fd wakeWrite_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> pending_;  // guarded by mu_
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
  explicit FindingWriter(grpc::ServerWriter<rpc::Response>* writer) : writer_(writer) {}
  bool Send(const vt::Response& r) override {
    rpc::Response msg;
    msg.set_id(r.id);
    msg.set_mod(r.mod);
    msg.set_detail(r.detail);
    return writer_->Write(msg);
  }

 private:
  grpc::ServerWriter<rpc::Response>* writer_;
};

class LogWriter final : public vt::rpcLogStream {
 public:
  explicit LogWriter(grpc::ServerWriter<rpc::LogResponse>* writer) : writer_(writer) {}
  bool Send(const vt::LogResponse& r) override {
    rpc::LogResponse msg;
    msg.set_description(r.description);
    return writer_->Write(msg);
  }

 private:
  grpc::ServerWriter<rpc::LogResponse>* writer_;
};

}  // namespace

void MakeConnSlots() { slots = std::make_unique<ConnSlots>(); }
ConnSlots& Slots() { return *slots; }

grpc::Status server::Check(grpc::ServerContext*, const rpc::CheckMsg* msg,
                           grpc::ServerWriter<rpc::Response>* writer) {
  check::Refresh();
  FindingWriter stream(writer);
  vt::Reply reply{0, msg->level(), &stream};
  for (check::Handler* h : check::Registry()) check::RunCheck(*h, reply);
  NotifyTextfileExport();
  return grpc::Status::OK;
}

grpc::Status server::CheckHistoryLog(grpc::ServerContext*, const rpc::DateMsg* msg,
                                     grpc::ServerWriter<rpc::LogResponse>* writer) {
  LogWriter stream(writer);
  vt::LogReply reply{&stream};
  vt::LogSend(msg->level(), msg->date(), reply);
  return grpc::Status::OK;
}

// A request without an address decodes to dip 0 (0.0.0.0), and is
// detected like any other address.
grpc::Status server::Detect(grpc::ServerContext*, const rpc::DetectMsg* msg,
                            grpc::ServerWriter<rpc::Response>* writer) {
  check::Refresh();
  FindingWriter stream(writer);
  vt::Reply reply{0, vt::LevelError | vt::LevelWarning | vt::LevelInfo, &stream};
  auto status = vtlink::Detect(msg->dip(), reply);
  if (!status) return grpc::Status(grpc::StatusCode::UNKNOWN, status.error().message);
  return grpc::Status::OK;
}

grpc::Status server::RpFilter(grpc::ServerContext*, const rpc::DetectMsg*,
                              grpc::ServerWriter<rpc::Response>*) {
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
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer) {
    support::Fatalf("failed to serve: %s", "the RPC server did not start");
    return;
  }
  // Never destroyed: its thread polls the wake pipe until the process ends.
  static ConnWatcher* const watcher = new ConnWatcher();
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
    support::Fd served(fd);
    Slots().Take();
    support::Fd watchFd(::fcntl(served.get(), F_DUPFD_CLOEXEC, 0));
    if (!watchFd.valid()) {
      Slots().Give();
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->watchFd = std::move(watchFd);
    watcher->Add(std::move(conn));
    // gRPC owns the connection from here and closes it when the connection ends.
    grpc::AddInsecureChannelFromFd(grpcServer.get(), served.Release());
  }
}

}  // namespace server
