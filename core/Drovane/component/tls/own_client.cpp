#include "component/tls/own_client.h"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>

#include "common/buf/buf.h"
#include "component/ca/native.h"
#include "component/tls/ech.h"
#include "component/tls/record_conn.h"
#include "platform/tls/client.h"

namespace drovane::tls {

namespace {

namespace asio = boost::asio;
namespace pt = platform::tls;

using detail::EngineError;
using detail::IsCancelled;
using detail::Transient;

const char* suite_name(pt::CipherSuite s) {
  switch (s) {
    case pt::CipherSuite::kAes128GcmSha256: return "TLS_AES_128_GCM_SHA256";
    case pt::CipherSuite::kAes256GcmSha384: return "TLS_AES_256_GCM_SHA384";
    case pt::CipherSuite::kChacha20Poly1305Sha256: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "";
}

class OwnConn final : public detail::RecordConn {
 public:
  OwnConn(net::ConnPtr raw, std::shared_ptr<const Config> cfg, pt::ClientHello hello, EngineHooks hooks,
          std::optional<pt::EchOffer> ech = std::nullopt)
      : RecordConn(std::move(raw), std::move(cfg)) {
    pt::ClientConfig c;
    c.hello = std::move(hello);
    c.seal_hello = std::move(hooks.seal_hello);
    c.extra_schemes = std::move(hooks.extra_schemes);
    if (ech) public_name_ = ech->public_name;
    c.ech = std::move(ech);
    // Chain, name and pins: the settings' verification, never the hello's SNI.
    c.verify = [this](const std::vector<pt::Bytes>& chain) -> pt::Status {
      std::lock_guard lk(mu_);
      state_.PeerCertificates.assign(chain.begin(), chain.end());
      Error err;
      if (engine_->ech_status() == pt::Client::EchStatus::kRejected) {
        // Refused ECH: the server must prove the public name before its
        // retry configurations are believed; the caller's own checks are
        // for the real name and do not run. A pin is one of them: it says
        // nothing of the public name, whose chain is checked then.
        Config pub = *cfg_;
        pub.ServerName = public_name_;
        if (pub.PinnedChain) pub.InsecureSkipVerify = false;
        pub.VerifyPeerCertificate = nullptr;
        pub.VerifyConnection = nullptr;
        ConnectionState st = state_;
        st.ServerName = public_name_;
        err = VerifyServer(pub, st);
      } else {
        err = VerifyServer(*cfg_, state_);
      }
      if (err) {
        callback_err_ = err;
        return pt::Fail(pt::Alert::kBadCertificate, std::string(err.text()));
      }
      return {};
    };
    c.client_identity = [this]() -> pt::Result<std::optional<pt::ClientIdentity>> {
      ca::CertificatePtr cert;
      if (cfg_->GetClientCertificate) {
        auto got = cfg_->GetClientCertificate(CertificateRequestInfo{0x0304});
        if (!got) {
          std::lock_guard lk(mu_);
          callback_err_ = got.error();
          return pt::Fail(pt::Alert::kInternalError, std::string(got.error().text()));
        }
        cert = *got;
      } else if (!cfg_->Certificates.empty()) {
        cert = cfg_->Certificates.front();
      }
      if (!cert) return std::nullopt;
      EVP_PKEY* key = ca::NativeKey(*cert);
      if (!key || EVP_PKEY_up_ref(key) != 1) return std::nullopt;
      pt::ClientIdentity id;
      id.chain.assign(cert->Chain().begin(), cert->Chain().end());
      id.key = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
      return id;
    };
    engine_ = std::make_unique<pt::Client>(std::move(c));
    state_.ServerName = cfg_->ServerName;
  }

  Task<Status> Handshake() override {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (auto s = engine_->Start(); !s) co_return Fail(EngineError(s.error()));
    for (;;) {
      if (auto err = co_await Flush()) co_return Fail(err);
      if (engine_->Connected()) break;
      if (IsCancelled(cs)) co_return Fail(kCanceled);
      auto step = co_await NextRecord();
      if (!step) {
        // The alert that tells the server why we stop.
        (void)co_await Flush();
        co_return Fail(step.error());
      }
    }
    std::lock_guard lk(mu_);
    state_.HandshakeComplete = true;
    state_.Version = 0x0304;
    state_.NegotiatedProtocol = engine_->alpn();
    state_.CipherSuite = suite_name(engine_->suite());
    state_.ECHAccepted = engine_->ech_status() == pt::Client::EchStatus::kAccepted;
    if (state_.PeerCertificates.empty())
      state_.PeerCertificates.assign(engine_->peer_chain().begin(), engine_->peer_chain().end());
    if (cfg_->VerifyConnection)
      if (auto err = cfg_->VerifyConnection(state_)) co_return Fail(err);
    co_return Status{};
  }

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (p.empty()) co_return net::IoResult{};
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      if (closed_.load()) co_return net::IoResult{0, kClosed};
      if (!pending_.empty()) {
        std::size_t n = std::min(p.size(), pending_.size());
        std::memcpy(p.data(), pending_.data(), n);
        pending_ = pending_.subspan(n);
        co_return net::IoResult{n, {}};
      }
      if (read_err_) co_return net::IoResult{0, read_err_};
      if (IsCancelled(cs)) co_return net::IoResult{0, kCanceled};
      auto step = co_await NextRecord();
      if (!step) {
        if (!Transient(step.error())) read_err_ = step.error();
        co_return net::IoResult{0, step.error()};
      }
      // A key update or an alert may want sending; the reader never waits for it.
      if (!engine_->Output().empty()) PostFlush();
      if (step->event == pt::Client::Event::kData) pending_ = step->data;
      if (step->event == pt::Client::Event::kClosed) read_err_ = kEOF;
    }
  }

  std::optional<std::size_t> TakePendingPlaintext(std::span<std::uint8_t> p) override {
    const std::size_t n = std::min(p.size(), pending_.size());
    if (n > 0) std::memcpy(p.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    return n;
  }
  // Records are cut from the input one at a time: what follows the last
  // one is still raw.
  std::optional<std::size_t> TakeUnprocessed(std::span<std::uint8_t> p) override {
    const std::size_t n = std::min(p.size(), in_.size() - in_off_);
    if (n > 0) std::memcpy(p.data(), in_.data() + in_off_, n);
    in_off_ += n;
    if (in_off_ == in_.size()) in_.clear(), in_off_ = 0;
    return n;
  }

  // One record sealed in the buffer's own room (header in front, type and
  // tag behind) and written as it is; a buffer without that room, or with
  // more than one record's worth, goes through Write.
  Task<Status> WritePayloadBuffer(buf::Buffer b) override {
    const std::size_t n = b.Len();
    if (n == 0) co_return Status{};
    if (n > pt::kMaxPlaintext || b.FrontHeadroom() < pt::kRecordHeaderLen ||
        b.FreeLen() < pt::RecordCipher::Overhead() - pt::kRecordHeaderLen) {
      auto r = co_await WritePayload(b.Bytes());
      if (r.err) co_return Fail(r.err);
      co_return Status{};
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    // What was queued before goes out first.
    for (;;) {
      if (closed_.load()) co_return Fail(kClosed);
      if (write_closed_) co_return Fail(Error::New("tls: protocol is shutdown"));
      if (write_err_) co_return Fail(write_err_);
      if (IsCancelled(cs)) co_return Fail(kCanceled);
      if (SendIdle() && engine_->Output().empty()) break;
      if (auto err = co_await Flush()) co_return Fail(err);
    }
    b.ExtendHeader(pt::kRecordHeaderLen);
    b.Extend(pt::RecordCipher::Overhead() - pt::kRecordHeaderLen);
    engine_->SealApplicationData(b.Bytes(), n);
    if (auto err = co_await SendSealed(b.Bytes())) co_return Fail(closed_.load() ? kClosed : err);
    co_return Status{};
  }

  ConnectionState State() const override {
    std::lock_guard lk(mu_);
    return state_;
  }

  Error Seal(std::span<const std::uint8_t> p) override {
    // Sealed in place behind whatever the engine has queued, so order holds.
    auto& out = engine_->Output();
    const std::size_t at = out.size();
    out.resize(at + pt::RecordCipher::Overhead() + p.size());
    std::memcpy(out.data() + at + pt::kRecordHeaderLen, p.data(), p.size());
    engine_->SealApplicationData(std::span<std::uint8_t>(out).subspan(at), p.size());
    return {};
  }

  void TakeOutput(std::vector<std::uint8_t>& out) override { std::swap(out, engine_->Output()); }
  bool HandshakeDone() const override { return engine_->Connected(); }
  void QueueCloseNotify() override { engine_->Close(); }

  Error CallbackError() const {
    std::lock_guard lk(mu_);
    return callback_err_;
  }

 private:
  // The next whole record through the engine. Raw bytes stay in the object
  // until a record is complete, so a cancelled read loses nothing.
  Task<Result<pt::Client::Step>> NextRecord() {
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      const std::size_t have = in_.size() - in_off_;
      if (have >= pt::kRecordHeaderLen) {
        const std::uint8_t* h = in_.data() + in_off_;
        const std::size_t len = pt::kRecordHeaderLen + ((std::size_t{h[3]} << 8) | h[4]);
        if (len > pt::kRecordHeaderLen + pt::kMaxCiphertext) co_return Fail(Error::New("tls: record overflow"));
        if (have >= len) {
          rec_.assign(in_.begin() + static_cast<long>(in_off_), in_.begin() + static_cast<long>(in_off_ + len));
          in_off_ += len;
          if (in_off_ == in_.size()) in_.clear(), in_off_ = 0;
          auto step = engine_->HandleRecord(rec_);
          if (!step) {
            auto cb = CallbackError();
            if (!cb && step.error().alert == pt::Alert::kEchRequired && !step.error().remote) {
              const auto& retry = engine_->ech_retry_configs();
              cb = ECHRejectedError({reinterpret_cast<const char*>(retry.data()), retry.size()});
            }
            co_return Fail(cb ? cb : EngineError(step.error()));
          }
          co_return *step;
        }
      }
      if (IsCancelled(cs)) co_return Fail(kCanceled);
      if (in_off_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(in_off_));
        in_off_ = 0;
      }
      const std::size_t at = in_.size();
      in_.resize(at + 16384 + 2048);
      auto r = co_await ReadRaw(std::span<std::uint8_t>(in_).subspan(at));
      in_.resize(at + r.n);
      // The stream ending inside a record is not a clean end.
      if (r.err && r.n == 0) co_return Fail(r.err.is(kEOF) && !in_.empty() ? kUnexpectedEOF : r.err);
    }
  }

  std::unique_ptr<pt::Client> engine_;  // executor only
  std::string public_name_;             // of the ECH configuration offered

  mutable std::mutex mu_;  // state_ and callback_err_
  ConnectionState state_;
  Error callback_err_;

  // Executor only.
  std::vector<std::uint8_t> in_;
  std::size_t in_off_ = 0;
  std::vector<std::uint8_t> rec_;  // the record being read; pending_ points into it
  std::span<std::uint8_t> pending_;
  Error read_err_;
};

}  // namespace

platform::tls::ClientHello StandardHello(const Config& cfg) {
  std::string name = cfg.ServerName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  return pt::DefaultClientHello(name, cfg.NextProtos);
}

Task<Result<ConnPtr>> OwnClient(net::ConnPtr raw, const Config& cfg, platform::tls::ClientHello hello,
                                Context::Ptr ctx) {
  return OwnClient(std::move(raw), cfg, std::move(hello), std::move(ctx), EngineHooks{});
}

Task<Result<ConnPtr>> OwnClient(net::ConnPtr raw, const Config& cfg, platform::tls::ClientHello hello,
                                Context::Ptr ctx, EngineHooks hooks) {
  auto shared = std::make_shared<const Config>(cfg);
  auto make = [raw, shared, hello = std::move(hello),
               hooks = std::move(hooks)]() mutable -> Result<std::shared_ptr<detail::RecordConn>> {
    std::optional<pt::EchOffer> ech;
    if (!shared->EncryptedClientHelloConfigList.empty()) {
      auto offer = SelectECHConfig(shared->EncryptedClientHelloConfigList);
      if (!offer) return Fail(offer.error());
      ech = std::move(*offer);
    }
    return std::make_shared<OwnConn>(raw, shared, std::move(hello), std::move(hooks), std::move(ech));
  };
  return detail::StartClient(std::move(raw), std::move(shared), std::move(ctx), std::move(make));
}

}  // namespace drovane::tls
