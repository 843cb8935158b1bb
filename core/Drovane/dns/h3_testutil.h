#pragma once

// Shared by the DNS tests: our own HTTP/3 server answering DNS over HTTPS
// on loopback, optionally resuming with 0-RTT.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/spawn.h"
#include "common/utils/base64.h"
#include "dns/reply.h"
#include "dns/testutil.h"
#include "platform/http3/http3.h"
#include "platform/quic/endpoint.h"

namespace drovane::dns::testing {

// A server's path whose every datagram is held back a while before it is
// taken: on loopback the client's early data then goes before the
// handshake could end.
class SlowPath final : public platform::quic::DatagramPath {
 public:
  SlowPath(platform::quic::DatagramPathPtr inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  platform::quic::Executor executor() const override { return inner_->executor(); }
  Task<std::size_t> Receive(std::span<platform::quic::InDatagram> batch) override {
    const std::size_t n = co_await inner_->Receive(batch);
    if (n == 0) co_return n;
    boost::asio::steady_timer t(inner_->executor(), delay_);
    co_await t.async_wait(boost::asio::use_awaitable_t<Executor>{});
    co_return n;
  }
  bool ProvidesBuffers() const override { return inner_->ProvidesBuffers(); }
  Task<void> Send(std::span<const platform::quic::OutDatagram> batch) override { return inner_->Send(batch); }
  void Close() override { inner_->Close(); }
  bool IsClosed() const override { return inner_->IsClosed(); }
  platform::quic::PeerAddress LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  platform::quic::DatagramPathPtr inner_;
  std::chrono::milliseconds delay_;
};

// Our own HTTP/3 server answering DNS over HTTPS: every question gets the
// address 10.9.8.7. It lives on one executor; Stop ends it there.
struct H3DohServer {
  std::shared_ptr<platform::quic::Server> server;
  std::vector<std::shared_ptr<platform::http3::Connection>> conns;
  std::uint16_t port = 0;
  std::atomic<int> requests{0};
  // Early: tickets that allow 0-RTT, early data accepted; connections
  // whose handshake took early data are counted.
  bool early = false;
  std::shared_ptr<platform::quic::ServerTickets> tickets;
  std::atomic<int> earlyAccepted{0};

  // A question for this name is answered only once release is set.
  std::string hold;
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};

  Task<void> Answer(platform::http3::StreamPtr s, platform::http3::Request req) {
    const auto at = req.path.find("dns=");
    auto wire = at == std::string::npos ? Result<std::string>(Fail(Error::New("no dns")))
                                        : utils::Base64Decode(req.path.substr(at + 4), utils::kBase64RawUrl);
    auto q = wire ? Msg::Unpack(*wire) : Result<Msg>(Fail(wire.error()));
    if (!q || q->Question.empty()) {
      platform::http3::Response bad;
      bad.status = 400;
      (void)co_await s->Respond(bad, true);
      co_return;
    }
    if (!hold.empty() && q->Question[0].Name == hold) {
      ++holding;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      while (!release) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::use_awaitable_t<Executor>{});
      }
    }
    Msg r;
    setReply(r, *q, 0);
    r.Answer.push_back(TestServer::A(q->Question[0].Name, "10.9.8.7"));
    auto packed = r.Pack();
    if (!packed) co_return;
    platform::http3::Response ok;
    ok.status = 200;
    ok.headers.push_back({"content-type", "application/dns-message"});
    if (!co_await s->Respond(ok)) co_return;
    if (!co_await s->Write(std::span(reinterpret_cast<const std::uint8_t*>(packed->data()), packed->size()))) co_return;
    (void)s->CloseWrite();
  }

  // Listens on a free UDP port of 127.0.0.1 with the suite's certificate.
  Task<bool> Start(std::string cert_pem, std::string key_pem) {
    namespace quic = platform::quic;
    const auto ex = co_await boost::asio::this_coro::executor;
    auto path = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return false;
    quic::ConnectionConfig cfg;
    cfg.tls.alpn = {"h3"};
    cfg.tls.cert_pem = std::move(cert_pem);
    cfg.tls.key_pem = std::move(key_pem);
    if (early) {
      tickets = quic::ServerTickets::Make();
      cfg.tls.tickets = tickets;
      cfg.tls.accept_early_data = true;
    }
    quic::DatagramPathPtr p = *path;
    if (early) p = std::make_shared<SlowPath>(p, std::chrono::milliseconds(20));
    server = early ? quic::Server::ListenEarly(p, cfg) : quic::Server::Listen(p, cfg);
    port = server->LocalAddress().port();
    spawn(ex, [this, ex]() -> Task<void> {
      for (;;) {
        auto c = co_await server->Accept();
        if (!c) break;
        auto h3 = platform::http3::Connection::New(*c, {}, true);
        conns.push_back(h3);
        spawn(ex, [this, q = *c]() -> Task<void> {
          if (co_await q->HandshakeComplete() && q->EarlyDataAccepted()) ++earlyAccepted;
        }, "h3 doh handshake");
        spawn(ex, [this, h3]() -> Task<void> {
          if (!co_await h3->Start()) co_return;
          platform::http3::Connection::Handler handler = [this](platform::http3::StreamPtr s,
                                                               platform::http3::Request req) -> Task<void> {
            ++requests;
            co_await Answer(std::move(s), std::move(req));
          };
          co_await h3->Serve(handler);
        }, "h3 doh conn");
      }
    }, "h3 doh accept");
    co_return true;
  }
  // GOAWAY on the connections accepted so far.
  Task<void> GoAway() {
    for (auto& c : conns) (void)co_await c->GoAway();
  }
  // Closes the connections accepted so far; the server listens on.
  void CloseConns() {
    for (auto& c : conns) c->Close();
    conns.clear();
  }
  void Stop() {
    CloseConns();
    if (server) server->Close();
  }
};

}  // namespace drovane::dns::testing
