// The RPC server on the daemon's Unix socket. Its connections pass the
// connection guard (server/guard.h) before gRPC sees them, and its calls are
// counted there.
#pragma once

#include <string>

#include <grpcpp/grpcpp.h>

#include "grpc.grpc.pb.h"
#include "server/guard.h"
#include "support/error.h"

namespace server {

inline constexpr const char* kSocketPath = "/var/run/vantorel.go.sock";

// The four methods of rpc.Vt.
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
};

// The group that may use the socket besides root, when the host has it (the
// package makes it; an operator adds users to it).
inline constexpr const char* kSocketGroup = "vantorel";

// Gives the socket file at path to the group named group, when the host has
// such a group; the mode stays 0660. A host without the group keeps the
// socket root's alone and this succeeds without a change. Fails when the
// group exists but the file cannot be given to it.
[[nodiscard]] support::Status GiveSocketToGroup(const std::string& path, const char* group);

// Removes a stale socket file, listens on path (mode 0660, never wider, and
// given to kSocketGroup where it exists), tells the service manager the
// daemon is ready and starts the watchdog (server/watchdog.h), and serves
// through the guard on Slots() until accepting fails for good; that, or
// failing to listen, is reported through Fatalf. Returns only when Fatalf
// does (logLevel 5+).
void startServer(const std::string& path = kSocketPath);

}  // namespace server
