// The harness's own plumbing, seen from the running daemon: the fixtures
// that later tests feed it must reach it where it looks for them.
#include "tests/harness.h"

#include <filesystem>

namespace e2e {
namespace {

TEST(Harness, DaemonSeesItsFixtures) {
  Daemon d;
  std::string fakeBin = d.Root() + "/fakebin";
  std::filesystem::create_directory(fakeBin);
  DaemonOptions o;
  o.procNet = {{"softnet_stat", "00000001 00000002 00000003\n"}};
  o.fakeBinDir = fakeBin;
  o.fakeTime = "@2021-03-31 10:00:00";
  ASSERT_TRUE(d.Start(o));

  // Through the daemon's own root and its namespace's /proc, where PID 1 is
  // the daemon: what it reads as /proc/self/net.
  std::string root = "/proc/" + std::to_string(d.Pid()) + "/root";
  EXPECT_EQ(ReadFile(root + "/proc/1/net/softnet_stat"), "00000001 00000002 00000003\n");
  EXPECT_EQ(ReadFile(root + "/proc/1/comm"), "vantoreld\n");

  std::string environ = ReadFile("/proc/" + std::to_string(d.Pid()) + "/environ");
  EXPECT_NE(environ.find(std::string("PATH=") + fakeBin + ":"), std::string::npos);

  // The daily logs are named after the daemon's (fake) date.
  EXPECT_TRUE(std::filesystem::exists(d.LogDir() + "/error_2021-03-31.log"));
  EXPECT_EQ(RpFilter(d.NewChannel()).status.error_code(), grpc::StatusCode::OK);
}

}  // namespace
}  // namespace e2e
