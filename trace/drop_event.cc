#include "trace/drop_event.h"

#include <cstdio>
#include <cstring>

namespace trace {

namespace {

constexpr std::string_view kReasonPrefix = "SKB_DROP_REASON_";

std::string Hex(uint64_t v) {
  char buf[2 + 16 + 1];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The function a record names, as the decoder's contract says.
std::string FunctionName(const vt_drop_record& r) {
  std::string_view text(r.function, sizeof r.function);
  size_t end = text.find('\0');
  if (end == std::string_view::npos) return Hex(r.location);
  text = text.substr(0, end);
  // "nft_do_chain [nf_tables]"
  size_t space = text.find(' ');
  // A name that fills the field may have been cut, unless the cut fell in
  // the module after it: a wrong name is worse than the address.
  if (end == sizeof r.function - 1 && space == std::string_view::npos) return Hex(r.location);
  text = text.substr(0, space);
  bool word = !text.empty() && !text.starts_with("0x");
  for (char c : text) word = word && c > ' ' && c < 0x7f;
  return word ? std::string(text) : Hex(r.location);
}

}  // namespace

ReasonNames::ReasonNames(std::span<const std::pair<std::string, uint32_t>> enumerators) {
  for (const auto& [name, value] : enumerators) {
    // Masks and subsystem values lie from 1 << 16 up; a table that large
    // would be all holes. The subsystem reasons read as numbers instead.
    if (value >= kMaxValue) continue;
    if (value >= names_.size()) names_.resize(value + 1);
    if (!names_[value].empty()) continue;
    std::string_view n = name;
    if (n.starts_with(kReasonPrefix)) n.remove_prefix(kReasonPrefix.size());
    names_[value] = n;
  }
}

std::string ReasonNames::Name(uint32_t value) const {
  if (value < names_.size() && !names_[value].empty()) return names_[value];
  return std::to_string(value);
}

std::optional<uint32_t> ReasonNames::Value(std::string_view name) const {
  for (size_t v = 0; v < names_.size(); v++) {
    if (names_[v] == name) return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

support::Result<vtlink::KernelDrop> DecodeDropRecord(std::span<const uint8_t> bytes,
                                                    const ReasonNames& reasons) {
  if (bytes.size() != sizeof(vt_drop_record)) {
    return support::Fail("drop record of " + std::to_string(bytes.size()) + " bytes, not " +
                         std::to_string(sizeof(vt_drop_record)));
  }
  vt_drop_record r;
  std::memcpy(&r, bytes.data(), sizeof r);
  if (r.reply > 1) {
    return support::Fail("drop record with direction " + std::to_string(r.reply));
  }
  vtlink::KernelDrop d;
  d.reply = r.reply == 1;
  d.reason = reasons.Name(r.reason);
  d.function = FunctionName(r);
  return d;
}

}  // namespace trace
