// The Debian package, built from this build tree with cpack: its files, its
// control data, lintian's verdict, its maintainer scripts in a sandbox, and
// the daemon it ships started from the unpacked tree in the harness's
// namespaces. Also scripts/setup.sh's writing of the settings.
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

// node_exporter's textfile directory, where the package's settings put the
// daemon's metrics file.
constexpr const char* kNodeExporterDir = "/var/lib/prometheus/node-exporter";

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
      "./lib/systemd/system/vantoreld.socket",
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
  for (const char* dep : {"libgrpc++", "libprotobuf", "libsystemd0", "libmnl0", "libnftnl11", "libbpf1", "libc6",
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

// A shell script run in a mount namespace of its own over copy-on-write
// /etc, /var/lib (node_exporter's textfile directory included), /var/log
// and /usr/share, fresh for every call, and an empty /run (so no systemd
// is seen running), with stand-ins for addgroup, deb-systemd-helper,
// deb-systemd-invoke and systemctl early in PATH that note their arguments
// in Calls(): every path the maintainer scripts write or remove is the
// sandbox's, never the host's. /etc/vantorel, /var/lib/vantoreld and
// /var/log/vantorel start out missing, and the textfile directory empty.
// Given a package, its /usr/share is in the sandbox's and its maintainer
// scripts are in $DEBIAN; a file in Share() replaces the package's (e.g.
// Share()/vantorel/sysctl-default).
class MaintainerSandbox {
 public:
  explicit MaintainerSandbox(const std::string& base, const std::string& deb = "") : base_(base) {
    fs::create_directories(base + "/bin");
    fs::create_directories(Share());
    if (!deb.empty()) {
      root_ = base + "/root";
      ShellResult x = RunShell("dpkg-deb -x " + deb + " " + root_ + " && dpkg-deb -e " + deb + " " + root_ + "/DEBIAN");
      EXPECT_EQ(x.status, 0) << x.out;
    }
    for (const char* tool : {"addgroup", "deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
      WriteFile(base + "/bin/" + tool, std::string("#!/bin/sh\necho ") + tool + " \"$@\" >>" + Calls() + "\n");
      fs::permissions(base + "/bin/" + tool, fs::perms::owner_all);
    }
  }

  std::string Calls() const { return base_ + "/calls"; }
  std::string Share() const { return base_ + "/share"; }

  ShellResult Run(const std::string& body) {
    std::string run = base_ + "/run" + std::to_string(++runs_);
    std::string script = "set -e\nmount --make-rprivate /\n";
    for (const char* dir : {"/etc", "/var/lib", "/var/log", "/usr/share"}) {
      std::string name = fs::path(dir).filename().string();
      std::string lower = dir;
      if (name == "share") lower = Share() + (root_.empty() ? "" : ":" + root_ + "/usr/share") + ":/usr/share";
      fs::create_directories(run + "/" + name + "-upper");
      fs::create_directories(run + "/" + name + "-work");
      script += "mount -t overlay overlay -o lowerdir=" + lower + ",upperdir=" + run + "/" + name +
                "-upper,workdir=" + run + "/" + name + "-work " + dir + "\n";
    }
    // Sure to be the sandbox's before anything runs: a script that reaches
    // the host's fails here instead of changing it.
    script += "mount -t tmpfs tmpfs /run\n";
    script += "for d in /etc /var/lib /var/log; do [ \"$(stat -f -c %T $d)\" = overlayfs ]; done\n";
    script += "rm -rf /etc/vantorel /var/lib/vantoreld /var/log/vantorel " + std::string(kNodeExporterDir) + "\n";
    script += "mkdir -p " + std::string(kNodeExporterDir) + "\n";
    script += "export DEBIAN=" + root_ + "/DEBIAN PATH=" + base_ + "/bin:$PATH\n";
    WriteFile(run + ".sh", script + body);
    return RunShell("unshare --mount --net sh " + run + ".sh");
  }

 private:
  std::string base_;
  std::string root_;
  int runs_ = 0;
};

// postinst configure writes this host's sysctl values where the file is
// missing, keeps an operator's, and enables the service.
TEST_F(PackageTest, PostinstWritesTheSysctlValuesOnlyWhereMissing) {
  MaintainerSandbox box(*dir_ + "/postinst", *deb_);
  const std::string show = "stat -c %a /etc/vantorel/sysctlDefault\ncat /etc/vantorel/sysctlDefault\n";

  ShellResult fresh = box.Run("sh $DEBIAN/postinst configure\n" + show);
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_TRUE(fresh.out.starts_with("600\nnet.")) << fresh.out;
  EXPECT_TRUE(fresh.out.ends_with("\nnet.ipv4.tcp_tw_recycle = 0\n")) << fresh.out;
  std::string noted = ReadFile(box.Calls());
  bool haveGroup = RunShell("getent group vantorel").status == 0;
  EXPECT_EQ(noted.find("addgroup --system --quiet vantorel\n") != std::string::npos, !haveGroup) << noted;
  EXPECT_NE(noted.find("deb-systemd-helper enable vantoreld.socket\n"), std::string::npos) << noted;
  EXPECT_NE(noted.find("deb-systemd-helper enable vantoreld.service\n"), std::string::npos) << noted;

  ShellResult kept = box.Run(
      "mkdir /etc/vantorel\nprintf 'net.ipv4.ip_forward = 1\\n' >/etc/vantorel/sysctlDefault\n"
      "sh $DEBIAN/postinst configure\n" + show);
  ASSERT_EQ(kept.status, 0) << kept.out;
  EXPECT_EQ(kept.out, "644\nnet.ipv4.ip_forward = 1\n");
}

// Where systemd runs: an install starts the socket and the service, an
// upgrade restarts only the service (the socket goes on listening, so no
// caller finds it missing), and a remove stops both.
TEST_F(PackageTest, AnUpgradeRestartsTheServiceAndKeepsTheSocket) {
  struct Case {
    const char* name;
    const char* steps;
    const char* want;  // the calls of deb-systemd-invoke
  };
  const Case cases[] = {
      {"install", "sh $DEBIAN/postinst configure\n",
       "deb-systemd-invoke start vantoreld.socket\ndeb-systemd-invoke start vantoreld.service\n"},
      {"upgrade", "sh $DEBIAN/prerm upgrade 1.0.0\nsh $DEBIAN/postinst configure 1.0.0\n",
       "deb-systemd-invoke start vantoreld.socket\ndeb-systemd-invoke restart vantoreld.service\n"},
      {"remove", "sh $DEBIAN/prerm remove\nsh $DEBIAN/postrm remove\n",
       "deb-systemd-invoke stop vantoreld.service vantoreld.socket\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaintainerSandbox box(*dir_ + "/systemd" + std::to_string(n++), *deb_);
    ShellResult r = box.Run(std::string("mkdir -p /run/systemd/system\n") + c.steps);
    ASSERT_EQ(r.status, 0) << r.out;
    ShellResult invoked = RunShell("grep '^deb-systemd-invoke' " + box.Calls() + " || true");
    EXPECT_EQ(invoked.out, c.want);
  }
}

// remove and purge delete the daemon's metrics file at the place the
// package's settings name, and nothing else there (the directory and its
// other files are node_exporter's); purge also removes the logs.
TEST_F(PackageTest, RemoveAndPurgeDeleteOnlyTheMetricsFile) {
  MaintainerSandbox box(*dir_ + "/metrics", *deb_);
  const std::string dir = kNodeExporterDir;
  const std::string plant = "mkdir -p /var/log/vantorel && echo x >/var/log/vantorel/self.log\n"
                            "cd " + dir + " && echo x >vantorel.prom && echo x >node.prom && echo x >vantorel.prom.bak\n";
  const std::string list = "echo $(ls -A " + dir + ")\n[ -d /var/log/vantorel ] || echo '(no logs)'\n";
  struct Case {
    const char* action;
    const char* want;
  };
  const Case cases[] = {
      {"remove", "node.prom vantorel.prom.bak\n"},
      {"purge", "node.prom vantorel.prom.bak\n(no logs)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ShellResult r = box.Run(plant + "sh $DEBIAN/postrm " + c.action + "\n" + list);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.want);
  }
}

// What purge leaves of /etc/vantorel: the sysctl values go only where
// postinst wrote them, and a postinst whose sysctl-default fails leaves no
// half-written file for purge to trip over.
TEST_F(PackageTest, PurgeRemovesOnlyWhatPostinstMade) {
  MaintainerSandbox box(*dir_ + "/purge", *deb_);
  // The listing of /etc/vantorel (hidden files too) after the steps, or
  // "gone".
  const std::string list = "ls -A /etc/vantorel 2>/dev/null | tr '\\n' ' ' || true\n"
                           "[ -d /etc/vantorel ] || echo gone\n";
  struct Case {
    const char* name;
    bool sysctlDefaultFails;
    const char* steps;
    const char* wantBeforePurge;
    const char* wantAfterPurge;
  };
  const Case cases[] = {
      {"postinst wrote the values", false, "sh $DEBIAN/postinst configure\n", "sysctlDefault ", "gone\n"},
      {"the operator's own values", false,
       "mkdir /etc/vantorel\necho 'net.ipv4.ip_forward = 1' >/etc/vantorel/sysctlDefault\n"
       "sh $DEBIAN/postinst configure\n",
       "sysctlDefault ", "sysctlDefault "},
      {"sysctl-default failed", true, "! sh $DEBIAN/postinst configure\n", "", "gone\n"},
  };
  const std::string standIn = box.Share() + "/vantorel/sysctl-default";
  fs::create_directories(fs::path(standIn).parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(standIn);
    if (c.sysctlDefaultFails) {
      // Fails after a first line, as a sysctl-default cut short would.
      WriteFile(standIn, "#!/bin/sh\necho 'net.core.somaxconn = 4096'\nexit 3\n");
      fs::permissions(standIn, fs::perms::owner_all);
    }
    ShellResult r = box.Run(std::string(c.steps) + list + "echo --\nsh $DEBIAN/postrm purge\n" + list);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string(c.wantBeforePurge) + "--\n" + c.wantAfterPurge);
  }
}

// scripts/setup.sh config, from a copy of the tree's scripts whose
// sysctl-default works or fails: an existing /etc/vantorel keeps its mode,
// and a failure leaves no temporary file behind.
TEST(Setup, ConfigKeepsTheDirectoryModeAndLeavesNoTemporaryFile) {
  std::string tmpl = (fs::temp_directory_path() / "vantorel-setup.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  struct Remove {
    std::string dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{tmpl};
  std::string tree = tmpl + "/tree";
  fs::create_directories(tree + "/scripts");
  fs::create_directories(tree + "/etc");
  fs::copy_file(VT_SOURCE_DIR "/scripts/setup.sh", tree + "/scripts/setup.sh");
  fs::copy_file(VT_SOURCE_DIR "/etc/vantorel.conf", tree + "/etc/vantorel.conf");
  MaintainerSandbox box(tmpl + "/box");

  struct Case {
    const char* name;
    bool dirExists;  // as 0700
    const char* sysctlDefault;
    const char* want;  // exit status, mode of /etc/vantorel, its files
  };
  const Case cases[] = {
      {"fresh host", false, "echo 'net.core.somaxconn = 4096'", "0\n755\nsysctlDefault vantorel.conf \n600\n"},
      {"existing directory", true, "echo 'net.core.somaxconn = 4096'", "0\n700\nsysctlDefault vantorel.conf \n600\n"},
      {"sysctl-default fails", true, "echo 'net.core.somaxconn = 4096'; exit 3", "3\n700\nvantorel.conf \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tree + "/scripts/sysctl-default", std::string("#!/bin/sh\n") + c.sysctlDefault + "\n");
    fs::permissions(tree + "/scripts/sysctl-default", fs::perms::owner_all);
    std::string script = c.dirExists ? "mkdir -m 0700 /etc/vantorel\n" : "";
    script += "status=0\nbash " + tree + "/scripts/setup.sh config >/dev/null 2>&1 || status=$?\n"
              "echo $status\nstat -c %a /etc/vantorel\nls -A /etc/vantorel | tr '\\n' ' '\necho\n"
              "stat -c %a /etc/vantorel/sysctlDefault 2>/dev/null || true\n";
    ShellResult r = box.Run(script);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.want);
  }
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
