// The RPC server on the daemon's Unix socket. Its connections pass the
// connection guard (server/guard.h) before gRPC sees them, and its calls are
// counted there.
#pragma once

#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "grpc.grpc.pb.h"
#include "server/guard.h"
#include "support/error.h"
#include "support/fd.h"

namespace server {

inline constexpr const char* kSocketPath = "/var/run/vantorel.go.sock";

// The methods of rpc.Vt.
class server final : public rpc::Vt::Service {
 public:
  grpc::Status Check(grpc::ServerContext* ctx, const rpc::CheckMsg* msg,
                     grpc::ServerWriter<rpc::Response>* writer) override;
  grpc::Status CheckHistoryLog(grpc::ServerContext* ctx, const rpc::DateMsg* msg,
                               grpc::ServerWriter<rpc::LogResponse>* writer) override;
  grpc::Status Detect(grpc::ServerContext* ctx, const rpc::DetectMsg* msg,
                      grpc::ServerWriter<rpc::Response>* writer) override;
  grpc::Status RpFilter(grpc::ServerContext* ctx, const rpc::DetectMsg* msg,
                        grpc::ServerWriter<rpc::Response>* writer) override;
  // The watched paths' state now, in the setting's order, without probing
  // (watch/watcher.h): nothing while the watch is off.
  grpc::Status Paths(grpc::ServerContext* ctx, const rpc::CheckMsg* msg,
                     grpc::ServerWriter<rpc::Response>* writer) override;
};

// The group that may use the socket besides root, when the host has it (the
// package makes it; an operator adds users to it).
inline constexpr const char* kSocketGroup = "vantorel";

// Gives the socket file at path to the group named group, when the host has
// such a group; the mode stays 0660. A host without the group keeps the
// socket root's alone and this succeeds without a change. Fails when the
// group exists but the file cannot be given to it.
[[nodiscard]] support::Status GiveSocketToGroup(const std::string& path, const char* group);

// The listening socket that the service manager passed to this process
// (socket activation: LISTEN_FDS and LISTEN_PID, as systemd sets them for a
// service with a socket unit), or nullopt when it passed none. Only a Unix
// stream socket that listens on path (or on the same file under the real
// name of path's directory: /run for /var/run) is taken; every other
// descriptor passed gets a self-log line and is closed, and when none fits
// the result is an error. Clears LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES
// from the environment and leaves the socket taken close-on-exec: call it
// once, before any other thread exists.
[[nodiscard]] support::Result<std::optional<support::Fd>> TakeServiceManagerSocket(
    const std::string& path = kSocketPath);

// Serves on inherited, the socket from TakeServiceManagerSocket, as the
// service manager made it (its file, owner and mode are the manager's and
// stay untouched). Without one: removes a stale socket file and listens on
// path (mode 0660, never wider, and given to kSocketGroup where it exists).
// Then tells the service manager the daemon is ready, starts the watchdog
// (server/watchdog.h), and serves through the guard on Slots() until
// accepting fails for good; that, or failing to listen, is reported through
// Fatalf. Returns only when Fatalf does (logLevel 5+).
void startServer(std::optional<support::Fd> inherited, const std::string& path = kSocketPath);

}  // namespace server
