// The IPv6 probe's reading of one ICMPv6 message from its raw socket: the
// first 16 bytes are the sender's address, the rest the message.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz.h"
#include "link/ping6.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  support::Address target;
  target.family = AF_INET6;
  target.v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  support::Address from;
  from.family = AF_INET6;
  std::memcpy(from.v6.data(), data, 16);
  std::span<const uint8_t> packet(data + 16, size - 16);
  auto r = vtlink::ReadPacket6(packet, 0x1234, target, from);
  if (!r) {
    if (packet.size() >= vtlink::kMinPacket6) abort();
    return 0;
  }
  if (r->skip) return 0;
  // An answer is the message's own type and code, from its sender; only a
  // packet too big names an MTU; an echo reply comes from the target.
  const auto& a = r->answer;
  if (a.Type != packet[0] || a.Code != packet[1] || !(a.From == from)) abort();
  if (a.Type != vtlink::kIcmp6PacketTooBig && a.Mtu != 0) abort();
  if (a.Type == vtlink::kIcmp6EchoReply && from.v6 != target.v6) abort();
  if (a.Type != vtlink::kIcmp6EchoReply && (a.Type < 1 || a.Type > 4)) abort();
  return 0;
}
