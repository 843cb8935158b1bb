#include "transport/vmess/h2.h"

#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "common/net/h2/session.h"

namespace drovane::transport::vmess {

const Error kH2NoHost = Error::Sentinel("h2: no host names");

namespace {

namespace h2 = net::h2;

std::size_t h2Pick(std::size_t n) {
  std::uint32_t v = 0;
  (void)RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return n == 0 ? 0 : v % n;
}

std::shared_ptr<h2::Session> h2StartSession(net::ConnPtr conn) {
  auto s = std::make_shared<h2::Session>(
      std::move(conn), h2::SessionOptions{.Window = kH2Window, .ResetText = "h2: stream reset by the server"});
  s->Start();
  return s;
}

// The request rides the one stream of its own session, sent by the first
// read or write; closing the connection closes the stream and then the
// session.
class h2Conn final : public h2::StreamConn {
 public:
  h2Conn(std::shared_ptr<h2::Session> session, H2Config cfg)
      : StreamConn(session, session->NewStream()), cfg_(std::move(cfg)) {}
  ~h2Conn() override { (void)Close(); }

  // The session's client reads wait for the answer themselves.
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    sendRequest();
    return StreamConn::Read(p);
  }

  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    sendRequest();
    if (auto err = co_await session()->Answered(stream(), &stream()->write_dl); err) co_return net::IoResult{0, err};
    co_return co_await StreamConn::Write(p);
  }

  // END_STREAM (when a request was sent) goes out before the connection
  // closes, within a write deadline. A write in progress sees the close and
  // counts only what the session had taken.
  Status Close() override {
    std::lock_guard lk(mu_);
    session()->CloseLast(stream());
    return {};
  }

  net::ConnPtr Upstream() const override { return session()->conn(); }

 private:
  // Sends the request once (the first read or write to get here does);
  // the answer is awaited by each call, and a cancelled wait leaves the
  // request in place for the next call.
  void sendRequest() {
    std::lock_guard lk(mu_);
    if (sent_) return;
    sent_ = true;
    const std::string host = cfg_.Hosts[h2Pick(cfg_.Hosts.size())];
    const std::string path = cfg_.Path.empty() ? "/" : cfg_.Path;
    const h2::Header hdrs[] = {{":method", "PUT"},         {":scheme", "https"},
                               {":authority", host},       {":path", path},
                               {"accept-encoding", "identity"}, {"user-agent", "Go-http-client/2.0"}};
    // A closed stream sends nothing; Answered then says why.
    if (!stream()->closed) (void)session()->Submit(stream(), hdrs);
  }

  H2Config cfg_;
  std::mutex mu_;  // orders the request's sending against Close
  bool sent_ = false;
};

}  // namespace

Task<Result<net::ConnPtr>> StreamH2Conn(Context::Ptr ctx, net::ConnPtr conn, H2Config cfg) {
  if (ctx && ctx->Err()) co_return Fail(ctx->Err());
  if (cfg.Hosts.empty()) co_return Fail(kH2NoHost);
  co_return net::ConnPtr(std::make_shared<h2Conn>(h2StartSession(std::move(conn)), std::move(cfg)));
}

}  // namespace drovane::transport::vmess
