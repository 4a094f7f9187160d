// The drop counter: a BPF program on the kfree_skb tracepoint that counts
// every packet the kernel drops in one network namespace, by drop reason,
// for vantorel_kernel_drops_total in the metrics file. A drop costs the
// program a few reads of kernel memory and one per-CPU increment; packets
// delivered never pass the tracepoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

struct drop_count_bpf;

namespace trace {

// One reason's drops since the counter started.
struct DropCount {
  std::string reason;  // the kernel's name, without SKB_DROP_REASON_
  uint64_t count = 0;
};

class DropCounter {
 public:
  // The name under which drops with a reason beyond the core enum's (a
  // subsystem's own, such as mac80211's or openvswitch's) are counted.
  static constexpr const char* kSubsystemReason = "SUBSYSTEM";

  // Loads and attaches a counter of the calling thread's network namespace.
  // Fails, with nothing left loaded, as StartProbeWatch does; it does not
  // write to the self log.
  static support::Result<std::unique_ptr<DropCounter>> Start();
  // Detaches and unloads.
  ~DropCounter();
  DropCounter(const DropCounter&) = delete;
  DropCounter& operator=(const DropCounter&) = delete;

  // Every reason with at least one drop, in the order of the kernel's enum
  // (the subsystem reasons last), summed over the CPUs. A slot that cannot
  // be read counts as 0 this time. Any thread.
  std::vector<DropCount> Counts() const;

 private:
  DropCounter(drop_count_bpf* skel, uint32_t slots);

  drop_count_bpf* skel_;
  uint32_t slots_;
};

// The daemon's counter, of its own namespace: started at start-up when the
// kerneldrops setting is on. Call once, before the threads that read the
// counts exist. A failure writes "kernel drop tracing unavailable: WHY" to
// the self log (once in the process's life, as the watch does) and leaves
// no counter.
void StartDaemonDropCounter();

// The daemon counter's counts; empty when it is not running.
std::vector<DropCount> DaemonDropCounts();

}  // namespace trace
