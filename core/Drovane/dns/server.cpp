#include "dns/server.h"

#include <fcntl.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/addr.h"
#include "common/net/socket.h"
#include "common/netip/hostport.h"
#include "common/sockopt/sockopt.h"
#include "adapter/inbound/inbound.h"
#include "dns/relay.h"
#include "dns/reply.h"
#include "dns/stream.h"
#include "log/log.h"

namespace drovane::dns {

namespace asio = boost::asio;
using asio::ip::udp;

const Error kErrNoQuestion = Error::Sentinel("at least one question is required");

namespace {
Task<Result<Msg>> noQuestion() { co_return Fail(kErrNoQuestion); }
}  // namespace

// The handler's own task serves the query: no frame of this layer's.
Task<Result<Msg>> Service::ServeMsg(Context::Ptr ctx, Msg msg) {
  if (msg.Question.empty()) return noQuestion();
  return handler_(std::move(ctx), std::move(msg));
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

// The endpoint to bind: an empty host is every address of both families
// ([::], which takes IPv4 clients too); a host name goes through the
// inbound listen check, which reads localhost as 127.0.0.1 and refuses
// other names.
Result<udp::endpoint> udpEndpoint(const std::string& addr) {
  auto checked = inbound::PreResolve("udp", addr);
  if (!checked) return Fail(checked.error());
  auto hp = netip::SplitHostPort(*checked);
  if (!hp) return Fail(hp.error());
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoul(hp->port));
  if (hp->host.empty()) return udp::endpoint(udp::v6(), port);
  auto ip = netip::Addr::Parse(hp->host);
  if (!ip) return Fail(ip.error());
  boost::system::error_code ec;
  auto a = asio::ip::make_address(ip->String(), ec);
  if (ec) return Fail(Error::FromCode(ec));
  return udp::endpoint(a, port);
}

Result<udp::endpoint> listenAddr(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  if (!netip::ParsePort(hp->port)) return Fail(Errorf("address {}: invalid port", addr));
  return udpEndpoint(addr);
}

// Opens s for ep; [::] takes IPv4 clients too, and on a host without IPv6
// the IPv4 any-address stands in for it.
template <typename Socket, typename Endpoint>
void openFor(Socket& s, Endpoint& ep, boost::system::error_code& ec) {
  s.open(ep.protocol(), ec);
  const bool any6 = ep.address().is_v6() && ep.address().is_unspecified();
  if (ec && any6) {
    ep = Endpoint(asio::ip::address_v4::any(), ep.port());
    s.open(ep.protocol(), ec);
    return;
  }
  if (!ec && any6) s.set_option(asio::ip::v6_only(false), ec);
}

// The io threads that take UDP queries, each on a socket of its own.
constexpr std::size_t kUdpSockets = 4;

std::mutex g_mu;  // guards the two below; taken by ReCreateServer only
std::shared_ptr<Server> g_server = std::make_shared<Server>(nullptr);
std::string g_address;
atomic::SharedPtr<Server> g_current{std::make_shared<Server>(nullptr)};

}  // namespace

// One socket of the group and the replies waiting to leave it. Both are
// touched only on the socket's executor.
struct Server::Udp {
  explicit Udp(const Executor& ex) : socket(ex), resume(ex) {}
  udp::socket socket;
  // Queries of this socket being answered, at most `limit`; at the limit
  // the loop stops reading and waits on `resume`, so what arrives meanwhile
  // waits in the socket's receive queue (bounded by the kernel) instead of
  // being taken and thrown away.
  int inFlight = 0;
  int limit = 1;
  bool waiting = false;
  asio::steady_timer resume;
  void finished() {
    --inFlight;
    if (waiting && inFlight < limit) {
      waiting = false;
      resume.cancel();
    }
  }
  struct Out {
    std::string reply;
    sockaddr_storage to;
    unsigned toLen = 0;
  };
  std::vector<Out> outbox;
  std::vector<Out> sending;  // the batch being sent; both keep their capacity

  // Replies finished in one turn of the executor leave in one sendmmsg; a
  // reply the socket has no room for is dropped, as a full network would.
  void queue(std::string reply, const sockaddr_storage& to, unsigned toLen, std::shared_ptr<Server> srv) {
    outbox.push_back({std::move(reply), to, toLen});
    if (outbox.size() > 1) return;
    asio::post(socket.get_executor(), [this, keep = this->self.lock(), srv = std::move(srv)] { flush(srv->dropped_); });
  }
  void flush(std::atomic<std::uint64_t>& dropped) {
    sending.swap(outbox);
    struct Clear {
      std::vector<Out>& v;
      ~Clear() { v.clear(); }
    } clear{sending};
    auto& out = sending;
    if (!socket.is_open()) return;
    constexpr std::size_t kBatch = 64;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t n = std::min(kBatch, out.size() - at);
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      std::memset(msgs, 0, sizeof(mmsghdr) * n);
      for (std::size_t i = 0; i < n; ++i) {
        auto& o = out[at + i];
        iov[i] = {o.reply.data(), o.reply.size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &o.to;
        msgs[i].msg_hdr.msg_namelen = o.toLen;
      }
      const int sent = ::sendmmsg(socket.native_handle(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR) continue;
        // EAGAIN or an error of the first datagram: it is lost, the rest may go.
        dropped.fetch_add(1, std::memory_order_relaxed);
        at += 1;
        continue;
      }
      at += static_cast<std::size_t>(sent);
    }
  }
  std::weak_ptr<Udp> self;
};

Server::~Server() = default;

namespace {
// A socket's share of the server's bound, at least one query.
int perSocketLimit(int limit, std::size_t sockets) {
  const int n = static_cast<int>(std::max<std::size_t>(sockets, 1));
  return std::max(1, (limit + n - 1) / n);
}
}  // namespace

void Server::SetUdpLimit(int n) {
  udpLimit_.store(n, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  for (const auto& u : udp_) {
    asio::dispatch(u->socket.get_executor(), [u, limit = perSocketLimit(n, udp_.size())] {
      u->limit = limit;
      if (u->waiting && u->inFlight < u->limit) {
        u->waiting = false;
        u->resume.cancel();
      }
    });
  }
}

namespace {
// The packed reply: the answer cut to limit when one is set, or a SERVFAIL
// (read again from the query's bytes, being rare) when there is no answer
// or it does not pack. Outside the coroutine, so that none of this takes
// room in its frame.
std::optional<std::string> packReply(Result<Msg>& answer, std::size_t limit, std::span<const std::uint8_t> query) {
  Result<std::string> packed = Fail(resolver::kIPNotFound);
  if (answer) {
    packed = answer->Pack(true);
    if (packed && limit > 0 && packed->size() > limit) {
      truncateMsg(*answer, limit);
      packed = answer->Pack(true);
    }
  }
  if (!packed) {
    Msg head;
    if (auto again = Msg::Unpack(query)) setReply(head, *again, RcodeServerFailure);
    packed = head.Pack(true);
  }
  if (!packed) return std::nullopt;
  return std::move(*packed);
}
}  // namespace

Task<std::optional<std::string>> Server::ServeDNS(std::span<const std::uint8_t> query, std::size_t udpSize) {
  auto q = Msg::Unpack(query);
  if (!q) co_return formerrReply(query);
  if (q->Response) co_return std::nullopt;
  const std::size_t limit = udpSize > 0 ? clientUdpSize(*q, udpSize) : 0;
  auto s = service();
  Result<Msg> answer = Fail(resolver::kIPNotFound);
  if (s) answer = co_await s->ServeMsg(Context::Background(), std::move(*q));
  co_return packReply(answer, limit, query);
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
      u->resume.cancel();
    });
  }
  if (tcp) (void)tcp->Close();
}

Task<void> Server::udpAnswer(std::shared_ptr<Server> self, std::shared_ptr<Udp> u, std::string query,
                             sockaddr_storage from, unsigned fromLen) {
  struct Done {
    Udp& u;
    ~Done() { u.finished(); }
  } done{*u};
  auto reply = co_await self->ServeDNS(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(query.data()), query.size()), 512);
  if (reply) u->queue(std::move(*reply), from, fromLen, self);
}

// Waits until the socket is readable, then takes what is queued in batches
// of recvmmsg, never more than the socket has places for; one task per
// query answers it.
Task<void> Server::udpLoop(std::shared_ptr<Server> self, std::shared_ptr<Udp> u) {
  constexpr std::size_t kBatch = 32;
  constexpr std::size_t kSlot = 4096;  // larger queries are cut and answered FORMERR or dropped
  std::vector<char> buf(kBatch * kSlot);
  std::vector<sockaddr_storage> from(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  const int fd = u->socket.native_handle();
  for (;;) {
    if (u->inFlight >= u->limit) {
      u->waiting = true;
      u->resume.expires_at(asio::steady_timer::time_point::max());
      (void)co_await u->resume.async_wait(kAwaitTuple);
      if (!u->socket.is_open()) break;
      continue;
    }
    auto [ec] = co_await u->socket.async_wait(udp::socket::wait_read, kAwaitTuple);
    if (ec || !u->socket.is_open()) break;
    for (int rounds = 0; rounds < 16 && u->inFlight < u->limit; ++rounds) {
      const std::size_t room = std::min<std::size_t>(kBatch, static_cast<std::size_t>(u->limit - u->inFlight));
      for (std::size_t i = 0; i < room; ++i) {
        iov[i] = {buf.data() + i * kSlot, kSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        ++u->inFlight;
        const unsigned len = msgs[i].msg_hdr.msg_namelen;
        // A name that fits a short string: the task keeps a copy of it.
        spawn(u->socket.get_executor(),
              udpAnswer(self, u, std::string(buf.data() + i * kSlot, msgs[i].msg_len), from[i], len),
              "dns udp query");
      }
      if (static_cast<std::size_t>(n) < room) break;
    }
  }
}

Task<void> Server::serveUdp(std::shared_ptr<Server> self, std::string addr) {
  auto ep = listenAddr(addr);
  if (!ep) {
    log::Errorln("Start DNS server(UDP) error: {}", ep.error());
    co_return;
  }
  // A socket of a reuse-port group on each of a few io threads: a query is
  // answered on the thread whose socket took it, upstream exchange
  // included, without crossing threads. Not one on every thread: spread
  // over fourteen, 30,000 queries a second came to about one a wake-up on
  // each side (our thread's, and the upstream's for each answer it sent to
  // a sleeping thread), a quarter of both sides' CPU in waking and
  // sleeping; four threads answer more than a local upstream can, and take
  // their queries in batches. One alone when reuse cannot be set.
  std::vector<std::shared_ptr<Udp>> socks;
  const std::size_t want = std::min(io_pool().size(), kUdpSockets);
  bool reuse = true;
  for (std::size_t i = 0; i < want && (i == 0 || reuse); ++i) {
    auto u = std::make_shared<Udp>(io_pool().next());
    u->self = u;
    boost::system::error_code ec;
    openFor(u->socket, *ep, ec);
    // A REST restart execs a new image: a socket that lived on in it would
    // take a share of the reuse-port group's queries that nobody reads.
    if (!ec) ::fcntl(u->socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec && reuse) {
      if (auto st = sockopt::reuseControl(u->socket.native_handle()); !st) {
        log::Warnln("Failed to Reuse UDP Address: {}", st.error());
        reuse = false;
      }
    }
    if (!ec) {
      // A burst of queries (a page opening, a resolver's batch) arrives
      // faster than one turn of the loop takes it; the default queue of a
      // few hundred datagrams dropped the rest. The system's ceiling
      // (net.core.rmem_max) bounds what this gets.
      const int want = kUdpReceiveBuffer;
      (void)::setsockopt(u->socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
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
    // Set before the sockets are published, under the lock SetUdpLimit takes.
    const int limit = self->udpLimit_.load(std::memory_order_relaxed);
    for (auto& u : socks) u->limit = perSocketLimit(limit, socks.size());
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
      {
        std::lock_guard lk(self->mu_);
        if (self->shut_ || self->tcp_ != l) co_return;
      }
      // Out of descriptors, say: wait a little instead of spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(kAwaitTuple);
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
  auto ep = listenAddr(addr);
  if (!ep) {
    log::Errorln("Start DNS server(TCP) error: {}", ep.error());
    co_return;
  }
  // On this task's own thread: the listener, its loop and its connections
  // share one io_context, so none outlives the others at exit.
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::endpoint at(ep->address(), ep->port());
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  openFor(acc, at, ec);
  if (!ec) ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(at, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::Errorln("Start DNS server(TCP) error: {}",
                 Errorf("listen tcp {}: {}", net::TcpAddrFromEndpoint(at)->String(), Error::FromCode(ec)));
    co_return;
  }
  Result<std::shared_ptr<net::TcpListener>> l = std::make_shared<net::TcpListener>(std::move(acc));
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
