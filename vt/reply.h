// Per-call senders of findings (Reply) and of log bytes (LogReply).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vt/module.h"

namespace vt {

// One finding as it goes out on a Check or Detect stream. The wire message
// also has brief and ref, which the daemon never fills.
struct Response {
  int32_t id = 0;
  ModType mod = 0;
  std::string detail;
};

// One piece of a daily log on a CheckHistoryLog stream.
struct LogResponse {
  std::string description;
};

// The writing end of a server stream of findings. Send reports whether the
// message was handed to the stream; callers of Reply never look. The server
// adapts its gRPC writers to these, so the checks never see gRPC.
class rpcStream {
 public:
  virtual ~rpcStream() = default;
  virtual bool Send(const Response& msg) = 0;
};

class rpcLogStream {
 public:
  virtual ~rpcLogStream() = default;
  virtual bool Send(const LogResponse& msg) = 0;
};

// One per Check or Detect call; used from that call's task only. Findings
// whose module level is not in Level are dropped; the others go out with ids
// 1, 2, 3 ... without gaps, whether or not the send succeeds.
struct Reply {
  int32_t id = 0;
  int32_t Level = 0;
  rpcStream* Stream = nullptr;

  // Modules outside the table are dropped. The text is copied into one
  // message kept for the whole call, so a Check that sends a quarter of a
  // million findings allocates nothing per finding.
  void Send(ModType mod, std::string_view text);

  Response sending{};  // the message being handed to Stream
};

struct LogReply {
  rpcLogStream* Stream = nullptr;

  void Send(std::string text);
};

}  // namespace vt
