// The RPC server on the daemon's Unix socket.
//
// The daemon owns the accept loop so that at most two connections are open
// at once: each accepted connection takes a slot before gRPC sees it, and
// gives it back exactly once when the connection ends. While both slots are
// taken the loop stands still; a third client's connect completes in the
// kernel's backlog but nothing on it is answered until a slot frees.
//
// Two slots are few, so none may be held by a caller that does no work:
//   - a connection is handed to gRPC only once its HTTP/2 client preface and
//     the header of its first SETTINGS frame are in; without them within
//     kHandshakeTimeout it is closed;
//   - a connection with no call in flight for kIdleTimeout is closed;
//   - a call whose caller has read nothing for kStalledReadTimeout while the
//     call had a message to send is cancelled;
//   - a connection that waited for a slot is dropped, and takes none, when
//     its caller has hung up meanwhile.
// Calls are bounded too: at most kCallsPerConnection streams at once on a
// connection (HTTP/2's own limit, so a client queues the rest), and at most
// kCallsInFlight calls running in all; a call past that ends at once with
// RESOURCE_EXHAUSTED. The second bound matters because a call the caller
// cancelled keeps running (its Refresh must end) after its stream is gone.
#pragma once

#include <chrono>
#include <memory>
#include <semaphore>
#include <string>

#include <grpcpp/grpcpp.h>

#include "grpc.grpc.pb.h"
#include "support/error.h"

namespace server {

inline constexpr const char* kSocketPath = "/var/run/vantorel.go.sock";

inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kStalledReadTimeout{60};
inline constexpr int kCallsPerConnection = 8;
inline constexpr int kCallsInFlight = 16;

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

// The connection slots: one token per open connection, at most two.
class ConnSlots {
 public:
  // Blocks while two connections are open.
  void Take() { slots_.acquire(); }
  // Takes a slot if one frees within wait.
  bool TryTakeFor(std::chrono::milliseconds wait) { return slots_.try_acquire_for(wait); }
  void Give() { slots_.release(); }

 private:
  std::counting_semaphore<2> slots_{2};
};

// Made once at start-up, before any task starts.
void MakeConnSlots();
ConnSlots& Slots();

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
// daemon is ready and starts the watchdog (server/watchdog.h), and serves until accepting fails for good; that, or
// failing to listen, is reported through Fatalf. Returns only when Fatalf
// does (logLevel 5+).
void startServer(const std::string& path = kSocketPath);

}  // namespace server
