#pragma once

// wireguard-go (with wg from wireguard-tools) in a network namespace of the
// test's, reached over a veth pair, with nginx and dnsmasq on its tunnel
// address: 10.10.0.1 and fd10::1 inside, the test's side 10.10.0.2 and fd10::2.
// Or, given testing's kalvento_wg_tun, our own engine on the kernel TUN in
// its place (an AmneziaWG one with AmneziaWG lines).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/async/task.h"
#include "common/net/conn.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "testing/peer.h"

namespace drovane::wireguard::testpeer {

namespace kt = kalvento::testing;
namespace kw = kalvento::wireguard;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GET /index.html over HTTP/1.0 on c: the whole reply, headers included.
inline Task<Result<std::string>> GetIndex(net::ConnPtr c, std::chrono::seconds timeout) {
  (void)c->SetDeadline(net::Clock::now() + timeout);
  const std::string req = "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n";
  auto w = co_await c->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  if (w.err) co_return Fail(w.err);
  std::string all;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await c->Read(buf);
    all.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      (void)c->Close();
      if (r.err == kEOF) co_return all;
      co_return Fail(r.err);
    }
  }
}

class WgGoNs {
 public:
  struct PeerKeys {
    kw::Key pub{};
    std::string allowed;  // "10.10.0.2/32,fd10::2/128"
  };

  // Our engine instead of wireguard-go: kalvento_wg_tun's path, and the
  // interface's AmneziaWG lines ("jc=4\n..."), empty for WireGuard.
  struct Ours {
    std::string path;
    std::string awg;
    bool amnezia = false;
  };

  static std::unique_ptr<WgGoNs> Create(const std::string& body, std::string* why, std::optional<Ours> ours = {}) {
    static int serial = 0;
    auto t = std::unique_ptr<WgGoNs>(new WgGoNs);
    t->ours_ = std::move(ours);
    const int n = (::getpid() % 16384) * 4 + (serial % 4);
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(serial++);
    const unsigned base = (172u << 24) | (16u << 16) | static_cast<unsigned>(n * 4);
    auto dotted = [](unsigned a) {
      return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
             "." + std::to_string(a & 255);
    };
    t->host_ip_ = dotted(base + 1);
    t->ns_ip_ = dotted(base + 2);
    const unsigned second = base + (1u << 16);  // 172.17.*, for a server that moves
    t->host_ip2_ = dotted(second + 1);
    t->ns_ip2_ = dotted(second + 2);
    t->ns_ = kt::NetNs::Create("kwg" + tag, why);
    if (!t->ns_) return nullptr;
    t->veth_ = "kv" + tag;
    t->wg_ = "kg" + tag;
    t->inner_ = "ki" + tag;
    const std::string& inner = t->inner_;
    for (const auto& r : {kt::Run({"ip", "link", "add", t->veth_, "type", "veth", "peer", "name", inner}),
                          kt::Run({"ip", "link", "set", inner, "netns", t->ns_->name()}),
                          kt::Run({"ip", "addr", "add", t->host_ip_ + "/30", "dev", t->veth_}),
                          kt::Run({"ip", "link", "set", t->veth_, "up"}), t->ns_->Ip({"link", "set", "lo", "up"}),
                          t->ns_->Ip({"addr", "add", t->ns_ip_ + "/30", "dev", inner}),
                          t->ns_->Ip({"link", "set", inner, "up"})})
      if (!r.ok()) {
        *why = r.output;
        return nullptr;
      }
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/kwg-%d-XXXXXX", ::getpid());
    if (!::mkdtemp(tmpl)) return nullptr;
    t->dir_ = tmpl;
    fs::create_directories(t->dir_ + "/www");
    fs::permissions(t->dir_, fs::perms(0755));
    std::ofstream(t->dir_ + "/www/index.html") << body;
    t->priv_ = kw::NewPrivateKey();
    t->psk_ = kw::NewPrivateKey();
    if (!t->StartWireguard(why)) return nullptr;
    std::ofstream(t->dir_ + "/nginx.conf")
        << "worker_processes 1; daemon off; pid " << t->dir_ << "/nginx.pid; error_log " << t->dir_
        << "/error.log;\nevents { worker_connections 64; }\nhttp { access_log off; "
        << "server { listen 10.10.0.1:8080; listen [fd10::1]:8080; root " << t->dir_ << "/www; } }\n";
    t->nginx_ = kt::Peer::Start(t->ns_->Exec({"nginx", "-c", t->dir_ + "/nginx.conf"}), why);
    if (!t->nginx_ || !kt::WaitPort(t->nginx_->pid(), kt::Proto::TCP, 8080)) {
      if (t->nginx_) *why = "nginx: " + t->nginx_->Output();
      return nullptr;
    }
    if (!t->StartDnsmasq("10.10.0.7", why)) return nullptr;
    return t;
  }

  ~WgGoNs() {
    wggo_.reset();
    nginx_.reset();
    dnsmasq_.reset();
    outer_dns_.reset();
    ss_.reset();
    kt::Run({"ip", "link", "del", veth_});
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Our side's peer entry on the server; the first call's key is the one
  // the tests use, further ones add more peers.
  bool AddPeer(const kw::Key& pub, const std::string& allowed, std::string* why) {
    peers_.push_back({pub, allowed});
    return ApplyPeer(peers_.back(), why);
  }

  // Stops the engine: what it printed at its end.
  std::string Stop() {
    if (!wggo_) return "";
    wggo_->Stop();
    return wggo_->Output();
  }

  // Stops wireguard-go and starts it again with the same keys and peers.
  bool Restart(std::string* why) {
    wggo_.reset();
    for (int i = 0; i < 100 && t_link_exists(); ++i) std::this_thread::sleep_for(50ms);
    if (!StartWireguard(why)) return false;
    if (ours_) return true;
    for (const auto& p : peers_)
      if (!ApplyPeer(p, why)) return false;
    return true;
  }

  // dnsmasq on both tunnel addresses: answer for stack.test's A record,
  // fd10::7 for its AAAA.
  bool StartDnsmasq(const std::string& answer, std::string* why) {
    dnsmasq_.reset();
    dnsmasq_ = kt::Peer::Start(
        ns_->Exec({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port=53", "--listen-address=10.10.0.1",
                   "--listen-address=fd10::1", "--bind-interfaces", "--user=root",
                   "--pid-file=" + dir_ + "/dnsmasq.pid", "--address=/stack.test/" + answer,
                   "--address=/stack.test/fd10::7", "--address=/web.test/10.10.0.1"}),
        why);
    return dnsmasq_ && kt::WaitPort(dnsmasq_->pid(), kt::Proto::UDP, 53);
  }

  // A second address of the server's, on a subnet of its own.
  bool AddSecondAddress(std::string* why) {
    for (const auto& r : {kt::Run({"ip", "addr", "add", host_ip2_ + "/30", "dev", veth_}),
                          ns_->Ip({"addr", "add", ns_ip2_ + "/30", "dev", inner_})})
      if (!r.ok()) {
        *why = r.output;
        return false;
      }
    return true;
  }
  // The first address goes: nothing answers there any more.
  bool DropFirstAddress(std::string* why) {
    auto r = ns_->Ip({"addr", "del", ns_ip_ + "/30", "dev", inner_});
    if (!r.ok()) *why = r.output;
    return r.ok();
  }
  // A name server outside the tunnel, on the second address, whose one
  // record (name -> ip) lives a second; started again to move the record.
  bool ServeName(const std::string& name, const std::string& ip, std::string* why) {
    outer_dns_.reset();
    outer_dns_ = kt::Peer::Start(
        ns_->Exec({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port=53", "--listen-address=" + ns_ip2_,
                   "--bind-interfaces", "--user=root", "--local-ttl=1", "--pid-file=" + dir_ + "/outer-dns.pid",
                   "--address=/" + name + "/" + ip}),
        why);
    return outer_dns_ && kt::WaitPort(outer_dns_->pid(), kt::Proto::UDP, 53);
  }
  // ss-server on the first address, UDP relay on, in the server's
  // namespace: whatever it relays to 127.0.0.1 can only have come through it.
  bool StartShadowsocks(std::uint16_t port, const std::string& password, std::string* why) {
    ss_ = kt::Peer::Start(ns_->Exec({"ss-server", "-s", ns_ip_, "-p", std::to_string(port), "-k", password, "-m",
                                     "chacha20-ietf-poly1305", "-u"}),
                          why);
    return ss_ && kt::WaitPort(ss_->pid(), kt::Proto::TCP, port) && kt::WaitPort(ss_->pid(), kt::Proto::UDP, port);
  }
  // `wg show ... endpoints`: one "key<TAB>address:port" line per peer.
  std::string Endpoints() {
    auto r = kt::Run(ns_->Exec({"wg", "show", wg_, "endpoints"}));
    return r.output;
  }

  kw::Key Pub() const { return kw::PublicKey(priv_); }
  const kw::Key& Psk() const { return psk_; }
  std::string Endpoint() const { return ns_ip_ + ":51820"; }
  const std::string& NsIp() const { return ns_ip_; }
  const std::string& NsIp2() const { return ns_ip2_; }
  const std::string& HostIp2() const { return host_ip2_; }
  kt::NetNs& Ns() { return *ns_; }
  std::string Log() const { return wggo_ ? wggo_->Output() : ""; }

 private:
  WgGoNs() = default;

  bool t_link_exists() { return ns_->Ip({"link", "show", wg_}).ok(); }
  // wireguard-go answers on its control socket. A file alone is not enough:
  // `wg` meeting a refusal there (a socket bound, not yet listening) removes
  // it and turns to the kernel's WireGuard, which is not there.
  bool t_control_answers() {
    const std::string path = "/var/run/wireguard/" + wg_ + ".sock";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    path.copy(a.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // kalvento_wg_tun's whole configuration, peers included: it is read again
  // on every start.
  void WriteOurs() {
    std::string text = "private_key=" + kw::KeyToHex(priv_) + "\n" + ours_->awg;
    for (const auto& p : peers_) {
      text += "public_key=" + kw::KeyToHex(p.pub) + "\npreshared_key=" + kw::KeyToHex(psk_) + "\n";
      std::string_view rest = p.allowed;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        text += "allowed_ip=" + std::string(rest.substr(0, comma)) + "\n";
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
    std::ofstream(dir_ + "/ours.conf") << text;
    fs::permissions(dir_ + "/ours.conf", fs::perms::owner_read | fs::perms::owner_write);
  }

  bool StartOurs(std::string* why) {
    WriteOurs();
    std::vector<std::string> argv = {ours_->path, wg_, "51820", dir_ + "/ours.conf"};
    if (ours_->amnezia) argv.push_back("amnezia");
    wggo_ = kt::Peer::Start(ns_->Exec(argv), why);
    if (!wggo_ || !kt::WaitPort(wggo_->pid(), kt::Proto::UDP, 51820)) {
      if (wggo_) *why = "kalvento_wg_tun: " + wggo_->Output();
      return false;
    }
    for (const auto& r : {ns_->Ip({"addr", "add", "10.10.0.1/24", "dev", wg_}),
                          ns_->Ip({"-6", "addr", "add", "fd10::1/64", "dev", wg_, "nodad"}),
                          ns_->Ip({"link", "set", wg_, "mtu", "1420", "up"})})
      if (!r.ok()) {
        *why = r.output;
        return false;
      }
    return true;
  }

  bool StartWireguard(std::string* why) {
    if (ours_) return StartOurs(why);
    // A wireguard-go killed on a loaded machine (its grace to end on SIGTERM
    // passed) leaves its control socket behind: the check below would take it
    // for the new one's, and `wg` would find nobody there. None runs now.
    std::error_code gone;
    fs::remove("/var/run/wireguard/" + wg_ + ".sock", gone);
    std::vector<std::string> argv = {"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=debug"};
    for (auto& a : ns_->Exec({"wireguard-go", "-f", wg_})) argv.push_back(a);
    wggo_ = kt::Peer::Start(argv, why);
    if (!wggo_) return false;
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      up = t_control_answers() && t_link_exists();
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (!up) {
      *why = "wireguard-go did not come up: " + wggo_->Output();
      return false;
    }
    std::ofstream(dir_ + "/priv") << kw::KeyToBase64(priv_) << "\n";
    std::ofstream(dir_ + "/psk") << kw::KeyToBase64(psk_) << "\n";
    fs::permissions(dir_ + "/priv", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir_ + "/psk", fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& r : {kt::Run(ns_->Exec({"wg", "set", wg_, "private-key", dir_ + "/priv", "listen-port", "51820"})),
                          ns_->Ip({"addr", "add", "10.10.0.1/24", "dev", wg_}),
                          ns_->Ip({"-6", "addr", "add", "fd10::1/64", "dev", wg_, "nodad"}),
                          ns_->Ip({"link", "set", wg_, "up"})})
      if (!r.ok()) {
        *why = r.output;
        return false;
      }
    return true;
  }

  bool ApplyPeer(const PeerKeys& p, std::string* why) {
    if (ours_) {
      // It takes its peers at its start.
      wggo_.reset();
      for (int i = 0; i < 100 && t_link_exists(); ++i) std::this_thread::sleep_for(50ms);
      return StartOurs(why);
    }
    auto r = kt::Run(ns_->Exec({"wg", "set", wg_, "peer", kw::KeyToBase64(p.pub), "preshared-key", dir_ + "/psk",
                                "allowed-ips", p.allowed}));
    if (!r.ok()) *why = r.output;
    return r.ok();
  }

  std::unique_ptr<kt::NetNs> ns_;
  std::unique_ptr<kt::Peer> wggo_, nginx_, dnsmasq_, outer_dns_, ss_;
  std::string veth_, inner_, wg_, host_ip_, ns_ip_, host_ip2_, ns_ip2_, dir_;
  kw::Key priv_{}, psk_{};
  std::optional<Ours> ours_;
  std::vector<PeerKeys> peers_;
};

}  // namespace drovane::wireguard::testpeer
