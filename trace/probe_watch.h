// The kernel side of path detection's explain mode: a BPF program on the
// kfree_skb tracepoint (tp_btf) that reports each drop of one probe's echo
// packets, with the kernel's reason and the function that dropped it.
#pragma once

#include <cstdint>
#include <memory>

#include "link/drop_watch.h"
#include "support/error.h"

namespace trace {

// A vtlink::DropWatchStarter. Loads and attaches a program of its own that
// passes on the drops of IPv4 ICMP echo requests to address and echo
// replies from it that carry echoId, in the calling thread's network
// namespace (the daemon's own; a test's thread that entered another with
// setns traces that one); every other drop on the host stays in the kernel.
// The watch is attached when this returns; destroying it detaches and
// unloads it. Watches of different echo identifiers never see each other's
// drops. Fails, without anything left loaded, when the kernel or the
// process cannot trace (see CheckTracing) or a load step fails; the first
// such failure in the process's life also writes "kernel drop tracing
// unavailable: WHY" to the self log.
support::Result<std::unique_ptr<vtlink::DropWatch>> StartProbeWatch(uint32_t address,
                                                                    uint16_t echoId);

}  // namespace trace
