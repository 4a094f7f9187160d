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
      "./usr/share/doc/vantoreld/changelog.gz",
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
  for (const char* dep : {"libgrpc++", "libprotobuf", "libsystemd0", "libmnl0", "libbpf1", "libc6",
                          "net-tools", "iproute2", "iptables", "ethtool", "procps"}) {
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

// postinst configure, run in a mount namespace of its own over a
// copy-on-write /etc and the package's /usr/share/vantorel, with stand-ins
// for addgroup and deb-systemd-helper that note their arguments: it writes
// this host's sysctl values where the file is missing, keeps an operator's,
// and enables the service.
TEST_F(PackageTest, PostinstWritesTheSysctlValuesOnlyWhereMissing) {
  std::string base = *dir_ + "/postinst";
  std::string root = base + "/root", fake = base + "/bin", calls = base + "/calls";
  fs::create_directories(fake);
  for (const char* d : {"etc-upper", "etc-work", "share-upper", "share-work"}) fs::create_directories(base + "/" + d);
  ASSERT_EQ(RunShell("dpkg-deb -x " + *deb_ + " " + root + " && dpkg-deb -e " + *deb_ + " " + root + "/DEBIAN").status,
            0);
  for (const char* tool : {"addgroup", "deb-systemd-helper"}) {
    WriteFile(fake + "/" + tool, std::string("#!/bin/sh\necho ") + tool + " \"$@\" >>" + calls + "\n");
    fs::permissions(fake + "/" + tool, fs::perms::owner_all);
  }
  // planted: the text of an operator's file put there first, or "" for none.
  auto run = [&](const std::string& planted) {
    std::string script =
        "set -e\n"
        "mount --make-rprivate /\n"
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + base + "/etc-upper,workdir=" + base + "/etc-work /etc\n"
        "mount -t overlay overlay -o lowerdir=" + root + "/usr/share:/usr/share,upperdir=" + base +
        "/share-upper,workdir=" + base + "/share-work /usr/share\n"
        "rm -rf /etc/vantorel\n";
    if (!planted.empty()) script += "mkdir /etc/vantorel\nprintf '%s' '" + planted + "' >/etc/vantorel/sysctlDefault\n";
    script += "PATH=" + fake + ":$PATH sh " + root + "/DEBIAN/postinst configure\n";
    script += "stat -c %a /etc/vantorel/sysctlDefault\ncat /etc/vantorel/sysctlDefault\n";
    WriteFile(base + "/run.sh", script);
    return RunShell("unshare --mount --net sh " + base + "/run.sh");
  };

  ShellResult fresh = run("");
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_TRUE(fresh.out.starts_with("644\nnet.")) << fresh.out;
  EXPECT_TRUE(fresh.out.ends_with("\nnet.ipv4.tcp_tw_recycle = 0\n")) << fresh.out;
  std::string noted = ReadFile(calls);
  bool haveGroup = RunShell("getent group vantorel").status == 0;
  EXPECT_EQ(noted.find("addgroup --system --quiet vantorel\n") != std::string::npos, !haveGroup) << noted;
  EXPECT_NE(noted.find("deb-systemd-helper enable vantoreld.service\n"), std::string::npos) << noted;

  ShellResult kept = run("net.ipv4.ip_forward = 1\n");
  ASSERT_EQ(kept.status, 0) << kept.out;
  EXPECT_EQ(kept.out, "644\nnet.ipv4.ip_forward = 1\n");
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
