/*
 * Turns the settings of one Trojan server into listening TCP addresses and brings each accepted
 * connection to the shared handler. New checks the settings, builds one Serving with the key table
 * and the optional cipher, and opens the addresses last. A connection passes the security layer
 * first, then goes through the HTTP routes or straight on, and both ways lead to handleConn, which
 * matches the key to a user. serveRequest then reads the command and target and starts a relay, a
 * UDP association or a multiplexed session, whose streams come back to serveRequest one by one.
 * Connections share the Serving without a lock, so it must not change once the addresses are open.
 */
#include "listener/trojan/trojan.h"

#include <array>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/tls/server.h"
#include "context/context.h"
#include "listener/handler/handler.h"
#include "listener/handler/http_server.h"
#include "listener/http/http.h"
#include "log/log.h"
#include "transport/internal/io.h"
#include "transport/mux/service.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/socks5/socks5.h"
#include "transport/trojan/trojan.h"

namespace drovane::trojan_listener {

namespace trojan = transport::trojan;
namespace socks5 = transport::socks5;

namespace {

constexpr std::string_view kDefaultInName = "DEFAULT-TROJAN";
constexpr std::string_view kRedacted = "<REDACTED>";
constexpr std::string_view kDefaultSSMethod = "AES-128-GCM";

// An empty secret stays empty even when redacting, so the output still tells whether one was set.
std::string redactIf(bool redact, const std::string& s) {
  return redact && !s.empty() ? std::string(kRedacted) : s;
}

// The ordered JSON type keeps the fields in the order written here, so equal settings give equal
// text. A setting added to TrojanServer has to be added here or be covered by Kept, or two servers
// that differ in it compare equal.
std::string text(const TrojanServer& s, bool redact) {
  nlohmann::ordered_json j;
  j["Enable"] = s.Enable;
  j["Listen"] = s.Listen;
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : s.Users) users.push_back({{"Username", u.Username}, {"Password", redactIf(redact, u.Password)}});
  j["Users"] = users;
  j["WsPath"] = s.WsPath;
  j["GrpcServiceName"] = s.GrpcServiceName;
  j["Certificate"] = s.Certificate;
  j["PrivateKey"] = redactIf(redact, s.PrivateKey);
  j["ClientAuthType"] = s.ClientAuthType;
  j["ClientAuthCert"] = s.ClientAuthCert;
  j["EchKey"] = redactIf(redact, s.EchKey);
  j["AllowInsecure"] = s.AllowInsecure;
  j["TrojanSSOption"] = {{"Enabled", s.SSOption.Enabled},
                         {"Method", s.SSOption.Method},
                         {"Password", redactIf(redact, s.SSOption.Password)}};
  // These two are left out of the redacted text altogether instead of being masked. Kept is a
  // ready-made JSON text whose inner secrets redactIf could not pick out.
  if (!redact) {
    j["RealityPrivateKey"] = s.RealityPrivateKey;
    j["kept"] = s.Kept;
  }
  return j.dump();
}

struct Serving {
  listener_handler::ListenerHandler handler;
  // The 56-byte key as sent, to the user's name.
  std::unordered_map<std::string, std::string> keys;
  transport::shadowsocks::CipherPtr cipher;  // null without "ss-option"
};

// Checked on the first byte alone, so a request with command 5 is refused before its address is
// read.
bool knownCommand(std::uint8_t cmd) {
  return cmd == trojan::kCommandTCP || cmd == trojan::kCommandUDP || cmd == trojan::kCommandMux;
}

// One request: the command and the target, with the separator outside a
// multiplexed connection, then its relay, association or multiplexed
// connection. raw is the client's connection as it arrived.
Task<void> serveRequest(std::shared_ptr<const Serving> s, bool in_mux, net::ConnPtr c, net::ConnPtr raw,
                        std::string user) {
  // Inside a multiplexed connection the refusal closes the one stream, because raw also carries
  // the other streams. Outside it, the refusal acts on raw itself.
  auto refuse = [&]() -> Task<void> {
    if (in_mux) (void)c->Close();
    else co_await listener::Refuse(raw);
  };
  std::array<std::uint8_t, socks5::kMaxAddrLen> head{};
  if (!co_await transport::ReadFull(*c, std::span(head).first(1)) || !knownCommand(head[0])) {
    co_await refuse();
    co_return;
  }
  // Copied out first, because ReadAddr gets the same buffer to work in.
  const std::uint8_t command = head[0];
  auto addr = co_await socks5::ReadAddr(*c, head);
  std::array<std::uint8_t, 2> crlf{};
  if (!addr || (!in_mux && !co_await transport::ReadFull(*c, crlf))) {
    co_await refuse();
    co_return;
  }
  // The header is whole from here on, so the request timeout is lifted from both the stream and
  // the connection below it. Otherwise a relay still running after 30 seconds would be cut off by
  // a read deadline meant for the header.
  const socks5::Addr target(*addr);
  (void)c->SetReadDeadline(net::kNoDeadline);
  (void)raw->SetReadDeadline(net::kNoDeadline);
  inbound::Additions extra{inbound::WithInUser(user)};
  switch (command) {
    case trojan::kCommandTCP:
      co_await s->handler.HandleSocket(target, c, raw, std::move(extra));
      break;
    case trojan::kCommandUDP:
      // Every association is a session of its own in the engine.
      co_await s->handler.HandlePacketConn(std::make_shared<trojan::PacketConn>(c), raw, std::move(extra));
      break;
    // What is left here is the multiplexing command, as knownCommand has turned other values away.
    // The target had to be read to reach the session's first byte, but it is not used.
    default: {
      // No multiplexing inside a multiplexed stream.
      if (in_mux) break;
      // Each stream is a request of its own; the session bounds how many
      // are open at once.
      auto serve = [s, raw, user](net::ConnPtr stream) -> Task<void> {
        (void)stream->SetReadDeadline(net::Clock::now() + kRequestTimeout);
        // The true for in_mux skips the separator and stops a second level of multiplexing, so
        // this recursion goes one level deep.
        co_await serveRequest(s, true, stream, raw, user);
      };
      co_await transport::mux::ServeStreams(c, transport::mux::SmuxConfig(1), std::move(serve));
      break;
    }
  }
  (void)c->Close();
}

// One client stream from any transport: the key, then one request. A
// stream that fails anywhere before its relay is closed with nothing
// written back.
Task<void> handleConn(std::shared_ptr<const Serving> s, net::ConnPtr raw) {
  (void)raw->SetReadDeadline(net::Clock::now() + kRequestTimeout);
  // With a cipher, the key and everything after it are read through the decrypting stream, while
  // refusals and the last close act on raw.
  net::ConnPtr c = s->cipher ? s->cipher->StreamConn(raw) : raw;
  trojan::HexKey key{};
  if (!co_await transport::ReadFull(*c, key)) {
    (void)raw->Close();
    co_return;
  }
  // The lookup compares the 56 bytes exactly, so the letter case of the hex digits has to match
  // what trojan::Key produces.
  const auto user = s->keys.find(std::string(key.begin(), key.end()));
  if (user == s->keys.end()) {
    co_await listener::Refuse(raw);
    co_return;
  }
  // The separator, not tested.
  std::array<std::uint8_t, 2> crlf{};
  if (!co_await transport::ReadFull(*c, crlf)) {
    co_await listener::Refuse(raw);
    co_return;
  }
  co_await serveRequest(s, false, c, raw, user->second);
  (void)raw->Close();
}

class ServerListener final : public Listener {
 public:
  explicit ServerListener(TrojanServer cfg) : cfg_(std::move(cfg)) {}
  std::string Config() const override { return cfg_.Redacted(); }

  TrojanServer cfg_;
};

}  // namespace

std::string TrojanServer::String() const { return text(*this, false); }
std::string TrojanServer::Redacted() const { return text(*this, true); }

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const TrojanServer& in) {
  // A copy, because the default cipher method is filled in below. The listener keeps this copy, so
  // Config shows the method really in use.
  TrojanServer cfg = in;
  if (additions.empty())
    additions = {inbound::WithInName(std::string(kDefaultInName)), inbound::WithSpecialRules("")};
  auto mux = listener_handler::MuxServiceOptions(cfg.Mux.Padding, cfg.Mux.Brutal, cfg.Mux.Up, cfg.Mux.Down);
  if (!mux) return Fail(mux.error());
  auto serving = std::make_shared<Serving>(
      Serving{listener_handler::ListenerHandler({tunnel, constant::Type::Trojan, additions, *mux}), {}, nullptr});
  // A later user with the same password takes the earlier one's place.
  for (const auto& u : cfg.Users) {
    const auto k = trojan::Key(u.Password);
    serving->keys[std::string(k.begin(), k.end())] = u.Username;
  }
  if (cfg.SSOption.Enabled) {
    if (cfg.SSOption.Password.empty()) return Fail(Error::New("empty password"));
    if (cfg.SSOption.Method.empty()) cfg.SSOption.Method = std::string(kDefaultSSMethod);
    auto cipher = transport::shadowsocks::PickCipher(cfg.SSOption.Method, {}, cfg.SSOption.Password);
    if (!cipher) return Fail(cipher.error());
    serving->cipher = std::move(*cipher);
  }

  auto http = std::make_shared<http_server::Options>();
  if (!cfg.WsPath.empty()) {
    if (Error err = http_server::CheckPattern(cfg.WsPath)) return Fail(std::move(err));
    http->WsPath = cfg.WsPath;
  }
  if (!cfg.GrpcServiceName.empty()) http->GrpcPath = http_server::GrpcPath(cfg.GrpcServiceName);
  // The route holds its own reference to serving, so the key table outlives New for as long as a
  // connection can arrive.
  auto route = [serving](net::ConnPtr c) { return handleConn(serving, std::move(c)); };
  if (!http->WsPath.empty()) http->Ws = route;
  if (!http->GrpcPath.empty()) http->Grpc = route;
  const bool routes = http->Ws || http->Grpc;

  // Built after the routes are set, because the ALPN list is derived from them.
  http_listener::InboundTLS tls_opts{cfg.Certificate, cfg.PrivateKey, cfg.ClientAuthType, cfg.ClientAuthCert,
                                     cfg.EchKey, cfg.RealityPrivateKey, http_server::ALPN(*http), &cfg.Reality, tunnel};
  // A null value inside a successful result means that neither TLS nor REALITY is in use. The
  // check below then demands ss-option or allow-insecure.
  auto tls = http_listener::ListenerSecurity(tls_opts);
  if (!tls) return Fail(tls.error());
  // Before any address opens.
  if (!*tls && !cfg.SSOption.Enabled && !cfg.AllowInsecure)
    return Fail(Error::New("disallow using Trojan without both certificates/reality/ss/allow-insecure config"));
  std::shared_ptr<const http_server::Options> options = std::move(http);

  auto serve = [serving, options, routes, tls = *tls](net::ConnPtr raw) -> Task<void> {
    auto c = co_await http_listener::Secure(tls, std::move(raw), "Trojan");
    if (!c) co_return;
    // A port with routes speaks HTTP only.
    if (routes) co_await http_server::ServeConn(std::move(c), options);
    else co_await handleConn(serving, std::move(c));
  };
  auto l = std::make_shared<ServerListener>(cfg);
  if (auto st = l->ServeTcp(cfg.Listen, std::move(serve), "trojan"); !st) {
    (void)l->Close();
    return Fail(st.error());
  }
  return ListenerPtr(std::move(l));
}

}  // namespace drovane::trojan_listener
