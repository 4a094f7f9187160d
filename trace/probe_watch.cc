#include "trace/probe_watch.h"

#include <arpa/inet.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "probe_watch.skel.h"
#include "support/logger.h"
#include "trace/drop_event.h"
#include "trace/kernel.h"

namespace trace {

namespace {

class ProbeWatch final : public vtlink::DropWatch {
 public:
  ProbeWatch(probe_watch_bpf* skel, const ReasonNames& reasons) : skel_(skel), reasons_(reasons) {}
  ~ProbeWatch() override {
    ring_buffer__free(ring_);
    probe_watch_bpf__destroy(skel_);  // detaches, then unloads
  }
  ProbeWatch(const ProbeWatch&) = delete;
  ProbeWatch& operator=(const ProbeWatch&) = delete;

  support::Status Open() {
    ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.records), OnRecord, this, nullptr);
    if (ring_ == nullptr) return std::unexpected(BpfError("open the ring buffer", errno));
    return {};
  }

  std::vector<vtlink::KernelDrop> Collect() override {
    // Non-blocking: hands every record written so far to OnRecord.
    if (int n = ring_buffer__consume(ring_); n < 0) {
      support::Errorf("%s", BpfError("read the drop watch's ring buffer", n));
    }
    return std::exchange(pending_, {});
  }

 private:
  static int OnRecord(void* ctx, void* data, size_t size) {
    auto* self = static_cast<ProbeWatch*>(ctx);
    auto d = DecodeDropRecord({static_cast<const uint8_t*>(data), size}, self->reasons_);
    if (!d) {
      support::Errorf("drop watch: %s", d.error());
      return 0;
    }
    self->pending_.push_back(std::move(*d));
    return 0;
  }

  probe_watch_bpf* skel_;
  const ReasonNames& reasons_;
  ring_buffer* ring_ = nullptr;
  std::vector<vtlink::KernelDrop> pending_;  // read by Collect's consume, handed out by Collect
};

support::Result<std::unique_ptr<vtlink::DropWatch>> Start(uint32_t address, uint16_t echoId) {
  if (auto ok = CheckTracing(); !ok) return std::unexpected(ok.error());
  auto reasons = KernelReasonNames();
  if (!reasons) return std::unexpected(reasons.error());
  auto netns = ThreadNetns();
  if (!netns) return std::unexpected(netns.error());

  probe_watch_bpf* skel = probe_watch_bpf__open();
  if (skel == nullptr) return std::unexpected(BpfError("open the drop watch", errno));
  auto watch = std::make_unique<ProbeWatch>(skel, **reasons);
  skel->rodata->watch_netns = *netns;
  skel->rodata->watch_addr = htonl(address);
  skel->rodata->watch_echo_id = htons(echoId);
  skel->rodata->no_socket_reason = (*reasons)->Value("NO_SOCKET").value_or(~0u);
  // The ring buffer's size must be a multiple of the page size; a probe's
  // few records of 144 bytes need one page, four leave room for a burst.
  long page = ::sysconf(_SC_PAGESIZE);
  if (int err = bpf_map__set_max_entries(skel->maps.records, static_cast<uint32_t>(4 * page)); err != 0) {
    return std::unexpected(BpfError("size the drop watch's ring buffer", err));
  }
  if (int err = probe_watch_bpf__load(skel); err != 0) {
    return std::unexpected(BpfError("load the drop watch", err));
  }
  if (int err = probe_watch_bpf__attach(skel); err != 0) {
    return std::unexpected(BpfError("attach the drop watch to kfree_skb", err));
  }
  if (auto ok = watch->Open(); !ok) return std::unexpected(ok.error());
  return watch;
}

}  // namespace

support::Result<std::unique_ptr<vtlink::DropWatch>> StartProbeWatch(uint32_t address,
                                                                    uint16_t echoId) {
  RouteLibbpfMessages();
  auto watch = Start(address, echoId);
  if (!watch) ReportUnavailable(watch.error());
  return watch;
}

}  // namespace trace
