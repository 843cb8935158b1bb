#include "transport/tuic/server.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "common/async/spawn.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/v4/server.h"
#include "transport/tuic/v5/protocol.h"

namespace drovane::transport::tuic {

namespace asio = boost::asio;

struct Server::Impl {
  ServerOption opt;
  std::shared_ptr<quic::Server> listener;
  std::shared_ptr<const v4::ServerOption> v4;
  std::shared_ptr<const v5::ServerOption> v5;
  // Every connection accepted while held, swept of those gone whenever the
  // list has doubled.
  mutable std::mutex mu;
  std::vector<std::weak_ptr<quic::Conn>> conns;
  std::size_t sweep_at = 64;

  void Keep(const quic::ConnPtr& c) {
    std::lock_guard lk(mu);
    if (conns.size() >= sweep_at) {
      std::erase_if(conns, [](const auto& w) { return w.expired(); });
      sweep_at = std::max<std::size_t>(64, 2 * conns.size());
    }
    conns.push_back(c);
  }
};

namespace {

// Largest command a unidirectional stream carries: a Packet with a
// 255-byte name and 65,535 bytes of data.
constexpr std::size_t kMaxUniCommand = 2 + 8 + 2 + 256 + 2 + 65535;

struct serverHandler {
  quic::ConnPtr conn;
  std::shared_ptr<ServerHandler> v4, v5;

  bool authOk() const { return (v4 && v4->AuthOk()) || (v5 && v5->AuthOk()); }
};
using HandlerPtr = std::shared_ptr<serverHandler>;

Task<void> handleMessage(HandlerPtr h) {
  for (;;) {
    auto d = co_await h->conn->ReceiveDatagram();
    if (!d) co_return;
    if (d->empty()) continue;
    const std::uint8_t ver = (*d)[0];
    if (ver == 0x04 && h->v4) h->v4->HandleMessage(std::move(*d));
    else if (ver == 0x05 && h->v5) h->v5->HandleMessage(std::move(*d));
  }
}

Task<void> handleStream(HandlerPtr h) {
  const auto ex = h->conn->executor();
  for (;;) {
    auto s = co_await h->conn->AcceptStream(true);
    if (!s) co_return;
    spawn(
        ex,
        [](HandlerPtr h, quic::StreamPtr s) -> Task<void> {
          auto c = std::make_shared<quicStreamConn>(h->conn, s, nullptr);
          std::uint8_t ver = 0;
          for (;;) {
            auto n = co_await c->Peek(std::span(&ver, 1));
            if (!n || *n == 0) {
              (void)c->Close();
              co_return;
            }
            break;
          }
          if (ver == 0x04 && h->v4) co_return co_await h->v4->HandleStream(c);
          if (ver == 0x05 && h->v5) co_return co_await h->v5->HandleStream(c);
          // Nobody would ever read it: the stream goes rather than stays.
          c->Reset(0);
        }(h, *s),
        "tuic stream");
  }
}

// The version's handler of a command starting with ver; null for none.
ServerHandler* uniHandler(const serverHandler& h, std::uint8_t ver) {
  if (ver == 0x04) return h.v4.get();
  if (ver == 0x05) return h.v5.get();
  return nullptr;
}

// A unidirectional stream's command read to its end (head: what was read
// of it already) and handed to its version's handler.
Task<void> handleUniCommand(HandlerPtr h, quic::StreamPtr s, quic::Bytes head) {
  std::uint8_t ver = 0;
  if (!head.empty()) {
    ver = head[0];
  } else {
    auto n = co_await s->Peek(std::span(&ver, 1));
    if (!n || *n != 1) ver = 0;
  }
  if (ServerHandler* handler = uniHandler(*h, ver)) {
    auto rest = co_await ReadAll(*s, kMaxUniCommand - head.size());
    if (rest) {
      head.insert(head.end(), rest->begin(), rest->end());
      co_await handler->HandleUniStream(std::move(head));
    }
  }
  s->CancelRead(0);
}

// Most commands come whole with their stream (a datagram's Packet in quic
// relay mode): one that did, for an authenticated version, is handled here
// at once, which never waits; a task of its own per stream cost more than
// the datagram. The others (more to come, or waiting for the
// authentication) read on in a task.
constexpr std::size_t kWholeCommand = 2048;

Task<void> handleUniStream(HandlerPtr h) {
  const auto ex = h->conn->executor();
  std::array<std::uint8_t, kWholeCommand> buf;
  for (;;) {
    auto s = co_await h->conn->AcceptStream(false);
    if (!s) co_return;
    auto got = (*s)->ReadReady(buf);
    if (!got) {
      (*s)->CancelRead(0);
      continue;
    }
    const std::span<const std::uint8_t> head(buf.data(), *got);
    ServerHandler* handler = head.empty() ? nullptr : uniHandler(*h, head[0]);
    if (!head.empty() && !handler) {
      (*s)->CancelRead(0);  // a version nobody here speaks
      continue;
    }
    if (handler && handler->AuthOk() && (*s)->ReadFinished()) {
      co_await handler->HandleUniStream(quic::Bytes(head.begin(), head.end()));
      (*s)->CancelRead(0);
      continue;
    }
    spawn(ex, handleUniCommand(h, *s, quic::Bytes(head.begin(), head.end())), "tuic uni stream");
  }
}

Task<void> handle(HandlerPtr h, std::chrono::milliseconds auth_timeout) {
  const auto ex = h->conn->executor();
  spawn(ex, handleUniStream(h), "tuic uni streams");
  spawn(ex, handleStream(h), "tuic streams");
  spawn(ex, handleMessage(h), "tuic datagrams");
  // Accepted connections have completed their handshake: the timer starts now.
  asio::steady_timer t(ex, auth_timeout);
  co_await t.async_wait(kAwaitTuple);
  if (h->authOk()) co_return;
  if (!h->v4 && !h->v5) {
    // No credentials configured: nobody can authenticate, nobody stays.
    h->conn->CloseWithError(v5::AuthTimeoutCode, "AuthenticationTimeout");
    co_return;
  }
  if (h->v4) h->v4->HandleTimeout();
  if (h->v5) h->v5->HandleTimeout();
}

}  // namespace

Result<std::shared_ptr<Server>> Server::NewServer(ServerOption option, quic::DatagramPathPtr path) {
  auto impl = std::make_shared<Impl>();
  option.QuicConfig.tls.server = true;
  option.QuicConfig.enable_datagrams = true;
  option.QuicConfig.max_incoming_streams = std::min(option.QuicConfig.max_incoming_streams, kMaxStreams);
  option.QuicConfig.max_incoming_uni_streams = std::min(option.QuicConfig.max_incoming_uni_streams, kMaxStreams);
  if (option.QuicConfig.tls.cert_pem.empty()) return Fail(Error::New("tuic: no server certificate"));
  if (!option.Tokens.empty()) {
    auto o = std::make_shared<v4::ServerOption>();
    o->HandleTcpFn = option.HandleTcpFn;
    o->HandleUdpFn = option.HandleUdpFn;
    o->Tokens = option.Tokens;
    o->MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize;
    impl->v4 = std::move(o);
  }
  if (!option.Users.empty()) {
    auto o = std::make_shared<v5::ServerOption>();
    o->HandleTcpFn = option.HandleTcpFn;
    o->HandleUdpFn = option.HandleUdpFn;
    o->Users = option.Users;
    o->MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize;
    impl->v5 = std::move(o);
  }
  impl->listener = quic::Server::Listen(std::move(path), option.QuicConfig);
  if (!impl->listener) return Fail(Error::New("tuic: QUIC listener failed"));
  impl->opt = std::move(option);
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() = default;

Task<Error> Server::Serve() {
  auto impl = impl_;
  for (;;) {
    auto c = co_await impl->listener->Accept();
    if (!c) co_return FromQuicError(c.error());
    quic::ConnPtr conn = *c;
    impl->Keep(conn);
    common::SetCongestionController(*conn, impl->opt.CongestionController, impl->opt.CWND, impl->opt.BBRProfile);
    auto h = std::make_shared<serverHandler>();
    h->conn = conn;
    const auto uuid = utils::NewUUIDV4();
    if (impl->v4) h->v4 = v4::NewServerHandler(impl->v4, conn, uuid);
    if (impl->v5) h->v5 = v5::NewServerHandler(impl->v5, conn, uuid);
    spawn(conn->executor(), handle(h, impl->opt.AuthenticationTimeout), "tuic connection");
  }
}

Status Server::Close() {
  impl_->listener->Close();
  return {};
}

quic::PeerAddress Server::LocalAddress() const { return impl_->listener->LocalAddress(); }

std::vector<quic::ConnPtr> Server::QuicConns() const {
  std::lock_guard lk(impl_->mu);
  std::vector<quic::ConnPtr> out;
  for (const auto& w : impl_->conns)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

}  // namespace drovane::transport::tuic
