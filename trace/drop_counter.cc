/*
 * Loads the drop-count BPF program for the calling thread's network namespace, sizes its per-CPU
 * array to one slot per named drop reason plus one, and sums those slots across CPUs when asked.
 * Start runs the shared checks first, then open, set rodata and map size, load and attach, in that
 * order. The daemon's instance is a process-wide pointer, set once at start-up and read by later
 * threads.
 */
#include "trace/drop_counter.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>

#include "drop_count.skel.h"
#include "trace/kernel.h"

namespace trace {

DropCounter::DropCounter(drop_count_bpf* skel, uint32_t slots) : skel_(skel), slots_(slots) {}

DropCounter::~DropCounter() { drop_count_bpf__destroy(skel_); }

support::Result<std::unique_ptr<DropCounter>> DropCounter::Start() {
  RouteLibbpfMessages();
  if (auto ok = CheckTracing(); !ok) return std::unexpected(ok.error());
  auto reasons = KernelReasonNames();
  if (!reasons) return std::unexpected(reasons.error());
  auto netns = ThreadNetns();
  if (!netns) return std::unexpected(netns.error());

  drop_count_bpf* skel = drop_count_bpf__open();
  if (skel == nullptr) return std::unexpected(BpfError("open the drop counter", errno));
  // One slot per value the enum names, one for every value beyond.
  uint32_t slots = (*reasons)->End() + 1;
  // Owning the skeleton from here on means every later failure return destroys it, so nothing
  // stays loaded. With End() at 59 there are 60 slots: reasons 0 to 58 each get their own, and any
  // larger value (0x10001, say) lands in slot 59.
  std::unique_ptr<DropCounter> counter(new DropCounter(skel, slots));
  // Rodata and the map size only take effect if set before load.
  skel->rodata->count_netns = *netns;
  skel->rodata->count_slots = slots;
  if (int err = bpf_map__set_max_entries(skel->maps.counts, slots); err != 0) {
    return std::unexpected(BpfError("size the drop counter", err));
  }
  if (int err = drop_count_bpf__load(skel); err != 0) {
    return std::unexpected(BpfError("load the drop counter", err));
  }
  if (int err = drop_count_bpf__attach(skel); err != 0) {
    return std::unexpected(BpfError("attach the drop counter to kfree_skb", err));
  }
  return counter;
}

std::vector<DropCount> DropCounter::Counts() const {
  std::vector<DropCount> counts;
  auto reasons = KernelReasonNames();  // loaded by Start, so never fails here
  int cpus = libbpf_num_possible_cpus();
  if (!reasons || cpus <= 0) return counts;
  // A per-CPU lookup fills one value for each possible CPU, so the buffer must hold that many.
  std::vector<uint64_t> perCpu(static_cast<size_t>(cpus));
  int fd = bpf_map__fd(skel_->maps.counts);
  for (uint32_t slot = 0; slot < slots_; slot++) {
    if (bpf_map_lookup_elem(fd, &slot, perCpu.data()) != 0) continue;
    uint64_t sum = 0;
    for (uint64_t n : perCpu) sum += n;
    if (sum == 0) continue;
    // The last slot is the catch-all, reported under kSubsystemReason; slots summing to zero are
    // left out.
    counts.push_back(DropCount{
        slot + 1 == slots_ ? std::string(kSubsystemReason) : (*reasons)->Name(slot), sum});
  }
  return counts;
}

namespace {
// Set once by StartDaemonDropCounter before any reader exists; never freed,
// as the metrics thread may read it until the process ends.
DropCounter* daemonCounter = nullptr;
}  // namespace

void StartDaemonDropCounter() {
  if (daemonCounter != nullptr) return;
  auto counter = DropCounter::Start();
  if (!counter) {
    ReportUnavailable(counter.error());
    return;
  }
  // Released rather than kept in a unique_ptr, so it is never destroyed while readers may still
  // use it.
  daemonCounter = counter->release();
}

std::vector<DropCount> DaemonDropCounts() {
  if (daemonCounter == nullptr) return {};
  return daemonCounter->Counts();
}

}  // namespace trace
