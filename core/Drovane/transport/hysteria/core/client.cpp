/*
 * Dials TCP streams and UDP sessions over one shared QUIC connection. A dial takes a stream from
 * openStreamWithReconnect, which connects or reconnects as needed, then writes a request on it
 * and, unless TCP fast open is set, waits for the answer. UDP payloads travel as datagrams
 * instead: handleMessage sorts those that arrive by session id into the queues that quicPktConn
 * reads from. The connection, the session map and the queues belong to the client's executor, so
 * the public calls move their work there.
 */
#include "transport/hysteria/core/client.h"

#include <cstring>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/net/addr.h"
#include "transport/hysteria/core/stream.h"
#include "transport/hysteria/transport/client.h"
#include "transport/hysteria/utils/utils.h"
#include "transport/tuic/common/quic.h"

namespace drovane::transport::hysteria::core {

namespace {

const Error& errClosed() {
  static const Error e = Error::New("closed");
  return e;
}

// Copies the raw socket address into the endpoint's storage, then sets its length, which differs
// between IPv4 and IPv6.
net::AddrPtr AddrOf(const quic::PeerAddress& a) {
  boost::asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &a.ss, a.len);
  ep.resize(a.len);
  return net::UdpAddrFromEndpoint(ep);
}

// The returned function holds the stream by value and so keeps it alive for as long as the
// function exists.
ReadFullFunc readerOf(quic::StreamPtr s) {
  return [s](std::span<std::uint8_t> b) { return ReadFull(s, b); };
}
WriteFunc writerOf(quic::StreamPtr s) {
  return [s](std::span<const std::uint8_t> b) { return WriteAll(s, b); };
}

}  // namespace

// One UDP session's queue and its own reassembly state.
struct Client::udpSession {
  udpSession(Executor ex) : MsgCh(ex, udpMessageChanSize) {}
  Chan<udpMessage> MsgCh;
  defragger defrag;
};

namespace {

// The caller's end of one UDP session. The client's datagram loop fills s_->MsgCh and this object
// drains it; the stream stays open beside it to mark the session's life. The map is held weakly,
// so a session does not keep the registry of a replaced connection alive.
class quicPktConn final : public UDPConn, public std::enable_shared_from_this<quicPktConn> {
 public:
  quicPktConn(Executor ex, quic::ConnPtr session, quic::StreamPtr stream, std::uint32_t id,
              std::shared_ptr<Client::udpSession> s, std::weak_ptr<Client::sessionMap> map)
      : ex_(std::move(ex)), Session_(std::move(session)), Stream_(std::move(stream)), UDPSessionID_(id),
        s_(std::move(s)), map_(std::move(map)), local_(AddrOf(Session_->LocalAddress())) {}

  Executor executor() const override { return ex_; }

  Task<Message> ReadFrom() override {
    Task<Message> t = readFrom();
    Message fail{{}, {}, kCanceled};
    co_return co_await runOn(ex_, std::move(t), std::move(fail));
  }
  // p is a view that is read later, on ex_, so the caller must keep its bytes until the task
  // completes.
  Task<Status> WriteTo(std::span<const std::uint8_t> p, std::string addr) override {
    Task<Status> t = writeTo(p, std::move(addr));
    Status fail = Fail(kCanceled);
    co_return co_await runOn(ex_, std::move(t), std::move(fail));
  }
  // Returns before the session is closed. The posted handler holds the object, and closed_ is
  // touched on ex_ alone, where hold() runs too.
  Status Close() override {
    boost::asio::post(ex_, [self = shared_from_this()] { self->closeHere(); });
    return {};
  }
  net::AddrPtr LocalAddr() const override { return local_; }

  // Reads the session's stream until it fails, then closes the session.
  Task<void> hold() {
    std::vector<std::uint8_t> buf(1024);
    for (;;) {
      // What arrives here is thrown away; the loop waits for the stream's end (a read of 0) or its
      // failure.
      auto r = co_await Stream_->Read(buf);
      if (!r || *r == 0) break;
    }
    closeHere();
  }

 private:
  Task<Message> readFrom() {
    auto [ec, m] = co_await s_->MsgCh.async_receive(kAwaitTuple);
    if (ec) co_return Message{{}, {}, errClosed()};
    // Copies the payload out, since m and the receive buffer it shares go away when this returns.
    co_return Message{std::vector<std::uint8_t>(m.Data.begin(), m.Data.end()), utils::JoinHostPort(m.Host, m.Port),
                      {}};
  }

  Task<Status> writeTo(std::span<const std::uint8_t> p, std::string addr) {
    auto hp = utils::SplitHostPort(addr);
    if (!hp) co_return Fail(hp.error());
    udpMessage msg;
    msg.SessionID = UDPSessionID_;
    msg.Host = hp->first;
    msg.Port = hp->second;
    msg.Data = p;
    // Tried whole first; a refusal for size also brings the limit to cut to.
    auto sent = Session_->SendDatagram(msg.Pack());
    if (sent) co_return Status{};
    if (sent.error().code != quic::kErrDatagramTooLarge) co_return Fail(tuic::common::FromQuic(sent.error()));
    // Too large for one datagram: fragments sharing a fresh MsgID.
    msg.MsgID = static_cast<std::uint16_t>(utils::RandRange(1, 65535));
    // A payload of 4,000 bytes against a limit of 1,200 needs at least four fragments.
    auto frags = fragUDPMessage(msg, static_cast<std::size_t>(sent.error().max_datagram));
    if (!frags) co_return Fail(frags.error());
    for (const auto& f : *frags) {
      // A failure midway leaves the earlier fragments sent, and the caller gets the error for the
      // whole message.
      auto r = Session_->SendDatagram(f.Pack());
      if (!r) co_return Fail(tuic::common::FromQuic(r.error()));
    }
    co_return Status{};
  }

  // Reached from both Close() and hold(); whichever comes first does the work.
  void closeHere() {
    if (closed_) return;
    closed_ = true;
    // Removed only from the map it was registered in, and only if it is
    // still this session there.
    if (auto map = map_.lock()) {
      auto it = map->find(UDPSessionID_);
      if (it != map->end() && it->second == s_) {
        s_->MsgCh.close();
        map->erase(it);
      }
    }
    // Also covers a session whose map is gone or whose entry was replaced: a waiting ReadFrom
    // still has to wake with "closed".
    s_->MsgCh.close();
    CloseStream(Stream_);
  }

  Executor ex_;
  quic::ConnPtr Session_;
  quic::StreamPtr Stream_;
  std::uint32_t UDPSessionID_;
  std::shared_ptr<Client::udpSession> s_;
  std::weak_ptr<Client::sessionMap> map_;
  net::AddrPtr local_;
  bool closed_ = false;
};

}  // namespace

Client::Client(Executor ex, ClientSettings s)
    : ex_(std::move(ex)), s_(std::move(s)), reconnectMutex_(ex_, 1),
      udpSessionMap_(std::make_shared<sessionMap>()) {}

Client::~Client() = default;

// Dials, exchanges hellos and puts the new connection in place. The caller must hold
// reconnectMutex_. quicSession_ is set after the last check, so a failure leaves it as it was,
// which is empty at both call sites.
Task<Status> Client::connectToServer(utils::PacketDialerPtr dialer) {
  auto conn = co_await transport::ClientTransport::QUICDial(s_.protocol, s_.serverAddr, s_.serverPorts, s_.quicConfig,
                                                            s_.obfuscator, s_.hopInterval, dialer);
  if (!conn) co_return Fail(conn.error());
  quic::ConnPtr c = *conn;
  // Closes the connection along with reporting the error, so a half-made one is not left open.
  auto fail = [&](std::uint64_t code, std::string_view reason, Error e) -> Status {
    c->CloseWithError(code, reason);
    return Fail(std::move(e));
  };
  // The control stream, waiting at most protocolTimeout for stream credit.
  Task<Result<quic::StreamPtr>> open = [](quic::ConnPtr c) -> Task<Result<quic::StreamPtr>> {
    // The connection comes in as a parameter, not a capture: the lambda object is gone by the time
    // this coroutine is awaited, while parameters live in its frame.
    auto s = co_await c->OpenStreamSync(true);
    if (!s) co_return Fail(tuic::common::FromQuic(s.error()));
    co_return *s;
  }(c);
  auto stream = co_await with_timeout(std::move(open), protocolTimeout);
  if (!stream) co_return fail(closeErrorCodeProtocol, "protocol error", stream.error());
  const WriteFunc w = writerOf(*stream);
  const ReadFullFunc r = readerOf(*stream);
  auto wrote = co_await WriteClientHello(w, s_.sendBPS, s_.recvBPS, s_.auth);
  if (!wrote) co_return fail(closeErrorCodeProtocol, "protocol error", wrote.error());
  auto hello = co_await ReadServerHello(r);
  if (!hello) co_return fail(closeErrorCodeProtocol, "protocol error", hello.error());
  if (!hello->OK) co_return fail(closeErrorCodeAuth, "auth error", Errorf("auth error: {}", hello->Message));
  if (s_.congestionFactory) {
    // A granted rate of 0 would install a sender that never sends.
    if (hello->RecvBPS == 0)
      co_return fail(closeErrorCodeProtocol, "protocol error", Error::New("server granted a receive rate of 0"));
    // The rate the server is willing to receive at is the rate this side sends at.
    c->SetCongestionController(s_.congestionFactory(hello->RecvBPS));
  }
  // Close() may have run during the awaits above, when quicSession_ did not hold this connection
  // yet, so its handler could not close it. No await follows before quicSession_ is set.
  if (closed_) {
    c->CloseWithError(closeErrorCodeGeneric, "");
    co_return Fail(errClosed());
  }
  // A fresh map for each connection: session ids of the old one mean nothing here, and the old
  // datagram loop keeps its own map.
  auto map = std::make_shared<sessionMap>();
  udpSessionMap_ = map;
  quicSession_ = c;
  // The control stream stays open for the connection's life.
  auto control = *stream;
  auto self = shared_from_this();
  // The task holds the client, the connection and the control stream until datagrams stop coming,
  // so an open connection keeps the client alive.
  spawn(ex_, [self, c, map, control]() -> Task<void> {
    co_await self->handleMessage(c, map);
    (void)control;
  }, "hysteria datagrams");
  co_return Status{};
}

Task<void> Client::handleMessage(quic::ConnPtr conn, std::shared_ptr<sessionMap> map) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    // Ends with the connection; a malformed datagram or an unknown session id below merely skips
    // to the next one.
    if (!d) co_return;
    auto bytes = std::make_shared<quic::Bytes>(std::move(*d));
    auto m = Unpack(*bytes);
    if (!m) continue;
    // The message takes a share of the received buffer, so its payload view stays valid while it
    // waits for other fragments or in the queue.
    m->keep = bytes;
    auto it = map->find(m->SessionID);
    if (it == map->end()) continue;
    // Gives nothing until the message is complete.
    auto whole = it->second->defrag.Feed(std::move(*m));
    if (!whole) continue;
    // A full queue drops the message.
    (void)it->second->MsgCh.try_send(boost::system::error_code{}, std::move(*whole));
  }
}

Task<Result<Client::opened>> Client::openStreamWithReconnect(utils::PacketDialerPtr dialer) {
  // Held through connecting as well, so dials that start together share one connection instead of
  // each making its own.
  if (Error e = co_await reconnectMutex_.Acquire()) co_return Fail(e);
  SemaphoreHold hold(reconnectMutex_);
  // Checked after the wait, during which Close() may have been called.
  if (closed_) co_return Fail(errClosed());
  if (!quicSession_) {
    auto st = co_await connectToServer(dialer);
    if (!st) co_return Fail(st.error());
  }
  auto s = quicSession_->OpenStream(true);
  // The connection is returned with its stream because a later dial may replace quicSession_ while
  // the caller is still using this pair.
  if (s) co_return opened{quicSession_, *s};
  // The stream limit is temporary: the connection stays.
  if (s.error().code == quic::kErrStreamLimit) co_return Fail(tuic::common::FromQuic(s.error()));
  // Anything else means the connection broke: once more on a new one.
  quicSession_->CloseWithError(closeErrorCodeGeneric, "");
  // Emptied first, so if connecting fails the next dial starts afresh instead of using the dead
  // connection.
  quicSession_.reset();
  auto st = co_await connectToServer(dialer);
  if (!st) co_return Fail(st.error());
  auto again = quicSession_->OpenStream(true);
  if (!again) co_return Fail(tuic::common::FromQuic(again.error()));
  co_return opened{quicSession_, *again};
}

Task<Result<net::ConnPtr>> Client::DialTCP(std::string host, std::uint16_t port, utils::PacketDialerPtr dialer) {
  auto self = shared_from_this();
  Task<Result<net::ConnPtr>> t = self->dialTCP(std::move(host), port, std::move(dialer));
  Result<net::ConnPtr> fail = Fail(kCanceled);
  co_return co_await runOn(ex_, std::move(t), std::move(fail));
}

Task<Result<UDPConnPtr>> Client::DialUDP(utils::PacketDialerPtr dialer) {
  auto self = shared_from_this();
  Task<Result<UDPConnPtr>> t = self->dialUDP(std::move(dialer));
  Result<UDPConnPtr> fail = Fail(kCanceled);
  co_return co_await runOn(ex_, std::move(t), std::move(fail));
}

Task<Result<net::ConnPtr>> Client::dialTCP(std::string host, std::uint16_t port, utils::PacketDialerPtr dialer) {
  auto self = shared_from_this();  // alive across the awaits
  auto o = co_await openStreamWithReconnect(std::move(dialer));
  if (!o) co_return Fail(o.error());
  const WriteFunc w = writerOf(o->stream);
  const ReadFullFunc r = readerOf(o->stream);
  auto wrote = co_await WriteClientRequest(w, false, host, port);
  if (!wrote) {
    CloseStream(o->stream);
    co_return Fail(wrote.error());
  }
  // With fast open the answer is still unread here; the last argument of quicConn below tells it
  // so.
  if (!s_.fastOpen) {
    auto resp = co_await ReadServerResponse(r);
    if (!resp) {
      CloseStream(o->stream);
      co_return Fail(resp.error());
    }
    if (!resp->OK) {
      CloseStream(o->stream);
      co_return Fail(Errorf("connection rejected: {}", resp->Message));
    }
  }
  co_return net::ConnPtr(std::make_shared<quicConn>(ex_, o->stream, AddrOf(o->conn->LocalAddress()),
                                                    AddrOf(o->conn->RemoteAddress()), !s_.fastOpen));
}

Task<Result<UDPConnPtr>> Client::dialUDP(utils::PacketDialerPtr dialer) {
  auto self = shared_from_this();
  auto o = co_await openStreamWithReconnect(std::move(dialer));
  if (!o) co_return Fail(o.error());
  const WriteFunc w = writerOf(o->stream);
  const ReadFullFunc r = readerOf(o->stream);
  const std::string none;
  // The request names no target; each message carries its own host and port.
  auto wrote = co_await WriteClientRequest(w, true, none, 0);
  if (!wrote) {
    CloseStream(o->stream);
    co_return Fail(wrote.error());
  }
  // Read even with fast open, because the answer carries the session id that datagrams are sorted
  // by.
  auto resp = co_await ReadServerResponse(r);
  if (!resp) {
    CloseStream(o->stream);
    co_return Fail(resp.error());
  }
  if (!resp->OK) {
    CloseStream(o->stream);
    co_return Fail(Errorf("connection rejected: {}", resp->Message));
  }
  auto session = std::make_shared<udpSession>(ex_);
  auto map = udpSessionMap_;
  (*map)[resp->UDPSessionID] = session;
  auto pc = std::make_shared<quicPktConn>(ex_, o->conn, o->stream, resp->UDPSessionID, session, map);
  // The task holds pc, so the session stays registered until its stream ends, even if the caller
  // drops its pointer without closing.
  spawn(ex_, [pc]() -> Task<void> { co_await pc->hold(); }, "hysteria udp hold");
  co_return UDPConnPtr(pc);
}

// closed_ is atomic because it is set on the caller's thread, at once, so that later dials fail.
// The connection itself is touched on ex_, after this has returned.
Status Client::Close() {
  closed_ = true;
  boost::asio::post(ex_, [self = shared_from_this()] {
    if (self->quicSession_) self->quicSession_->CloseWithError(closeErrorCodeGeneric, "");
    self->quicSession_.reset();
  });
  return {};
}

}  // namespace drovane::transport::hysteria::core
