// What the drop tracer's BPF programs hand to user space, and how user space
// reads it: the record of one probe packet the kernel dropped, named by the
// kernel, and the names of the kernel's drop reasons. Pure code, without
// libbpf, so that it builds into the fuzz targets too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/drop_watch.h"
#include "support/error.h"
#include "trace/bpf/drop_record.h"

namespace trace {

// The kernel's names of enum skb_drop_reason, by value, without their
// SKB_DROP_REASON_ prefix. The values move between kernel versions, so the
// names always come from the running kernel (its BTF), never from here.
class ReasonNames {
 public:
  // Values from here up are the subsystem reasons (the subsystem's number
  // in the upper 16 bits), which the core enum does not name.
  static constexpr uint32_t kMaxValue = 1u << 16;

  ReasonNames() = default;
  // From the enum's (name, value) pairs as the kernel's BTF lists them. A
  // name without the prefix is kept whole; a later pair for the same value
  // (an alias) does not replace the first; values from kMaxValue up are
  // left out.
  explicit ReasonNames(std::span<const std::pair<std::string, uint32_t>> enumerators);

  // The name of value; a value the enum does not have (a subsystem's own
  // reason, or a kernel newer than its BTF) reads as its decimal number.
  std::string Name(uint32_t value) const;
  // The value named name (without prefix), if the enum has it.
  std::optional<uint32_t> Value(std::string_view name) const;
  // One more than the largest value named; 0 when empty.
  uint32_t End() const { return static_cast<uint32_t>(names_.size()); }

 private:
  std::vector<std::string> names_;  // by value; empty for a value not named
};

// Reads one record as the kernel wrote it (struct vt_drop_record, in host
// byte order). The function is the record's name without the " [module]"
// that follows a module's function; it is the location in lowercase hex
// ("0x" and its value) where the kernel had no name for it ("0x..." or
// nothing), where the name fills its field and so may have been cut, or
// where it is not one word of printable ASCII. Fails on a record of another
// size or with a direction other than request (0) or reply (1).
support::Result<vtlink::KernelDrop> DecodeDropRecord(std::span<const uint8_t> bytes,
                                                    const ReasonNames& reasons);

}  // namespace trace
