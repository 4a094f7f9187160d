// VtEthtool: the error counters of the network devices.
//
// Each pass reads the kernel's per-device totals from /proc/net/dev and then
// asks `ethtool -S` of each device for two driver statistics. A counter that
// differs from the value stored for its device is logged once and stored;
// Check reports every stored counter that is not zero.
//
// Devices are held in 64 slots by the position of their line in
// /proc/net/dev, not by name: when a device comes or goes, the devices after
// it move to other slots and are compared with the values of the device that
// held the slot before. Devices past the 64th line are never watched.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "check/sequence.h"
#include "check/source.h"
#include "support/error.h"
#include "support/mutex.h"

namespace check {

inline constexpr const char* kProcNetDevPath = "/proc/net/dev";
inline constexpr size_t kEthtoolSlots = 64;

// One device line of /proc/net/dev as a pass uses it.
struct NetDevLine {
  size_t slot = 0;        // position among the device lines, from 0
  std::string_view name;  // field 0, colon included: "eth0:"
  // The counters; a field that does not read as a signed 64-bit decimal
  // number is nothing.
  std::optional<int64_t> rcvErr;    // field 3: receive errs
  std::optional<int64_t> sendErr;   // field 11: transmit errs
  std::optional<int64_t> rcvFifo;   // field 5: receive fifo
  std::optional<int64_t> sendFifo;  // field 13: transmit fifo
  // The fields' own texts, for the log lines ("+5" stays "+5").
  std::string_view rcvErrText, sendErrText, rcvFifoText, sendFifoText;
};

// The device lines of /proc/net/dev text, with the views pointing into
// text. Linux 6.18, two header lines, then one line per device:
//
//   Inter-|   Receive                                                |  Transmit
//    face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed
//       lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0          0
//     eth0: 19035265     753    0    0    0     0          0         0    46988     623    0    0    0     0       0          0
//
// Fields are split at runs of white space and counted from 0: the name with
// its colon, receive bytes, packets, errs (3), drop, fifo (5), frame,
// compressed, multicast, then transmit bytes, packets, errs (11), drop,
// fifo (13), colls, carrier, compressed.
//
// The two header lines are skipped; the device lines after them take slots
// 0, 1, 2 ... in order. A line with fewer than 14 fields still takes its
// slot number but gives no entry (its slot keeps what it had), and lines
// from slot 64 on are not read. A last line without its line feed is not
// read.
std::vector<NetDevLine> ParseProcNetDev(std::string_view text);

// The driver statistics one `ethtool -S DEV` output gives.
struct DriverStats {
  // One value per line that holds the statistic's name, in line order
  // (the name is matched as a substring, so "tx_queue_0_tx_restart_queue"
  // counts too).
  struct Value {
    bool lscInt = false;  // false: tx_restart_queue
    int64_t value = 0;
  };
  std::vector<Value> values;
  // Whether any line holds the name, even one whose value does not parse.
  bool hasTxRestart = false;
  bool hasLscInt = false;
  // Self-log texts, in line order, for lines that hold a name but no
  // usable value: the parse error (an error), or "Filed LINE length is less
  // than 2." for a line with a single field (a warning).
  struct Problem {
    bool warning = false;
    std::string text;
  };
  std::vector<Problem> problems;
};

// The driver statistics of `ethtool -S DEV` text. ethtool 6.1, virtio_net
// (a header line, then one indented "name: value" line per statistic):
//
//   NIC statistics:
//        rx_drops: 0
//        tx_kicks: 584
//
// Drivers of physical NICs (ixgbe and its kin) keep "tx_restart_queue"
// (transmit queue restarts) and "lsc_int" (link status change interrupts)
// in that form; virtio_net and veth keep neither. Each line (read with its
// line feed; a last line without one is not read) is looked at for
// "tx_restart_queue", then for "lsc_int": field 1 of a line that holds the
// name is its value.
DriverStats ParseEthtoolStats(std::string_view text);

// What one `ethtool -S DEV` gives: its output, or why it failed.
struct EthtoolRun {
  support::Result<std::string> output;
  // The device's driver keeps no statistics at all: ethtool exits 94 and
  // prints "no stats available" (lo, tun). A failed run, but
  // the device's answer, not a fault of the tool.
  bool noStats = false;
};

// Runs `ethtool -S dev`.
using EthtoolRunner = std::function<EthtoolRun(const std::string& dev)>;

// The real runner: ethtool -S with a time-out of 5 s. A device without
// statistics is not counted as a failed command (CommandFailureScope);
// every other failure is.
EthtoolRunner EthtoolCommand();

class VtEthtool final : public Periodic {
 public:
  // seconds: the "ethtool" setting (see Periodic). The sources are the
  // kernel's file read in-process and the real ethtool; tests hand their
  // own.
  explicit VtEthtool(int64_t seconds, Source procNetDev = FileSource(kProcNetDevPath),
                     EthtoolRunner ethtool = EthtoolCommand());

  // Sends every stored counter that is not zero, slot by slot: transmit and
  // receive errors and FIFO overruns (error level), tx_restart_queue and
  // the link status interrupts (warning level). Reads nothing from the host.
  void Check(vt::Reply& reply) override;

  // Zeroes the counters of every slot, so the next pass logs every counter
  // that is not zero; names stay. Also forgets which devices lacked the two
  // driver statistics, so every device is asked again once a day; but not
  // which had no statistics at all: a driver does not grow them.
  void Init() override;

 private:
  struct VtEthtoolStat {
    std::string name;  // "eth0:", colon included; empty until seen
    int64_t sendErr = 0;
    int64_t rcvErr = 0;
    int64_t sendFifo = 0;
    int64_t rcvFifo = 0;
    int64_t txRestart = 0;
    int64_t lsiInt = 0;
    // Set when a successful `ethtool -S` of this device showed no
    // tx_restart_queue (lsc_int) line at all; cleared when a value is
    // stored, when another device takes the slot, and by Init. A slot with
    // both set is not asked again.
    bool nonTxR = false;
    bool nonLsi = false;
    // Set when `ethtool -S` of this device said its driver has no
    // statistics at all; cleared only when another device takes the slot
    // (the device is gone), not by Init. Such a slot is not asked again.
    bool noStats = false;
  };

  // One pass: /proc/net/dev, then ethtoolCmdProc. An unreadable file ends
  // the pass with one self-log line.
  void pass() override;
  // Stores and logs the counters of one device line.
  void lineProc(const NetDevLine& line) REQUIRES(lock);
  // ethtool -S for each named slot, one after another, without holding
  // lock while the tool runs: up to 64 runs of 5 s must not hold up Check.
  // A run that times out, or a tool that cannot be started, ends the round
  // for this pass with one self-log line: a hanging ethtool costs one
  // time-out a pass, not one per device. The next pass asks every device
  // again. A run that printed past its bound is one self-log line; any
  // other failure is silent. A device without driver statistics (lo) is
  // marked and not asked again.
  void ethtoolCmdProc() EXCLUDES(lock);

  // Passes overlap (scheduler and Refresh threads) and RPC threads read the
  // slots: every access to stat is under lock, exclusive to write.
  support::SharedMutex lock;
  std::array<VtEthtoolStat, kEthtoolSlots> stat GUARDED_BY(lock);
  // Readings of /proc/net/dev, and of each slot's `ethtool -S`, applied in
  // the order they were taken (Apply under the exclusive lock).
  ReadingOrder devOrder_;
  std::array<ReadingOrder, kEthtoolSlots> slotOrder_;
  const Source procNetDev_;
  const EthtoolRunner ethtool_;
};

}  // namespace check
