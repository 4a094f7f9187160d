// A target address of either family, as an operator writes it: dotted IPv4
// ("10.0.0.1"), IPv6 text ("2001:db8::7"), a link-local IPv6 address with
// its interface ("fe80::1%eth0"). An IPv4-mapped IPv6 address
// ("::ffff:10.0.0.1") is the IPv4 address it maps.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The longest text ParseAddress reads.
inline constexpr size_t kMaxAddressText = 64;

struct Address {
  int family = AF_INET;  // AF_INET or AF_INET6
  // AF_INET: first dotted part most significant, as ParseIPv4 gives it.
  uint32_t v4 = 0;
  // AF_INET6: the 16 bytes in network order.
  std::array<uint8_t, 16> v6{};
  // AF_INET6 link-local: the interface's index and name; 0 and "" else.
  uint32_t scope = 0;
  std::string scopeName;

  bool IsV6() const { return family == AF_INET6; }
  in6_addr In6() const;
  // "10.0.0.1", "2001:db8::7", "fe80::1%eth0".
  std::string String() const;
  bool operator==(const Address&) const = default;
};

// Why a text is no target address.
enum class AddressError {
  kTooLong,        // over kMaxAddressText bytes
  kUnparsable,     // neither family's text
  kNeedsScope,     // link-local IPv6 without "%IFACE"
  kUnknownScope,   // "%IFACE" names no interface of this namespace
  kScopeNotAllowed // "%IFACE" on an address that is not link-local IPv6
};

// Reads text as above. The interface of a link-local address is looked up
// (if_nametoindex) in the calling thread's network namespace. Nothing is
// trimmed.
std::optional<Address> ParseAddress(std::string_view text, AddressError* why = nullptr);

// An IPv4 address of number (first dotted part most significant).
Address IPv4Address(uint32_t number);

// The 16 bytes of an IPv6 address (network order) as inet_ntop writes
// them: "2001:db8::7", "::".
std::string FormatIPv6(const std::array<uint8_t, 16>& a);

// Whether a is a link-local IPv6 unicast address (fe80::/10).
bool IsLinkLocal6(const std::array<uint8_t, 16>& a);

}  // namespace support
