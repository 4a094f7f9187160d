// Per-call senders of findings (Reply) and of log bytes (LogReply).
#pragma once

#include <cstdint>
#include <string>

#include "grpc.pb.h"
#include "vt/module.h"

namespace vt {

// The writing end of a server stream of findings. Send reports whether the
// message was handed to the stream; callers of Reply never look.
class rpcStream {
 public:
  virtual ~rpcStream() = default;
  virtual bool Send(const rpc::Response& msg) = 0;
};

class rpcLogStream {
 public:
  virtual ~rpcLogStream() = default;
  virtual bool Send(const rpc::LogResponse& msg) = 0;
};

// Adapts a gRPC server writer (grpc::ServerWriter<M>) to the interfaces above.
template <typename Writer, typename Base, typename Msg>
class WriterStream : public Base {
 public:
  explicit WriterStream(Writer* writer) : writer_(writer) {}
  bool Send(const Msg& msg) override { return writer_->Write(msg); }

 private:
  Writer* writer_;
};

// One per Check or Detect call; used from that call's task only. Findings
// whose module level is not in Level are dropped; the others go out with ids
// 1, 2, 3 ... without gaps, whether or not the send succeeds.
struct Reply {
  int32_t id = 0;
  int32_t Level = 0;
  rpcStream* Stream = nullptr;

  // Modules outside the table are dropped.
  void Send(ModType mod, std::string text);
};

struct LogReply {
  rpcLogStream* Stream = nullptr;

  void Send(std::string text);
};

}  // namespace vt
