/*
 * Runs the server half of a QUIC proxy protocol. Serve accepts connections and spawns handleConn
 * for each, which starts HTTP/3 and shares one connState between the request handler, the stream
 * hook, the datagram loop, the idle reaper and the authentication timer. Requests go through
 * authenticate, which either sets authed and installs the congestion control or leaves the answer
 * to the masquerade. Until authed is set, the hook resets proxy streams and the datagram loop
 * drops what it receives. After that, streams reach HandleTCP and UDP sessions HandleUDP.
 */
#include "transport/hysteria2/server.h"

#include <cstring>
#include <map>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/chan.h"
#include "common/async/spawn.h"
#include "common/net/addr.h"
#include "common/netip/netip.h"
#include "transport/hysteria/core/stream.h"
#include "transport/tuic/common/quic.h"

namespace drovane::transport::hysteria2 {

namespace hycore = hysteria::core;

// Picks the congestion control from both sides' limits, where 0 means that no limit was stated.
// The order of the tests matters: the refusal below is reached only when the first test has
// failed.
std::pair<ServerControl, std::uint64_t> ServerSendRate(std::uint64_t tx, std::uint64_t rx, bool ignoreClient,
                                                       std::uint64_t clientRx) {
  // The lower of the two rates wins: tx 10 and clientRx 4 give 4, tx 0 and clientRx 4 also give 4.
  // With ignoreClient set, the client's rate still counts as long as rx is set.
  if (clientRx > 0 && (rx > 0 || !ignoreClient)) return {ServerControl::kBrutal, tx > 0 ? std::min(tx, clientRx) : clientRx};
  // Here clientRx must be 0, so the client asked for BBR while the server insists on stated rates:
  // rx 5, ignoreClient true and clientRx 0 end here.
  if (rx > 0 && ignoreClient) return {ServerControl::kRefuse, 0};
  // Left over are a client without a rate when ignoreClient is off, and any client when
  // ignoreClient is on and rx is 0.
  return {ServerControl::kBBR, 0};
}

namespace {

// A "host:port" destination that may name a host.
class textAddr final : public netip::NetAddr {
 public:
  explicit textAddr(std::string s) : s_(std::move(s)) {}
  std::string Network() const override { return "udp"; }
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

net::AddrPtr DestAddr(const std::string& s) {
  if (auto ap = netip::AddrPort::Parse(s)) return std::make_shared<const netip::UDPAddr>(*ap);
  return std::make_shared<const textAddr>(s);
}

// One UDP session of a connection: messages in from the client, replies out.
class udpSession final : public net::PacketConn {
 public:
  udpSession(Executor ex, quic::ConnPtr c, std::uint32_t id, std::size_t mtu)
      : ex_(std::move(ex)), c_(std::move(c)), id_(id), mtu_(mtu), ch_(ex_, kUDPQueue),
        local_(NetAddrOf(c_->LocalAddress())) {}

  Executor executor() const override { return ex_; }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    // Waits for a message queued by Push; an error from the channel is reported as "closed".
    auto [ec, m] = co_await ch_.async_receive(kAwaitTuple);
    if (ec) co_return net::PacketResult{0, nullptr, Error::New("closed")};
    // As with a datagram socket, whatever does not fit into p is lost, not kept for the next read.
    const std::size_t n = std::min(p.size(), m.Data.size());
    std::copy_n(m.Data.begin(), n, p.begin());
    co_return net::PacketResult{n, DestAddr(m.Addr), {}};
  }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    if (closed_) co_return net::IoResult{0, Error::New("closed")};
    if (!addr) co_return net::IoResult{0, Error::New("invalid address")};
    UDPMessage m;
    m.SessionID = id_;
    m.Addr = addr->String();
    m.Data.assign(p.begin(), p.end());
    // The limit is read again for each packet, as the connection's datagram size may be below the
    // configured MTU.
    const std::size_t max = std::min<std::size_t>(mtu_, c_->MaxDatagramSize());
    // A message that needs splitting gets an id from 1 to 65535, never 0; the first one gets 2.
    // Messages that fit keep the default id and do not advance the counter.
    if (m.HeaderSize() + m.Data.size() > max) m.PacketID = static_cast<std::uint16_t>(1 + (++pkt_ % 65535));
    // A failed send stops the loop, so earlier fragments may already have gone out although 0
    // bytes are reported.
    for (const auto& f : FragUDPMessage(m, max)) {
      auto r = c_->SendDatagram(f.Serialize());
      if (!r) co_return net::IoResult{0, tuic::common::FromQuic(r.error())};
    }
    last_ = std::chrono::steady_clock::now();
    co_return net::IoResult{p.size(), {}};
  }
  Status Close() override {
    // The session stays in the connection's map after this; datagrams() or reapIdle() removes it
    // later.
    closed_ = true;
    ch_.close();
    return {};
  }
  net::AddrPtr LocalAddr() const override { return local_; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

  // Never waits: when the queue does not take the message, it returns false and the caller drops
  // the message. The idle clock is reset in either case.
  bool Push(UDPMessage m) {
    last_ = std::chrono::steady_clock::now();
    return ch_.try_send(boost::system::error_code{}, std::move(m));
  }
  bool closed() const { return closed_; }
  std::chrono::steady_clock::time_point last() const { return last_; }
  // Collects the fragments of this session. Incomplete packets do not reach Push, so fragments
  // alone do not keep a session from going idle.
  Defragger defrag;

 private:
  Executor ex_;
  quic::ConnPtr c_;
  std::uint32_t id_;
  std::size_t mtu_;
  Chan<UDPMessage> ch_;
  net::AddrPtr local_;
  bool closed_ = false;
  std::uint16_t pkt_ = 0;
  // Time of the last whole message in or the last complete send out; starting at the creation time
  // gives a new session a full idle period.
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// State of one connection, shared by its coroutines through a shared_ptr. Only authenticate() sets
// authed, failed and user; user has a meaning once authed is true, and neither flag is ever reset.
struct connState {
  bool authed = false;
  bool failed = false;
  std::string user;
  std::map<std::uint32_t, std::shared_ptr<udpSession>> sessions;
};

}  // namespace

struct Server::Impl {
  ServerConfig cfg;
  quic::DatagramPathPtr path;
  std::shared_ptr<quic::Server> server;

  Task<void> masquerade(http3::StreamPtr s, http3::Request r) {
    if (cfg.Masquerade) {
      co_await cfg.Masquerade(std::move(s), std::move(r));
      co_return;
    }
    (void)co_await s->Respond(http3::Response{404, {}}, true);
  }

  // keep owns the Server and through it this Impl, so the members stay valid while the coroutine
  // is suspended; the other coroutines take it for the same reason.
  Task<void> handleTCP([[maybe_unused]] std::shared_ptr<Server> keep, quic::ConnPtr c, quic::StreamPtr s, std::string user) {
    // Limits the wait for the request header alone; the deadline is lifted below, since a proxied
    // connection may stay quiet for long.
    s->SetReadDeadline(quic::Now() + static_cast<quic::Duration>(kAuthTimeout.count()) * 1'000 * quic::kMillisecond);
    auto addr = co_await ReadTCPRequest(StreamReader(s));
    s->SetReadDeadline(0);
    if (!addr) {
      hycore::CloseStream(s);
      co_return;
    }
    // Success is reported before HandleTCP runs, so the client cannot learn from this answer
    // whether the destination was reachable.
    if (auto w = co_await hycore::WriteAll(s, TCPResponseBytes(true, "", RandPadding(128, 1023))); !w) {
      hycore::CloseStream(s);
      co_return;
    }
    auto conn = std::make_shared<hycore::quicConn>(c->executor(), s, NetAddrOf(c->LocalAddress()),
                                                   NetAddrOf(c->RemoteAddress()), true);
    if (cfg.HandleTCP)
      cfg.HandleTCP(std::move(conn), std::move(*addr), std::move(user));
    else
      (void)conn->Close();
  }

  // Sorts the connection's datagrams into sessions by id, and closes all sessions once receiving
  // fails.
  Task<void> datagrams([[maybe_unused]] std::shared_ptr<Server> keep, quic::ConnPtr c, std::shared_ptr<connState> st) {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d) break;
      // Nothing is relayed before the authentication.
      if (!cfg.UDPEnabled || !st->authed) continue;
      auto m = ParseUDPMessage(*d);
      if (!m) continue;
      // No co_await lies between this lookup and the Push below, so the iterator is never held
      // across a suspension in which reapIdle could erase the entry.
      auto it = st->sessions.find(m->SessionID);
      if (it == st->sessions.end() || it->second->closed()) {
        // Removing the closed session before the count lets its id be used again even when the map
        // is full.
        if (it != st->sessions.end()) st->sessions.erase(it);
        // At the limit a message for a new id is dropped, while sessions already in the map go on.
        if (st->sessions.size() >= kMaxUDPSessions) continue;
        auto s = std::make_shared<udpSession>(c->executor(), c, m->SessionID, cfg.UDPMTU);
        it = st->sessions.emplace(m->SessionID, s).first;
        // The handler gets the session before its first message is queued. Without a handler the
        // session is closed at once, and the next message for this id replaces it.
        if (cfg.HandleUDP)
          cfg.HandleUDP(s, st->user, NetAddrOf(c->RemoteAddress()));
        else
          (void)s->Close();
      }
      auto whole = it->second->defrag.Feed(std::move(*m));
      if (whole) (void)it->second->Push(std::move(*whole));
    }
    for (auto& [id, s] : st->sessions) (void)s->Close();
    st->sessions.clear();
  }

  // Sessions quiet for the idle time end; a later message starts a new one.
  Task<void> reapIdle([[maybe_unused]] std::shared_ptr<Server> keep, quic::ConnPtr c, std::shared_ptr<connState> st) {
    boost::asio::steady_timer t(c->executor());
    while (!c->IsClosed()) {
      // Checks at least every 5 seconds, so a session ends somewhat late: with an idle time of 60
      // seconds, after about 60 to 65.
      t.expires_after(std::min<std::chrono::steady_clock::duration>(cfg.UDPIdle, std::chrono::seconds(5)));
      auto [ec] = co_await t.async_wait(kAwaitTuple);
      if (ec) break;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = st->sessions.begin(); it != st->sessions.end();) {
        if (now - it->second->last() >= cfg.UDPIdle) {
          (void)it->second->Close();
          it = st->sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // The 233 answer for a valid authentication (installing the sender the
  // first time), nothing for the masquerade.
  std::optional<http3::Response> authenticate(const quic::ConnPtr& c,
                                              const std::shared_ptr<connState>& st, const std::string& peer,
                                              const http3::Request& r) {
    // Checked before the request is parsed, so after one failure even a correct credential gets
    // the masquerade.
    if (st->failed) return std::nullopt;
    auto a = AuthRequestFromHTTP(r);
    // A request that is no authentication does not count as a failure; the client may still
    // authenticate afterwards.
    if (!a) return std::nullopt;
    std::optional<std::string> user;
    // A repeated authentication keeps the first user, and its credential is not checked again.
    // Without an Authenticate callback nobody is accepted.
    if (st->authed)
      user = st->user;
    else if (cfg.Authenticate)
      user = cfg.Authenticate(a->Auth);
    const auto decision = ServerSendRate(cfg.BandwidthTx, cfg.BandwidthRx, cfg.IgnoreClientBandwidth, a->Rx);
    if (user && decision.first == ServerControl::kRefuse && cfg.Debug)
      cfg.Debug("process connection from " + peer + ": BBR disabled by server");
    // A valid user with refused bandwidth is treated like an unknown one. On a connection already
    // authenticated this costs just the one answer, as failed stays false.
    if (!user || decision.first == ServerControl::kRefuse) {
      // One failure: from now on the connection only sees the web server.
      if (!st->authed) st->failed = true;
      return std::nullopt;
    }
    // Runs once per connection, so a later request with another rate does not change the sender.
    // When a Brutal rate was chosen but no factory is set, the BBR hook is used instead.
    if (!st->authed) {
      st->authed = true;
      st->user = *user;
      if (decision.first == ServerControl::kBrutal && cfg.Brutal)
        c->SetCongestionController(cfg.Brutal(decision.second));
      else if (cfg.BBR)
        cfg.BBR(c);
    }
    return AuthResponseToHTTP({cfg.UDPEnabled, cfg.BandwidthRx, cfg.IgnoreClientBandwidth, RandPadding(256, 2047)});
  }

  Task<void> onRequest([[maybe_unused]] std::shared_ptr<Server> keep, quic::ConnPtr c, std::shared_ptr<connState> st,
                      std::string peer, http3::StreamPtr s, http3::Request r) {
    // Decided outside the coroutine's awaits (g++ 12 mishandles temporaries there).
    std::optional<http3::Response> ok = authenticate(c, st, peer, r);
    // s and r are untouched when authenticate() declines, so the masquerade can answer them like
    // an ordinary request.
    if (ok) {
      (void)co_await s->Respond(*ok, true);
      co_return;
    }
    co_await masquerade(std::move(s), std::move(r));
  }

  Task<void> handleConn([[maybe_unused]] std::shared_ptr<Server> keep, quic::ConnPtr c) {
    http3::Config hc;
    hc.caller_datagrams = true;
    auto h3 = http3::Connection::New(c, hc, true);
    if (!co_await h3->Start()) {
      c->CloseWithError(CloseErrorCodeProtocolError, "");
      co_return;
    }
    auto st = std::make_shared<connState>();
    spawn(c->executor(), datagrams(keep, c, st), "hysteria2 udp");
    spawn(c->executor(), reapIdle(keep, c, st), "hysteria2 udp idle");
    // Authentication has its time; then the connection goes.
    spawn(c->executor(), [](quic::ConnPtr c, std::shared_ptr<connState> st) -> Task<void> {
      // c and st are parameters, copied into the coroutine's frame; captures would be gone once
      // the temporary lambda is destroyed.
      boost::asio::steady_timer t(c->executor());
      t.expires_after(kAuthTimeout);
      co_await t.async_wait(kAwaitTuple);
      // The timer is not cancelled by a successful authentication; it fires once and then finds
      // authed set.
      if (!st->authed) c->CloseWithError(CloseErrorCodeOK, "");
    }(c, st), "hysteria2 auth timer");
    const std::string peer = c->RemoteAddress().ToString();
    auto handler = [this, keep, c, st, peer](http3::StreamPtr s, http3::Request r) {
      return onRequest(keep, c, st, peer, std::move(s), std::move(r));
    };
    auto hook = [this, keep, c, st](std::uint64_t type, quic::StreamPtr s) {
      // A stream of another type, or one that comes before the authentication, is reset in both
      // directions.
      if (type != FrameTypeTCPRequest || !st->authed) {
        s->CancelRead(http3::H3_FRAME_UNEXPECTED);
        s->CancelWrite(http3::H3_FRAME_UNEXPECTED);
        return;
      }
      // Each stream runs in its own coroutine with a copy of the user's name, so the hook returns
      // at once.
      spawn(c->executor(), handleTCP(keep, c, std::move(s), st->user), "hysteria2 tcp");
    };
    co_await h3->Serve(handler, hook);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::shared_ptr<Server> Server::New(quic::DatagramPathPtr path, ServerConfig cfg) {
  auto impl = std::make_unique<Impl>();
  // q refers into cfg, so these settings must be made before cfg is moved into impl.
  auto& q = cfg.QUIC;
  q.tls.server = true;
  if (q.tls.alpn.empty()) q.tls.alpn = {"h3"};
  q.enable_datagrams = true;
  // 0 stands for the default, and larger values are cut to it: the caller can lower the limit but
  // not raise it.
  q.max_incoming_streams = std::min<std::uint64_t>(q.max_incoming_streams ? q.max_incoming_streams : kMaxIncomingStreams,
                                                   kMaxIncomingStreams);
  impl->cfg = std::move(cfg);
  impl->path = path;
  impl->server = quic::Server::Listen(std::move(path), impl->cfg.QUIC);
  return std::make_shared<Server>(std::move(impl));
}

Task<void> Server::Serve() {
  // Needs a Server owned by a shared_ptr, as New returns. The copy given to each connection keeps
  // the Server alive after this loop has ended.
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await impl_->server->Accept();
    if (!c) break;
    spawn(impl_->path->executor(), impl_->handleConn(self, *c), "hysteria2 conn");
  }
}

void Server::Close() { impl_->server->Close(); }
quic::PeerAddress Server::LocalAddress() const { return impl_->server->LocalAddress(); }
std::size_t Server::ConnectionCount() const { return impl_->server->ConnectionCount(); }

}  // namespace drovane::transport::hysteria2
