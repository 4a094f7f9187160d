#include "trace/drop_event.h"

#include <cstdio>
#include <cstring>

#include "support/number.h"

namespace trace {

namespace {

constexpr std::string_view kReasonPrefix = "SKB_DROP_REASON_";

std::string Hex(uint64_t v) {
  char buf[2 + 16 + 1];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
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

SymbolResolver::SymbolResolver(std::vector<uint64_t> addresses)
    : addresses_(std::move(addresses)), best_(addresses_.size(), 0), names_(addresses_.size()) {}

void SymbolResolver::Line(std::string_view line) {
  // "ffffffff8207b360 T nft_do_chain\t[nf_tables]"
  size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 3 > line.size() || line[space + 2] != ' ') return;
  char type = line[space + 1];
  if (type != 't' && type != 'T' && type != 'w' && type != 'W') return;
  auto address = support::ParseHex64(line.substr(0, space));
  // Hidden addresses all read 0, and 0 is no function's.
  if (!address || *address == 0) return;
  std::string_view name = line.substr(space + 3);
  name = name.substr(0, name.find_first_of("\t \n"));
  if (name.empty()) return;
  for (size_t i = 0; i < addresses_.size(); i++) {
    uint64_t a = addresses_[i];
    if (*address > a || a - *address >= kMaxFunctionSize) continue;
    // The first of equal addresses wins: aliases follow the real name.
    if (!names_[i].empty() && *address <= best_[i]) continue;
    best_[i] = *address;
    names_[i] = name;
  }
}

std::string SymbolResolver::Name(size_t i) const {
  if (i >= addresses_.size()) return "";
  return names_[i].empty() ? Hex(addresses_[i]) : names_[i];
}

support::Result<DecodedDrop> DecodeDropRecord(std::span<const uint8_t> bytes,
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
  DecodedDrop d;
  d.drop.reply = r.reply == 1;
  d.drop.reason = reasons.Name(r.reason);
  d.location = r.location;
  return d;
}

}  // namespace trace
