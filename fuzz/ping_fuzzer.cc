// The probe's reading of one packet from its raw ICMP socket, with no echo
// identifier and with one of its own.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "link/ping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  auto r = vtlink::ReadPacket(packet);
  // The answer is the byte after the IPv4 header that the packet declares.
  if (r && !r->skip && r->answer.Type != packet[(packet[0] & 0x0f) * 4]) abort();
  // A probe with an identifier of its own takes no more than one without,
  // and fails alike.
  auto own = vtlink::ReadPacket(packet, 0x1234);
  if (own.has_value() != r.has_value()) abort();
  if (own && !own->skip && (r->skip || own->answer.Type != r->answer.Type)) abort();
  return 0;
}
