// WireGuard: iperf3 between two network namespaces through a tunnel whose
// ends are wireguard-go at both ends, then our engine on a kernel TUN at
// both ends (testing's kalvento_wg_tun), alternating; throughput and the
// engines' CPU seconds per GiB as ratios of ours to wireguard-go's. Then
// the same iperf3 server reached through the core: a forward listener on
// loopback, the wireguard outbound and its stack device, to our engine in
// the server's namespace. Last, in this process: handshake time and memory
// per peer of the engine. Needs root.
//
//   wireguard_bench [seconds] [rounds] [workers]
// The core runs with workers 0 (crypto on the packets' own tasks), then with
// the given count.
//
//   client ns 10.213.0.1 <-veth-> server ns 10.213.0.2 <-veth-> this process 10.213.1.1
//             tunnel 10.214.0.1          tunnel 10.214.0.2               tunnel 10.214.0.3
// The engines run on cores of their own (two each), iperf3 on two more.

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "bench/cores.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "listener/listener.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "testing/build_path.h"
#include "testing/peer.h"
#include "tunnel/tunnel.h"

namespace kt = kalvento::testing;
namespace kb = kalvento::bench;
namespace kw = kalvento::wireguard;
namespace fs = std::filesystem;
using namespace drovane;
using namespace std::chrono_literals;

namespace {

// Passes the result through and prints the command's output under the given label when it failed.
bool ok(const kt::RunResult& r, const char* what) {
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", what, r.output.c_str());
  return r.ok();
}

// A bps of -1 marks a run that gave no figures, so callers test bps before they divide by bytes.
struct Sample {
  double bps = -1;
  double bytes = 0;
  double cpu = 0;  // both engines, seconds
};

// Takes a copy because it sorts. An even count averages the middle two, so {1, 2, 4, 9} gives 3;
// an empty list gives -1.
double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One iperf3 client run: bits per second and bytes received, from -J; with
// download, the server sends (-R).
Sample Iperf(const std::vector<std::string>& prefix, const std::string& host, std::uint16_t port, int seconds,
             bool download = false) {
  // The prefix is what puts the client in a namespace or on a core; an empty one runs it right
  // here. The kill limit leaves room beyond the test itself: 10 seconds asked for allows 35.
  std::vector<std::string> argv = prefix;
  for (const auto& a : std::vector<std::string>{"timeout", "-s", "KILL", std::to_string(2 * seconds + 15), "iperf3",
                                                "-c", host, "-p", std::to_string(port), "-t", std::to_string(seconds),
                                                "-J"})
    argv.push_back(a);
  if (download) argv.push_back("-R");
  auto r = kt::Run(argv);
  // An iperf3 server takes one test at a time and may still be finishing the last one, so a busy
  // answer is tried again, up to 20 times, 250 ms apart.
  for (int i = 0; i < 20 && r.output.find("the server is busy") != std::string::npos; ++i) {
    std::this_thread::sleep_for(250ms);
    r = kt::Run(argv);
  }
  Sample s;
  // Anything printed ahead of the JSON object is skipped, as the parser would reject it.
  const auto start = r.output.find('{');
  if (start == std::string::npos) {
    std::fprintf(stderr, "iperf3 failed: %s\n", r.output.c_str());
    return s;
  }
  // at() throws on an absent key, so a report without end results, as iperf3 gives on an error,
  // lands in the handler and bps stays -1.
  try {
    auto j = nlohmann::json::parse(r.output.substr(start));
    const auto& sum = j.at("end").at("sum_received");
    s.bps = sum.at("bits_per_second").get<double>();
    s.bytes = sum.at("bytes").get<double>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iperf3 output: %s\n", e.what());
  }
  return s;
}

// Holds the namespaces, links, engines and iperf3 server of the whole benchmark. Setup must
// succeed first; then StartGo or StartOurs puts a pair of engines in place, each replacing the
// pair before, and Run measures that pair. ThroughCore needs the pair from StartOurs, because only
// its server end has the core's key as a peer.
class Bench {
 public:
  bool Setup(std::string* why) {
    // At most five digits, so a name such as kwbh12345 stays within the 15 characters Linux allows
    // for an interface.
    tag_ = std::to_string(::getpid() % 100000);
    if (!(a_ = kt::NetNs::Create("kwbA" + tag_, why)) || !(b_ = kt::NetNs::Create("kwbB" + tag_, why))) return false;
    dir_ = fs::temp_directory_path() / ("wg-bench-" + tag_);
    fs::create_directories(dir_);
    const std::string hv = "kwbh" + tag_;
    // u0 and u1 join the two namespaces; hv stays in this one with its peer h1 in the server's. A
    // braced list is evaluated left to right, so links exist before they get addresses. All
    // commands have run by the time the loop looks at them, and the first failure is the one
    // reported.
    for (const auto& r : {kt::Run({"ip", "link", "add", "u0", "netns", a_->name(), "type", "veth", "peer", "u1",
                                   "netns", b_->name()}),
                          kt::Run({"ip", "link", "add", hv, "type", "veth", "peer", "h1", "netns", b_->name()}),
                          a_->Ip({"addr", "add", "10.213.0.1/24", "dev", "u0"}), a_->Ip({"link", "set", "u0", "up"}),
                          a_->Ip({"link", "set", "lo", "up"}), b_->Ip({"addr", "add", "10.213.0.2/24", "dev", "u1"}),
                          b_->Ip({"addr", "add", "10.213.1.2/24", "dev", "h1"}), b_->Ip({"link", "set", "u1", "up"}),
                          b_->Ip({"link", "set", "h1", "up"}), b_->Ip({"link", "set", "lo", "up"}),
                          kt::Run({"ip", "addr", "add", "10.213.1.1/24", "dev", hv}),
                          kt::Run({"ip", "link", "set", hv, "up"})})
      if (!r.ok()) {
        *why = r.output;
        return false;
      }
    host_veth_ = hv;
    // Bound to no single address, so one server answers on the tunnel address for both the client
    // namespace and the core.
    iperf_ = kt::Peer::Start(cores_.Pin(b_->Exec({"iperf3", "-s", "-p", "5201"}), 5, 1), why);
    return iperf_ && kt::WaitPort(iperf_->pid(), kt::Proto::TCP, 5201);
  }

  // The engines go first, while the namespaces that Stop queries still exist; those are members
  // and are destroyed after this body.
  ~Bench() {
    Stop();
    iperf_.reset();
    if (!host_veth_.empty()) kt::Run({"ip", "link", "del", host_veth_});
    // With an error code remove_all reports failure without throwing, which would end the program
    // if it left a destructor.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Ends both engines and waits up to 5 s (100 times 50 ms) until neither interface is left. The
  // next pair uses the same names, so it could not create them while the old ones remain.
  void Stop() {
    ea_.reset();
    eb_.reset();
    for (int i = 0; i < 100 && (a_->Ip({"link", "show", If(*a_)}).ok() || b_->Ip({"link", "show", If(*b_)}).ok()); ++i)
      std::this_thread::sleep_for(50ms);
  }

  // Both ends on wireguard-go (GOMAXPROCS as its cores).
  bool StartGo(std::string* why) {
    Stop();
    // The client end gets cores 0 and 1, the server end cores 2 and 3.
    for (auto [ns, core] : {std::pair{a_.get(), 0}, std::pair{b_.get(), 2}}) {
      // With -f wireguard-go stays in the foreground, so the process started here remains the
      // engine whose CPU time Run reads.
      std::vector<std::string> argv = cores_.Pin(ns->Exec({"wireguard-go", "-f", If(*ns)}), core, 2, true);
      argv.insert(argv.begin(), {"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"});
      auto& e = ns == a_.get() ? ea_ : eb_;
      if (!(e = kt::Peer::Start(argv, why))) return false;
      // Both are needed before ConfigureGo: wg speaks to the control socket and ip needs the
      // interface. The wait is at most 10 s, 200 times 50 ms.
      bool up = false;
      for (int i = 0; i < 200 && !up; ++i) {
        up = fs::exists("/var/run/wireguard/" + If(*ns) + ".sock") && ns->Ip({"link", "show", If(*ns)}).ok();
        if (!up) std::this_thread::sleep_for(50ms);
      }
    }
    // wg set takes a private key as a file path, not as an argument, hence the files.
    Write("a.key", kw::KeyToBase64(ka_));
    Write("b.key", kw::KeyToBase64(kb_));
    // The ends mirror each other: each has its own key, and the other's key, outer address and
    // tunnel address.
    return ConfigureGo(*a_, "a.key", kb_, "10.213.0.2:51820", "10.214.0.2/32", "10.214.0.1/24", why) &&
           ConfigureGo(*b_, "b.key", ka_, "10.213.0.1:51820", "10.214.0.1/32", "10.214.0.2/24", why);
  }

  // Both ends on our engine; the server end also takes the core's key.
  bool StartOurs(std::string* why) {
    Stop();
    Write("a.conf", Conf(ka_, kb_, "10.213.0.2:51820", {"10.214.0.2/32"}));
    Write("b.conf", Conf(kb_, ka_, "10.213.0.1:51820", {"10.214.0.1/32"}) + "public_key=" +
                        kw::KeyToHex(kw::PublicKey(kc_)) + "\nallowed_ip=10.214.0.3/32\n");
    for (auto [ns, core, conf, addr] : {std::tuple{a_.get(), 0, "a.conf", "10.214.0.1/24"},
                                        std::tuple{b_.get(), 2, "b.conf", "10.214.0.2/24"}}) {
      auto& e = ns == a_.get() ? ea_ : eb_;
      e = kt::Peer::Start(cores_.Pin(ns->Exec({kt::BuildPath(KALVENTO_WG_TUN), If(*ns), "51820", (dir_ / conf).string()}),
                                     core, 2),
                          why);
      // A null peer means Start failed, with why passed to it for the reason; an engine that
      // started but never bound its port is explained by its own output.
      if (!e || !kt::WaitPort(e->pid(), kt::Proto::UDP, 51820)) {
        if (e) *why = e->Output();
        return false;
      }
      // The MTU is the one ConfigureGo sets, so both implementations carry packets of the same
      // size.
      if (!ok(ns->Ip({"addr", "add", addr, "dev", If(*ns)}), "addr") ||
          !ok(ns->Ip({"link", "set", If(*ns), "mtu", "1420", "up"}), "up"))
        return false;
    }
    return true;
  }

  // iperf3 from the client namespace over the tunnel, with both engines' CPU.
  Sample Run(int seconds) {
    // Both engines must be running. Their start-up and earlier runs are in this first reading and
    // drop out of the difference.
    const double c0 = kb::cpuOf(ea_->pid()) + kb::cpuOf(eb_->pid());
    Sample s = Iperf(cores_.Pin(a_->Exec({}), 4, 1), "10.214.0.2", 5201, seconds);
    s.cpu = kb::cpuOf(ea_->pid()) + kb::cpuOf(eb_->pid()) - c0;
    return s;
  }

  // The same server through the core: a forward listener to the wireguard
  // outbound, whose bind reaches our server end from this namespace.
  Sample ThroughCore(int seconds, int workers, bool download) {
    using structure::Value;
    // The server address is the server namespace's end of the host link, and the private key is
    // the one StartOurs registered there. Workers is the setting main varies between calls.
    auto proxy = adapter::ParseProxy(Value::TextMap({{"name", Value::String("wg")},
                                                     {"type", Value::String("wireguard")},
                                                     {"private-key", Value::String(kw::KeyToBase64(kc_))},
                                                     {"ip", Value::String("10.214.0.3")},
                                                     {"server", Value::String("10.213.1.2")},
                                                     {"port", Value::Int(51820)},
                                                     {"workers", Value::Int(workers)},
                                                     {"mtu", Value::Int(1420)},
                                                     {"public-key", Value::String(kw::KeyToBase64(kw::PublicKey(kb_)))}}));
    // The empty Sample has a bps of -1, so main prints no result line for it.
    if (!proxy) {
      std::fprintf(stderr, "wireguard outbound: %s\n", proxy.error().text().c_str());
      return {};
    }
    // Global mode with the wireguard outbound as GLOBAL and no rules sends the listener's traffic
    // into the tunnel.
    tunnel::SetMode(tunnel::TunnelMode::Global);
    tunnel::UpdateProxies({{"GLOBAL", *proxy}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
    const std::uint16_t port = kt::FreePort(kt::Proto::TCP);
    // The target is the iperf3 server's address inside the tunnel, which is reachable from here
    // only through the outbound.
    listener::PatchTunnel({{{"tcp"}, fmt::format("127.0.0.1:{}", port), "10.214.0.2:5201", ""}}, tunnel::Tunnel());
    // The core's end of the tunnel is this process, so its own CPU time takes the place of the
    // client engine's.
    const double c0 = kb::cpuOfSelf() + kb::cpuOf(eb_->pid());
    Sample s = Iperf({}, "127.0.0.1", port, seconds, download);
    s.cpu = kb::cpuOfSelf() + kb::cpuOf(eb_->pid()) - c0;
    // An empty list takes the listener away before the outbound is unregistered and closed, so no
    // new connection arrives for an outbound that is gone.
    listener::PatchTunnel({}, tunnel::Tunnel());
    tunnel::UpdateProxies({}, {});
    (void)(*proxy)->Close();
    return s;
  }

  // Pin's offsets count within these six cores: 0 and 1 client engine, 2 and 3 server engine, 4
  // the iperf3 client of Run, 5 the iperf3 server.
  kb::ServerCores cores_ = kb::KeepCoresApart(6);

 private:
  // The tunnel's interface: names unique on the machine, as wireguard-go's
  // control sockets share one folder across namespaces.
  std::string If(const kt::NetNs& ns) const { return (&ns == a_.get() ? "kwa" : "kwb") + tag_; }

  bool ConfigureGo(kt::NetNs& ns, const char* key, const kw::Key& peer_priv, const std::string& endpoint,
                   const std::string& allowed, const std::string& addr, std::string* why) {
    // Run in list order: keys and peer first, then the address, and the interface comes up last,
    // already configured.
    for (const auto& r : {kt::Run(ns.Exec({"wg", "set", If(ns), "private-key", (dir_ / key).string(), "listen-port",
                                           "51820", "peer", kw::KeyToBase64(kw::PublicKey(peer_priv)), "endpoint",
                                           endpoint, "allowed-ips", allowed})),
                          ns.Ip({"addr", "add", addr, "dev", If(ns)}), ns.Ip({"link", "set", If(ns), "mtu", "1420", "up"})})
      if (!r.ok()) {
        *why = r.output;
        return false;
      }
    return true;
  }
  // Builds the engine's configuration text, with keys in hex where wg takes base64. The lines
  // after public_key belong to that peer until another public_key appears, so their order matters.
  // The peer's private key is passed in, but only its public half is written.
  std::string Conf(const kw::Key& priv, const kw::Key& peer_priv, const std::string& endpoint,
                   const std::vector<std::string>& allowed) {
    std::string s = "private_key=" + kw::KeyToHex(priv) + "\npublic_key=" + kw::KeyToHex(kw::PublicKey(peer_priv)) +
                    "\nendpoint=" + endpoint + "\n";
    for (const auto& a : allowed) s += "allowed_ip=" + a + "\n";
    return s;
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text << "\n";
    // These files hold private keys, so access is cut down to the owner once the stream has
    // closed.
    fs::permissions(dir_ / name, fs::perms::owner_read | fs::perms::owner_write);
  }

  std::string tag_, host_veth_;
  fs::path dir_;
  // Declared ahead of the peers: members are destroyed in reverse order, so the processes go
  // before the namespaces they run in.
  std::unique_ptr<kt::NetNs> a_, b_;
  std::unique_ptr<kt::Peer> ea_, eb_, iperf_;
  // New keys for each Bench: the client end, the server end and the core, in that order.
  kw::Key ka_ = kw::NewPrivateKey(), kb_ = kw::NewPrivateKey(), kc_ = kw::NewPrivateKey();
};

// Two engines wired to each other in this process: complete handshakes
// per second, and the heap a peer costs with and without a session.
void EngineFigures() {
  struct Pair {
    std::unique_ptr<kw::Device> a, b;
  };
  // This kb hides the namespace alias of the same name, except in front of ::, where lookup
  // considers only namespaces and types; kb::loadAverage() below therefore still works.
  const kw::Key ka = kw::NewPrivateKey(), kb = kw::NewPrivateKey();
  // No socket is opened for these addresses. They only label which end a datagram came from and
  // match the endpoints configured below.
  const kw::Endpoint ea(boost::asio::ip::make_address("10.0.0.1"), 1), eb(boost::asio::ip::make_address("10.0.0.2"), 2);
  Pair p;
  // Stands in for the network. The hooks queue copies, since a span does not own its bytes, and
  // the loop below delivers them after the sending call has returned, so one device is never
  // entered from inside the other.
  std::vector<std::pair<bool, std::vector<std::uint8_t>>> wire;  // (to b, datagram)
  kw::Hooks ha, hb;
  ha.send = [&](const kw::Endpoint&, std::span<const std::uint8_t> d) { wire.emplace_back(true, std::vector(d.begin(), d.end())); };
  hb.send = [&](const kw::Endpoint&, std::span<const std::uint8_t> d) { wire.emplace_back(false, std::vector(d.begin(), d.end())); };
  // Each round's handshake needs a later timestamp and a pause of the
  // initiation rate: a clock of our own moves 1 s a round.
  auto t = std::chrono::steady_clock::now();
  auto w = std::chrono::system_clock::now();
  // The clocks are captured by reference, so moving t and w moves time for both devices at once.
  ha.now = hb.now = [&t] { return t; };
  ha.wall = hb.wall = [&w] { return w; };
  p.a = std::make_unique<kw::Device>(ha);
  p.b = std::make_unique<kw::Device>(hb);
  (void)p.a->IpcSet("private_key=" + kw::KeyToHex(ka) + "\npublic_key=" + kw::KeyToHex(kw::PublicKey(kb)) +
                    "\nendpoint=10.0.0.2:2\nallowed_ip=10.1.0.0/16\n");
  (void)p.b->IpcSet("private_key=" + kw::KeyToHex(kb) + "\npublic_key=" + kw::KeyToHex(kw::PublicKey(ka)) +
                    "\nendpoint=10.0.0.1:1\nallowed_ip=10.2.0.0/16\n");
  p.a->Up();
  p.b->Up();
  constexpr int kRounds = 2000;
  double busy = 0;
  const double cpu0 = kalvento::bench::cpuOfThisThread();
  for (int i = 0; i < kRounds; ++i) {
    t += 200s;  // past reject-after: every round is a fresh handshake
    w += 1s;
    // Measured on the real clock, since t only moves by hand.
    const auto t0 = std::chrono::steady_clock::now();
    p.a->Tick();  // starts none without data; send one packet
    std::uint8_t ip[20] = {0x45, 0, 0, 20};
    ip[16] = 10, ip[17] = 1;
    p.a->SendPacket(ip);
    // Receive can append replies to wire, so the size is read again on each pass and the exchange
    // runs until nobody answers. The element is copied out because growing the vector would leave
    // a reference dangling.
    for (std::size_t k = 0; k < wire.size(); ++k) {
      auto [to_b, d] = wire[k];
      (to_b ? p.b : p.a)->Receive(to_b ? ea : eb, d);
    }
    wire.clear();
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto info = p.a->Peer(kw::PublicKey(kb));
  // Busy time of 0.2 s over 2000 rounds would print as 100.0 us. The handshake count comes from
  // the device itself, so it shows whether every round really completed one.
  std::printf("handshake: %.1f us elapsed, %.1f us of CPU per complete handshake (both ends in one thread, %llu "
              "handshakes; load %s)\n",
              busy / kRounds * 1e6, (kalvento::bench::cpuOfThisThread() - cpu0) / kRounds * 1e6,
              static_cast<unsigned long long>(info ? info->handshakes : 0), kb::loadAverage().c_str());

  // Memory: a device with N peers, then the same peers each with a session.
  constexpr int kPeers = 1000;
  // Bytes in use in malloc's arenas; glibc counts blocks it maps directly in another field.
  const auto heap = [] { return static_cast<double>(::mallinfo2().uordblks); };
  std::vector<kw::Key> keys;
  std::string text = "private_key=" + kw::KeyToHex(kb) + "\n";
  for (int i = 0; i < kPeers; ++i) {
    keys.push_back(kw::NewPrivateKey());
    text += fmt::format("public_key={}\nallowed_ip=10.{}.{}.0/24\n", kw::KeyToHex(kw::PublicKey(keys.back())),
                        100 + i / 256, i % 256);
  }
  // Read once the keys and the text exist, so their memory does not count as the server's.
  const double h0 = heap();
  // Each client from an address of its own: one source past 50 handshakes
  // a second gets only cookie replies.
  std::vector<std::pair<kw::Endpoint, std::vector<std::uint8_t>>> to_server;
  kw::Hooks hs;
  hs.now = [&t] { return t; };
  hs.wall = [&w] { return w; };
  // Replies are dropped, as each client is already destroyed when the server reads its initiation.
  hs.send = [](const kw::Endpoint&, std::span<const std::uint8_t>) {};
  auto server = std::make_unique<kw::Device>(hs);
  (void)server->IpcSet(text);
  server->Up();
  // The difference from h0 includes the device itself, spread over the 1000 peers.
  const double h1 = heap();
  for (int i = 0; i < kPeers; ++i) {
    kw::Hooks hc;
    hc.now = [&t] { return t; };
    hc.wall = [&w] { return w; };
    const kw::Endpoint from(boost::asio::ip::make_address_v4(fmt::format("10.3.{}.{}", i / 256, i % 256)), 3);
    hc.send = [&, from](const kw::Endpoint&, std::span<const std::uint8_t> d) {
      to_server.emplace_back(from, std::vector<std::uint8_t>(d.begin(), d.end()));
    };
    // Lives for one pass only. What remains of it is the datagram in to_server.
    kw::Device c(hc);
    (void)c.IpcSet("private_key=" + kw::KeyToHex(keys[static_cast<std::size_t>(i)]) + "\npublic_key=" +
                   kw::KeyToHex(kw::PublicKey(kb)) + "\nendpoint=10.0.0.2:2\nallowed_ip=0.0.0.0/0\n");
    c.Up();
    std::uint8_t ip[20] = {0x45, 0, 0, 20};
    c.SendPacket(ip);
  }
  // Read after all initiations are queued, so the queue's memory is in both h2 and h3 and cancels
  // out.
  const double h2 = heap();
  for (auto& [from, d] : to_server) server->Receive(from, d);
  const double h3 = heap();
  std::size_t sessions = 0;
  // Every key was configured as a peer above, so each lookup has an entry. The total printed shows
  // how many peers the session figure really covers.
  for (const auto& k : keys) sessions += server->Peer(kw::PublicKey(k))->handshakes;
  std::printf("memory per peer: %.0f B configured, %.0f B more with a session (%d peers, %zu sessions)\n",
              (h1 - h0) / kPeers, (h3 - h2) / kPeers, kPeers, sessions);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 2;
  Bench b;
  std::string why;
  if (!b.Setup(&why)) {
    std::fprintf(stderr, "setup: %s\n", why.c_str());
    return 1;
  }
  std::vector<double> go_bps, our_bps, go_cpu, our_cpu, ratio_bps, ratio_cpu;
  // Both implementations run back to back within a round and are compared per round, so a load
  // that drifts slowly over the benchmark weighs on both alike.
  for (int r = 0; r < rounds; ++r) {
    if (!b.StartGo(&why)) {
      std::fprintf(stderr, "wireguard-go: %s\n", why.c_str());
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    Sample g = b.Run(seconds);
    if (!b.StartOurs(&why)) {
      std::fprintf(stderr, "ours: %s\n", why.c_str());
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    Sample o = b.Run(seconds);
    // Stops here because the divisions below need bytes and a rate from both runs.
    if (g.bps <= 0 || o.bps <= 0) return 1;
    const double gib = double(1 << 30);
    // For example, 6 s of CPU for 4 GiB received is 1.50 s/GiB.
    const double gc = g.cpu / (g.bytes / gib), oc = o.cpu / (o.bytes / gib);
    std::printf("round %d: wireguard-go %.2f Gbit/s, %.2f CPU s/GiB; ours %.2f Gbit/s, %.2f CPU s/GiB (load %s)\n",
                r + 1, g.bps / 1e9, gc, o.bps / 1e9, oc, kb::loadAverage().c_str());
    std::fflush(stdout);
    go_bps.push_back(g.bps);
    our_bps.push_back(o.bps);
    go_cpu.push_back(gc);
    our_cpu.push_back(oc);
    ratio_bps.push_back(o.bps / g.bps);
    ratio_cpu.push_back(oc / gc);
  }
  // These are medians of the per-round ratios, not ratios of the medians. With 0 rounds there are
  // none and Median gives -1.
  std::printf("kernel TUN both ends: ours %.2fx wireguard-go's throughput (target >= 1.5x), %.2fx its CPU per GiB "
              "(target <= 0.7x); medians of %d rounds\n",
              Median(ratio_bps), Median(ratio_cpu), rounds);
  // Starts a new pair whatever the rounds left behind, which also covers a run with 0 rounds,
  // where no engine is up yet.
  if (!b.StartOurs(&why)) {
    std::fprintf(stderr, "ours: %s\n", why.c_str());
    return 1;
  }
  for (int w : {0, workers}) {
    for (bool download : {false, true}) {
      Sample c = b.ThroughCore(seconds, w, download);
      // A failed run prints no result and the next one still goes ahead.
      if (c.bps > 0)
        std::printf("through the core (forward listener -> wireguard outbound, workers %d -> our engine), %s: %.2f "
                    "Gbit/s, %.2f CPU s/GiB (this process and the server end), %.2fx the engine pair (load %s)\n",
                    w, download ? "download" : "upload", c.bps / 1e9, c.cpu / (c.bytes / double(1 << 30)),
                    rounds ? c.bps / Median(our_bps) : 0, kb::loadAverage().c_str());
      std::fflush(stdout);
    }
    // With a count of 0 the list holds 0 twice, and the second pass would only repeat the first.
    if (workers == 0) break;
  }
  // The engines are ended first so that they take no CPU from the in-process figures.
  b.Stop();
  EngineFigures();
  return 0;
}
