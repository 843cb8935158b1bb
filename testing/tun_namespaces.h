#pragma once

// Three network namespaces for tests of a TUN that carries another host's
// traffic (root and `ip netns` needed):
//
//   client ns                core ns                            server ns
//   c0 10.210.1.2/24 <-veth-> c1 10.210.1.1/24
//                             s1 10.210.2.1/24 <-veth-> s0 10.210.2.2/24
//                             default via 10.210.2.2            lo 10.210.9.9/32 (nginx on port 80)
//
// The core namespace forwards the client's traffic; a TUN there with
// auto-route takes it over. nginx serves dir()/www, with a 1 MiB big.bin.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/peer.h"

namespace kalvento::testing {

class TunNamespaces {
 public:
  static constexpr const char* kServer = "10.210.9.9";
  static constexpr const char* kClient = "10.210.1.2";

  // tag: a few characters unique to the test process. Null, with the
  // reason in *error, when a step failed.
  static std::unique_ptr<TunNamespaces> Create(const std::string& tag, std::string* error) {
    namespace fs = std::filesystem;
    auto n = std::unique_ptr<TunNamespaces>(new TunNamespaces);
    if (!(n->client_ = NetNs::Create(tag + "c", error))) return nullptr;
    if (!(n->core_ = NetNs::Create(tag + "m", error))) return nullptr;
    if (!(n->server_ = NetNs::Create(tag + "s", error))) return nullptr;
    const NetNs &client = *n->client_, &core = *n->core_, &server = *n->server_;
    const std::vector<RunResult> steps = {
        Run({"ip", "link", "add", "c0", "netns", client.name(), "type", "veth", "peer", "c1", "netns", core.name()}),
        Run({"ip", "link", "add", "s0", "netns", server.name(), "type", "veth", "peer", "s1", "netns", core.name()}),
        client.Ip({"addr", "add", "10.210.1.2/24", "dev", "c0"}),
        client.Ip({"link", "set", "c0", "up"}),
        client.Ip({"link", "set", "lo", "up"}),
        client.Ip({"route", "add", "default", "via", "10.210.1.1"}),
        core.Ip({"addr", "add", "10.210.1.1/24", "dev", "c1"}),
        core.Ip({"addr", "add", "10.210.2.1/24", "dev", "s1"}),
        core.Ip({"link", "set", "c1", "up"}),
        core.Ip({"link", "set", "s1", "up"}),
        core.Ip({"link", "set", "lo", "up"}),
        core.Ip({"route", "add", "default", "via", "10.210.2.2"}),
        Run(core.Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"})),
        server.Ip({"addr", "add", "10.210.2.2/24", "dev", "s0"}),
        server.Ip({"addr", "add", std::string(kServer) + "/32", "dev", "lo"}),
        server.Ip({"link", "set", "s0", "up"}),
        server.Ip({"link", "set", "lo", "up"}),
        server.Ip({"route", "add", "10.210.1.0/24", "via", "10.210.2.1"}),
    };
    for (const RunResult& r : steps) {
      if (r.ok()) continue;
      if (error) *error = r.output;
      return nullptr;
    }

    // nginx's workers run as www-data: the folder is readable by all.
    n->dir_ = fs::temp_directory_path() / ("tun-netns-" + tag);
    fs::create_directories(n->dir_ / "www");
    fs::permissions(n->dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(n->dir_ / "www" / "big.bin", std::ios::binary) << std::string(1 << 20, 'k');
    std::ofstream(n->dir_ / "nginx.conf") << fmt::format(R"(
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{ access_log off; sendfile on; server {{ listen {1}:80; root {0}/www; }} }}
)",
                                                         n->dir_.string(), kServer);
    n->nginx_ = Peer::Start(server.Exec({"nginx", "-p", n->dir_.string(), "-c", (n->dir_ / "nginx.conf").string(),
                                         "-g", "daemon off;"}),
                            error);
    if (!n->nginx_) return nullptr;
    if (!WaitPort(n->nginx_->pid(), Proto::TCP, 80)) {
      if (error) *error = "nginx did not listen: " + n->nginx_->Output();
      return nullptr;
    }
    return n;
  }

  ~TunNamespaces() {
    nginx_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TunNamespaces(const TunNamespaces&) = delete;
  TunNamespaces& operator=(const TunNamespaces&) = delete;

  const NetNs& client() const { return *client_; }
  const NetNs& core() const { return *core_; }
  const NetNs& server() const { return *server_; }
  const std::filesystem::path& dir() const { return dir_; }

  RunResult InClient(std::vector<std::string> argv) const { return Run(client_->Exec(std::move(argv))); }

 private:
  TunNamespaces() = default;
  std::unique_ptr<NetNs> client_, core_, server_;
  std::filesystem::path dir_;
  std::unique_ptr<Peer> nginx_;
};

// An interface counter ("rx_bytes", "tx_packets", ...) in the network
// namespace of process pid, from /proc/PID/net/dev: /sys shows the namespace
// it was mounted in.
inline std::uint64_t InterfaceCounter(const std::string& dev, const std::string& which,
                                      const std::string& pid = "self") {
  static const std::vector<std::string> names = {"rx_bytes", "rx_packets", "", "", "", "", "", "",
                                                 "tx_bytes", "tx_packets"};
  const auto at = std::find(names.begin(), names.end(), which);
  std::ifstream f("/proc/" + pid + "/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto name = line.substr(0, colon);
    if (name.substr(name.find_first_not_of(' ')) != dev) continue;
    std::istringstream in(line.substr(colon + 1));
    std::uint64_t v = 0;
    for (auto i = names.begin(); i <= at; ++i) in >> v;
    return v;
  }
  ADD_FAILURE() << "no interface " << dev;
  return 0;
}

}  // namespace kalvento::testing
