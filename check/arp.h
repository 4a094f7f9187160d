// Arp: how full the kernel's ARP (IPv4 neighbour) table is against its
// three garbage-collection thresholds, and HasArp, the lookup of one
// address's entry that the route check and path detection use.
#pragma once

#include <string>
#include <string_view>

namespace check {

// Whether the listing of `arp -n` holds a resolved entry for the dotted
// address: at least one line whose first column equals address exactly, and
// none of those lines reads "incomplete".
bool HasArpIn(std::string_view listing, std::string_view address);

// HasArpIn over a fresh `arp -n` (5 s time-out). A failed or timed-out run
// is false, and so is an empty table (the tool then prints nothing).
bool HasArp(const std::string& address);

}  // namespace check
