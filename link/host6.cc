#include "link/host6.h"

namespace vtlink {

std::optional<std::string> Ipv6Disabled(const std::string&) { return std::nullopt; }

std::optional<std::string> SourceAddressProblem(const std::string&, const support::Address&) { return std::nullopt; }

std::vector<std::string> RouterAdvertisementsIgnored() { return {}; }

std::optional<std::string> NeighbourProblem(const std::array<uint8_t, 16>&, int, const std::string&) {
  return std::nullopt;
}

}  // namespace vtlink
