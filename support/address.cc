/*
 * Turns operator text into an Address and back. ParseAddress tries IPv4 first, then IPv6. It folds
 * IPv4-mapped addresses into IPv4 and resolves a link-local address's "%IFACE" to an interface
 * index. String reverses this through inet_ntop and the kept scope name.
 */
#include "support/address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

#include "support/ipv4.h"

namespace support {

in6_addr Address::In6() const {
  in6_addr a{};
  std::memcpy(a.s6_addr, v6.data(), v6.size());
  return a;
}

std::string Address::String() const {
  if (!IsV6()) return FormatIPv4(v4);
  std::string out = FormatIPv6(v6);
  // The name as written is appended, not the index, so the result reads back through ParseAddress
  // to the same interface.
  if (!scopeName.empty()) out += "%" + scopeName;
  return out;
}

std::string FormatIPv6(const std::array<uint8_t, 16>& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, a.data(), text, sizeof text) == nullptr) return "";
  return text;
}

// fe80::/10 is first byte 0xfe and second byte with top bits 10: fe80:: and febf:: match, fec0::
// does not.
bool IsLinkLocal6(const std::array<uint8_t, 16>& a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

Address IPv4Address(uint32_t number) {
  Address a;
  a.v4 = number;
  return a;
}

std::optional<Address> ParseAddress(std::string_view text, AddressError* why) {
  auto fail = [why](AddressError e) -> std::optional<Address> {
    if (why != nullptr) *why = e;
    return std::nullopt;
  };
  if (text.size() > kMaxAddressText) return fail(AddressError::kTooLong);
  std::string_view host = text;
  std::optional<std::string> scope;
  // A present but empty scope ("fe80::1%") is kept as an empty string, unlike no scope, and is
  // refused later as kUnknownScope.
  if (size_t percent = text.find('%'); percent != std::string_view::npos) {
    host = text.substr(0, percent);
    scope = std::string(text.substr(percent + 1));
  }
  std::string hostText(host);  // inet_pton wants a terminated string
  if (hostText.find('\0') != std::string::npos) return fail(AddressError::kUnparsable);
  in_addr v4{};
  if (inet_pton(AF_INET, hostText.c_str(), &v4) == 1) {
    if (scope) return fail(AddressError::kScopeNotAllowed);
    return IPv4Address(ntohl(v4.s_addr));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, hostText.c_str(), &v6) != 1) return fail(AddressError::kUnparsable);
  Address a;
  // The address is taken from the last four bytes, so it compares equal to the same address
  // written dotted.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    if (scope) return fail(AddressError::kScopeNotAllowed);
    uint32_t mapped;
    std::memcpy(&mapped, v6.s6_addr + 12, 4);
    return IPv4Address(ntohl(mapped));
  }
  a.family = AF_INET6;
  std::memcpy(a.v6.data(), v6.s6_addr, 16);
  if (IsLinkLocal6(a.v6)) {
    if (!scope) return fail(AddressError::kNeedsScope);
    // Interface names are shorter than IF_NAMESIZE, which counts the terminator; a NUL would cut
    // the C string short.
    if (scope->empty() || scope->size() >= IF_NAMESIZE || scope->find('\0') != std::string::npos) {
      return fail(AddressError::kUnknownScope);
    }
    unsigned index = if_nametoindex(scope->c_str());
    if (index == 0) return fail(AddressError::kUnknownScope);
    a.scope = index;
    a.scopeName = *scope;
  } else if (scope) {
    return fail(AddressError::kScopeNotAllowed);
  }
  return a;
}

}  // namespace support
