// The kernel side of path detection's explain mode: a BPF program on the
// kfree_skb tracepoint (tp_btf) that reports each drop of the watched
// probes' echo packets, with the kernel's reason and the function that
// dropped it. The program, its map of watched probes and its ring buffer
// are loaded once, on first use, and kept for the life of the process; a
// probe's watch is one entry in the map.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "link/drop_watch.h"
#include "support/error.h"

namespace trace {

// A vtlink::DropWatchStarter. Watches the drops of IPv4 ICMP echo requests
// to address and echo replies from it that carry echoId, in the calling
// thread's network namespace (the daemon's own; a test's thread that
// entered another with setns traces that one); every other drop on the
// host stays in the kernel, and a request's looped-back copy to a
// multicast group is not the request's drop. Loads the program first if
// it is not loaded yet. The watch is on when this returns; destroying it
// removes its entry (the program stays). Watches of different echo
// identifiers never see each other's drops; a second watch of the same
// address, namespace and identifier at once is refused. Fails when the
// kernel or the calling thread cannot trace (see CheckTracing) or a load
// step fails, leaving nothing loaded; the first such failure in the
// process's life also writes "kernel drop tracing unavailable: WHY" to the
// self log.
// Loads the program now, as StartProbeWatch does on first use, so that the
// first probe does not pay for it (the kernel's BTF read for the
// relocations, the verifier). A failure is written to the self log as
// StartProbeWatch writes it.
support::Status LoadProbeWatch();

support::Result<std::unique_ptr<vtlink::DropWatch>> StartProbeWatch(uint32_t address,
                                                                    uint16_t echoId);

// A vtlink::DropWatchStarter6: the same for ICMPv6 echo requests (128) to
// address (16 bytes, network order) and echo replies (129) from it that
// carry echoId, each with its ICMPv6 header right after the fixed IPv6
// header (as the probe sends them). An IPv4 watch and an IPv6 one never
// see each other's drops.
support::Result<std::unique_ptr<vtlink::DropWatch>> StartProbeWatch6(const std::array<uint8_t, 16>& address,
                                                                     uint16_t echoId);

}  // namespace trace
