// The Debian package, built from this build tree with cpack: its files, its
// control data, lintian's verdict, and the daemon it ships started from the
// unpacked tree in the harness's namespaces.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/e2e_checks.h"
#include "tests/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class PackageTest : public ::testing::Test {
 protected:
  // One package for the whole suite, in a temporary directory.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "vantorel-deb.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::string(tmpl);
    ShellResult arch = RunShell("dpkg --print-architecture");
    ASSERT_EQ(arch.status, 0) << arch.out;
    std::string name = std::string("vantoreld_") + VT_VERSION + "_" + arch.out.substr(0, arch.out.find('\n')) + ".deb";
    ShellResult built = RunShell("cpack --config " VT_BINARY_DIR "/CPackConfig.cmake -B " + *dir_);
    ASSERT_EQ(built.status, 0) << built.out;
    deb_ = new std::string(*dir_ + "/" + name);
    ASSERT_TRUE(fs::exists(*deb_)) << built.out;
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    delete deb_;
  }
  void SetUp() override {
    if (deb_ == nullptr) GTEST_SKIP() << "the package was not built";
  }

  static std::string* dir_;
  static std::string* deb_;
};
std::string* PackageTest::dir_ = nullptr;
std::string* PackageTest::deb_ = nullptr;

TEST_F(PackageTest, FilesControlAndConffile) {
  // dpkg-deb -c: "-rwxr-xr-x root/root 1234 2026-12-16 00:00 ./usr/sbin/vantoreld"
  ShellResult list = RunShell("dpkg-deb -c " + *deb_);
  ASSERT_EQ(list.status, 0) << list.out;
  std::set<std::string> files;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode.starts_with("d")) continue;
    files.insert(path);
    bool program = path == "./usr/sbin/vantoreld" || path == "./usr/bin/vantorel" ||
                   path == "./usr/share/vantorel/sysctl-default";
    EXPECT_EQ(mode, program ? "-rwxr-xr-x" : "-rw-r--r--") << line;
  }
  std::set<std::string> want = {
      "./usr/sbin/vantoreld",
      "./usr/bin/vantorel",
      "./lib/systemd/system/vantoreld.service",
      "./etc/vantorel/vantorel.conf",
      "./usr/share/vantorel/grpc.proto",
      "./usr/share/vantorel/sysctl-default",
      "./usr/share/bash-completion/completions/vantorel",
      "./usr/share/man/man1/vantorel.1.gz",
      "./usr/share/man/man8/vantoreld.8.gz",
      "./usr/share/doc/vantoreld/copyright",
      "./usr/share/doc/vantoreld/changelog.Debian.gz",
  };
  if (fs::exists(VT_SOURCE_DIR "/etc/prometheus/vantorel-alerts.yml")) {
    want.insert("./usr/share/vantorel/prometheus/vantorel-alerts.yml");
  }
  EXPECT_EQ(files, want);

  std::string control = *dir_ + "/control";
  ShellResult e = RunShell("dpkg-deb -e " + *deb_ + " " + control);
  ASSERT_EQ(e.status, 0) << e.out;
  EXPECT_EQ(ReadFile(control + "/conffiles"), "/etc/vantorel/vantorel.conf\n");
  std::string fields = ReadFile(control + "/control");
  EXPECT_NE(fields.find("Package: vantoreld\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find(std::string("Version: ") + VT_VERSION + "\n"), std::string::npos) << fields;
  // From what the programs link, and the tools the checks run.
  for (const char* dep : {"libgrpc++", "libprotobuf", "libsystemd0", "libmnl0", "libc6", "net-tools", "iproute2",
                          "iptables", "ethtool", "procps"}) {
    EXPECT_NE(fields.find(dep), std::string::npos) << dep << "\n" << fields;
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    fs::perms p = fs::status(control + "/" + script).permissions();
    EXPECT_NE(p & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(RunShell(std::string("sh -n ") + control + "/" + script).status, 0);
  }
}

TEST_F(PackageTest, LintianFindsNoError) {
  if (RunShell("command -v lintian").status != 0) GTEST_SKIP() << "lintian is not installed";
  ShellResult r = RunShell("lintian " + *deb_);
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) EXPECT_FALSE(line.starts_with("E: ")) << line;
}

TEST_F(PackageTest, TheUnpackedDaemonStartsWithTheShippedSettings) {
  std::string root = *dir_ + "/root";
  ShellResult x = RunShell("dpkg-deb -x " + *deb_ + " " + root);
  ASSERT_EQ(x.status, 0) << x.out;

  ::setenv("VT_E2E_DAEMON", (root + "/usr/sbin/vantoreld").c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("VT_E2E_DAEMON"); }
  } unset;
  Daemon d;
  DaemonOptions o;
  o.config = ReadFile(root + "/etc/vantorel/vantorel.conf");
  ASSERT_TRUE(d.Start(o));
  // The shipped client, on the daemon's socket: any answer but a failed call.
  ShellResult client = RunShell(root + "/usr/bin/vantorel --socket " + d.SocketPath() + " check");
  EXPECT_LT(client.status, 3) << client.out;
  EXPECT_NE(client.out.find("finding"), std::string::npos) << client.out;
  ASSERT_TRUE(d.Signal(SIGUSR1));
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
}  // namespace e2e
