#include "trace/probe_watch.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "probe_watch.skel.h"
#include "support/logger.h"
#include "support/mutex.h"
#include "trace/drop_event.h"
#include "trace/kernel.h"

namespace trace {

namespace {

// The program, its maps and its ring buffer, loaded once and kept for the
// life of the process: a probe then costs one map update and one delete.
class Watcher {
 public:
  Watcher(probe_watch_bpf* skel, const ReasonNames& reasons) : skel_(skel), reasons_(reasons) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  support::Status Open() {
    ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.records), OnRecord, this, nullptr);
    if (ring_ == nullptr) return std::unexpected(BpfError("open the ring buffer", errno));
    return {};
  }

  // Starts watching key; fails when another watch has the same key.
  support::Result<uint64_t> Add(const vt_probe_key& key) EXCLUDES(mu_) {
    support::MutexLock lock(mu_);
    const uint64_t watch = ++lastWatch_;
    if (bpf_map_update_elem(bpf_map__fd(skel_->maps.watches), &key, &watch, BPF_NOEXIST) != 0) {
      return std::unexpected(BpfError("watch the probe", errno));
    }
    pending_[watch];
    return watch;
  }

  // Stops watching key; what came for it and was not collected is dropped.
  void Remove(const vt_probe_key& key, uint64_t watch) EXCLUDES(mu_) {
    support::MutexLock lock(mu_);
    bpf_map_delete_elem(bpf_map__fd(skel_->maps.watches), &key);
    consume();
    pending_.erase(watch);
  }

  std::vector<vtlink::KernelDrop> Collect(uint64_t watch) EXCLUDES(mu_) {
    support::MutexLock lock(mu_);
    consume();
    auto it = pending_.find(watch);
    if (it == pending_.end()) return {};
    return std::exchange(it->second, {});
  }

 private:
  // Hands every record written so far to OnRecord, without waiting.
  void consume() REQUIRES(mu_) {
    if (int n = ring_buffer__consume(ring_); n < 0) {
      support::Errorf("%s", BpfError("read the drop watch's ring buffer", n));
    }
  }

  // Called by ring_buffer__consume, so always under mu_.
  static int OnRecord(void* ctx, void* data, size_t size) NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<Watcher*>(ctx);
    if (size != sizeof(vt_probe_drop)) {
      support::Errorf("drop watch: record of %d bytes", size);
      return 0;
    }
    uint64_t watch;
    std::memcpy(&watch, data, sizeof watch);
    auto it = self->pending_.find(watch);
    if (it == self->pending_.end()) return 0;  // a watch that has ended
    auto d = DecodeDropRecord({static_cast<const uint8_t*>(data) + offsetof(vt_probe_drop, record), sizeof(vt_drop_record)},
                              self->reasons_);
    if (!d) {
      support::Errorf("drop watch: %s", d.error());
      return 0;
    }
    it->second.push_back(std::move(*d));
    return 0;
  }

  probe_watch_bpf* skel_;
  const ReasonNames& reasons_;
  ring_buffer* ring_ = nullptr;
  support::Mutex mu_;
  uint64_t lastWatch_ GUARDED_BY(mu_) = 0;
  // The drops of each live watch not yet collected.
  std::map<uint64_t, std::vector<vtlink::KernelDrop>> pending_ GUARDED_BY(mu_);
};

class ProbeWatch final : public vtlink::DropWatch {
 public:
  ProbeWatch(Watcher& watcher, const vt_probe_key& key, uint64_t watch) : watcher_(watcher), key_(key), watch_(watch) {}
  ~ProbeWatch() override { watcher_.Remove(key_, watch_); }
  ProbeWatch(const ProbeWatch&) = delete;
  ProbeWatch& operator=(const ProbeWatch&) = delete;

  std::vector<vtlink::KernelDrop> Collect() override { return watcher_.Collect(watch_); }

 private:
  Watcher& watcher_;
  const vt_probe_key key_;
  const uint64_t watch_;
};

support::Result<Watcher*> Load(const ReasonNames& reasons) {
  probe_watch_bpf* skel = probe_watch_bpf__open();
  if (skel == nullptr) return std::unexpected(BpfError("open the drop watch", errno));
  auto unload = [skel](support::Error e) {
    probe_watch_bpf__destroy(skel);
    return std::unexpected(std::move(e));
  };
  skel->rodata->no_socket_reason = reasons.Value("NO_SOCKET").value_or(~0u);
  // The ring buffer's size must be a multiple of the page size; a probe's
  // few records of 152 bytes need far less than a page, sixteen leave
  // room for the probes of many calls at once.
  long page = ::sysconf(_SC_PAGESIZE);
  if (int err = bpf_map__set_max_entries(skel->maps.records, static_cast<uint32_t>(16 * page)); err != 0) {
    return unload(BpfError("size the drop watch's ring buffer", err));
  }
  if (int err = probe_watch_bpf__load(skel); err != 0) return unload(BpfError("load the drop watch", err));
  if (int err = probe_watch_bpf__attach(skel); err != 0) {
    return unload(BpfError("attach the drop watch to kfree_skb", err));
  }
  auto* watcher = new Watcher(skel, reasons);
  if (auto ok = watcher->Open(); !ok) {
    delete watcher;
    return unload(ok.error());
  }
  return watcher;
}

support::Mutex loadMu;
// Never freed once loaded: watches of any thread use it until the process ends.
Watcher* loaded GUARDED_BY(loadMu) = nullptr;

support::Result<Watcher*> Loaded() {
  if (auto ok = CheckTracing(); !ok) return std::unexpected(ok.error());
  auto reasons = KernelReasonNames();
  if (!reasons) return std::unexpected(reasons.error());
  support::MutexLock lock(loadMu);
  if (loaded == nullptr) {
    auto w = Load(**reasons);
    if (!w) return w;
    loaded = *w;
  }
  return loaded;
}

// Watches key, whose netns is filled in here: the calling thread's.
support::Result<std::unique_ptr<vtlink::DropWatch>> Start(vt_probe_key key) {
  auto watcher = Loaded();
  if (!watcher) {
    ReportUnavailable(watcher.error());
    return std::unexpected(watcher.error());
  }
  auto netns = ThreadNetns();
  if (!netns) return std::unexpected(netns.error());
  key.netns = *netns;
  auto watch = (*watcher)->Add(key);
  if (!watch) return std::unexpected(watch.error());
  return std::make_unique<ProbeWatch>(**watcher, key, *watch);
}

}  // namespace

support::Status LoadProbeWatch() {
  RouteLibbpfMessages();
  auto watcher = Loaded();
  if (!watcher) {
    ReportUnavailable(watcher.error());
    return std::unexpected(watcher.error());
  }
  return {};
}

support::Result<std::unique_ptr<vtlink::DropWatch>> StartProbeWatch(uint32_t address, uint16_t echoId) {
  RouteLibbpfMessages();
  vt_probe_key key{};
  const uint32_t wire = htonl(address);
  std::memcpy(key.addr, &wire, sizeof wire);
  key.family = VT_PROBE_IPV4;
  key.echo_id = htons(echoId);
  return Start(key);
}

support::Result<std::unique_ptr<vtlink::DropWatch>> StartProbeWatch6(const std::array<uint8_t, 16>& address,
                                                                     uint16_t echoId) {
  RouteLibbpfMessages();
  vt_probe_key key{};
  static_assert(sizeof key.addr == 16);
  std::memcpy(key.addr, address.data(), address.size());
  key.family = VT_PROBE_IPV6;
  key.echo_id = htons(echoId);
  return Start(key);
}

}  // namespace trace
