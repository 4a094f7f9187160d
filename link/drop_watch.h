// What the kernel says about the probe's own packets: the seam between path
// detection and the drop tracer, so that path detection needs no BPF and
// its tests can stand in for the kernel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"

namespace vtlink {

// One packet of the probe that the kernel freed as dropped.
struct KernelDrop {
  // false: the echo request to the address; true: the echo reply from it.
  bool reply = false;
  // The kernel's own name of the reason, without its SKB_DROP_REASON_
  // prefix (NETFILTER_DROP, IP_RPFILTER, NEIGH_FAILED, ...).
  std::string reason;
  // The function that dropped it, without offset; its address in hex
  // (0x...) when the kernel has no name for it.
  std::string function;
};

// A watch on one probe's packets, attached from its start until destroyed;
// destroying it detaches and leaves nothing loaded in the kernel.
class DropWatch {
 public:
  virtual ~DropWatch() = default;
  // The probe's drops seen so far, oldest first, without the harmless
  // NO_SOCKET drop of a reply that reached the probe's own socket. Each
  // drop is returned once.
  virtual std::vector<KernelDrop> Collect() = 0;
};

// Starts watching the ICMP echo packets to and from address (host order,
// first dotted part most significant) that carry echo identifier echoId, in
// the daemon's own network namespace. Fails when the kernel cannot trace
// drops here; the error's message then says why.
using DropWatchStarter = support::Result<std::unique_ptr<DropWatch>> (*)(uint32_t address,
                                                                          uint16_t echoId);

// The starter Detect uses in explain mode; nullptr (the default) means no
// tracing. Set at start-up before the server starts, or by tests.
void SetDropWatchStarter(DropWatchStarter starter);
DropWatchStarter GetDropWatchStarter();

// The same for IPv6: ICMPv6 echo packets to and from address (16 bytes,
// network order) with echoId.
using DropWatchStarter6 = support::Result<std::unique_ptr<DropWatch>> (*)(const std::array<uint8_t, 16>& address,
                                                                            uint16_t echoId);
void SetDropWatchStarter6(DropWatchStarter6 starter);
DropWatchStarter6 GetDropWatchStarter6();

}  // namespace vtlink
