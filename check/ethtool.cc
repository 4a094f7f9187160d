#include "check/ethtool.h"


#include "check/ticker.h"
#include "check/text.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/number.h"
#include "vt/log.h"

namespace check {
namespace {

using namespace std::chrono_literals;

// A device line has 17 fields; the pass needs the first 14.
constexpr size_t kNeededFields = 14;

// The first fields of line into out; gives how many fields the line has up
// to out's size.
template <size_t N>
size_t SplitFields(std::string_view line, std::array<std::string_view, N>& out) {
  size_t n = 0;
  ForEachField(line, [&](std::string_view f) {
    out[n++] = f;
    return n < N;
  });
  return n;
}

std::optional<int64_t> Counter(std::string_view field) {
  auto v = support::ParseInt64(field);
  if (!v) return std::nullopt;
  return *v;
}

constexpr std::string_view kTxRestart = "tx_restart_queue";
constexpr std::string_view kLscInt = "lsc_int";

}  // namespace

std::vector<NetDevLine> ParseProcNetDev(std::string_view text) {
  std::vector<NetDevLine> out;
  size_t lineNo = 0;
  ForEachLine(text, LastLine::kSkipUnterminated, [&](std::string_view line) {
    if (lineNo < 2) {  // the two column headers
      lineNo++;
      return true;
    }
    size_t slot = lineNo - 2;
    if (slot >= kEthtoolSlots) return false;
    lineNo++;
    std::array<std::string_view, kNeededFields> f;
    if (SplitFields(line, f) < kNeededFields) return true;
    NetDevLine d;
    d.slot = slot;
    d.name = f[0];
    d.rcvErrText = f[3];
    d.sendErrText = f[11];
    d.rcvFifoText = f[5];
    d.sendFifoText = f[13];
    d.rcvErr = Counter(f[3]);
    d.sendErr = Counter(f[11]);
    d.rcvFifo = Counter(f[5]);
    d.sendFifo = Counter(f[13]);
    out.push_back(d);
    return true;
  });
  return out;
}

DriverStats ParseEthtoolStats(std::string_view text) {
  DriverStats stats;
  // Field 1 of a line holding a statistic's name, or why there is none.
  auto valueOf = [&stats](std::string_view line, bool lscInt) {
    auto field = Field(line, 1);
    if (!field) {
      stats.problems.push_back({true, "Filed " + OutsideLine(line) + " length is less than 2."});
      return;
    }
    auto v = support::ParseInt64(*field);
    if (!v) {
      stats.problems.push_back({false, v.error().message});
      return;
    }
    stats.values.push_back({lscInt, *v});
  };
  ForEachLine(text, LastLine::kSkipUnterminated, [&](std::string_view line) {
    if (line.find(kTxRestart) != std::string_view::npos) {
      stats.hasTxRestart = true;
      valueOf(line, false);
    }
    if (line.find(kLscInt) != std::string_view::npos) {
      stats.hasLscInt = true;
      valueOf(line, true);
    }
    return true;
  });
  return stats;
}

EthtoolRunner EthtoolCommand() {
  return [](const std::string& dev) {
    // ethtool 6.1 on a driver that reports no statistics (lo, tun):
    //   $ ethtool -S lo
    //   no stats available
    //   $ echo $?
    //   94
    EthtoolRun run;
    run.output = TickerCommandAnswer(5s, "ethtool", {"-S", dev}, kStatsOutputLimit,
                                     [&run](int status, std::string_view output) {
                                       run.noStats = status == 94 && output.starts_with("no stats available");
                                       return run.noStats;
                                     });
    return run;
  };
}

VtEthtool::VtEthtool(int64_t seconds, Source procNetDev, EthtoolRunner ethtool)
    : Periodic(seconds),
      procNetDev_(std::move(procNetDev)),
      ethtool_(std::move(ethtool)) {}

void VtEthtool::Check(vt::Reply& reply) {
  // Sent from a copy: a slow stream must not hold up the passes.
  std::array<VtEthtoolStat, kEthtoolSlots> slots;
  {
    support::ReaderLock guard(lock);
    slots = stat;
  }
  struct Report {
    int64_t value;
    vt::ModType mod;
    support::FormatString<decltype(VtEthtoolStat::name), int64_t> format;
  };
  for (const VtEthtoolStat& s : slots) {
    const Report reports[] = {
        {s.sendErr, vt::ModNicTxErr, "%s Send packet errors %d"},
        {s.rcvErr, vt::ModNicRxErr, "%s Receive packet errors %d"},
        {s.sendFifo, vt::ModNicTxFifo, "%s Droping Send packet by fifo over limit %d"},
        {s.rcvFifo, vt::ModNicRxFifo, "%s Droping Recieve packet by fifo over limit %d"},
        {s.txRestart, vt::ModNicQueueRestart, "%s tx_restart_queue = %d"},
        // Reported as "lsi_int", though the pass logs it as "lsc_int".
        {s.lsiInt, vt::ModNicRestart, "%s lsi_int = %d"},
    };
    for (const Report& r : reports) {
      if (r.value != 0) reply.Send(r.mod, support::Format(r.format, s.name, r.value));
    }
  }
}

void VtEthtool::Init() {
  support::WriterLock guard(lock);
  for (VtEthtoolStat& s : stat) {
    s.sendErr = s.rcvErr = s.sendFifo = s.rcvFifo = s.txRestart = s.lsiInt = 0;
    s.nonTxR = s.nonLsi = false;
  }
}

void VtEthtool::pass() {
  support::Trace();
  const uint64_t taken = devOrder_.Take();
  auto text = procNetDev_();
  if (!text) {
    support::Errorln(text.error());
    return;
  }
  {
    support::WriterLock guard(lock);
    if (devOrder_.Apply(taken)) {
      for (const NetDevLine& line : ParseProcNetDev(*text)) lineProc(line);
    }
  }
  ethtoolCmdProc();
}

void VtEthtool::lineProc(const NetDevLine& line) {
  VtEthtoolStat& s = stat[line.slot];
  if (s.name != line.name) {
    // Another device holds the slot now: whether it has the driver
    // statistics is not known yet. Its counters are compared with the
    // predecessor's, as the slot is by position.
    s.name = line.name;
    s.nonTxR = s.nonLsi = s.noStats = false;
  }
  struct Counter {
    const std::optional<int64_t>& value;
    std::string_view text;
    int64_t& stored;
    vt::ModType mod;
    const char* message;
  };
  const Counter counters[] = {
      {line.rcvErr, line.rcvErrText, s.rcvErr, vt::ModNicRxErr,
       " Receive packet error increase to "},
      {line.sendErr, line.sendErrText, s.sendErr, vt::ModNicTxErr,
       " Send packet error increase to "},
      {line.rcvFifo, line.rcvFifoText, s.rcvFifo, vt::ModNicRxFifo,
       " Receive Ring buffer is full "},
      {line.sendFifo, line.sendFifoText, s.sendFifo, vt::ModNicTxFifo,
       " Send Ring buffer is full "},
  };
  for (const Counter& c : counters) {
    if (!c.value || *c.value == c.stored) continue;
    // Logged under the lock: an overlapping pass that read the same value
    // then finds it stored and stays quiet.
    vt::LogText(c.mod, s.name + c.message + std::string(c.text));
    c.stored = *c.value;
  }
}

void VtEthtool::ethtoolCmdProc() {
  std::array<std::string, kEthtoolSlots> names;
  {
    support::ReaderLock guard(lock);
    for (size_t k = 0; k < kEthtoolSlots; k++) {
      if (!(stat[k].nonTxR && stat[k].nonLsi) && !stat[k].noStats) names[k] = stat[k].name;
    }
  }
  for (size_t k = 0; k < kEthtoolSlots; k++) {
    const std::string& name = names[k];
    if (name.empty()) continue;
    std::string dev = name.ends_with(':') ? name.substr(0, name.size() - 1) : name;
    const uint64_t taken = slotOrder_[k].Take();
    EthtoolRun run = ethtool_(dev);
    if (run.noStats) {
      support::WriterLock guard(lock);
      // Unless another device has taken the slot meanwhile.
      if (stat[k].name == name) stat[k].noStats = true;
      continue;
    }
    const support::Result<std::string>& output = run.output;
    if (!output) {
      // The slot keeps what it has.
      if (IsTimeout(output.error()) || IsStartFailure(output.error())) {
        size_t rest = 0;
        for (size_t j = k + 1; j < kEthtoolSlots; j++) rest += names[j].empty() ? 0 : 1;
        support::Errorln(output.error().message + support::Format(
                                                       "; %d more devices not asked this pass", rest));
        return;
      }
      if (IsOverLimit(output.error())) support::Errorln(output.error());
      continue;
    }
    DriverStats stats = ParseEthtoolStats(*output);
    for (const DriverStats::Problem& p : stats.problems) {
      if (p.warning) support::Warnln(p.text);
      else support::Errorln(p.text);
    }
    support::WriterLock guard(lock);
    VtEthtoolStat& s = stat[k];
    // Another pass moved a different device into the slot while the tool
    // ran; these values are not that device's.
    if (s.name != name) continue;
    // A newer reading of this device has been applied meanwhile.
    if (!slotOrder_[k].Apply(taken)) continue;
    for (const DriverStats::Value& v : stats.values) {
      int64_t& stored = v.lscInt ? s.lsiInt : s.txRestart;
      if (v.value == stored) continue;
      if (v.lscInt) vt::Log(vt::ModNicRestart, "%s lsc_int = %d", s.name, v.value);
      else vt::Log(vt::ModNicQueueRestart, "%s tx_restart_queue = %d", s.name, v.value);
      stored = v.value;
    }
    // A device whose driver keeps no such statistic is not asked again
    // until another device takes the slot or the day ends.
    s.nonTxR = !stats.hasTxRestart;
    s.nonLsi = !stats.hasLscInt;
  }
}

}  // namespace check
