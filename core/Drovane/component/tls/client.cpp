#include "component/tls/client.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/netip/netip.h"
#include "common/utils/hex.h"
#include "component/ca/native.h"
#include "component/ca/ossl.h"
#include "component/tls/own_client.h"
#include "component/tls/record_conn.h"
#include "component/tls/server.h"
#include "context/guard.h"
#include "platform/tls/app_reader.h"

namespace drovane::tls {

const Error kNoServerName =
    Error::Sentinel("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");

Conn::~Conn() = default;

namespace {

namespace asio = boost::asio;

using detail::IsCancelled;
namespace pt = platform::tls;

// The received bytes not yet taken into a record. A peer may send each
// small message in a record of its own, so one raw read takes many records
// at once; OpenSSL reads them out of this buffer in place (no copy into a
// memory BIO between). kBulkInputSize from a raw read that filled all its
// room (more is waiting in the socket) for as long as reads bring at least
// kBulkKeep bytes, otherwise kInputSize from the pool, so a connection
// whose last read brought little, an idle one, holds only the small one.
// A bulk read takes many records: each raw read costs a system call and,
// for the layers above, a pass each, and the relay above writes what one
// pass brought in one send (one wake-up of its reader).
constexpr std::size_t kInputSize = 16 * 1024;
constexpr std::size_t kBulkKeep = 8 * 1024;
constexpr std::size_t kBulkInputSize = 256 * 1024;
// A server in bulk whose raw read brought less than kGatherLeast lets the
// socket gather that much before it reads again (for at most kGatherWait,
// so the end of a burst waits that long once): a client that sends each
// small record on its own otherwise wakes the server, and its reads, its
// record openings and the relay's writes, once a packet or two.
constexpr std::size_t kGatherLeast = 64 * 1024;
constexpr auto kGatherWait = std::chrono::milliseconds(1);

struct TlsInput {
  buf::Buffer block;
  std::size_t start = 0, end = 0;
  bool bulk = false;  // the next raw read gets the large buffer

  std::uint8_t* Base() { return block.data(); }
  std::size_t Cap() const { return block.Cap(); }
  std::size_t Pending() const { return end - start; }
  std::span<const std::uint8_t> Bytes() const { return {block.data() + start, end - start}; }
  std::size_t Take(std::uint8_t* p, std::size_t n) {
    n = std::min(n, Pending());
    if (n > 0) std::memcpy(p, block.data() + start, n);
    start += n;
    return n;
  }
  // Readies the room for the next raw read: the buffer of the size the last
  // read asks for (a larger one only gets the unread bytes moved over), the
  // unread bytes moved to the front when the room behind them is short.
  std::span<std::uint8_t> Room() {
    const std::size_t want = bulk ? kBulkInputSize : kInputSize;
    if (Pending() == 0) {
      start = end = 0;
      // The other buffer goes back to the pool.
      if (Cap() != want) block = Allocate(want);
    } else if (Cap() < want) {
      auto b = Allocate(want);
      std::memcpy(b.data(), block.data() + start, Pending());
      end = Pending();
      start = 0;
      block = std::move(b);
    } else if (Cap() - end < Cap() / 4) {
      std::memmove(block.data(), block.data() + start, Pending());
      end -= start;
      start = 0;
    }
    return {block.data() + end, Cap() - end};
  }
  // Above the largest pool class from the heap; the small size if that fails.
  static buf::Buffer Allocate(std::size_t n) {
    if (auto b = buf::Buffer::Make(n)) return std::move(*b);
    return buf::Buffer::New(kInputSize);
  }
};

// The BIO over a TlsInput: reads take from it, an empty one asks to retry
// (never end of stream). Called from inside OpenSSL, so under the lock of
// the connection that owns the input.
int TlsInputRead(BIO* b, char* out, int len) {
  auto* in = static_cast<TlsInput*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  const std::size_t n = in->Take(reinterpret_cast<std::uint8_t*>(out), static_cast<std::size_t>(len));
  if (n == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

long TlsInputCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<TlsInput*>(BIO_get_data(b))->Pending());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* TlsInputMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls input");
    BIO_meth_set_read(b, TlsInputRead);
    BIO_meth_set_ctrl(b, TlsInputCtrl);
    return b;
  }();
  return m;
}

// The BIO that records go out through: writes append to a byte vector,
// which the record pump takes whole. A memory BIO zero-filled each write's
// room before copying into it, and its reader zero-filled the room for the
// copy out again: two passes over every byte sent. Called from inside
// OpenSSL, so under the lock of the connection that owns the vector.
int TlsOutputWrite(BIO* b, const char* data, int len) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  // As bytes: from a char range the insert copies byte by byte.
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + len);
  return len;
}

long TlsOutputCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<std::vector<std::uint8_t>*>(BIO_get_data(b))->size());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* TlsOutputMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output");
    BIO_meth_set_write(b, TlsOutputWrite);
    BIO_meth_set_ctrl(b, TlsOutputCtrl);
    return b;
  }();
  return m;
}

class TlsConn;

int ConnIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

int VerifyCallback(X509_STORE_CTX* store_ctx, void* arg);
int CertCallback(SSL* ssl, void* arg);
void KeylogCallback(const SSL* ssl, const char* line);

// One client context for every connection; what differs per connection is
// set on the connection's SSL object, and verification goes through our
// own callback with the connection's settings.
SSL_CTX* SharedContext() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(c, VerifyCallback, nullptr);
    SSL_CTX_set_cert_cb(c, CertCallback, nullptr);
    // Only to hand the server's traffic secret to the connection's own
    // record reader; nothing is written anywhere.
    SSL_CTX_set_keylog_callback(c, KeylogCallback);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

Error SslError(std::string_view fallback) {
  return Error::New(fmt::format("tls: {}", ca::ossl::LastError(fallback)));
}

class TlsConn final : public detail::RecordConn {
 public:
  TlsConn(net::ConnPtr raw, std::shared_ptr<const Config> cfg) : RecordConn(std::move(raw), std::move(cfg)) {}

  ~TlsConn() override {
    if (ssl_) SSL_free(ssl_);
    OPENSSL_cleanse(peer_secret_.data(), peer_secret_.size());
  }

  // The connection reads from in_, which the reader fills, and writes into
  // out_, which the record pump takes.
  Error NewSsl(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (!ssl_) return SslError("cannot create connection");
    SSL_set_ex_data(ssl_, ConnIndex(), this);
    BIO* rbio = BIO_new(TlsInputMethod());
    wbio_ = BIO_new(TlsOutputMethod());
    if (!rbio || !wbio_) {
      BIO_free(rbio);
      BIO_free(wbio_);
      wbio_ = nullptr;
      return SslError("cannot create buffers");
    }
    BIO_set_data(rbio, &in_);
    BIO_set_init(rbio, 1);
    BIO_set_data(wbio_, &out_);
    BIO_set_init(wbio_, 1);
    SSL_set_bio(ssl_, rbio, wbio_);
    return {};
  }

  Error Setup() {
    if (Error e = NewSsl(SharedContext())) return e;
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

  // The server side: the listener's context decides the certificate, the
  // versions and the client-certificate policy.
  Error SetupServer(SSL_CTX* server) {
    if (Error e = NewSsl(server)) return e;
    SSL_set_accept_state(ssl_);
    gather_ = true;
    return {};
  }

  Task<Status> Handshake() override {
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
    TakeOverReading();
    if (state_.PeerCertificates.empty()) {
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) state_.PeerCertificates.push_back(ca::ToDer(sk_X509_value(chain, i)));
      }
    }
    co_return Status{};
  }

  // ---- net::Conn ----

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (p.empty()) co_return net::IoResult{};
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      if (closed_.load()) co_return net::IoResult{0, kClosed};
      std::size_t n = 0;
      Error err;
      bool mid_record = false, answer = false;
      {
        std::lock_guard lk(mu_);
        const std::size_t queued = out_.size();
        if (app_) {
          n = OwnRead(p, record_by_record_);
          if (n == 0) err = ssl_err_;
          mid_record = in_.Pending() > 0;
        } else {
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
          mid_record = SSL_has_pending(ssl_) || in_.Pending() > 0;
        }
        answer = out_.size() > queued;
      }
      // Post-handshake messages (a key update) may want an answer; the
      // reader never waits for writes, a task of its own sends it. Only
      // what this read queued counts: records a writer on another thread
      // sealed meanwhile are its own to send, and a flush started here
      // would run beside its flush.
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

  ConnectionState State() const override {
    std::lock_guard lk(mu_);
    return state_;
  }

  void ReadRecordByRecord() override {
    std::lock_guard lk(mu_);
    record_by_record_ = true;
  }

  // Without read-ahead OpenSSL takes one record at a time from its input,
  // so what follows the current record is still there, unprocessed.
  std::optional<std::size_t> TakePendingPlaintext(std::span<std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (app_) return TakePending(p);
    const std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(std::max(SSL_pending(ssl_), 0)));
    std::size_t got = 0;
    if (n > 0 && SSL_read_ex(ssl_, p.data(), n, &got) != 1) got = 0;
    return got;
  }
  std::optional<std::size_t> TakeUnprocessed(std::span<std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    return in_.Take(p.data(), p.size());
  }

  std::optional<std::size_t> ReadReceived(std::span<std::uint8_t> p) override {
    if (closed_.load()) return std::size_t{0};
    std::size_t n = 0;
    bool answer = false;
    {
      std::lock_guard lk(mu_);
      if (!state_.HandshakeComplete) return std::size_t{0};
      const std::size_t queued = out_.size();
      if (app_) {
        // A failure or the end stays in ssl_err_ for the next Read.
        n = OwnRead(p, false);
      } else if (ssl_err_) {
        return std::size_t{0};
      } else {
        // Once per call: a read that succeeds leaves the queue empty.
        ERR_clear_error();
      }
      while (!app_ && n < p.size()) {
        // After a whole record the input starts at the next one's header;
        // only a whole record is taken, so nothing waits half-read.
        if (SSL_pending(ssl_) <= 0) {
          const auto h = in_.Bytes();
          if (h.size() < 5 || h.size() < 5 + ((std::size_t{h[3]} << 8) | h[4])) break;
        }
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, p.data() + n, p.size() - n, &got) != 1) {
          // The end is seen again by the next Read; a failure is kept for it.
          const int code = SSL_get_error(ssl_, 0);
          if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_ZERO_RETURN) ssl_err_ = SslError("read failure");
          break;
        }
        n += got;
      }
      answer = out_.size() > queued;
    }
    if (answer) PostFlush();
    return n;
  }

  std::optional<Apart> ReadReceivedApart(std::span<std::uint8_t> head, std::span<std::uint8_t> rest) override {
    if (closed_.load()) return std::nullopt;
    Apart got;
    bool answer = false, short_room = false;
    {
      std::lock_guard lk(mu_);
      if (!state_.HandshakeComplete || !app_ || ssl_err_ || !pending_.empty()) return std::nullopt;
      const std::size_t queued = out_.size();
      for (;;) {
        const auto whole = WholeRecord();
        if (!whole || whole->empty()) break;
        const std::span<std::uint8_t> rec = *whole;
        // Too little room: read as usual, opened in place.
        if (head.size() + rest.size() < pt::RecordCipher::LeastRoom(rec)) {
          short_room = true;
          break;
        }
        in_.start += rec.size();
        auto step = app_->HandleRecordApart(rec, head, rest);
        if (!step) {
          ssl_err_ = detail::EngineError(step.error());
          break;
        }
        AfterRecord();
        if (step->event == pt::ApplicationReader::Event::kClosed) ssl_err_ = kEOF;
        if (step->event != pt::ApplicationReader::Event::kData) {
          if (ssl_err_) break;
          continue;
        }
        got = {step->head, step->rest};
        // What is given back goes to the record's own room, as for a
        // record opened in place.
        apart_room_ = rec.subspan(pt::kRecordHeaderLen, pt::RecordCipher::ContentRoom(rec));
        break;
      }
      answer = out_.size() > queued;
    }
    if (answer) PostFlush();
    if (short_room) return std::nullopt;
    return got;
  }

  std::optional<std::size_t> PeekReceived(std::span<std::uint8_t> p) override {
    if (closed_.load()) return std::nullopt;
    std::lock_guard lk(mu_);
    if (!state_.HandshakeComplete || !app_ || ssl_err_ || !pending_.empty()) return std::nullopt;
    const auto whole = WholeRecord();
    if (!whole) return std::nullopt;
    if (whole->empty()) return std::size_t{0};
    return app_->Peek(*whole, p);
  }

  void GiveBackReceived(std::span<const std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (p.empty()) return;
    std::memcpy(apart_room_.data(), p.data(), p.size());
    pending_ = apart_room_.first(p.size());
  }

  Task<Status> AwaitReceived() override {
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      if (closed_.load()) co_return Fail(kClosed);
      {
        std::lock_guard lk(mu_);
        // Through OpenSSL a record read in part sits in its buffer, and the
        // input does not start at a header.
        if (!app_) co_return Fail(Error::New("tls: records are not opened here"));
        if (ssl_err_) co_return Fail(ssl_err_);
        if (!pending_.empty()) co_return Status{};
        // A whole record, as OwnRead takes them.
        const auto h = in_.Bytes();
        if (h.size() >= 5 && h.size() >= 5 + ((std::size_t{h[3]} << 8) | h[4])) co_return Status{};
      }
      if (IsCancelled(cs)) co_return Fail(kCanceled);
      if (auto st = co_await Fill(); !st) co_return st;
    }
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

  // The peer's first application traffic secret, for the own reader.
  void OnKeyLog(std::string_view line) {
    const std::string_view label = SSL_is_server(ssl_) ? "CLIENT_TRAFFIC_SECRET_0 " : "SERVER_TRAFFIC_SECRET_0 ";
    if (!line.starts_with(label)) return;
    const auto hex = line.substr(line.rfind(' ') + 1);
    OPENSSL_cleanse(peer_secret_.data(), peer_secret_.size());
    peer_secret_.assign(hex.size() / 2, 0);
    if (!utils::HexDecodeInto(hex, peer_secret_)) {
      OPENSSL_cleanse(peer_secret_.data(), peer_secret_.size());
      peer_secret_.clear();
    }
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
  // ---- the record pump's engine ----

  Error Seal(std::span<const std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    std::size_t w = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, p.data(), p.size(), &w) != 1 || w != p.size()) return SslError("write failure");
    return {};
  }

  void TakeOutput(std::vector<std::uint8_t>& out) override {
    std::lock_guard lk(mu_);
    // Swapped while out is empty: the two vectors keep their room for the
    // next turns.
    if (out.empty()) {
      std::swap(out, out_);
    } else {
      out.insert(out.end(), out_.begin(), out_.end());
      out_.clear();
    }
  }

  bool HandshakeDone() const override {
    std::lock_guard lk(mu_);
    return state_.HandshakeComplete;
  }

  void QueueCloseNotify() override {
    std::lock_guard lk(mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  // Reads once from the wrapped connection into the room behind in_'s
  // bytes. Only the reader fills in_ and moves its bytes, and OpenSSL reads
  // only those before the room, so the raw read needs no lock; the bytes
  // count as received as soon as it ends, so a cancellation loses nothing.
  Task<Status> Fill() {
    std::span<std::uint8_t> room;
    {
      std::lock_guard lk(mu_);
      // OpenSSL takes every byte on hand before it asks for more, so the
      // input is mostly empty here.
      room = in_.Room();
    }
    auto r = co_await ReadRaw(room);
    std::size_t got = r.n;
    if (r.n > 0) {
      std::lock_guard lk(mu_);
      in_.end += r.n;
    }
    if (gather_ && in_.bulk && !r.err && r.n < kGatherLeast && room.size() - r.n >= kGatherLeast) {
      // The bytes so far are in in_: a cancellation meanwhile loses none,
      // and once it came nothing more may be awaited.
      const bool ready = co_await AwaitRaw(kGatherLeast - r.n, kGatherWait);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (ready && !IsCancelled(cs)) {
        auto more = co_await ReadRaw(room.subspan(r.n));
        got += more.n;
        if (more.n > 0) {
          std::lock_guard lk(mu_);
          in_.end += more.n;
        }
        // An end or a failure is the next read's: bytes are on hand.
      }
    }
    if (got > 0) {
      std::lock_guard lk(mu_);
      in_.bulk = got == room.size() || (in_.bulk && got >= kBulkKeep);
    }
    if (r.err && got == 0) co_return Fail(r.err);
    co_return Status{};
  }

  // TLS 1.3 with a suite our record layer has: the peer's records are
  // opened here from now on, with one keyed cipher, instead of one
  // SSL_read_ex with its set-up per record (here 1.8 instead of 3.1 us for
  // a 1.6 KB record, and peers that send each small message in a record of
  // their own are common). OpenSSL keeps the handshake and the sending
  // side. Right after the handshake nothing past it has been read: the
  // input holds the next record's start.
  void TakeOverReading() {
    std::vector<std::uint8_t> secret = std::move(peer_secret_);
    peer_secret_.clear();
    if (!secret.empty() && SSL_version(ssl_) == TLS1_3_VERSION && !SSL_has_pending(ssl_)) {
      const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
      const auto id = static_cast<std::uint16_t>(c ? SSL_CIPHER_get_id(c) & 0xFFFF : 0);
      const auto suite = static_cast<pt::CipherSuite>(id);
      if (pt::KnownSuite(id) && secret.size() == pt::HashLen(pt::SuiteHash(suite)))
        app_ = std::make_unique<pt::ApplicationReader>(suite, secret);
    }
    OPENSSL_cleanse(secret.data(), secret.size());
  }

  // The plaintext of the whole records on hand, up to p.size() bytes: what
  // is left of the record being read, then record after record, each
  // opened straight into p when it fits there and in place otherwise (its
  // rest waits in pending_). With one_record, as SSL_read_ex, only the
  // first record with data: a layer above may move to the wrapped
  // connection after any record, so nothing behind it is opened. A failure
  // or the peer's close_notify goes to ssl_err_ for the reads after the
  // bytes before it. mu_ is held.
  std::size_t TakePending(std::span<std::uint8_t> p) {
    const std::size_t n = std::min(p.size(), pending_.size());
    if (n > 0) std::memcpy(p.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    return n;
  }

  // The whole record at the input's start: empty when it has not all
  // come, nullopt (with ssl_err_ set) when its length is beyond the limit.
  // mu_ is held.
  std::optional<std::span<std::uint8_t>> WholeRecord() {
    const auto h = in_.Bytes();
    if (h.size() < pt::kRecordHeaderLen) return std::span<std::uint8_t>();
    const std::size_t len = pt::kRecordHeaderLen + ((std::size_t{h[3]} << 8) | h[4]);
    if (len > pt::kRecordHeaderLen + pt::kMaxCiphertext) {
      ssl_err_ = Error::New("tls: record overflow");
      return std::nullopt;
    }
    if (h.size() < len) return std::span<std::uint8_t>();
    return std::span<std::uint8_t>(in_.Base() + in_.start, len);
  }

  // After each record the own reader took: the peer's update_requested
  // has our own KeyUpdate go out with the next flush. mu_ is held.
  void AfterRecord() {
    if (app_->TakeUpdateRequest() && SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
      ERR_clear_error();
      (void)SSL_do_handshake(ssl_);
    }
  }

  std::size_t OwnRead(std::span<std::uint8_t> p, bool one_record) {
    std::size_t n = 0;
    while (n < p.size()) {
      if (!pending_.empty()) {
        n += TakePending(p.subspan(n));
        continue;
      }
      if (ssl_err_ || (one_record && n > 0)) break;
      const auto whole = WholeRecord();
      if (!whole || whole->empty()) break;
      const std::span<std::uint8_t> rec = *whole;
      in_.start += rec.size();
      const auto room = p.subspan(n);
      auto step = app_->HandleRecord(rec, room);
      if (!step) {
        ssl_err_ = detail::EngineError(step.error());
        break;
      }
      AfterRecord();
      if (step->event == pt::ApplicationReader::Event::kClosed) ssl_err_ = kEOF;
      if (step->event != pt::ApplicationReader::Event::kData) continue;
      if (step->data.data() == room.data()) {
        n += step->data.size();
      } else {
        pending_ = step->data;
      }
    }
    return n;
  }

  mutable std::mutex mu_;  // the SSL object, its buffers and the fields below
  SSL* ssl_ = nullptr;
  BIO* wbio_ = nullptr;  // owned by ssl_, as is the BIO over in_
  std::vector<std::uint8_t> out_;  // records not yet taken by the pump
  TlsInput in_;
  ConnectionState state_;
  Error callback_err_;
  Error ssl_err_;
  std::vector<std::uint8_t> peer_secret_;         // until the handshake ends
  std::unique_ptr<pt::ApplicationReader> app_;    // the reader once it took over
  std::span<std::uint8_t> pending_;               // of the record opened in place, in in_
  std::span<std::uint8_t> apart_room_;            // of the last record ReadReceivedApart opened, in in_
  bool record_by_record_ = false;
  bool gather_ = false;  // a server's: gathers its raw reads in bulk
};

TlsConn* FromSsl(SSL* ssl) { return static_cast<TlsConn*>(SSL_get_ex_data(ssl, ConnIndex())); }

int VerifyCallback(X509_STORE_CTX* store_ctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* conn = ssl ? FromSsl(ssl) : nullptr;
  if (!conn) return 0;
  return conn->OnVerify(store_ctx);
}

void KeylogCallback(const SSL* ssl, const char* line) {
  if (auto* conn = FromSsl(const_cast<SSL*>(ssl)); conn && line) conn->OnKeyLog(line);
}

int CertCallback(SSL* ssl, void*) {
  auto* conn = FromSsl(ssl);
  if (!conn) return 1;
  // Servers call it too when a context is shared that way; only clients act.
  if (SSL_is_server(ssl)) return 1;
  return conn->OnCertificateRequest();
}

}  // namespace

void detail::OpenRecordsOurselves(ssl_ctx_st* server) { SSL_CTX_set_keylog_callback(server, KeylogCallback); }

void Conn::ReadRecordByRecord() {}
std::optional<std::size_t> Conn::TakePendingPlaintext(std::span<std::uint8_t>) { return std::nullopt; }
std::optional<std::size_t> Conn::TakeUnprocessed(std::span<std::uint8_t>) { return std::nullopt; }
std::optional<std::size_t> Conn::ReadReceived(std::span<std::uint8_t>) { return std::nullopt; }
std::optional<Conn::Apart> Conn::ReadReceivedApart(std::span<std::uint8_t>, std::span<std::uint8_t>) {
  return std::nullopt;
}
void Conn::GiveBackReceived(std::span<const std::uint8_t>) {}
std::optional<std::size_t> Conn::PeekReceived(std::span<std::uint8_t>) { return std::nullopt; }
Task<Status> Conn::AwaitReceived() { co_return Fail(Error::New("tls: the connection cannot hand over received records")); }

Task<net::IoResult> Conn::WriteParts(std::span<const std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  co_return co_await Write(all);
}

Task<Result<ConnPtr>> Client(net::ConnPtr raw, const Config& cfg, Context::Ptr ctx) {
  // OpenSSL here has no ECH: settings with a configuration list go through
  // our own engine with its standard hello.
  if (!cfg.EncryptedClientHelloConfigList.empty()) return OwnClient(std::move(raw), cfg, StandardHello(cfg), std::move(ctx));
  // Not a coroutine itself: the settings are copied before the caller's
  // reference can go away.
  auto shared = std::make_shared<const Config>(cfg);
  auto make = [raw, shared]() -> Result<std::shared_ptr<detail::RecordConn>> {
    auto conn = std::make_shared<TlsConn>(raw, shared);
    if (auto err = conn->Setup()) return Fail(err);
    return conn;
  };
  return detail::StartClient(std::move(raw), std::move(shared), std::move(ctx), std::move(make));
}

Task<Result<ConnPtr>> Server(net::ConnPtr raw, ServerConfigPtr config, Context::Ptr ctx) {
  if (!raw) co_return Fail(Error::New("tls: no connection"));
  auto conn = std::make_shared<TlsConn>(raw, std::make_shared<const Config>());
  if (auto err = conn->SetupServer(config->native())) {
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

}  // namespace drovane::tls
