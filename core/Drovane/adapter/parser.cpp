// Proxy parsing: a configuration entry to a proxy, by its "type".

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "adapter/parser.h"
#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "adapter/outbound/trojan.h"
#include "common/structure/fields.h"
#include "common/structure/structure.h"

namespace drovane::adapter {

namespace {

// The multiplexing block an entry may carry; read so that a malformed one
// is reported, and so that a request for it is refused rather than
// silently dropped while no multiplexer is built in.
struct MuxWrapperOption {
  bool Enabled = false;
  std::string Protocol;
};
STRUCTURE_DECLARE(MuxWrapperOption);
STRUCTURE_FIELDS(MuxWrapperOption, STRUCTURE_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
                 STRUCTURE_FIELD(Protocol, R"(proxy:"protocol,omitempty")"))

}  // namespace

const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  return d;
}

// The "type" text is compared exactly.
const KindTable& ProxyKinds() {
  static const KindTable table = {
      {"direct", Kind<outbound::DirectOption>([](const outbound::DirectOption& o) -> Result<outbound::ProxyAdapterPtr> {
         return outbound::NewDirectWithOption(o);
       })},
      {"reject", Kind<outbound::RejectOption>([](const outbound::RejectOption& o) -> Result<outbound::ProxyAdapterPtr> {
         return outbound::NewRejectWithOption(o);
       })},
      {"dns", Kind<outbound::DnsOption>([](const outbound::DnsOption& o) -> Result<outbound::ProxyAdapterPtr> {
         return outbound::NewDnsWithOption(o);
       })},
      {"ss", Kind<outbound::ShadowSocksOption>(
                 [](const outbound::ShadowSocksOption& o) -> Result<outbound::ProxyAdapterPtr> {
                   auto ss = outbound::NewShadowSocks(o);
                   if (!ss) return Fail(ss.error());
                   return outbound::ProxyAdapterPtr(std::move(*ss));
                 })},
      {"vless", Kind<outbound::VlessOption>([](const outbound::VlessOption& o) -> Result<outbound::ProxyAdapterPtr> {
         auto v = outbound::NewVless(o);
         if (!v) return Fail(v.error());
         return outbound::ProxyAdapterPtr(std::move(*v));
       })},
      {"socks5", Kind<outbound::Socks5Option>([](const outbound::Socks5Option& o) -> Result<outbound::ProxyAdapterPtr> {
         auto s = outbound::NewSocks5(o);
         if (!s) return Fail(s.error());
         return outbound::ProxyAdapterPtr(std::move(*s));
       })},
      {"http", Kind<outbound::HttpOption>([](const outbound::HttpOption& o) -> Result<outbound::ProxyAdapterPtr> {
         auto h = outbound::NewHttp(o);
         if (!h) return Fail(h.error());
         return outbound::ProxyAdapterPtr(std::move(*h));
       })},
      {"vmess", Kind<outbound::VmessOption>([](const outbound::VmessOption& o) -> Result<outbound::ProxyAdapterPtr> {
         auto v = outbound::NewVmess(o);
         if (!v) return Fail(v.error());
         return outbound::ProxyAdapterPtr(std::move(*v));
       })},
      {"trojan", Kind<outbound::TrojanOption>([](const outbound::TrojanOption& o) -> Result<outbound::ProxyAdapterPtr> {
         auto t = outbound::NewTrojan(o);
         if (!t) return Fail(t.error());
         return outbound::ProxyAdapterPtr(std::move(*t));
       })},
  };
  return table;
}

ProxyOption WithTunnelForAPI(std::function<std::shared_ptr<constant::Proxy>(const std::string& name)> tunnel) {
  return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

std::vector<std::string> ProxyTypes() {
  std::vector<std::string> out;
  for (const auto& [name, make] : ProxyKinds()) out.push_back(name);
  return out;
}

Result<std::shared_ptr<constant::Proxy>> ParseProxy(const structure::Value& mapping,
                                                    const std::vector<ProxyOption>& options) {
  return ParseProxyWith(ProxyKinds(), mapping, options);
}

Result<std::shared_ptr<constant::Proxy>> ParseProxyWith(const KindTable& table, const structure::Value& mapping,
                                                        const std::vector<ProxyOption>& options) {
  const structure::Value* type = mapping.IsMap() ? mapping.Find("type") : nullptr;
  if (type == nullptr || !type->IsString()) return Fail(Error::New("missing type"));
  proxyOption api;
  for (const auto& apply : options) apply(api);

  auto row = table.find(type->AsString());
  if (row == table.end()) return Fail(Errorf("unsupport proxy type: {}", type->AsString()));
  auto built = row->second(mapping, api);
  if (!built) return Fail(built.error());
  outbound::ProxyAdapterPtr adapter = std::move(*built);

  if (const structure::Value* smux = mapping.Find("smux"); smux != nullptr && smux->IsMap()) {
    MuxWrapperOption mux;
    Error err = ProxyDecoder().Decode(*smux, &mux);
    if (!err && mux.Enabled) err = Errorf("smux: stream multiplexing is not available in this build");
    if (err) {
      // Built but never handed out: released here, with its resources.
      (void)adapter->Close();
      return Fail(err);
    }
  }

  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(adapter)));
}

}  // namespace drovane::adapter
