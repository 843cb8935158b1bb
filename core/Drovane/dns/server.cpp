#include "dns/server.h"

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/addr.h"
#include "common/net/socket.h"
#include "common/netip/hostport.h"
#include "common/sockopt/sockopt.h"
#include "common/utils/uuid.h"
#include "dns/relay.h"
#include "log/log.h"

namespace drovane::dns {

namespace asio = boost::asio;
using asio::ip::udp;

const Error kErrNoQuestion = Error::Sentinel("at least one question is required");
const ContextKey<utils::UUID> kDNSContextID{"dns request id"};

Task<Result<Msg>> Service::ServeMsg(Context::Ptr ctx, Msg msg) {
  if (msg.Question.empty()) co_return Fail(kErrNoQuestion);
  auto dctx = Context::WithValue(ctx, kDNSContextID, utils::NewUUIDV4());
  co_return co_await handler_(std::move(dctx), std::move(msg));
}

std::shared_ptr<Service> NewService(handler h) { return std::make_shared<Service>(std::move(h)); }

namespace {

// The reply to a message whose header reads but whose body does not.
std::optional<std::string> formerrReply(std::span<const std::uint8_t> q) {
  if (q.size() < 12 || (q[2] & 0x80)) return std::nullopt;  // too short, or itself a reply
  std::string out(12, '\0');
  out[0] = static_cast<char>(q[0]);
  out[1] = static_cast<char>(q[1]);
  const int opcode = (q[2] >> 3) & 0xf;
  out[2] = static_cast<char>(0x80 | (opcode << 3) | (opcode == OpcodeQuery ? (q[2] & 0x01) : 0));
  out[3] = static_cast<char>(RcodeFormatError);
  return out;
}

// What the client takes over UDP: 512 bytes, or its OPT record's size.
std::size_t clientUdpSize(const Msg& q, std::size_t floor) {
  std::size_t size = floor;
  if (const RR* opt = q.IsEdns0(); opt && opt->Class > size) size = opt->Class;
  return size;
}

Result<udp::endpoint> udpEndpoint(const netip::HostPort& hp) {
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoul(hp.port));
  if (hp.host.empty()) return udp::endpoint(udp::v4(), port);
  auto ip = netip::Addr::Parse(hp.host);
  if (!ip) return Fail(ip.error());
  boost::system::error_code ec;
  auto a = asio::ip::make_address(ip->String(), ec);
  if (ec) return Fail(Error::FromCode(ec));
  return udp::endpoint(a, port);
}

Result<netip::HostPort> listenAddr(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp) return hp;
  for (char c : hp->port)
    if (c < '0' || c > '9') return Fail(Errorf("address {}: invalid port", addr));
  if (hp->port.size() > 5 || (!hp->port.empty() && std::stoul(hp->port) > 65535))
    return Fail(Errorf("address {}: invalid port", addr));
  return hp;
}

std::mutex g_mu;  // guards the two below; taken by ReCreateServer only
std::shared_ptr<Server> g_server = std::make_shared<Server>(nullptr);
std::string g_address;
atomic::SharedPtr<Server> g_current{std::make_shared<Server>(nullptr)};

}  // namespace

struct Server::Udp {
  explicit Udp(const Executor& ex) : socket(ex) {}
  udp::socket socket;
};

Server::~Server() = default;

Task<std::optional<std::string>> Server::ServeDNS(std::span<const std::uint8_t> query, std::size_t udpSize) {
  auto q = Msg::Unpack(query);
  if (!q) co_return formerrReply(query);
  if (q->Response) co_return std::nullopt;
  const std::size_t limit = udpSize > 0 ? clientUdpSize(*q, udpSize) : 0;
  auto s = service();
  Result<Msg> answer = Fail(resolver::kIPNotFound);
  if (s) {
    Msg copy = *q;
    answer = co_await s->ServeMsg(Context::Background(), std::move(copy));
  }
  Msg reply = answer ? std::move(*answer) : servfailReply(*q);
  if (limit > 0) truncateMsg(reply, limit);
  auto packed = reply.Pack(true);
  if (!packed) packed = servfailReply(*q).Pack(true);
  if (!packed) co_return std::nullopt;
  co_return std::move(*packed);
}

bool Server::Listening() const {
  std::lock_guard lk(mu_);
  return !udp_.empty() && tcp_ != nullptr;
}

std::string Server::UdpAddr() const {
  std::lock_guard lk(mu_);
  return udpAddr_;
}

std::string Server::TcpAddr() const {
  std::lock_guard lk(mu_);
  return tcpAddr_;
}

void Server::Shutdown() {
  std::vector<std::shared_ptr<Udp>> udps;
  std::shared_ptr<net::TcpListener> tcp;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    udps.swap(udp_);
    tcp.swap(tcp_);
  }
  // Each socket is closed on its own thread, where its loop runs.
  for (auto& u : udps) {
    asio::dispatch(u->socket.get_executor(), [u] {
      boost::system::error_code ec;
      u->socket.close(ec);
    });
  }
  if (tcp) (void)tcp->Close();
}

Task<void> Server::udpAnswer(std::shared_ptr<Server> self, std::shared_ptr<Udp> u, std::string query,
                             std::shared_ptr<void> from) {
  struct Done {
    Server* s;
    ~Done() { s->udpInFlight_.fetch_sub(1, std::memory_order_relaxed); }
  } done{self.get()};
  const auto& to = *static_cast<udp::endpoint*>(from.get());
  auto reply = co_await self->ServeDNS(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(query.data()), query.size()), 512);
  if (!reply || !u->socket.is_open()) co_return;
  boost::system::error_code ec;
  u->socket.send_to(asio::buffer(*reply), to, 0, ec);
  if (ec == asio::error::would_block) {
    (void)co_await u->socket.async_send_to(asio::buffer(*reply), to, kAwaitTuple);
  }
}

Task<void> Server::udpLoop(std::shared_ptr<Server> self, std::shared_ptr<Udp> u) {
  std::vector<char> buf(65535);
  for (;;) {
    auto from = std::make_shared<udp::endpoint>();
    auto [ec, n] = co_await u->socket.async_receive_from(asio::buffer(buf), *from, kAwaitTuple);
    if (ec) {
      if (!u->socket.is_open() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    if (self->udpInFlight_.fetch_add(1, std::memory_order_relaxed) >= kMaxUdpInFlight) {
      self->udpInFlight_.fetch_sub(1, std::memory_order_relaxed);
      self->dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    spawn(u->socket.get_executor(), udpAnswer(self, u, std::string(buf.data(), n), std::move(from)),
          "dns server udp query");
  }
}

Task<void> Server::serveUdp(std::shared_ptr<Server> self, std::string addr) {
  auto hp = listenAddr(addr);
  auto ep = hp ? udpEndpoint(*hp) : Result<udp::endpoint>(Fail(hp.error()));
  if (!ep) {
    log::Errorln("Start DNS server(UDP) error: {}", ep.error());
    co_return;
  }
  // One socket per io thread (a reuse-port group), so that answering
  // scales with the threads; one alone when reuse cannot be set.
  std::vector<std::shared_ptr<Udp>> socks;
  const std::size_t want = std::max<std::size_t>(1, std::min<std::size_t>(io_pool().size(), 4));
  bool reuse = true;
  for (std::size_t i = 0; i < want && (i == 0 || reuse); ++i) {
    auto u = std::make_shared<Udp>(io_pool().next());
    boost::system::error_code ec;
    u->socket.open(ep->protocol(), ec);
    if (!ec && reuse) {
      if (auto st = sockopt::reuseControl(u->socket.native_handle()); !st) {
        log::Warnln("Failed to Reuse UDP Address: {}", st.error());
        reuse = false;
      }
    }
    if (!ec) u->socket.bind(*ep, ec);
    if (!ec) u->socket.non_blocking(true, ec);
    if (ec) {
      if (i == 0) {
        log::Errorln("Start DNS server(UDP) error: {}", Error::FromCode(ec));
        co_return;
      }
      break;
    }
    if (i == 0) {
      // A port of 0 was refused above; later sockets bind the same port.
      ep = u->socket.local_endpoint(ec);
    }
    socks.push_back(std::move(u));
  }
  boost::system::error_code ec;
  const auto local = socks[0]->socket.local_endpoint(ec);
  const std::string localText = netip::JoinHostPort(local.address().to_string(), local.port());
  {
    std::lock_guard lk(self->mu_);
    if (self->shut_) {
      for (auto& u : socks) u->socket.close(ec);
      co_return;
    }
    self->udp_ = socks;
    self->udpAddr_ = localText;
  }
  log::Infoln("DNS server(UDP) listening at: {}", localText);
  for (auto& u : socks) spawn(u->socket.get_executor(), udpLoop(self, u), "dns server udp");
}

Task<void> Server::tcpLoop(std::shared_ptr<Server> self, std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      std::lock_guard lk(self->mu_);
      if (self->shut_ || self->tcp_ != l) co_return;
      continue;
    }
    auto conn = std::move(*c);
    if (self->tcpConns_.fetch_add(1, std::memory_order_relaxed) >= kMaxTcpConns) {
      self->tcpConns_.fetch_sub(1, std::memory_order_relaxed);
      self->dropped_.fetch_add(1, std::memory_order_relaxed);
      (void)conn->Close();
      continue;
    }
    auto serve = [](std::shared_ptr<Server> self, net::ConnPtr conn) -> Task<void> {
      struct Done {
        Server* s;
        ~Done() { s->tcpConns_.fetch_sub(1, std::memory_order_relaxed); }
      } done{self.get()};
      StreamAnswer answer = [self](std::span<const std::uint8_t> q) -> Task<Result<std::string>> {
        auto r = co_await self->ServeDNS(q, 0);
        if (!r) co_return Fail(kErrBadMessage);  // nothing to say: end the connection
        co_return std::move(*r);
      };
      (void)co_await serveDnsStream(conn, kTcpIdleTimeout, 0xffff, std::move(answer));
    };
    const auto ex = conn->executor();
    spawn(ex, serve(self, std::move(conn)), "dns server tcp conn");
  }
}

Task<void> Server::serveTcp(std::shared_ptr<Server> self, std::string addr) {
  auto hp = listenAddr(addr);
  auto ep = hp ? udpEndpoint(*hp) : Result<udp::endpoint>(Fail(hp.error()));
  if (!ep) {
    log::Errorln("Start DNS server(TCP) error: {}", ep.error());
    co_return;
  }
  auto l = net::ListenTcp(io_pool().next(), asio::ip::tcp::endpoint(ep->address(), ep->port()));
  if (!l) {
    log::Errorln("Start DNS server(TCP) error: {}", l.error());
    co_return;
  }
  const std::string localText = (*l)->Addr() ? (*l)->Addr()->String() : addr;
  {
    std::lock_guard lk(self->mu_);
    if (self->shut_) {
      (void)(*l)->Close();
      co_return;
    }
    self->tcp_ = *l;
    self->tcpAddr_ = localText;
  }
  log::Infoln("DNS server(TCP) listening at: {}", localText);
  co_await tcpLoop(self, *l);
}

void ReCreateServer(const std::string& addr, resolver::ServicePtr service) {
  std::lock_guard lk(g_mu);
  if (addr == g_address && service) {
    g_server->SetService(std::move(service));
    return;
  }
  g_server->Shutdown();
  g_server->SetService(nullptr);
  g_address.clear();
  g_server = std::make_shared<Server>(nullptr);
  g_current.store(g_server);
  if (addr.empty() || !service) return;
  auto hp = netip::SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: {}", hp.error());
    return;
  }
  if (hp->port.empty() || hp->port == "0") return;
  g_address = addr;
  g_server = std::make_shared<Server>(std::move(service));
  g_current.store(g_server);
  spawn(io_pool().next(), Server::serveUdp(g_server, addr), "dns server udp listen");
  spawn(io_pool().next(), Server::serveTcp(g_server, addr), "dns server tcp listen");
}

std::shared_ptr<Server> CurrentServer() { return g_current.load(); }

}  // namespace drovane::dns
