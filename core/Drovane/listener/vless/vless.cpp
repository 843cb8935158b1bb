/*
 * Accepts VLESS clients over plain TCP, TLS or REALITY, optionally inside WebSocket or gRPC, and
 * passes their requests to the shared listener handler. New checks the configuration and builds
 * the serve callback before it opens an address. Each connection then goes through the security
 * layer, the HTTP routes if there are some, the optional encryption handshake, and finally
 * Service::NewConnection, which reads the request head and picks the handler call. The user table
 * is filled before the Service is shared as const, so connections read it without a lock.
 */
#include "listener/vless/vless.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/netip/hostport.h"
#include "component/tls/server.h"
#include "context/context.h"
#include "listener/handler/http_server.h"
#include "listener/http/http.h"
#include "log/log.h"
#include "transport/internal/io.h"
#include "transport/socks5/socks5.h"
#include "transport/vless/encryption/common.h"
#include "transport/vless/encryption/handshake.h"
#include "transport/vless/vision.h"
#include "transport/vless/vless.h"

namespace drovane::vless_listener {

namespace vless = transport::vless;
namespace encryption = transport::vless::encryption;
namespace socks5 = transport::socks5;

namespace {

constexpr std::string_view kDefaultInName = "DEFAULT-VLESS";
constexpr std::string_view kRedacted = "<REDACTED>";
constexpr std::string_view kMuxTarget = "v1.mux.cool";

// An empty value stays empty, so the redacted text still shows whether a secret was set.
std::string redactIf(bool redact, const std::string& s) {
  return redact && !s.empty() ? std::string(kRedacted) : s;
}

// Ordered JSON keeps the keys in insertion order, so equal settings give equal text. The redacted
// form masks the secrets it lists and leaves out RealityPrivateKey and kept entirely.
std::string text(const VlessServer& s, bool redact) {
  nlohmann::ordered_json j;
  j["Enable"] = s.Enable;
  j["Listen"] = s.Listen;
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : s.Users)
    users.push_back({{"Username", u.Username}, {"UUID", redactIf(redact, u.UUID)}, {"Flow", u.Flow}});
  j["Users"] = users;
  j["Decryption"] = redactIf(redact, s.Decryption);
  j["WsPath"] = s.WsPath;
  j["XHTTPConfig"] = {{"Path", s.XHTTP.Path}, {"Host", s.XHTTP.Host}, {"Mode", s.XHTTP.Mode}};
  j["GrpcServiceName"] = s.GrpcServiceName;
  j["Certificate"] = s.Certificate;
  j["PrivateKey"] = redactIf(redact, s.PrivateKey);
  j["ClientAuthType"] = s.ClientAuthType;
  j["ClientAuthCert"] = s.ClientAuthCert;
  j["EchKey"] = redactIf(redact, s.EchKey);
  j["AllowInsecure"] = s.AllowInsecure;
  if (!redact) {
    j["RealityPrivateKey"] = s.RealityPrivateKey;
    j["kept"] = s.Kept;
  }
  return j.dump();
}

// The request's destination in SOCKS form; a name that is an IP literal
// becomes that IP.
socks5::Addr targetOf(const vless::DstAddr& d) {
  switch (d.AddrType) {
    case vless::kAtypIPv4: {
      std::array<std::uint8_t, 4> b{};
      std::copy_n(d.Addr.begin(), 4, b.begin());
      return socks5::AddrFromStdAddrPort(netip::Addr::From4(b), d.Port);
    }
    case vless::kAtypIPv6: {
      std::array<std::uint8_t, 16> b{};
      std::copy_n(d.Addr.begin(), 16, b.begin());
      return socks5::AddrFromStdAddrPort(netip::Addr::From16(b).Unmap(), d.Port);
    }
    default: {
      // The first byte of Addr is the length of the name, as NewConnection stored it, so the text
      // starts one byte in.
      const std::string host(d.Addr.begin() + 1, d.Addr.end());
      if (auto ip = netip::Addr::Parse(host)) return socks5::AddrFromStdAddrPort(ip->Unmap(), d.Port);
      return socks5::ParseAddr(netip::JoinHostPort(host, d.Port));
    }
  }
}

// The destination as the address every datagram of command 2 carries.
net::AddrPtr packetAddrOf(const socks5::Addr& target) {
  // An IP target becomes a real UDP address; a domain has none yet and travels as text with its
  // port.
  if (auto ap = target.UDPAddr()) return std::make_shared<netip::UDPAddr>(ap->Addr(), ap->Port());
  return std::make_shared<net::CustomAddr>("udp", target.String(), nullptr);
}

}  // namespace

void Service::UpdateUsers(const std::vector<VlessUser>& users) {
  // Entries are keyed by the mapped UUID, so when two users map to the same one, the later entry
  // wins.
  for (const auto& u : users) users_[utils::UUIDMap(u.UUID)] = {u.Username, u.Flow};
}

// Reads the head piece by piece and takes exactly its bytes from c, so what follows is left for
// the handler. A failure is returned without a reply, and the caller does the refusing. c is the
// stream to read, possibly decrypted; raw is the connection beneath it, which holds the deadline.
Task<Status> Service::NewConnection(net::ConnPtr c, net::ConnPtr raw) const {
  // The 18 bytes are one of version, 16 of UUID and one giving the length of the addons, where
  // zero means there are none.
  std::array<std::uint8_t, 18> head{};
  if (auto st = co_await transport::ReadFull(*c, head); !st) co_return Fail(st.error());
  if (head[0] != vless::kVersion) co_return Fail(Errorf("unknown version: {}", head[0]));
  utils::UUID id;
  std::copy_n(head.begin() + 1, 16, id.bytes.begin());
  vless::Addons addons;
  if (head[17] > 0) {
    std::vector<std::uint8_t> raw_addons(head[17]);
    if (auto st = co_await transport::ReadFull(*c, raw_addons); !st) co_return Fail(st.error());
    auto a = vless::DecodeAddons(raw_addons);
    if (!a) co_return Fail(a.error());
    addons = std::move(*a);
  }
  std::array<std::uint8_t, 4> cmd{};
  // The command is read alone because a mux request has no port or address. Asking for more here
  // would swallow the first bytes of its payload.
  if (auto st = co_await transport::ReadFull(*c, std::span(cmd).first(1)); !st) co_return Fail(st.error());
  // Saved now because the next read reuses cmd for the port and address type.
  const std::uint8_t command = cmd[0];
  vless::DstAddr dst;
  if (command != vless::kCommandMux) {
    if (auto st = co_await transport::ReadFull(*c, std::span(cmd).first(3)); !st) co_return Fail(st.error());
    // The port comes high byte first: 0x01 0xBB gives 256 + 187 = 443.
    dst.Port = static_cast<std::uint16_t>(cmd[0] << 8 | cmd[1]);
    dst.AddrType = cmd[2];
    std::size_t n = 0;
    switch (dst.AddrType) {
      case vless::kAtypIPv4: n = 4; break;
      case vless::kAtypIPv6: n = 16; break;
      case vless::kAtypDomainName: {
        std::array<std::uint8_t, 1> len{};
        if (auto st = co_await transport::ReadFull(*c, len); !st) co_return Fail(st.error());
        // The length byte is kept in front of the name, the layout targetOf expects. For
        // "fwd.test" Addr ends up with 9 bytes, the value 8 and then the 8 letters.
        dst.Addr.push_back(len[0]);
        n = len[0];
        break;
      }
      default:
        co_return Fail(Errorf("unknown address type: {}", dst.AddrType));
    }
    // The offset is 1 for a domain, whose length byte is already stored, and 0 for an IP address.
    const std::size_t at = dst.Addr.size();
    dst.Addr.resize(at + n);
    if (auto st = co_await transport::ReadFull(*c, std::span(dst.Addr).subspan(at)); !st) co_return Fail(st.error());
  }
  const auto user = users_.find(id);
  if (user == users_.end()) co_return Fail(Errorf("unknown UUID: {}", id.String()));
  const std::string& flow = addons.Flow;
  if (!flow.empty() && flow != user->second.flow)
    co_return Fail(Errorf("flow mismatch: expected {}, but got {}", user->second.flow.empty() ? "none" : user->second.flow,
                          flow));
  (void)raw->SetReadDeadline(net::kNoDeadline);
  // The request head is complete and the user accepted, so the deadline set in handleConn has just
  // been lifted; left in place, it would cut off reads on a long-lived stream.
  inbound::Additions extra{inbound::WithInUser(user->second.name)};
  net::ConnPtr conn = vless::NewServerConn(c);
  if (!flow.empty()) {
    // The flow already equals the user's configured one, so this refuses a configured flow that
    // the server does not implement.
    if (flow != vless::kXRV) co_return Fail(Errorf("unknown flow: {}", flow));
    auto v = vless::vision::NewConn(conn, c, id.bytes);
    if (!v) co_return Fail(Errorf("initialize vision: {}", v.error()));
    conn = std::move(*v);
  }
  switch (command) {
    case vless::kCommandTCP:
      co_await handler_.HandleSocket(targetOf(dst), conn, raw, std::move(extra));
      co_return Status{};
    case vless::kCommandUDP: {
      if (!flow.empty()) co_return Fail(Errorf("{} flow does not support UDP", vless::kXRV));
      auto pc = vless::NewPacketConn(conn, packetAddrOf(targetOf(dst)));
      std::string host;
      if (dst.AddrType == vless::kAtypDomainName && !dst.Addr.empty()) host.assign(dst.Addr.begin() + 1, dst.Addr.end());
      co_await handler_.HandlePacketConn(std::move(pc), raw, std::move(extra), std::move(host));
      co_return Status{};
    }
    case vless::kCommandMux:
      // A mux request has no destination of its own, so the handler gets the fixed mux name with
      // port 0.
      co_await handler_.HandleSocket(socks5::ParseAddr(fmt::format("{}:0", kMuxTarget)), conn, raw, std::move(extra));
      co_return Status{};
    // Other command values are parsed like TCP and UDP, address included, and are refused here
    // after the user check.
    default:
      co_return Fail(Errorf("unknown command: {}", command));
  }
}

namespace {

// One client stream from any transport, under the encryption layer when
// there is one: nothing is written back or logged for a refused request.
Task<void> handleConn(std::shared_ptr<const Service> s, encryption::ServerInstancePtr decryption, net::ConnPtr c) {
  (void)c->SetReadDeadline(net::Clock::now() + kRequestTimeout);
  // Without an encryption instance, stream and c are the same connection.
  net::ConnPtr stream = c;
  if (decryption) {
    auto enc = co_await encryption::ServerHandshake(decryption, c);
    if (!enc) {
      log::Debugln("[Vless] encryption handshake from {} failed: {}", c->RemoteAddr() ? c->RemoteAddr()->String() : "",
                   enc.error());
      co_await listener::Refuse(c);
      co_return;
    }
    stream = std::move(*enc);
  }
  auto st = co_await s->NewConnection(stream, c);
  if (!st) {
    // Refuse gets the connection beneath the encryption layer, as it does after a failed
    // handshake.
    co_await listener::Refuse(c);
    co_return;
  }
  (void)stream->Close();
}

class ServerListener final : public Listener {
 public:
  ServerListener(VlessServer cfg, encryption::ServerInstancePtr decryption)
      : cfg_(std::move(cfg)), decryption_(std::move(decryption)) {}
  std::string Config() const override { return cfg_.Redacted(); }
  // The encryption instance goes with the listener: its ticket clean-up ends.
  Status Close() override {
    // The listener closes before the encryption instance, and its status is the one returned.
    auto st = Listener::Close();
    if (decryption_) (void)decryption_->Close();
    return st;
  }

  VlessServer cfg_;
  encryption::ServerInstancePtr decryption_;
};

bool knownXhttpMode(std::string_view m) {
  return m.empty() || m == "auto" || m == "packet-up" || m == "stream-up" || m == "stream-one";
}

}  // namespace

std::string VlessServer::String() const { return text(*this, false); }
std::string VlessServer::Redacted() const { return text(*this, true); }

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const VlessServer& cfg) {
  // The default name applies when the caller gave no additions, and it has to be set before the
  // handler below receives them.
  if (additions.empty())
    additions = {inbound::WithInName(std::string(kDefaultInName)), inbound::WithSpecialRules("")};
  auto service =
      std::make_shared<Service>(listener_handler::ListenerHandler({tunnel, constant::Type::Vless, additions}));
  service->UpdateUsers(cfg.Users);
  auto made = encryption::NewServer(cfg.Decryption);
  // There is no instance to close yet, so this returns directly instead of through fail. A null
  // instance in a successful result means there is no encryption layer.
  if (!made) return Fail(made.error());
  encryption::ServerInstancePtr decryption = std::move(*made);
  // A later failure closes the instance.
  auto fail = [&decryption](Error e) -> Result<ListenerPtr> {
    if (decryption) (void)decryption->Close();
    return Fail(std::move(e));
  };

  auto http = std::make_shared<http_server::Options>();
  if (!cfg.WsPath.empty()) {
    if (Error err = http_server::CheckPattern(cfg.WsPath)) return fail(std::move(err));
    http->WsPath = cfg.WsPath;
  }
  if (!cfg.GrpcServiceName.empty()) http->GrpcPath = http_server::GrpcPath(cfg.GrpcServiceName);
  // The mode is checked first so that an unknown one gets its own message; a known mode that is
  // not empty still ends at the next check.
  if (!knownXhttpMode(cfg.XHTTP.Mode)) return fail(Error::New("unsupported xhttp mode"));
  if (!cfg.XHTTP.Path.empty() || !cfg.XHTTP.Host.empty() || !cfg.XHTTP.Mode.empty())
    return fail(Error::New("xhttp is not available in this build"));
  std::shared_ptr<const Service> shared = service;
  // WebSocket and gRPC share this callback, so the encryption handshake runs inside the HTTP
  // stream, just as it runs directly on a port without routes.
  auto route = [shared, decryption](net::ConnPtr c) { return handleConn(shared, decryption, std::move(c)); };
  if (!http->WsPath.empty()) http->Ws = route;
  if (!http->GrpcPath.empty()) http->Grpc = route;
  // Worked out here because http is moved from before serve is built.
  const bool routes = http->Ws || http->Grpc;

  // The ALPN list depends on the paths in http, so those have to be filled in by now.
  http_listener::InboundTLS tls_opts{cfg.Certificate, cfg.PrivateKey, cfg.ClientAuthType, cfg.ClientAuthCert,
                                     cfg.EchKey, cfg.RealityPrivateKey, http_server::ALPN(*http), &cfg.Reality, tunnel};
  auto tls = http_listener::ListenerSecurity(tls_opts);
  if (!tls) return fail(tls.error());
  // Before any address opens.
  if (!*tls && !decryption && !cfg.AllowInsecure)
    return fail(Error::New("disallow using Vless without any certificates/reality/decryption/allow-insecure config"));
  std::shared_ptr<const http_server::Options> options = std::move(http);

  // The callback holds its own shared references, so the service, options and encryption instance
  // outlive this function.
  auto serve = [shared, decryption, options, routes, tls = *tls](net::ConnPtr raw) -> Task<void> {
    auto c = co_await http_listener::Secure(tls, std::move(raw), "Vless");
    // A null result means the security layer produced no connection, and there is nothing left to
    // serve.
    if (!c) co_return;
    // A port with routes speaks HTTP only.
    if (routes) co_await http_server::ServeConn(std::move(c), options);
    else co_await handleConn(shared, decryption, std::move(c));
  };
  // From here the listener holds the encryption instance and closes it in its own Close, which is
  // why the failure below closes l and does not go through fail.
  auto l = std::make_shared<ServerListener>(cfg, decryption);
  if (auto st = l->ServeTcp(cfg.Listen, std::move(serve), "vless"); !st) {
    (void)l->Close();
    return Fail(st.error());
  }
  return ListenerPtr(std::move(l));
}

}  // namespace drovane::vless_listener
