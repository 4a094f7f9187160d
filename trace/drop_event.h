// What the drop tracer's BPF programs hand to user space, and how user space
// reads it: the record of one probe packet the kernel dropped, the names of
// the kernel's drop reasons and the symbols of /proc/kallsyms. Pure code,
// without libbpf, so that it builds into the fuzz targets too.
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

// Maps code addresses to the kernel functions they lie in, from the text of
// /proc/kallsyms fed one line at a time ("ffffffff8207b360 T nft_do_chain"
// or, for a module, "ffffffffc0a01230 t nft_do_chain\t[nf_tables]"). Only
// text symbols (t, T, w, W) count. An address belongs to the symbol with the
// greatest address at or below it, provided it lies less than
// kMaxFunctionSize past it; otherwise, and where the kernel hides addresses
// (every one reads 0 without CAP_SYSLOG), it is named by its hex value.
class SymbolResolver {
 public:
  static constexpr uint64_t kMaxFunctionSize = 1 << 20;

  explicit SymbolResolver(std::vector<uint64_t> addresses);
  // One line of /proc/kallsyms, without or with its line feed; lines that
  // are not "HEX TYPE NAME[ MODULE]" are skipped.
  void Line(std::string_view line);
  // The function of addresses[i] (as given to the constructor), without
  // offset, or "0x" and its lowercase hex value.
  std::string Name(size_t i) const;

 private:
  std::vector<uint64_t> addresses_;
  std::vector<uint64_t> best_;       // the best symbol's address so far, by index
  std::vector<std::string> names_;   // its name; empty: none yet
};

// One record of the watch program's ring buffer, read: the drop with its
// function still empty, and the code address that a SymbolResolver names.
struct DecodedDrop {
  vtlink::KernelDrop drop;
  uint64_t location = 0;
};

// Reads one record as the kernel wrote it (struct vt_drop_record, in host
// byte order). Fails on a record of another size or with a direction other
// than request (0) or reply (1).
support::Result<DecodedDrop> DecodeDropRecord(std::span<const uint8_t> bytes,
                                              const ReasonNames& reasons);

}  // namespace trace
