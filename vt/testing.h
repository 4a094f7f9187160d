// Test helpers for code that answers on a Reply: a stream that keeps what
// it is sent.
#pragma once

#include <vector>

#include "vt/reply.h"

namespace vt::testutil {

// Keeps every Response handed to it.
class RecordingStream final : public rpcStream {
 public:
  bool Send(const Response& msg) override {
    sent.push_back(msg);
    return true;
  }
  std::vector<Response> sent;
};

}  // namespace vt::testutil
