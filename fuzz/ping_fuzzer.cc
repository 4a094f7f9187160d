// The probe's reading of one packet from its raw ICMP socket.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "link/ping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  auto r = vtlink::ReadPacket(packet);
  // The answer is the byte after the IPv4 header that the packet declares.
  if (r && !r->skip && r->answer.Type != packet[(packet[0] & 0x0f) * 4]) abort();
  return 0;
}
