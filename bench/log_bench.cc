// Costs on the findings path: one daily-log line (format, time stamp, size
// check, one write under the log's lock), alone and with writers contending
// for the same log, and the line hash the checks compare runs by.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vt/conf.h"
#include "vt/log.h"
#include "vt/pub.h"

namespace {

class DailyLogs {
 public:
  DailyLogs() {
    char tmpl[] = "/tmp/log_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    vt::Cfg().logpath = dir_ + "/";
    vt::LogInit(std::chrono::system_clock::now());
  }
  ~DailyLogs() {
    vt::LogClose();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};

DailyLogs* logs = nullptr;

void BM_LogLine(benchmark::State& state) {
  if (state.thread_index() == 0) logs = new DailyLogs;
  for (auto _ : state) {
    vt::Log(vt::ModConntrackNearFull, "nf_conntrack_count = %d, nf_conntrack_max = %d", 209715,
            262144);
  }
  if (state.thread_index() == 0) {
    delete logs;
    logs = nullptr;
  }
}
// The 8 MiB limit stops the file growing after ~110k lines; the size check
// still runs for every line, which is the cost that matters then.
BENCHMARK(BM_LogLine)->Threads(1)->Threads(4)->UseRealTime();

void BM_SimpleHash(benchmark::State& state) {
  std::string line =
      "0.0.0.0         192.168.1.1     0.0.0.0         UG    100    0        0 eth0";
  line.resize(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vt::SimpleHash(line));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SimpleHash)->Arg(80)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
