/*
 * Keeps one authenticated QUIC connection and carries TCP dials and UDP sessions over it. DialTCP
 * and ListenUDP hand their work to ex_ through runOn and then ask ensure for a connection, which
 * runs connect when none is live. connect publishes conn_, h3_, sessions_ and udpEnabled_ together
 * after authentication and starts receiveLoop, which delivers datagrams to the sessions that
 * listenUDP registered. Those members carry no lock of their own, so they are changed on ex_, and
 * closed_ is atomic because CloseWithError sets it directly on the caller's side.
 */
#include "transport/hysteria2/client.h"

#include "transport/hysteria2/salamander.h"

#include <cstring>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "common/async/chan.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/net/addr.h"
#include "transport/hysteria/core/stream.h"
#include "transport/hysteria/transport/client.h"
#include "transport/hysteria/utils/utils.h"
#include "transport/tuic/common/quic.h"

namespace drovane::transport::hysteria2 {

namespace hycore = hysteria::core;

// The address family travels inside the copied bytes, so IPv4 and IPv6 both go through without a
// branch.
net::AddrPtr NetAddrOf(const quic::PeerAddress& a) {
  boost::asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &a.ss, a.len);
  ep.resize(a.len);
  return net::UdpAddrFromEndpoint(ep);
}

// The pointer is captured by value, so the reader does not depend on the caller's variable.
ReadFullFunc StreamReader(quic::StreamPtr s) {
  return [s](std::span<std::uint8_t> b) { return hycore::ReadFull(s, b); };
}

namespace {

const Error& errClosed() {
  static const Error e = Error::New("closed");
  return e;
}

}  // namespace

// A server Rx of 0 sets no limit, so tx alone decides: tx 100 with Rx 50 gives Brutal at 50, and
// with Rx 0 Brutal at 100. A tx of 0 makes the minimum 0, which falls to BBR like RxAuto does.
std::pair<SendControl, std::uint64_t> ClientSendRate(std::uint64_t tx, const AuthResponse& r) {
  if (r.RxAuto) return {SendControl::kBBR, 0};
  const std::uint64_t rate = r.Rx == 0 ? tx : std::min(tx, r.Rx);
  if (rate == 0) return {SendControl::kBBR, 0};
  return {SendControl::kBrutal, rate};
}

// The receiving half of a UDP session, filled by receiveLoop and drained by udpConn. Each session
// has its own defragmenter, so equal packet IDs in two sessions do not mix.
struct Client::udpSession {
  explicit udpSession(Executor ex) : ch(ex, kUDPQueue) {}
  Chan<UDPMessage> ch;
  Defragger defrag;
};

namespace {

// Shares the session but holds the map weakly, so an open handle does not keep a dead connection's
// map alive.
class udpConn final : public UDPConn, public std::enable_shared_from_this<udpConn> {
 public:
  udpConn(Executor ex, quic::ConnPtr c, std::uint32_t id, std::shared_ptr<Client::udpSession> s,
          std::weak_ptr<Client::sessionMap> map, std::size_t mtu)
      : ex_(std::move(ex)), c_(std::move(c)), id_(id), s_(std::move(s)), map_(std::move(map)), mtu_(mtu),
        local_(NetAddrOf(c_->LocalAddress())) {}
  // Calls closeHere directly, because shared_from_this cannot be used once destruction has begun.
  ~udpConn() override { closeHere(); }

  Executor executor() const override { return ex_; }
  Task<Message> ReadFrom() override {
    Task<Message> t = readFrom();
    Message fail{{}, {}, kCanceled};
    co_return co_await hycore::runOn(ex_, std::move(t), std::move(fail));
  }
  Task<Status> WriteTo(std::span<const std::uint8_t> p, std::string addr) override {
    // The bytes are copied because writeTo runs on ex_ and must not refer to the caller's buffer
    // from there.
    Task<Status> t = writeTo(std::vector<std::uint8_t>(p.begin(), p.end()), std::move(addr));
    Status fail = Fail(kCanceled);
    co_return co_await hycore::runOn(ex_, std::move(t), std::move(fail));
  }
  Status Close() override {
    // The map and closed_ belong to ex_, so the close is posted there, and self keeps the object
    // alive until it runs. Close therefore returns before the session has ended.
    boost::asio::post(ex_, [self = shared_from_this()] { self->closeHere(); });
    return {};
  }
  net::AddrPtr LocalAddr() const override { return local_; }

 private:
  Task<Message> readFrom() {
    auto [ec, m] = co_await s_->ch.async_receive(kAwaitTuple);
    if (ec) co_return Message{{}, {}, errClosed()};
    co_return Message{std::move(m.Data), std::move(m.Addr), {}};
  }
  Task<Status> writeTo(std::vector<std::uint8_t> p, std::string addr) {
    if (closed_) co_return Fail(errClosed());
    if (addr.empty() || addr.size() > kMaxAddressLength) co_return Fail(Error::New("invalid address"));
    UDPMessage m;
    m.SessionID = id_;
    m.Addr = std::move(addr);
    m.Data = std::move(p);
    // The limit is read for each message, since the connection's own datagram size may be below
    // the configured MTU.
    auto max = std::min<std::size_t>(mtu_, c_->MaxDatagramSize());
    // Only a message that needs splitting gets a random nonzero PacketID, by which its fragments
    // can be told from those of another message. With a limit of 1197, a payload of 3000 bytes
    // takes this path.
    if (m.HeaderSize() + m.Data.size() > max) m.PacketID = static_cast<std::uint16_t>(hysteria::utils::RandRange(1, 65535));
    auto frags = FragUDPMessage(m, max);
    if (frags.empty()) co_return Fail(Error::New("udp message too large"));
    for (const auto& f : frags) {
      auto r = c_->SendDatagram(f.Serialize());
      // Fragments already sent are not recalled, so after an error here the peer may hold an
      // incomplete message.
      if (!r) co_return Fail(tuic::common::FromQuic(r.error()));
    }
    co_return Status{};
  }
  void closeHere() {
    // Close followed by the destructor comes here twice, and the second call must do nothing.
    if (closed_) return;
    closed_ = true;
    if (auto map = map_.lock()) {
      auto it = map->find(id_);
      // Session IDs wrap around, so the entry under this ID may by now be another session, and
      // only our own may be erased.
      if (it != map->end() && it->second == s_) map->erase(it);
    }
    // Closing the channel wakes a reader waiting in readFrom, which then reports "closed".
    s_->ch.close();
  }

  Executor ex_;
  quic::ConnPtr c_;
  std::uint32_t id_;
  std::shared_ptr<Client::udpSession> s_;
  std::weak_ptr<Client::sessionMap> map_;
  std::size_t mtu_;
  net::AddrPtr local_;
  bool closed_ = false;
};

}  // namespace

Client::Client(Executor ex, ClientConfig c)
    : ex_(std::move(ex)), c_(std::move(c)), mu_(ex_, 1), sessions_(std::make_shared<sessionMap>()) {}

Client::~Client() = default;

// Called by ensure with mu_ held. Members are set only after authentication succeeds, so a failed
// attempt leaves conn_ empty and the next dial starts over.
Task<Status> Client::connect(hysteria::utils::PacketDialerPtr dialer) {
  auto cfg = c_.QUIC;
  cfg.enable_datagrams = true;
  if (cfg.tls.alpn.empty()) cfg.tls.alpn = {"h3"};
  // A maximum below the minimum is raised to it: 30 and 10 give the range 30 to 30.
  auto lo = c_.HopIntervalMin, hi = std::max(c_.HopIntervalMax, c_.HopIntervalMin);
  auto hop = std::chrono::seconds(hysteria::utils::RandRange(static_cast<std::uint64_t>(lo.count()),
                                                             static_cast<std::uint64_t>(hi.count())));
  hysteria::transport::ClientTransport::PacketWrap wrap;
  if (c_.Gecko) {
    // The sizes are copied into the closure, and the salt length is passed as overhead so that
    // frames leave room for Salamander.
    wrap = [sizes = *c_.Gecko](net::PacketConnPtr pc) -> net::PacketConnPtr {
      return std::make_shared<GeckoConn>(std::move(pc), sizes, kSalamanderSaltLen);
    };
  }
  auto conn = co_await hysteria::transport::ClientTransport::QUICDial("", c_.ServerAddr, c_.ServerPorts, cfg, c_.Obfs,
                                                                     hop, dialer, std::move(wrap));
  if (!conn) co_return Fail(conn.error());
  quic::ConnPtr c = *conn;
  http3::Config hc;
  // receiveLoop reads datagrams from the QUIC connection itself, so the HTTP/3 layer must leave
  // them alone.
  hc.caller_datagrams = true;
  auto h3 = http3::Connection::New(c, hc, false);
  // Once the QUIC connection is up, a failure must also close it, or it would linger
  // unauthenticated.
  auto fail = [&](Error e) -> Status {
    c->CloseWithError(CloseErrorCodeProtocolError, "");
    return Fail(std::move(e));
  };
  AuthRequest request{c_.Auth, c_.BandwidthRx, RandPadding(256, 2047)};
  // The lambda takes its values as parameters, not captures: parameters are stored in the
  // coroutine frame, while captures would die with the temporary closure before the task is
  // awaited.
  Task<Result<AuthResponse>> auth = [](std::shared_ptr<http3::Connection> h3, AuthRequest a) -> Task<Result<AuthResponse>> {
    if (auto st = co_await h3->Start(); !st) co_return Fail(tuic::common::FromQuic(st.error()));
    auto s = co_await h3->OpenRequest(AuthRequestToHTTP(a), true);
    if (!s) co_return Fail(tuic::common::FromQuic(s.error()));
    auto r = co_await (*s)->ReadResponse();
    if (!r) co_return Fail(tuic::common::FromQuic(r.error()));
    co_return AuthResponseFromHTTP(*r);
  }(h3, std::move(request));
  // One time limit covers the HTTP/3 start, the request and the response together.
  auto resp = co_await with_timeout(std::move(auth), kAuthTimeout);
  if (!resp) co_return fail(resp.error());
  const auto decision = ClientSendRate(c_.BandwidthTx, *resp);
  // Without a Brutal factory the BBR hook is tried even when Brutal was chosen, and with neither
  // the connection keeps its own controller.
  if (decision.first == SendControl::kBrutal && c_.Brutal)
    c->SetCongestionController(c_.Brutal(decision.second));
  else if (c_.BBR)
    c_.BBR(c);
  // CloseWithError may have run during the awaits above and found no connection to close. Without
  // this second check a closed client would end up with a live one.
  if (closed_) {
    c->CloseWithError(CloseErrorCodeOK, "");
    co_return Fail(errClosed());
  }
  // Every connection gets a new map, so when the old receiveLoop ends and clears its own, sessions
  // of the new connection are untouched.
  auto map = std::make_shared<sessionMap>();
  sessions_ = map;
  conn_ = c;
  h3_ = h3;
  udpEnabled_ = resp->UDPEnabled;
  // The loop holds self, so the client lives at least as long as this connection delivers
  // datagrams, even if its users drop it.
  spawn(ex_, [self = shared_from_this(), c, map]() -> Task<void> { co_await self->receiveLoop(c, map); },
        "hysteria2 datagrams");
  co_return Status{};
}

Task<void> Client::receiveLoop(quic::ConnPtr c, std::shared_ptr<sessionMap> map) {
  for (;;) {
    auto d = co_await c->ReceiveDatagram();
    if (!d) break;
    auto m = ParseUDPMessage(*d);
    if (!m) continue;
    auto it = map->find(m->SessionID);
    if (it == map->end()) continue;
    // Feed yields a message only once it is whole. The try_send below does not wait, so a session
    // with a full queue loses the message instead of stalling the others.
    auto whole = it->second->defrag.Feed(std::move(*m));
    if (!whole) continue;
    (void)it->second->ch.try_send(boost::system::error_code{}, std::move(*whole));
  }
  // The connection is gone: its sessions end.
  for (auto& [id, s] : *map) s->ch.close();
  map->clear();
}

Task<Result<quic::ConnPtr>> Client::ensure(hysteria::utils::PacketDialerPtr dialer, bool fresh) {
  // The permit is held across connect, so dials that arrive together wait for one handshake and
  // share its connection.
  if (Error e = co_await mu_.Acquire()) co_return Fail(e);
  SemaphoreHold hold(mu_);
  if (closed_) co_return Fail(errClosed());
  if (conn_ && (fresh || conn_->IsClosed())) {
    conn_->CloseWithError(CloseErrorCodeOK, "");
    conn_.reset();
    h3_.reset();
  }
  if (!conn_) {
    auto st = co_await connect(std::move(dialer));
    if (!st) co_return Fail(st.error());
  }
  co_return conn_;
}

Task<Result<net::ConnPtr>> Client::DialTCP(std::string addr, hysteria::utils::PacketDialerPtr dialer) {
  auto self = shared_from_this();
  Task<Result<net::ConnPtr>> t = self->dialTCP(std::move(addr), std::move(dialer));
  Result<net::ConnPtr> fail = Fail(kCanceled);
  co_return co_await hycore::runOn(ex_, std::move(t), std::move(fail));
}

Task<Result<UDPConnPtr>> Client::ListenUDP(hysteria::utils::PacketDialerPtr dialer) {
  auto self = shared_from_this();
  Task<Result<UDPConnPtr>> t = self->listenUDP(std::move(dialer));
  Result<UDPConnPtr> fail = Fail(kCanceled);
  co_return co_await hycore::runOn(ex_, std::move(t), std::move(fail));
}

Task<Result<net::ConnPtr>> Client::dialTCP(std::string addr, hysteria::utils::PacketDialerPtr dialer) {
  auto self = shared_from_this();
  if (addr.empty() || addr.size() > kMaxAddressLength) co_return Fail(Error::New("invalid address"));
  auto c = co_await ensure(dialer, false);
  if (!c) co_return Fail(c.error());
  auto s = (*c)->OpenStream(true);
  // At the stream limit the connection still serves its other streams, so that error is returned
  // and the connection is not replaced.
  if (!s && s.error().code != quic::kErrStreamLimit) {
    // Anything but the stream limit means the connection broke: once more on a new one.
    c = co_await ensure(dialer, true);
    if (!c) co_return Fail(c.error());
    s = (*c)->OpenStream(true);
  }
  if (!s) co_return Fail(tuic::common::FromQuic(s.error()));
  auto stream = *s;
  if (auto w = co_await hycore::WriteAll(stream, TCPRequestBytes(addr, RandPadding(64, 511))); !w) {
    hycore::CloseStream(stream);
    co_return Fail(w.error());
  }
  // A server that never answers does not hold the dial for ever.
  stream->SetReadDeadline(quic::Now() + static_cast<quic::Duration>(kAuthTimeout.count()) * 1'000 * quic::kMillisecond);
  auto resp = co_await ReadTCPResponse(StreamReader(stream));
  // Zero lifts the deadline, which would otherwise cut off the relayed connection later on.
  stream->SetReadDeadline(0);
  if (!resp) {
    hycore::CloseStream(stream);
    co_return Fail(resp.error());
  }
  if (!resp->OK) {
    hycore::CloseStream(stream);
    co_return Fail(Errorf("connection rejected: {}", resp->Message));
  }
  co_return net::ConnPtr(std::make_shared<hycore::quicConn>(ex_, stream, NetAddrOf((*c)->LocalAddress()),
                                                            NetAddrOf((*c)->RemoteAddress()), true));
}

Task<Result<UDPConnPtr>> Client::listenUDP(hysteria::utils::PacketDialerPtr dialer) {
  auto self = shared_from_this();
  auto c = co_await ensure(std::move(dialer), false);
  if (!c) co_return Fail(c.error());
  if (!udpEnabled_) co_return Fail(Error::New("UDP not enabled by the server"));
  auto s = std::make_shared<udpSession>(ex_);
  std::uint32_t id = nextSession_++;
  // Zero is skipped when the counter wraps: after 4294967295 the next ID is 1.
  if (nextSession_ == 0) nextSession_ = 1;
  (*sessions_)[id] = s;
  co_return UDPConnPtr(std::make_shared<udpConn>(ex_, *c, id, s, sessions_, c_.UDPMTU));
}

Status Client::CloseWithError(std::string reason) {
  // Set at once so that new dials fail even before the posted teardown has run on ex_.
  closed_ = true;
  boost::asio::post(ex_, [self = shared_from_this(), reason = std::move(reason)] {
    if (self->conn_) self->conn_->CloseWithError(CloseErrorCodeOK, reason);
    self->conn_.reset();
    self->h3_.reset();
  });
  return {};
}

}  // namespace drovane::transport::hysteria2
