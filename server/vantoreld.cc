// vantoreld: watches this host's network state and explains it over gRPC on
// a Unix socket. Runs as root; stops in order on SIGUSR1.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "grpc.pb.h"
#include "check/check.h"
#include "server/daycycle.h"
#include "server/server.h"
#include "support/clock.h"
#include "support/logger.h"
#include "vt/conf.h"
#include "vt/log.h"

namespace {

// A daily log is sent in 512-byte pieces, which may cut a multi-byte
// character in two; protobuf complains about every such piece of a string
// field. The bytes are sent as they are, so that complaint is noise.
void ProtobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& message) {
  if (message.find("invalid UTF-8") != std::string::npos) return;
  support::Errorf("protobuf %s:%d: %s", std::string(file), line, message);
  (void)level;
}

void waitSignalExit(const sigset_t& usr1) {
  int sig = 0;
  while (sigwait(&usr1, &sig) != 0 || sig != SIGUSR1) {
  }
  support::Warnln("receive signal SIGUSR1.vantoreld will exit.");
  vt::LogClose();
}

}  // namespace

int main() {
  // Large blocks (a tool's output, a parsed table) come from mmap and go
  // back to the system when freed. glibc would otherwise raise this bound
  // after the first large free, and serve the next large blocks from the
  // heap, which keeps the pages: a tool that once printed 50 MB would
  // leave the daemon hundreds of MB larger for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // SIGUSR1 is taken only by sigwait: blocked here, before any thread
  // exists, so every thread inherits the block and an early signal waits.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  // Start-up, strictly in this order, before any other task exists.
  support::SetSelfLog(support::DefaultSelfLog());
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  rpc::CheckMsg::descriptor();  // registers the service's messages
  google::protobuf::SetLogHandler(ProtobufLog);
  server::MakeConnSlots();
  vt::CfgInit();
  auto dayStart = support::GetClock().Now();
  vt::LogDelete();
  vt::LogInit(dayStart);
  check::Init();

  // The day cycle's first HandlerInit runs here, before the server thread
  // exists: every check's Init sets up state that its Check and Perform
  // use, so no call may be served before it has returned. The cycle is
  // never destroyed: its thread still waits in it when the process ends.
  auto* dayCycle = new server::DayCycle(check::Registry(), dayStart);
  dayCycle->Init();
  std::thread([dayCycle] { dayCycle->Run(); }).detach();
  std::thread([] { server::startServer(); }).detach();
  waitSignalExit(usr1);
  // End here, with status 0, without running static destructors: the
  // server, scheduler and check threads are still at work and use the
  // daily logs, the settings and the connection slots, which must not be
  // torn down under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
