// The alert on a watched path through the chain a fleet runs: the daemon
// writes its metrics file, Debian's node_exporter serves it, Debian's
// prometheus scrapes it every second with the shipped alert rules loaded,
// Debian's alertmanager routes the alert to a webhook receiver of the test.
// A blackhole route breaks the path, and the receiver gets VantorelPathDown
// with the target and the cause; the route goes, and the alert resolves.
//
// Everything runs in the daemon's network namespace, on 127.0.0.1 and ports
// the test takes there, and each server is stopped by its pid: the host's
// own loopback, ports and services are never used.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e_net.h"
#include "tests/e2e_netns.h"

extern char** environ;

namespace e2e {
namespace {

// n ports that are free on 127.0.0.1 in pid's network namespace: sockets
// bound there to port 0 all at once, so the kernel gives n different ones,
// then closed. Nothing else runs in that namespace to take them meanwhile.
std::vector<int> FreePorts(pid_t pid, size_t n) {
  return OnThreadInNetns(pid, [n] {
    std::vector<int> fds, ports;
    for (size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "no free port: " << std::strerror(errno);
      } else {
        ports.push_back(ntohs(a.sin_port));
      }
      if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    return ports;
  });
}

// The webhook receiver: one line per alert of each notification,
// "STATUS ALERTNAME TARGET DESCRIPTION", appended to argv[2]; the bodies
// as they came to argv[2].raw.
constexpr const char* kReceiver = R"(import http.server, json, sys
out = sys.argv[2]
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        with open(out + '.raw', 'ab') as f:
            f.write(body + b'\n')
        lines = ''
        for a in json.loads(body).get('alerts', []):
            lines += '%s %s %s %s\n' % (a.get('status'), a['labels'].get('alertname'),
                                        a['labels'].get('target', '-'),
                                        a.get('annotations', {}).get('description', '').replace('\n', ' '))
        with open(out, 'a') as f:
            f.write(lines)
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Hook).serve_forever()
)";

// The value of vantorel_path_up for target in a metrics file, or "".
std::string PathUp(const std::string& metrics, const std::string& target) {
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("vantorel_path_up{") && line.find("target=\"" + target + "\"") != std::string::npos) {
      return line.substr(line.rfind(' ') + 1);
    }
  }
  return "";
}

bool Installed(const char* tool) { return RunShell(std::string("command -v ") + tool).status == 0; }

TEST(Fleet, APathDownReachesTheReceiverAndResolves) {
  for (const char* tool : {"prometheus", "prometheus-alertmanager", "prometheus-node-exporter", "python3"}) {
    if (!Installed(tool)) {
      if (std::getenv("CI") != nullptr) FAIL() << tool << " is not installed (scripts/deps.sh installs it)";
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  const std::string target = "10.77.0.2";
  Daemon d;
  const std::string dir = d.Root() + "/node-exporter";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  const std::string file = dir + "/vantorel.prom";
  DaemonOptions o;
  o.config = QuietConfig({{"watch", target}, {"watchinterval", "5"}, {"textfile", file}});
  ASSERT_TRUE(d.Start(o));
  Peer peer;
  peer.Link(d, "vf0", "10.77.0.1/24", "vf1", target + "/24");
  ASSERT_TRUE(WaitUntil([&] { return PathUp(ReadFile(file), target) == "1"; }, 30s)) << ReadFile(file) << d.SelfLog();

  std::vector<int> ports = FreePorts(d.Pid(), 4);
  ASSERT_EQ(ports.size(), 4u);
  const int exporterPort = ports[0], receiverPort = ports[1], alertmanagerPort = ports[2],
            prometheusPort = ports[3];
  const std::string root = d.Root();
  const std::string alerts = root + "/received";

  WriteFile(root + "/receiver.py", kReceiver);
  NetnsServer receiver(d.Pid(), {"python3", root + "/receiver.py", std::to_string(receiverPort), alerts},
                  root + "/receiver.log");
  NetnsServer exporter(d.Pid(),
                  {"prometheus-node-exporter", "--web.listen-address=127.0.0.1:" + std::to_string(exporterPort),
                   "--collector.disable-defaults", "--collector.textfile",
                   "--collector.textfile.directory=" + dir},
                  root + "/node_exporter.log");

  // Notifications go out a second after the alert fires or resolves; the
  // resolved one too (send_resolved), as Prometheus ends the alert.
  WriteFile(root + "/alertmanager.yml",
            "route:\n"
            "  receiver: hook\n"
            "  group_by: [alertname, instance, target]\n"
            "  group_wait: 1s\n"
            "  group_interval: 1s\n"
            "  repeat_interval: 1h\n"
            "receivers:\n"
            "  - name: hook\n"
            "    webhook_configs:\n"
            "      - url: http://127.0.0.1:" + std::to_string(receiverPort) + "/\n"
            "        send_resolved: true\n");
  std::filesystem::create_directory(root + "/alertmanager");
  NetnsServer alertmanager(d.Pid(),
                      {"prometheus-alertmanager", "--config.file=" + root + "/alertmanager.yml",
                       "--storage.path=" + root + "/alertmanager",
                       "--web.listen-address=127.0.0.1:" + std::to_string(alertmanagerPort),
                       "--cluster.listen-address="},
                      root + "/alertmanager.log");

  WriteFile(root + "/prometheus.yml",
            "global:\n"
            "  scrape_interval: 1s\n"
            "  evaluation_interval: 1s\n"
            "rule_files:\n"
            "  - " VT_SOURCE_DIR "/etc/prometheus/vantorel-alerts.yml\n"
            "alerting:\n"
            "  alertmanagers:\n"
            "    - static_configs:\n"
            "        - targets: ['127.0.0.1:" + std::to_string(alertmanagerPort) + "']\n"
            "scrape_configs:\n"
            "  - job_name: node\n"
            "    static_configs:\n"
            "      - targets: ['127.0.0.1:" + std::to_string(exporterPort) + "']\n");
  // Prometheus, whose outgoing connections take ephemeral ports, starts
  // once the ports taken above are bound.
  auto log = [&](const std::string& name) { return name + ":\n" + ReadFile(root + "/" + name + ".log"); };
  for (const auto& [port, name] : {std::pair{receiverPort, "receiver"}, std::pair{exporterPort, "node_exporter"},
                                   std::pair{alertmanagerPort, "alertmanager"}}) {
    ASSERT_TRUE(WaitUntil([&] { return ListeningPorts(d.Pid()).contains(port); }, 30s)) << log(name);
  }
  std::filesystem::create_directory(root + "/prometheus");
  NetnsServer prometheus(d.Pid(),
                    {"prometheus", "--config.file=" + root + "/prometheus.yml",
                     "--storage.tsdb.path=" + root + "/prometheus",
                     "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                    root + "/prometheus.log");

  auto logs = [&] {
    return "received:\n" + ReadFile(alerts) + "\nreceiver:\n" + receiver.Log() + "\nnode_exporter:\n" +
           exporter.Log() + "\nalertmanager:\n" + alertmanager.Log() + "\nprometheus:\n" + prometheus.Log() +
           "\nmetrics:\n" + ReadFile(file) + "\nself log:\n" + d.SelfLog();
  };
  ASSERT_TRUE(WaitUntil([&] { return ListeningPorts(d.Pid()).contains(prometheusPort); }, 30s)) << logs();

  InDaemonNet(d, "ip route add blackhole " + target + "/32");
  ClientResult down;
  ASSERT_TRUE(WaitUntil(
      [&] {
        down = RunClient(d, {"paths"});
        if (down.status == 2) return true;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      20s))
      << down.out << down.err;
  EXPECT_NE(down.out.find(target), std::string::npos) << down.out;
  EXPECT_NE(down.out.find("blackhole route"), std::string::npos) << down.out;

  // A minute of two failed rounds for the rule's `for:`, the scrape, the
  // evaluation and the group wait of a second each.
  const std::string firing = "firing VantorelPathDown " + target + " ";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(alerts).find(firing) != std::string::npos; }, 100s)) << logs();
  std::string received = ReadFile(alerts);
  std::string line = received.substr(received.find(firing));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find(" cause not_sent."), std::string::npos) << line;
  EXPECT_NE(line.find(target + " has not answered the probes of 127.0.0.1:" + std::to_string(exporterPort)),
            std::string::npos)
      << line;

  InDaemonNet(d, "ip route del blackhole " + target + "/32");
  const std::string resolved = "resolved VantorelPathDown " + target + " ";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(alerts).find(resolved) != std::string::npos; }, 40s)) << logs();
  ClientResult up = RunClient(d, {"paths"});
  EXPECT_EQ(up.status, 0) << up.out << up.err;

  EXPECT_TRUE(receiver.Running() && exporter.Running() && alertmanager.Running() && prometheus.Running())
      << logs();
}

}  // namespace
}  // namespace e2e
