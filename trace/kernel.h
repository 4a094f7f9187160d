// What the drop tracer needs from the running kernel, shared by the probe
// watch and the drop counter: whether BPF tracing can work here, the
// kernel's drop reason names, the namespace to filter on, and the one
// self-log line when tracing cannot work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"
#include "trace/drop_event.h"

namespace trace {

// Whether the calling thread can load and attach the tracer's programs,
// asked before anything is loaded. Fails with why not, in words for the
// self log: "no BTF for the running kernel (...)", "kernel without drop
// reasons (...)", "no CAP_BPF and CAP_PERFMON", "kernel lockdown
// (confidentiality) ...". CAP_SYS_ADMIN stands in for both capabilities, as
// it does in the kernel.
support::Status CheckTracing();

// The running kernel's names of enum skb_drop_reason, from its BTF
// (/sys/kernel/btf/vmlinux), read once and kept for the life of the
// process. Fails when there is no BTF or the enum is not in it.
support::Result<const ReasonNames*> KernelReasonNames();

// The inode number of the calling thread's network namespace, the number
// the programs compare with a packet's namespace.
support::Result<uint32_t> ThreadNetns();

// The error for a libbpf step that failed with err (a positive errno).
support::Error BpfError(std::string_view step, int err);

// Writes "kernel drop tracing unavailable: WHY" to the self log the first
// time it is called in the life of the process; later calls write nothing,
// whichever of the watch or the counter made the first. Any thread.
void ReportUnavailable(const support::Error& why);

// Sends libbpf's own messages (verifier logs, warnings) to the self log at
// the debug level instead of standard error. Any thread; the first call
// installs it.
void RouteLibbpfMessages();

}  // namespace trace
