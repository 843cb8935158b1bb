/*
 * Runs the AnyTLS server. New checks the settings, builds the user table, padding and stream
 * handler, and only then opens the addresses. Each accepted connection goes through serveConn,
 * which does the TLS handshake if there is one and passes the result to the AnyTLS session code;
 * that calls the handler for each stream. The options are shared by all connections of a listener
 * and kept alive by them.
 */
#include "listener/anytls/anytls.h"

#include <nlohmann/json.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/tls/server.h"
#include "context/context.h"
#include "listener/handler/handler.h"
#include "listener/http/http.h"
#include "log/log.h"
#include "transport/anytls/server.h"

namespace drovane::anytls_listener {

namespace anytls = transport::anytls;

namespace {

constexpr std::string_view kDefaultInName = "DEFAULT-ANYTLS";
constexpr std::string_view kRedacted = "<REDACTED>";

std::string text(const AnyTLSServer& s, bool redact) {
  // An empty secret stays empty, so the redacted text still shows that none was set.
  auto secret = [redact](const std::string& v) { return redact && !v.empty() ? std::string(kRedacted) : v; };
  nlohmann::ordered_json j;
  j["enable"] = s.Enable;
  j["listen"] = s.Listen;
  if (!s.Users.empty()) {
    nlohmann::ordered_json users = nlohmann::ordered_json::object();
    for (const auto& [name, password] : s.Users) users[name] = secret(password);
    j["users"] = users;
  }
  j["certificate"] = s.Certificate;
  j["private-key"] = secret(s.PrivateKey);
  if (!s.ClientAuthType.empty()) j["client-auth-type"] = s.ClientAuthType;
  if (!s.ClientAuthCert.empty()) j["client-auth-cert"] = s.ClientAuthCert;
  if (!s.EchKey.empty()) j["ech-key"] = secret(s.EchKey);
  if (s.AllowInsecure) j["allow-insecure"] = true;
  if (!s.PaddingScheme.empty()) j["padding-scheme"] = s.PaddingScheme;
  return j.dump();
}

class ServerListener final : public Listener {
 public:
  explicit ServerListener(AnyTLSServer cfg) : cfg_(std::move(cfg)) {}
  std::string Config() const override { return cfg_.Redacted(); }

  AnyTLSServer cfg_;
};

// One accepted connection; it holds what it uses, as the listener may close
// first.
Task<void> serveConn(std::shared_ptr<const anytls::ServerOptions> options, tls::ServerConfigPtr tls, net::ConnPtr raw) {
  // Taken before the handshake, so one limit covers both steps: a handshake of 3 seconds leaves 7
  // for the preamble.
  const auto deadline = net::Clock::now() + kPreambleTimeout;
  net::ConnPtr c = raw;
  // A null configuration means bare TCP, which New lets through only with AllowInsecure.
  if (tls) {
    auto ctx = Context::WithTimeout(Context::Background(), kPreambleTimeout, raw->executor());
    auto secured = co_await tls::Server(raw, tls, ctx);
    ctx->Cancel();
    if (!secured) {
      (void)raw->Close();
      co_return;
    }
    c = std::move(*secured);
  }
  co_await anytls::ServeConn(std::move(c), *options, deadline);
}

}  // namespace

std::string AnyTLSServer::String() const { return text(*this, false); }
std::string AnyTLSServer::Redacted() const { return text(*this, true); }

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const AnyTLSServer& cfg) {
  // The defaults apply only to an empty list; a caller that passes any additions must name the
  // connections itself.
  if (additions.empty())
    additions = {inbound::WithInName(std::string(kDefaultInName)), inbound::WithSpecialRules("")};

  auto tls = http_listener::ListenerTLS(
      {cfg.Certificate, cfg.PrivateKey, cfg.ClientAuthType, cfg.ClientAuthCert, cfg.EchKey, {}, {}, {}, {}});
  // Success may still hold a null pointer, meaning no certificate is set; that case is judged
  // further down.
  if (!tls) return Fail(tls.error());

  auto padding = std::make_shared<anytls::PaddingSlot>(anytls::DefaultPaddingFactory());
  if (!cfg.PaddingScheme.empty() && !anytls::UpdatePaddingScheme(cfg.PaddingScheme, *padding))
    return Fail(Error::New("incorrect padding scheme format"));

  // Before any address opens.
  if (!*tls && !cfg.AllowInsecure)
    return Fail(Error::New("disallow using AnyTLS without certificates/allow-insecure config"));

  auto users = std::make_shared<anytls::Users>();
  // Keyed by password, since that is all a client presents. Two users with the same password share
  // one entry and the later name in map order wins: with "alice" and "bob", streams count as
  // bob's.
  for (const auto& [name, password] : cfg.Users) (*users)[anytls::PasswordKey(password)] = name;

  auto handler = std::make_shared<const listener_handler::ListenerHandler>(
      listener_handler::ListenerConfig{tunnel, constant::Type::AnyTLS, additions});
  auto options = std::make_shared<anytls::ServerOptions>();
  options->users = std::move(users);
  options->padding = std::move(padding);
  // Asked anew for an executor each time, so streams can be spread over the io threads.
  options->session.stream_executor = [] { return io_pool().next(); };
  options->handler = [handler](anytls::StreamPtr s, transport::socks5::Addr target, std::string user) -> Task<void> {
    // The stream stands for the connection too: its addresses are the
    // session's, and closing it leaves the session alone.
    net::ConnPtr c = s;
    // Adds the user found by the preamble to this stream's metadata, next to the additions fixed
    // for the listener.
    inbound::Additions extra{inbound::WithInUser(std::move(user))};
    co_await handler->HandleSocket(target, c, c, std::move(extra));
  };

  // Captures shared pointers, so running sessions keep the options and TLS settings after the
  // listener is gone.
  auto serve = [options, tls = *tls](net::ConnPtr c) { return serveConn(options, tls, std::move(c)); };
  auto l = std::make_shared<ServerListener>(cfg);
  if (auto st = l->ServeTcp(cfg.Listen, std::move(serve), "anytls"); !st) {
    (void)l->Close();
    return Fail(st.error());
  }
  return ListenerPtr(std::move(l));
}

}  // namespace drovane::anytls_listener
