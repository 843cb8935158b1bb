#include "component/tls/own_client.h"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>

#include "common/buf/buf.h"
#include "component/ca/native.h"
#include "component/tls/ech.h"
#include "component/tls/engine_conn.h"
#include "platform/tls/client.h"

namespace drovane::tls {

namespace {

namespace asio = boost::asio;
namespace pt = platform::tls;

using detail::EngineError;
using detail::IsCancelled;
using detail::Transient;

class OwnConn final : public detail::EngineConn<pt::Client> {
 public:
  OwnConn(net::ConnPtr raw, std::shared_ptr<const Config> cfg, pt::ClientHello hello, EngineHooks hooks,
          std::optional<pt::EchOffer> ech = std::nullopt)
      : EngineConn(std::move(raw), std::move(cfg)) {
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
    if (auto s = engine_->Start(); !s) co_return Fail(EngineError(s.error()));
    if (auto st = co_await Drive(); !st) co_return st;
    std::lock_guard lk(mu_);
    MarkConnected();
    state_.ECHAccepted = engine_->ech_status() == pt::Client::EchStatus::kAccepted;
    if (state_.PeerCertificates.empty())
      state_.PeerCertificates.assign(engine_->peer_chain().begin(), engine_->peer_chain().end());
    if (cfg_->VerifyConnection)
      if (auto err = cfg_->VerifyConnection(state_)) co_return Fail(err);
    co_return Status{};
  }

  Error RecordError(const pt::TlsError& e) override {
    Error cb;
    {
      std::lock_guard lk(mu_);
      cb = callback_err_;
    }
    if (!cb && e.alert == pt::Alert::kEchRequired && !e.remote) {
      const auto& retry = engine_->ech_retry_configs();
      cb = ECHRejectedError({reinterpret_cast<const char*>(retry.data()), retry.size()});
    }
    return cb ? cb : EngineError(e);
  }

 private:
  std::string public_name_;             // of the ECH configuration offered

  Error callback_err_;  // under mu_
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
