// The stack against the kernel's own TCP/IP: a TUN device moved into a
// network namespace of the test's, with nginx and dnsmasq behind it.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/netstack/netstack.h"
#include "testing/peer.h"

namespace kalvento::netstack {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kt = kalvento::testing;
using asio::ip::make_address;
using namespace std::chrono_literals;

// A namespace whose TUN device (10.9.0.1/24) this process pumps: the kernel
// side at .1, our netif at .2, and nginx (port 8080) and dnsmasq (53) on .1.
class TunNs {
 public:
  // Builds everything in order: namespace, device, addresses, files, servers. Any step that fails
  // returns null, and the destructor then undoes what the half-built object already holds.
  static std::unique_ptr<TunNs> Create(const std::string& body, std::string* why) {
    static int serial = 0;
    auto t = std::unique_ptr<TunNs>(new TunNs);
    // The pid and the counter keep names apart between processes and between two TunNs in one
    // test: process 4321 gets kn4321x0, then kn4321x1, with devices tkn4321x0 and tkn4321x1.
    const std::string tag = "kn" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
    t->ns_ = kt::NetNs::Create(tag, why);
    if (!t->ns_) return nullptr;
    t->fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (t->fd_ < 0) {
      *why = "cannot open /dev/net/tun";
      return nullptr;
    }
    ifreq ifr{};
    // Without IFF_NO_PI each packet would carry a 4-byte prefix, while Read and the output
    // callback pass bare IP packets.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "t%s", tag.c_str());
    if (::ioctl(t->fd_, TUNSETIFF, &ifr) < 0) {
      *why = "TUNSETIFF failed";
      return nullptr;
    }
    const std::string dev = ifr.ifr_name;
    // The move comes before any address is set, because changing namespace takes a device down and
    // drops its addresses. The open descriptor stays with this process and keeps working across
    // the move.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", dev, "netns", t->ns_->name()}}) {
      auto r = kt::Run(args);
      if (!r.ok()) {
        *why = r.output;
        return nullptr;
      }
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                                                  {"addr", "add", "10.9.0.1/24", "dev", dev},
                                                                  {"link", "set", dev, "up"}}) {
      auto r = t->ns_->Ip(args);
      if (!r.ok()) {
        *why = r.output;
        return nullptr;
      }
    }
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/kns-%d-XXXXXX", ::getpid());
    if (!::mkdtemp(tmpl)) return nullptr;
    t->dir_ = tmpl;
    fs::create_directories(t->dir_ + "/www");
    fs::permissions(t->dir_, fs::perms(0755));
    std::ofstream(t->dir_ + "/www/index.html") << body;
    std::ofstream(t->dir_ + "/nginx.conf")
        << "worker_processes 1; daemon off; pid " << t->dir_ << "/nginx.pid; error_log " << t->dir_
        << "/error.log;\nevents { worker_connections 1024; }\nhttp { access_log off; sendfile on; "
        << "server { listen 10.9.0.1:8080; root " << t->dir_ << "/www; } }\n";
    // nginx (daemon off) and dnsmasq (-k) both stay in the foreground, so each Peer holds the
    // server itself. Waiting for the ports keeps a test's first packet from meeting a closed one.
    t->nginx_ = kt::Peer::Start(t->ns_->Exec({"nginx", "-c", t->dir_ + "/nginx.conf"}), why);
    if (!t->nginx_ || !kt::WaitPort(t->nginx_->pid(), kt::Proto::TCP, 8080)) return nullptr;
    t->dnsmasq_ = kt::Peer::Start(
        t->ns_->Exec({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port=53", "--listen-address=10.9.0.1",
                      "--bind-interfaces", "--user=root", "--pid-file=" + t->dir_ + "/dnsmasq.pid",
                      "--address=/stack.test/10.9.0.7"}),
        why);
    if (!t->dnsmasq_ || !kt::WaitPort(t->dnsmasq_->pid(), kt::Proto::UDP, 53)) return nullptr;
    return t;
  }
  // The servers stop before their directory goes. The descriptor is closed here only if Attach
  // never ran, since desc_ owns it afterwards and a second close could hit a reused number. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~TunNs() {
    nginx_.reset();
    dnsmasq_.reset();
    if (fd_ >= 0 && !pumped_) ::close(fd_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Wires the TUN to a fresh netif at 10.9.0.2 on the stack.
  std::shared_ptr<Netif> Attach(Stack& stack, asio::io_context& io) {
    std::string err;
    const int fd = fd_;
    // One write is one packet on a TUN. A failed write is ignored and counts as a packet lost on
    // the way, which TCP sends again.
    netif_ = stack.AddNetif({{make_address("10.9.0.2"), 32}}, 1500,
                            [fd](std::span<const std::uint8_t> p) { (void)!::write(fd, p.data(), p.size()); }, &err);
    EXPECT_TRUE(netif_) << err;
    desc_.emplace(io, fd_);
    pumped_ = true;
    Read();
    return netif_;
  }
  // Closing the descriptor cancels the pending read, whose handler returns on the error without
  // arming another.
  void Detach() {
    if (desc_) desc_->close();
    if (netif_) netif_->Close();
  }
  const std::string& dir() const { return dir_; }

 private:
  TunNs() = default;
  // Keeps exactly one read outstanding, so packets enter in arrival order. buf_ can be reused at
  // once because Input copies a packet that comes without an owner.
  void Read() {
    desc_->async_read_some(asio::buffer(buf_), [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return;
      netif_->Input({buf_.data(), n});
      Read();
    });
  }
  // Declared first and so destroyed last, after the servers and the descriptor that depend on it.
  std::unique_ptr<kt::NetNs> ns_;
  std::unique_ptr<kt::Peer> nginx_, dnsmasq_;
  int fd_ = -1;
  bool pumped_ = false;
  std::string dir_;
  std::shared_ptr<Netif> netif_;
  std::optional<asio::posix::stream_descriptor> desc_;
  std::array<std::uint8_t, 65536> buf_{};
};

class NetstackNetns : public ::testing::Test {
 protected:
  // Runs the loop in 20 ms slices and tests pred between them, so pred may read connection state
  // freely: callbacks run on this same thread. The limit is checked only between slices.
  template <class Pred>
  bool RunUntil(Pred pred, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(20ms);
      // An io_context that runs out of work stops, and run_for then returns at once until it is
      // restarted.
      if (io.stopped()) io.restart();
    }
    return true;
  }

  // The peer's end was read: its FIN can come in the same batch as the last
  // segments, which wait in the connection until the reader takes them.
  static bool Drained(const TcpConn& c) { return c.eof() && c.readable() == 0; }

  // One HTTP/1.0 GET; the body goes to sink, the status line is returned.
  struct Get {
    std::shared_ptr<TcpConn> conn;
    std::string head;
    bool in_body = false;
    std::size_t body_bytes = 0;
    std::function<void(std::span<const std::uint8_t>)> sink;
    std::optional<Error> connect_result;
  };
  // on_connect sends the request and on_readable splits the answer into head and body. Both hold a
  // plain pointer to the Get, which owns the connection, so the caller must keep the Get alive
  // while the connection can still call back. HTTP/1.0 makes the server close after the body, so
  // its FIN marks the end.
  std::unique_ptr<Get> StartGet(const std::shared_ptr<Netif>& n, std::uint16_t port, const std::string& path,
                                std::function<void(std::span<const std::uint8_t>)> sink) {
    auto g = std::make_unique<Get>();
    g->sink = std::move(sink);
    Error err;
    g->conn = stack.Connect(n, make_address("10.9.0.1"), port, &err);
    EXPECT_TRUE(g->conn) << ErrorText(err);
    if (!g->conn) return g;
    auto* gp = g.get();
    g->conn->on_connect = [this, gp, path](Error e) {
      gp->connect_result = e;
      if (e != Error::kOk) return;
      const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 10.9.0.1\r\n\r\n";
      EXPECT_EQ(gp->conn->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()}), req.size());
    };
    g->conn->on_readable = [gp] {
      std::uint8_t buf[65536];
      // Reads until nothing waits, which also reopens the receive window for the sender.
      while (const auto n = gp->conn->Read(buf)) {
        std::span<const std::uint8_t> s(buf, n);
        if (!gp->in_body) {
          gp->head.append(reinterpret_cast<const char*>(buf), n);
          const auto end = gp->head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          // head gathers every read until the blank line, so a separator split between reads is
          // still found. With reads of 100 and 200 bytes and the separator at 240, 300 - 240 - 4 =
          // 56 body bytes lie in this buffer, from offset 200 - 56 = 144.
          const std::size_t body_in_buf = gp->head.size() - end - 4;
          s = s.subspan(n - body_in_buf);
          gp->head.resize(end);
          gp->in_body = true;
        }
        gp->body_bytes += s.size();
        if (gp->sink) gp->sink(s);
      }
    };
    return g;
  }

  // Declared before the stack, which takes its executor, and so destroyed after it.
  asio::io_context io;
  Stack stack{io.get_executor()};
};

// Builds a query for one A record: a 12-byte header, the name as length-prefixed labels, a zero
// byte, then type 1 and class 1. The name must be non-empty, without a trailing dot, and with
// labels of at most 63 bytes.
std::vector<std::uint8_t> DnsQuery(const std::string& name) {
  std::vector<std::uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // For "stack.test" the first turn writes 5 and "stack" and moves start to 6. The second writes 4
  // and "test" and moves it to 11, past the size of 10, which ends the loop.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

TEST_F(NetstackNetns, NginxDnsmasqRefusalAndALargeDownload) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nginx", "dnsmasq", "openssl", "sha256sum");
  std::string why;
  auto ns = TunNs::Create("through the user-space stack\n", &why);
  ASSERT_TRUE(ns) << why;
  // 1 GiB of pseudo-random bytes, made fast by AES-CTR over zeros.
  const std::string big = ns->dir() + "/www/big";
  ASSERT_TRUE(kt::Run({"sh", "-c",
                       "head -c 1073741824 /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:netstack "
                       "-pbkdf2 > " + big})
                  .ok());
  auto sum = kt::Run({"sha256sum", big});
  ASSERT_TRUE(sum.ok());
  // sha256sum prints 64 hex digits before the file name. Hashing the file itself avoids a fixed
  // expected value.
  const std::string want_hash = sum.output.substr(0, 64);
  auto netif = ns->Attach(stack, io);

  std::string page;
  auto get = StartGet(netif, 8080, "/index.html",
                      [&](std::span<const std::uint8_t> s) { page.append(s.begin(), s.end()); });
  // An error ends the wait too, so a broken connection fails the checks below instead of running
  // into the limit.
  ASSERT_TRUE(RunUntil([&] { return Drained(*get->conn) || get->conn->error() != Error::kOk; }));
  // nginx names HTTP/1.1 in its status line even when the request was HTTP/1.0.
  EXPECT_EQ(get->head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(page, "through the user-space stack\n");

  Error err;
  // Nothing listens on port 9, so the kernel answers the SYN with a reset.
  auto refused = stack.Connect(netif, make_address("10.9.0.1"), 9, &err);
  ASSERT_TRUE(refused);
  std::optional<Error> r;
  refused->on_connect = [&](Error e) { r = e; };
  ASSERT_TRUE(RunUntil([&] { return r.has_value(); }));
  EXPECT_EQ(*r, Error::kRefused);

  auto udp = stack.OpenUdp(netif, false, 0, &err);
  ASSERT_TRUE(udp);
  std::vector<std::uint8_t> answer;
  udp->on_datagram = [&](const asio::ip::address&, std::uint16_t, std::span<const std::uint8_t> d) {
    answer.assign(d.begin(), d.end());
  };
  ASSERT_EQ(udp->SendTo(make_address("10.9.0.1"), 53, DnsQuery("stack.test")), Error::kOk);
  ASSERT_TRUE(RunUntil([&] { return !answer.empty(); }, 30s));
  ASSERT_GE(answer.size(), 4u);
  const std::uint8_t want_a[] = {10, 9, 0, 7};
  // The address is the data of the only answer record, so it ends the message.
  EXPECT_EQ(std::memcmp(answer.data() + answer.size() - 4, want_a, 4), 0);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // The body is hashed as it arrives, so the gigabyte is never held in memory.
  auto dl = StartGet(netif, 8080, "/big", [&](std::span<const std::uint8_t> s) {
    EVP_DigestUpdate(md, s.data(), s.size());
  });
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil([&] { return Drained(*dl->conn) || dl->conn->error() != Error::kOk; }, 280s))
      << dl->body_bytes << " bytes";
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  unsigned char h[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, h, &len);
  EVP_MD_CTX_free(md);
  char hex[65];
  // Each call writes two digits and a terminator that the next one overwrites. The last terminator
  // lands in hex[64], hence 65 bytes.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", h[i]);
  EXPECT_EQ(dl->conn->error(), Error::kOk);
  EXPECT_EQ(dl->body_bytes, 1073741824u);
  EXPECT_EQ(std::string(hex, 64), want_hash);
  // 1 GiB is about 8,590 Mbit, so a download of 10 seconds records 858.
  RecordProperty("download_mbit_s", static_cast<int>(1073741824.0 * 8 / 1e6 / secs));
  ns->Detach();
}

TEST_F(NetstackNetns, TwoDevicesWithOneAddressReachTwoNamespaces) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nginx", "dnsmasq");
  std::string why;
  auto left = TunNs::Create("left\n", &why);
  ASSERT_TRUE(left) << why;
  auto right = TunNs::Create("right\n", &why);
  ASSERT_TRUE(right) << why;
  auto nl = left->Attach(stack, io);
  auto nr = right->Attach(stack, io);
  std::string pl, pr;
  auto gl = StartGet(nl, 8080, "/index.html", [&](std::span<const std::uint8_t> s) { pl.append(s.begin(), s.end()); });
  auto gr = StartGet(nr, 8080, "/index.html", [&](std::span<const std::uint8_t> s) { pr.append(s.begin(), s.end()); });
  ASSERT_TRUE(RunUntil([&] { return Drained(*gl->conn) && Drained(*gr->conn); }, 60s));
  EXPECT_EQ(pl, "left\n");
  EXPECT_EQ(pr, "right\n");
  left->Detach();
  right->Detach();
}

}  // namespace
}  // namespace kalvento::netstack
