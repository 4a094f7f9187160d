// Arp: how full the kernel's ARP (IPv4 neighbour) table is against its
// three garbage-collection thresholds, and HasArp, the lookup of one
// address's entry that the route check and path detection use.
//
// The thresholds are the default neighbour settings, read through cat:
//
//   $ cat /proc/sys/net/ipv4/neigh/default/gc_thresh3
//   1024
//
// and the entries are counted as `arp -n | wc -l` less the header line.
// `arp -n` (net-tools 2.10) prints a header and one line per neighbour; an
// unresolved entry has "(incomplete)" for its hardware address; an empty
// table prints nothing at all, not even the header:
//
//   Address                  HWtype  HWaddress           Flags Mask            Iface
//   10.1.0.2                 ether   aa:bb:cc:dd:ee:01   CM                    v0
//   10.1.0.9                         (incomplete)                              v0
//
// A threshold condition: every pass logs it again while it lasts. A
// threshold that has never been read gives no finding: a container's table
// is not "full" against a limit of 0.
//
// The thresholds are the kernel's, not a network namespace's: only the
// host's namespace has /proc/sys/net/ipv4/neigh/default, and in any other
// (a container) cat answers
//
//   cat: /proc/sys/net/ipv4/neigh/default/gc_thresh1: No such file or directory
//
// with exit status 1. That is the host's answer, not a failure: the check
// says so once in the self log, counts no failed command and watches no
// threshold; the entries are still counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "check/ticker.h"

#include "check/check.h"
#include "check/source.h"
#include "check/text.h"
#include "vt/module.h"

namespace check {

inline constexpr const char* kGcThresh1Path = "/proc/sys/net/ipv4/neigh/default/gc_thresh1";
inline constexpr const char* kGcThresh2Path = "/proc/sys/net/ipv4/neigh/default/gc_thresh2";
inline constexpr const char* kGcThresh3Path = "/proc/sys/net/ipv4/neigh/default/gc_thresh3";

// The time-out of every arp and cat run of this check.
inline constexpr std::chrono::seconds kArpTimeout{5};

// Whether the listing of `arp -n` holds a resolved entry for the dotted
// address: at least one line whose first column equals address exactly, and
// none of those lines reads "incomplete".
bool HasArpIn(std::string_view listing, std::string_view address);

// HasArpIn over a fresh `arp -n` (5 s time-out), read as it arrives: a
// table of tens of thousands of neighbours costs one pipe buffer, not its
// listing. A failed or timed-out run is false, and so is an empty table
// (the tool then prints nothing).
bool HasArp(const std::string& address);

// HasArp over the listing that source gives; a failed source is false.
bool HasArp(const std::string& address, const Source& listing);
bool HasArp(const std::string& address, const OutputStream& listing);

// `arp -n` run with its 5 s time-out: the listing HasArp reads, whole.
Source ArpListing();
// The same listing handed on as it arrives.
OutputStream ArpStream();

// What one `arp -n` listing says about a few addresses, read piece by piece
// and kept for those addresses only: the route check asks about the
// gateways of its table (a handful, however many routes use them) and a
// Detect about one address, while the table may hold tens of thousands of
// neighbours. Answers as HasArpIn over the same listing would, the last
// line counting even without its line feed.
class ArpAnswers {
 public:
  explicit ArpAnswers(const std::vector<std::string>& addresses);

  // The listing through `listing`; its failure is returned, and then
  // nothing is known (Has is false for every address).
  support::Status Read(const OutputStream& listing);

  bool Has(std::string_view address) const;

 private:
  void line(std::string_view text);

  struct State {
    bool seen = false;
    bool resolved = true;  // no line of the address reads "incomplete"
  };
  std::unordered_map<std::string, State> wanted_;
  bool read_ = false;
};

// One `arp -n` listing read once, for answering many addresses: the route
// check asks it about every gateway route of the table. Answers as HasArpIn
// over the same listing would. Keeps views into the listing, which must
// outlive it.
class ArpEntries {
 public:
  explicit ArpEntries(std::string_view listing);
  bool Has(std::string_view address) const;

 private:
  // first column -> whether every line of that address is resolved
  std::unordered_map<std::string_view, bool> resolved_;
};

struct ArpFinding {
  vt::ModType mod;
  std::string text;  // "Arp table was used 1024,net.ipv4.neigh.default.gc_thresh3 = 1024"
};

// Classifies cur entries against the thresholds, gc3 first, then gc2, then
// gc1: the first row with cur >= its threshold (signed) gives the finding.
// A threshold never read (nullopt) skips its row; a count never read gives
// nothing at all.
std::optional<ArpFinding> ClassifyArp(std::optional<int64_t> cur, std::optional<int64_t> gc1,
                                      std::optional<int64_t> gc2, std::optional<int64_t> gc3);

// `cat path` as CatSource runs it, but a file that does not exist (cat
// exits 1 with "No such file or directory") is not counted as a failed
// command, and its error has errnum ENOENT. Every other failure counts.
Source ThresholdSource(std::string path, std::chrono::nanoseconds timeout = kArpTimeout);

class Arp final : public Periodic {
 public:
  // seconds: the "arp" setting (see Periodic). The sources are cat of the
  // three threshold files (ThresholdSource) and bash -c "arp -n | wc -l",
  // each with a 5 s time-out; tests hand their own. A threshold source
  // that fails with errnum ENOENT says the file does not exist.
  explicit Arp(int64_t seconds, Source gc1 = ThresholdSource(kGcThresh1Path),
               Source gc2 = ThresholdSource(kGcThresh2Path),
               Source gc3 = ThresholdSource(kGcThresh3Path),
               Source count = CommandSource(kArpTimeout, "bash", {"-c", "arp -n | wc -l"},
                                            kNumberOutputLimit));

  // Sends the finding of the stored values, if any. Reads nothing from the
  // host and does not look at the setting.
  void Check(vt::Reply& reply) override;

  // Nothing: every pass reads the thresholds again before it counts, and
  // the rollover must not wait on a tool.
  void Init() override;

 private:
  // One pass: gcThresh, current, then classify and log. A value that cannot
  // be read goes to the self log and keeps its last good value; a threshold
  // file that does not exist is said once, the first time, and is no
  // failure.
  void pass() override;
  void gcThresh();
  void current();

  // Passes overlap (scheduler and Refresh threads) and RPC threads read the
  // values, so each is stored and loaded whole; there is no lock.
  Reading gc1_;
  Reading gc2_;
  Reading gc3_;
  Reading cur;
  std::atomic<bool> saidMissing_{false};
  const Source gc1Source_;
  const Source gc2Source_;
  const Source gc3Source_;
  const Source countSource_;
};

}  // namespace check
