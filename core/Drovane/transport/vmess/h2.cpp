#include "transport/vmess/h2.h"

#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "transport/internal/h2session.h"

namespace drovane::vmess {

const Error kH2NoHost = Error::Sentinel("h2: no host names");

namespace {

namespace h2 = transport::h2;

std::size_t h2Pick(std::size_t n) {
  std::uint32_t v = 0;
  (void)RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return n == 0 ? 0 : v % n;
}

// The request rides one stream of a shared session pump, sent lazily by
// the first read or write; closing the connection closes the stream and
// then the session.
class h2Conn final : public net::Conn {
 public:
  h2Conn(net::ConnPtr conn, H2Config cfg) : cfg_(std::move(cfg)) {
    session_ = std::make_shared<h2::Session>(
        std::move(conn), h2::SessionOptions{.Window = kH2Window, .ResetText = "h2: stream reset by the server"});
    s_ = session_->NewStream();
    session_->Start();
  }
  ~h2Conn() override { (void)Close(); }

  Executor executor() const override { return session_->conn()->executor(); }

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (auto err = co_await open(); err) co_return net::IoResult{0, err};
    co_return co_await session_->Read(s_, p);
  }

  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    if (auto err = co_await open(); err) co_return net::IoResult{0, err};
    co_return co_await session_->Write(s_, p);
  }

  // Ends the request body; the session goes on carrying the response.
  Status CloseWrite() override { return session_->CloseWrite(s_); }

  // END_STREAM (when a request was sent) goes out before the connection
  // closes, within a write deadline. A write in progress sees the close and
  // counts only what the session had taken.
  Status Close() override {
    std::lock_guard lk(mu_);
    session_->CloseLast(s_);
    return {};
  }

  net::AddrPtr LocalAddr() const override { return session_->conn()->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return session_->conn()->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    s_->read_dl.Set(t);
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    s_->write_dl.Set(t);
    return {};
  }
  net::ConnPtr Upstream() const override { return session_->conn(); }

 private:
  // Sends the request once (the first read or write to get here does) and
  // waits for the response headers; a cancelled wait leaves the request in
  // place for the next call.
  Task<Error> open() {
    {
      std::lock_guard lk(mu_);
      if (!sent_) {
        sent_ = true;
        const std::string host = cfg_.Hosts[h2Pick(cfg_.Hosts.size())];
        const std::string path = cfg_.Path.empty() ? "/" : cfg_.Path;
        const h2::Header hdrs[] = {{":method", "PUT"},         {":scheme", "https"},
                                   {":authority", host},       {":path", path},
                                   {"accept-encoding", "identity"}, {"user-agent", "Go-http-client/2.0"}};
        // A closed stream sends nothing; Answered then says why.
        if (!s_->closed) (void)session_->Submit(s_, hdrs);
      }
    }
    co_return co_await session_->Answered(s_);
  }

  H2Config cfg_;
  std::shared_ptr<h2::Session> session_;
  std::shared_ptr<h2::Stream> s_;
  std::mutex mu_;  // orders the request's sending against Close
  bool sent_ = false;
};

}  // namespace

Task<Result<net::ConnPtr>> StreamH2Conn(Context::Ptr ctx, net::ConnPtr conn, H2Config cfg) {
  if (ctx && ctx->Err()) co_return Fail(ctx->Err());
  if (cfg.Hosts.empty()) co_return Fail(kH2NoHost);
  co_return net::ConnPtr(std::make_shared<h2Conn>(std::move(conn), std::move(cfg)));
}

}  // namespace drovane::vmess
