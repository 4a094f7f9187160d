/*
 * Decides whether this process and kernel can run the drop tracer, reads the kernel's enum
 * skb_drop_reason from its BTF once per process, and provides helpers shared by the tracers: the
 * thread's namespace inode, errno errors from libbpf's signed codes, a once-only unavailability
 * warning, and routing libbpf's messages to the logger. CheckTracing ends by loading the reason
 * names, so after it succeeds KernelReasonNames returns the cached table. That table is guarded by
 * a mutex and never freed, so pointers to it stay valid for the process's life.
 */
#include "trace/kernel.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

#include "support/capabilities.h"
#include "support/file.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/mutex.h"

namespace trace {

namespace {

constexpr const char* kVmlinuxBtf = "/sys/kernel/btf/vmlinux";

// Capabilities newer than some libc headers.
constexpr int kCapPerfmon = 38;
constexpr int kCapBpf = 39;

// Drops libbpf's debug-level messages, and all of them unless level 0 logging is on; trailing
// newlines are stripped before the text is logged.
int LibbpfPrint(libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG || !support::internal::LevelOn(0)) return 0;
  std::string text = support::Vsprintf(format, args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  support::Debugf("libbpf: %s", text);
  return 0;
}

support::Mutex reasonsMu;
const ReasonNames* reasons GUARDED_BY(reasonsMu) = nullptr;  // never freed once set

}  // namespace

support::Status CheckTracing() {
  if (::access(kVmlinuxBtf, R_OK) != 0) {
    return support::Fail(std::string("no BTF for the running kernel (") +
                         support::ErrnoError(kVmlinuxBtf, errno).message + ")");
  }
  auto caps = support::GetCapabilities();
  if (!caps) return std::unexpected(caps.error());
  auto has = [&](int cap) { return (caps->effective & support::CapabilityBit(cap)) != 0; };
  // Either CAP_SYS_ADMIN alone or both CAP_BPF and CAP_PERFMON will do.
  if (!has(CAP_SYS_ADMIN) && !(has(kCapBpf) && has(kCapPerfmon))) {
    return support::Fail("no CAP_BPF and CAP_PERFMON");
  }
  // "none [integrity] confidentiality": in confidentiality mode the kernel
  // refuses BPF programs that read its memory, which these must.
  if (support::ReadFile("/sys/kernel/security/lockdown").value_or("").find("[confidentiality]") != std::string::npos) {
    return support::Fail("kernel lockdown (confidentiality) forbids BPF reading kernel memory");
  }
  // Loading the names here means a kernel without the enum fails the check, not a later Start.
  if (auto r = KernelReasonNames(); !r) return std::unexpected(r.error());
  return {};
}

support::Result<const ReasonNames*> KernelReasonNames() {
  support::MutexLock lock(reasonsMu);
  // The lock ensures concurrent first callers parse only once and share one table.
  if (reasons != nullptr) return reasons;
  RouteLibbpfMessages();
  // Read here rather than by btf__parse, which opens the file without
  // close-on-exec.
  std::string raw = support::ReadFile(kVmlinuxBtf).value_or("");
  if (raw.empty()) return support::Fail(std::string("no BTF for the running kernel (cannot read ") + kVmlinuxBtf + ")");
  btf* vmlinux = btf__new(raw.data(), static_cast<uint32_t>(raw.size()));
  // On failure libbpf leaves the cause in errno.
  if (vmlinux == nullptr) return std::unexpected(BpfError(std::string("parse ") + kVmlinuxBtf, errno));
  int id = btf__find_by_name_kind(vmlinux, "skb_drop_reason", BTF_KIND_ENUM);
  if (id < 0) {
    btf__free(vmlinux);
    return support::Fail("kernel without drop reasons (no enum skb_drop_reason in its BTF; "
                         "kernels from 5.17 on have it)");
  }
  const btf_type* t = btf__type_by_id(vmlinux, id);
  const struct btf_enum* e = btf_enum(t);
  std::vector<std::pair<std::string, uint32_t>> enumerators;
  // Values go in as uint32_t; ReasonNames then leaves out those from 1 << 16 up, such as the
  // subsystem mask.
  for (int i = 0; i < btf_vlen(t); i++, e++) {
    enumerators.emplace_back(btf__name_by_offset(vmlinux, e->name_off), static_cast<uint32_t>(e->val));
  }
  btf__free(vmlinux);
  // Never freed, so the pointer returned stays valid for the rest of the process.
  reasons = new ReasonNames(enumerators);
  return reasons;
}

support::Result<uint32_t> ThreadNetns() {
  // The thread's, not /proc/self's: a thread that entered another
  // namespace with setns(2) traces that one.
  struct stat st;
  if (::stat("/proc/thread-self/ns/net", &st) != 0) {
    return std::unexpected(support::ErrnoError("stat /proc/thread-self/ns/net", errno));
  }
  return static_cast<uint32_t>(st.st_ino);
}

support::Error BpfError(std::string_view step, int err) {
  // libbpf returns negative codes; both signs are accepted, so -13 and 13 give the same error.
  if (err < 0) err = -err;
  return support::ErrnoError(step, err);
}

void ReportUnavailable(const support::Error& why) {
  // exchange makes only the first caller warn, even when calls race.
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  support::Warnln("kernel drop tracing unavailable:", why.message);
}

void RouteLibbpfMessages() {
  // call_once installs the handler once, even when calls race.
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(LibbpfPrint); });
}

}  // namespace trace
