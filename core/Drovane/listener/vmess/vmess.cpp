#include "listener/vmess/vmess.h"

#include <nlohmann/json.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/tls/server.h"
#include "context/context.h"
#include "listener/handler/handler.h"
#include "listener/handler/http_server.h"
#include "listener/http/http.h"
#include "listener/serve.h"
#include "log/log.h"
#include "ntp/time.h"
#include "transport/socks5/socks5.h"
#include "transport/vmess/server.h"

namespace drovane::vmess_listener {

namespace vmess = transport::vmess;
namespace socks5 = transport::socks5;

namespace {

constexpr std::string_view kDefaultInName = "DEFAULT-VMESS";
constexpr std::string_view kRedacted = "<REDACTED>";
// The destination of the mux command, as the handler knows it.
constexpr std::string_view kMuxTarget = "v1.mux.cool";

std::string text(const VmessServer& s, bool redact) {
  nlohmann::ordered_json j;
  j["Enable"] = s.Enable;
  j["Listen"] = s.Listen;
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : s.Users)
    users.push_back({{"Username", u.Username}, {"UUID", redact ? std::string(kRedacted) : u.UUID}, {"AlterID", u.AlterID}});
  j["Users"] = users;
  j["WsPath"] = s.WsPath;
  j["GrpcServiceName"] = s.GrpcServiceName;
  j["Certificate"] = s.Certificate;
  j["PrivateKey"] = redact && !s.PrivateKey.empty() ? std::string(kRedacted) : s.PrivateKey;
  j["ClientAuthType"] = s.ClientAuthType;
  j["ClientAuthCert"] = s.ClientAuthCert;
  j["EchKey"] = redact && !s.EchKey.empty() ? std::string(kRedacted) : s.EchKey;
  if (!redact) j["kept"] = s.Kept;
  return j.dump();
}

socks5::Addr targetOf(const vmess::ServerRequest& req) {
  if (req.Command == vmess::kCommandMux) return socks5::ParseAddr(fmt::format("{}:0", kMuxTarget));
  if (!req.Target.Host.empty()) return socks5::ParseAddr(fmt::format("{}:{}", req.Target.Host, req.Target.Port));
  return socks5::AddrFromStdAddrPort(req.Target.IP, req.Target.Port);
}

struct Serving {
  listener_handler::ListenerHandler handler;
  vmess::ServicePtr service;
};

// One stream: the VMess header within its time, then the handler.
Task<void> handleConn(std::shared_ptr<const Serving> s, net::ConnPtr c, inbound::Additions extra) {
  (void)c->SetReadDeadline(net::Clock::now() + kRequestTimeout);
  auto req = co_await s->service->Accept(c);
  if (!req) {
    log::Debugln("[VMess] {} refused: {}", c->RemoteAddr() ? c->RemoteAddr()->String() : "", req.error());
    co_await listener::Refuse(std::move(c));
    co_return;
  }
  (void)c->SetReadDeadline(net::kNoDeadline);
  if (!req->User.empty()) extra.push_back(inbound::WithInUser(req->User));
  if (req->Packets) {
    co_await s->handler.HandlePacketConn(std::move(req->Packets), c, std::move(extra), req->Target.Host);
    co_return;
  }
  co_await s->handler.HandleSocket(targetOf(*req), std::move(req->Stream), c, std::move(extra));
}

class ServerListener final : public Listener {
 public:
  explicit ServerListener(VmessServer cfg) : cfg_(std::move(cfg)) {}
  std::string Config() const override { return cfg_.Redacted(); }

  VmessServer cfg_;
};

}  // namespace

std::string VmessServer::String() const { return text(*this, false); }
std::string VmessServer::Redacted() const { return text(*this, true); }

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const VmessServer& cfg) {
  if (additions.empty())
    additions = {inbound::WithInName(std::string(kDefaultInName)), inbound::WithSpecialRules("")};
  std::vector<vmess::ServerUser> users;
  bool legacy = false;
  for (const auto& u : cfg.Users) {
    users.push_back({u.Username, u.UUID, u.AlterID});
    legacy = legacy || u.AlterID > 0;
  }
  auto service = vmess::Service::New(std::move(users), [] {
    return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  });
  if (!service) return Fail(service.error());
  if (legacy)
    log::Warnln("Vmess listener {} accepts the legacy alterId header, which is unauthenticated and replayable",
                cfg.Listen);

  auto http = std::make_shared<http_server::Options>();
  if (!cfg.WsPath.empty()) {
    if (Error err = http_server::CheckPattern(cfg.WsPath)) return Fail(std::move(err));
    http->WsPath = cfg.WsPath;
  }
  if (!cfg.GrpcServiceName.empty()) http->GrpcPath = http_server::GrpcPath(cfg.GrpcServiceName);
  auto mux = listener_handler::MuxServiceOptions(cfg.Mux.Padding, cfg.Mux.Brutal, cfg.Mux.Up, cfg.Mux.Down);
  if (!mux) return Fail(mux.error());
  auto serving = std::make_shared<Serving>(Serving{
      listener_handler::ListenerHandler({tunnel, constant::Type::Vmess, additions, *mux}), std::move(*service)});
  // Streams of the HTTP routes take the server's additions.
  auto route = [serving](net::ConnPtr c) { return handleConn(serving, std::move(c), {}); };
  if (!http->WsPath.empty()) http->Ws = route;
  if (!http->GrpcPath.empty()) http->Grpc = route;
  const bool routes = http->Ws || http->Grpc;

  http_listener::InboundTLS tls_opts{cfg.Certificate, cfg.PrivateKey, cfg.ClientAuthType, cfg.ClientAuthCert,
                                     cfg.EchKey, cfg.RealityPrivateKey, http_server::ALPN(*http), &cfg.Reality, tunnel};
  auto tls = http_listener::ListenerSecurity(tls_opts);
  if (!tls) return Fail(tls.error());
  std::shared_ptr<const http_server::Options> options = std::move(http);

  auto serve = [serving, options, routes, tls = *tls](net::ConnPtr raw) -> Task<void> {
    auto c = co_await http_listener::Secure(tls, std::move(raw), "VMess");
    if (!c) co_return;
    // A port with routes speaks HTTP only.
    if (routes) co_await http_server::ServeConn(std::move(c), options);
    else co_await handleConn(serving, std::move(c), {});
  };
  auto l = std::make_shared<ServerListener>(cfg);
  if (auto st = l->ServeTcp(cfg.Listen, std::move(serve), "vmess"); !st) {
    (void)l->Close();
    return Fail(st.error());
  }
  return ListenerPtr(std::move(l));
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto u = listener_handler::ParseUserURL(text);
  if (!u) return Fail(u.error());
  return VmessURL{std::move(u->Listen), std::move(u->User), std::move(u->Password)};
}

}  // namespace drovane::vmess_listener
