#include "component/tls/client.h"

#include <atomic>
#include <limits>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "common/async/spawn.h"
#include "common/netip/netip.h"
#include "component/ca/native.h"
#include "component/ca/ossl.h"
#include "context/guard.h"

namespace drovane::tls {

const Error kNoServerName =
    Error::Sentinel("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");

Conn::~Conn() = default;

namespace {

namespace asio = boost::asio;

// Plaintext encrypted per flush: four full records.
constexpr std::size_t kWriteBatch = 4 * 16384;
constexpr std::size_t kRecordPlain = 16384;
// Room for one whole record with its overhead, so one raw read can finish one.
constexpr std::size_t kReadChunk = 16384 + 2048;

bool Transient(const Error& e) { return e.is(kTimeout) || e.is(kCanceled); }

// Once the awaiting task is cancelled, awaiting anything further throws; the
// loops below look before they await and end with kCanceled instead.
bool IsCancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

class TlsConn;

int ConnIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

int VerifyCallback(X509_STORE_CTX* store_ctx, void* arg);
int CertCallback(SSL* ssl, void* arg);

// One client context for every connection; what differs per connection is
// set on the connection's SSL object, and verification goes through our
// own callback with the connection's settings.
SSL_CTX* SharedContext() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(c, VerifyCallback, nullptr);
    SSL_CTX_set_cert_cb(c, CertCallback, nullptr);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

Error SslError(std::string_view fallback) {
  return Error::New(fmt::format("tls: {}", ca::ossl::LastError(fallback)));
}

class TlsConn final : public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(net::ConnPtr raw, std::shared_ptr<const Config> cfg)
      : raw_(std::move(raw)), ex_(raw_->executor()), cfg_(std::move(cfg)), wake_(ex_), in_(kReadChunk) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  ~TlsConn() override {
    if (ssl_) SSL_free(ssl_);
  }

  Error Setup() {
    ssl_ = SSL_new(SharedContext());
    if (!ssl_) return SslError("cannot create connection");
    SSL_set_ex_data(ssl_, ConnIndex(), this);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    if (!rbio_ || !wbio_) {
      BIO_free(rbio_);
      BIO_free(wbio_);
      rbio_ = wbio_ = nullptr;
      return SslError("cannot create buffers");
    }
    // An empty input buffer means "wait for more", never end of stream.
    BIO_set_mem_eof_return(rbio_, -1);
    BIO_set_mem_eof_return(wbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);

    std::string name = cfg_->ServerName;
    if (!name.empty() && name.back() == '.') name.pop_back();
    // No SNI for address literals.
    if (!name.empty() && !netip::Addr::Parse(name)) {
      if (SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1) return SslError("invalid server name");
    }
    if (!cfg_->NextProtos.empty()) {
      std::vector<std::uint8_t> wire;
      for (auto& p : cfg_->NextProtos) {
        if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
        wire.push_back(static_cast<std::uint8_t>(p.size()));
        wire.insert(wire.end(), p.begin(), p.end());
      }
      if (SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned>(wire.size())) != 0)
        return SslError("invalid NextProtos value");
    }
    int min = cfg_->MinVersion ? cfg_->MinVersion : VersionTLS12;
    int max = cfg_->MaxVersion ? cfg_->MaxVersion : VersionTLS13;
    if (SSL_set_min_proto_version(ssl_, min) != 1 || SSL_set_max_proto_version(ssl_, max) != 1)
      return SslError("unsupported protocol version");
    state_.ServerName = cfg_->ServerName;
    return {};
  }

  Task<Status> Handshake() {
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      int rc = 0, code = SSL_ERROR_NONE;
      Error err;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        if (rc != 1) {
          code = SSL_get_error(ssl_, rc);
          if (code != SSL_ERROR_WANT_READ) err = callback_err_ ? callback_err_ : SslError("handshake failure");
        }
      }
      if (IsCancelled(cs)) co_return Fail(kCanceled);
      // Our next flight, or the alert that tells the server why we stop.
      auto sent = co_await Flush();
      if (err) co_return Fail(err);
      if (sent) co_return Fail(sent);
      if (rc == 1) break;
      if (IsCancelled(cs)) co_return Fail(kCanceled);
      if (auto r = co_await Fill(); !r) co_return Fail(r.error());
    }
    std::lock_guard lk(mu_);
    state_.HandshakeComplete = true;
    state_.Version = static_cast<std::uint16_t>(SSL_version(ssl_));
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    state_.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) state_.CipherSuite = SSL_CIPHER_get_name(c);
    if (state_.PeerCertificates.empty()) {
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) state_.PeerCertificates.push_back(ca::ToDer(sk_X509_value(chain, i)));
      }
    }
    co_return Status{};
  }

  // ---- net::Conn ----

  Executor executor() const override { return ex_; }

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (p.empty()) co_return net::IoResult{};
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      if (closed_.load()) co_return net::IoResult{0, kClosed};
      std::size_t n = 0;
      Error err;
      bool mid_record = false, answer = false;
      {
        std::lock_guard lk(mu_);
        if (ssl_err_) co_return net::IoResult{0, ssl_err_};
        ERR_clear_error();
        if (SSL_read_ex(ssl_, p.data(), p.size(), &n) != 1) {
          n = 0;
          switch (SSL_get_error(ssl_, 0)) {
            case SSL_ERROR_WANT_READ:
              break;
            case SSL_ERROR_ZERO_RETURN:
              err = kEOF;
              break;
            default:
              ssl_err_ = err = SslError("read failure");
          }
        }
        mid_record = SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0;
        answer = BIO_ctrl_pending(wbio_) > 0;
      }
      // Post-handshake messages (a key update) may want an answer; the
      // reader never waits for writes, a task of its own sends it.
      if (answer) PostFlush();
      // Nothing may be awaited once bytes sit in p: a cancellation now would
      // lose them.
      if (n > 0) co_return net::IoResult{n, {}};
      if (err) co_return net::IoResult{0, err};
      if (IsCancelled(cs)) co_return net::IoResult{0, kCanceled};
      auto filled = co_await Fill();
      if (!filled) {
        auto e = filled.error();
        if (closed_.load()) e = kClosed;
        if (e.is(kEOF) && mid_record) e = kUnexpectedEOF;
        co_return net::IoResult{0, e};
      }
    }
  }

  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    auto cs = co_await asio::this_coro::cancellation_state;
    std::size_t done = 0;
    while (done < p.size() || p.empty()) {
      if (closed_.load()) co_return net::IoResult{done, kClosed};
      {
        std::lock_guard lk(mu_);
        if (write_closed_) co_return net::IoResult{done, Error::New("tls: protocol is shutdown")};
        if (write_err_) co_return net::IoResult{done, write_err_};
        auto batch_end = std::min(p.size(), done + kWriteBatch);
        while (done < batch_end) {
          std::size_t w = 0;
          ERR_clear_error();
          auto len = std::min(kRecordPlain, batch_end - done);
          if (SSL_write_ex(ssl_, p.data() + done, len, &w) != 1) {
            write_err_ = SslError("write failure");
            co_return net::IoResult{done, write_err_};
          }
          done += w;
        }
      }
      // What SSL_write took is ours to deliver: it goes out before any later
      // write, also if this flush is cancelled.
      if (IsCancelled(cs)) co_return net::IoResult{done, kCanceled};
      if (auto err = co_await Flush()) co_return net::IoResult{done, closed_.load() ? kClosed : err};
      if (p.empty()) break;
    }
    co_return net::IoResult{done, {}};
  }

  Status Close() override {
    closed_.store(true);
    return raw_->Close();
  }

  // Sends close_notify; reads go on until the server ends its side.
  Status CloseWrite() override {
    if (closed_.load()) return Fail(kClosed);
    {
      std::lock_guard lk(mu_);
      if (!state_.HandshakeComplete) return Fail(Error::New("tls: CloseWrite called before handshake complete"));
      if (write_closed_) return {};
      write_closed_ = true;
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    PostFlush();
    return {};
  }

  net::AddrPtr LocalAddr() const override { return raw_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return raw_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return raw_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return raw_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return raw_; }

  ConnectionState State() const override {
    std::lock_guard lk(mu_);
    return state_;
  }

  // ---- callbacks from inside the handshake (mu_ is held) ----

  int OnVerify(X509_STORE_CTX* store_ctx) {
    state_.PeerCertificates.clear();
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store_ctx)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) state_.PeerCertificates.push_back(ca::ToDer(sk_X509_value(chain, i)));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx)) {
      state_.PeerCertificates.push_back(ca::ToDer(leaf));
    }
    state_.Version = static_cast<std::uint16_t>(SSL_version(ssl_));
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    state_.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (auto err = VerifyServer(*cfg_, state_)) {
      callback_err_ = err;
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }

  int OnCertificateRequest() {
    ca::CertificatePtr cert;
    if (cfg_->GetClientCertificate) {
      CertificateRequestInfo info;
      info.Version = static_cast<std::uint16_t>(SSL_version(ssl_));
      auto got = cfg_->GetClientCertificate(info);
      if (!got) {
        callback_err_ = got.error();
        return 0;
      }
      cert = *got;
    } else if (!cfg_->Certificates.empty()) {
      cert = cfg_->Certificates.front();
    }
    if (!cert) return 1;  // an empty certificate message
    if (SSL_use_certificate(ssl_, ca::NativeLeaf(*cert)) != 1 || SSL_use_PrivateKey(ssl_, ca::NativeKey(*cert)) != 1 ||
        SSL_set1_chain(ssl_, ca::NativeIntermediates(*cert)) != 1) {
      callback_err_ = SslError("cannot use client certificate");
      return 0;
    }
    return 1;
  }

 private:
  // Reads once from the wrapped connection into the TLS input. The bytes go
  // in before anything else can happen, so a cancellation loses nothing.
  Task<Status> Fill() {
    if (read_end_) co_return Fail(read_end_);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (IsCancelled(cs)) co_return Fail(kCanceled);
    auto r = co_await raw_->Read(in_);
    if (r.n > 0) {
      std::lock_guard lk(mu_);
      BIO_write(rbio_, in_.data(), static_cast<int>(r.n));
    }
    if (r.err) {
      if (!Transient(r.err)) read_end_ = r.err;
      if (r.n == 0) co_return Fail(r.err);
    }
    co_return Status{};
  }

  // Sends everything the TLS layer has produced so far. One flush runs at a
  // time; the bytes being sent live in the object, so a cancelled flush
  // leaves them for the next one.
  Task<Error> Flush() {
    auto cs = co_await asio::this_coro::cancellation_state;
    while (busy_) {
      if (IsCancelled(cs)) co_return kCanceled;
      co_await wake_.async_wait(kAwaitTuple);
    }
    busy_ = true;
    struct Release {
      TlsConn* self;
      ~Release() {
        self->busy_ = false;
        self->wake_.cancel();
      }
    } release{this};
    for (;;) {
      if (sent_ == sending_.size()) {
        std::lock_guard lk(mu_);
        sending_.resize(BIO_ctrl_pending(wbio_));
        sent_ = 0;
        if (sending_.empty()) co_return Error{};
        BIO_read(wbio_, sending_.data(), static_cast<int>(sending_.size()));
      }
      if (write_err_) co_return write_err_;
      if (IsCancelled(cs)) co_return kCanceled;
      auto rest = std::span<const std::uint8_t>(sending_).subspan(sent_);
      auto r = co_await raw_->Write(rest);
      sent_ += r.n;
      if (r.err) {
        if (!Transient(r.err)) {
          std::lock_guard lk(mu_);
          write_err_ = r.err;
        }
        co_return r.err;
      }
    }
  }

  // Flushes on a task of its own unless a flush runs (which then sends
  // these bytes too). Posted: a spawn may start the task inline.
  void PostFlush() {
    auto self = shared_from_this();
    asio::post(ex_, [self] {
      if (self->busy_) return;
      spawn(
          self->ex_, [self]() -> Task<void> { (void)co_await self->Flush(); }, "tls flush");
    });
  }


  net::ConnPtr raw_;
  Executor ex_;
  std::shared_ptr<const Config> cfg_;

  mutable std::mutex mu_;  // the SSL object, its buffers and the fields below
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  ConnectionState state_;
  Error callback_err_;
  Error ssl_err_;
  Error write_err_;
  bool write_closed_ = false;

  // Executor only.
  bool busy_ = false;
  asio::steady_timer wake_;  // cancelled when a flush ends
  std::vector<std::uint8_t> sending_;
  std::size_t sent_ = 0;
  std::vector<std::uint8_t> in_;  // the reader's
  Error read_end_;                // the wrapped connection's end (not a time-out)

  std::atomic<bool> closed_{false};
};

TlsConn* FromSsl(SSL* ssl) { return static_cast<TlsConn*>(SSL_get_ex_data(ssl, ConnIndex())); }

int VerifyCallback(X509_STORE_CTX* store_ctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* conn = ssl ? FromSsl(ssl) : nullptr;
  if (!conn) return 0;
  return conn->OnVerify(store_ctx);
}

int CertCallback(SSL* ssl, void*) {
  auto* conn = FromSsl(ssl);
  if (!conn) return 1;
  // Servers call it too when a context is shared that way; only clients act.
  if (SSL_is_server(ssl)) return 1;
  return conn->OnCertificateRequest();
}

Task<Result<ConnPtr>> ClientTask(net::ConnPtr raw, std::shared_ptr<const Config> cfg, Context::Ptr ctx) {
  if (!raw) co_return Fail(Error::New("tls: no connection"));
  if (cfg->ServerName.empty() && !cfg->InsecureSkipVerify) {
    (void)raw->Close();
    co_return Fail(kNoServerName);
  }
  auto conn = std::make_shared<TlsConn>(raw, cfg);
  if (auto err = conn->Setup()) {
    (void)raw->Close();
    co_return Fail(err);
  }
  Status done;
  if (ctx) {
    done = co_await guard(ctx, conn->Handshake());
  } else {
    done = co_await conn->Handshake();
  }
  if (!done) {
    (void)raw->Close();
    co_return Fail(done.error());
  }
  co_return ConnPtr(std::move(conn));
}

}  // namespace

Task<Result<ConnPtr>> Client(net::ConnPtr raw, const Config& cfg, Context::Ptr ctx) {
  // Not a coroutine itself: the settings are copied before the caller's
  // reference can go away.
  return ClientTask(std::move(raw), std::make_shared<const Config>(cfg), std::move(ctx));
}

}  // namespace drovane::tls
