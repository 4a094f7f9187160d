// vantoreld: watches this host's network state and explains it over gRPC on
// a Unix socket. Runs as root; stops in order on SIGUSR1.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "grpc.pb.h"
#include "check/check.h"
#include "link/nft_trace.h"
#include "sched/daycycle.h"
#include "sched/liveness.h"
#include "metrics/export.h"
#include "server/privilege.h"
#include "server/server.h"
#include "server/watchdog.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/quote.h"
#include "trace/drop_counter.h"
#include "trace/probe_watch.h"
#include "vt/conf.h"
#include "vt/log.h"
#include "watch/watcher.h"

namespace {

// A daily log is sent in 512-byte pieces, which may cut a multi-byte
// character in two; protobuf complains about every such piece of a string
// field. The bytes are sent as they are, so that complaint is noise. It is
// told by where it comes from, not by its wording: the UTF-8 check of the
// wire format is the one place in wire_format_lite.cc that logs, at ERROR
// ("String field 'rpc.LogResponse.description' contains invalid UTF-8
// data when serializing a protocol buffer. ...", protobuf 3.21).
bool IsUtf8Complaint(google::protobuf::LogLevel level, std::string_view file) {
  return level == google::protobuf::LOGLEVEL_ERROR && file.ends_with("/wire_format_lite.cc");
}

void ProtobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& message) {
  if (IsUtf8Complaint(level, file)) return;
  // The message may carry a caller's bytes: quoted, and cut short.
  support::Errorf("protobuf %s:%d: %s", std::string(file), line, support::QuoteOutside(message, 256));
}

void waitSignalExit(const sigset_t& usr1, watch::Watcher* watcher) {
  int sig = 0;
  while (sigwait(&usr1, &sig) != 0 || sig != SIGUSR1) {
  }
  server::Notify("STOPPING=1");
  support::Warnln("receive signal SIGUSR1.vantoreld will exit.");
  // The round under way ends first (its probes within their wait), so no
  // probe socket, nftables table or drop watch outlives the daemon, and
  // its lines still reach the logs.
  if (watcher != nullptr) watcher->Stop();
  vt::LogClose();
}

// Does nothing: a write to a pipe or socket whose reader has gone must fail
// with EPIPE, not end the daemon. A handler rather than SIG_IGN, because an
// ignored signal stays ignored across exec and the host tools the daemon
// runs expect the default (a pipeline's writer ends when its reader does);
// a caught one is reset to the default in every child.
void IgnoreSignal(int) {}

}  // namespace

int main() {
  // Memory on a host with big tables: glibc gives every thread that
  // allocates an arena of its own (up to eight per core), and each of the
  // ~25 threads (per-check tasks, Refresh tasks, gRPC's) would keep its arena
  // at its own peak for good. Two arenas serve them all. A tool's whole
  // output is megabytes; blocks from 128 KiB up are mapped on their own and
  // go back to the system when freed. Setting the threshold also stops glibc
  // from raising it after each such free, which would move the next outputs
  // into the arenas and leave them there. Set before any thread exists.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  // Before any thread exists, so no thread can meet a broken pipe with the
  // default action still in place. gRPC does not ignore SIGPIPE for us.
  struct sigaction onPipe {};
  onPipe.sa_handler = IgnoreSignal;
  onPipe.sa_flags = SA_RESTART;
  sigemptyset(&onPipe.sa_mask);
  sigaction(SIGPIPE, &onPipe, nullptr);
  // A log that reaches a file size limit (ulimit -f) fails its write with
  // EFBIG, which the logger cuts back, instead of ending the daemon.
  sigaction(SIGXFSZ, &onPipe, nullptr);

  // SIGUSR1 is taken only by sigwait: blocked here, before any thread
  // exists, so every thread inherits the block and an early signal waits.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  // Start-up, strictly in this order, before any other task exists.
  support::SetSelfLog(support::DefaultSelfLog());
  // The socket systemd listens on for the daemon (vantoreld.socket), taken
  // while this is the only thread: taking it edits the environment.
  auto inherited = server::TakeServiceManagerSocket();
  if (!inherited) {
    support::Fatalf("failed to listen: %s", inherited.error());
    return 10;
  }
  // Root keeps only the capabilities its work needs, here while this is
  // the only thread: capabilities belong to a thread, and every thread
  // started from now on inherits the reduced sets.
  server::DropPrivileges();
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  rpc::CheckMsg::descriptor();  // registers the service's messages
  google::protobuf::SetLogHandler(ProtobufLog);
  server::MakeConnSlots();
  vt::CfgInit();
  auto dayStart = support::GetClock().Now();
  vt::LogDelete();
  vt::LogInit(dayStart);
  check::Init();
  sched::SchedulerLiveness();  // every slot counts from here
  // Explain mode's view of the kernel, and the drop counter of the metrics
  // file: each says once in the self log when the kernel cannot trace.
  vtlink::SetDropWatchStarter(trace::StartProbeWatch);
  vtlink::SetDropWatchStarter6(trace::StartProbeWatch6);
  vtlink::RemoveLeftTraceTables();  // of a daemon killed during a probe
  (void)trace::LoadProbeWatch();  // loaded once, now, so no Detect pays for it
  if (vt::Cfg().kerneldrops) trace::StartDaemonDropCounter();

  // The day cycle's first HandlerInit runs here, before the server thread
  // exists: every check's Init sets up state that its Check and Perform
  // use, so no call may be served before it has returned. The cycle is
  // never destroyed: its thread still waits in it when the process ends.
  auto* dayCycle = new sched::DayCycle(check::Registry(), dayStart);
  dayCycle->Init();
  // Before the scheduler's and the server's threads: every pass they run
  // tells the export.
  metrics::StartTextfileExport(vt::Cfg().textfile);
  // The watched paths, once the drop watch and the export are set up: each
  // round asks for a metrics file. Never destroyed, like the server that
  // reads it.
  watch::Watcher* watcher = watch::StartDaemonWatch(vt::Cfg().watch, vt::Cfg().watchinterval, vt::Cfg().nfttrace,
                                                    metrics::NotifyTextfileExport)
                                .release();
  std::thread([dayCycle] { dayCycle->Run(); }).detach();
  // Says READY=1 once it listens and starts the watchdog's keep-alives.
  std::thread([socket = std::move(*inherited)]() mutable { server::startServer(std::move(socket)); }).detach();
  waitSignalExit(usr1, watcher);
  // End here, with status 0, without running static destructors: the
  // server, scheduler and check threads are still at work and use the
  // daily logs, the settings and the connection slots, which must not be
  // torn down under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
