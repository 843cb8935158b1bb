// Proxy parsing: a configuration entry to a proxy, by its "type".

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "adapter/parser.h"
#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/anytls.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/hysteria2.h"
#include "adapter/outbound/mux_wrapper.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/tuic.h"
#include "adapter/outbound/tailscale.h"
#include "adapter/outbound/wireguard.h"
#include "common/structure/fields.h"
#include "common/structure/structure.h"

namespace drovane::adapter {

namespace {

// The multiplexing block an entry may carry; read so that a malformed one
// is reported, and so that a request for it is refused rather than
// silently dropped while no multiplexer is built in.
struct BrutalOption {
  bool Enabled = false;
  // Passed on as text. The decoder does not judge the rates, so a bad one comes back as an error
  // of NewMuxWrapper.
  std::string Up, Down;
};
STRUCTURE_DECLARE(BrutalOption);
// With omitempty a key may be absent; without it the decoder reports the field as unset.
STRUCTURE_FIELDS(BrutalOption, STRUCTURE_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
                 STRUCTURE_FIELD(Up, R"(proxy:"up,omitempty")"), STRUCTURE_FIELD(Down, R"(proxy:"down,omitempty")"))

struct MuxWrapperOption {
  // Carries the decoder's tags for the fields that ParseProxyWith copies into
  // outbound::MuxWrapperOption.
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
};
STRUCTURE_DECLARE(MuxWrapperOption);
STRUCTURE_FIELDS(MuxWrapperOption, STRUCTURE_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
                 STRUCTURE_FIELD(Protocol, R"(proxy:"protocol,omitempty")"),
                 STRUCTURE_FIELD(MaxConnections, R"(proxy:"max-connections,omitempty")"),
                 STRUCTURE_FIELD(MinStreams, R"(proxy:"min-streams,omitempty")"),
                 STRUCTURE_FIELD(MaxStreams, R"(proxy:"max-streams,omitempty")"),
                 STRUCTURE_FIELD(Padding, R"(proxy:"padding,omitempty")"),
                 STRUCTURE_FIELD(Statistic, R"(proxy:"statistic,omitempty")"),
                 STRUCTURE_FIELD(OnlyTcp, R"(proxy:"only-tcp,omitempty")"),
                 STRUCTURE_FIELD(BrutalOpts, R"(proxy:"brutal-opts,omitempty")"))

}  // namespace

// One decoder serves the option records and the smux block. Weak typing lets the text "42" fill an
// integer, and the rewriter lets interface_name reach the field tagged interface-name.
const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  return d;
}

// The "type" text is compared exactly.
const KindTable& ProxyKinds() {
  using namespace outbound;
  // Built on first use, so it does not depend on the initialisation order of other files.
  // ProxyTypes takes its names from here, so a new row shows up there too.
  static const KindTable table = {
      {"direct", Kind<DirectOption>(&NewDirectWithOption)},
      {"reject", Kind<RejectOption>(&NewRejectWithOption)},
      {"dns", Kind<DnsOption>(&NewDnsWithOption)},
      {"http", Kind<HttpOption>(&NewHttp)},
      {"socks5", Kind<Socks5Option>(&NewSocks5)},
      {"ss", Kind<ShadowSocksOption>(&NewShadowSocks)},
      {"trojan", Kind<TrojanOption>(&NewTrojan)},
      {"vmess", Kind<VmessOption>(&NewVmess)},
      {"vless", Kind<VlessOption>(&NewVless)},
      {"hysteria", Kind<HysteriaOption>(&NewHysteria)},
      {"hysteria2", Kind<Hysteria2Option>(&NewHysteria2)},
      {"tuic", Kind<TuicOption>(&NewTuic)},
      {"anytls", Kind<AnyTLSOption>(&NewAnyTLS)},
      {"wireguard", Kind<WireGuardOption>(&NewWireGuard)},
      {"tailscale", Kind<TailscaleOption>(&NewTailscale)},
  };
  return table;
}

ProxyOption WithTunnelForAPI(std::function<std::shared_ptr<constant::Proxy>(const std::string& name)> tunnel) {
  // Applying the option copies tunnel out of the lambda and leaves it intact, so one option can be
  // used for many entries.
  return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

std::vector<std::string> ProxyTypes() {
  auto out = ProxyKinds().Kinds();
  // Sorted so that the result does not depend on the order the table yields.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::shared_ptr<constant::Proxy>> ParseProxy(const structure::Value& mapping,
                                                    const std::vector<ProxyOption>& options) {
  return ParseProxyWith(ProxyKinds(), mapping, options);
}

// Runs in a fixed order: find the type, apply the options, build the adapter, wrap it if smux asks
// for that, then hand it to a proxy. Before the adapter exists an error simply returns; after that
// the adapter has to be closed first.
Result<std::shared_ptr<constant::Proxy>> ParseProxyWith(const KindTable& table, const structure::Value& mapping,
                                                        const std::vector<ProxyOption>& options) {
  // Find is called only on a map. An entry that is no map, one without a type and one whose type
  // is the number 5 all give the same error.
  const structure::Value* type = mapping.IsMap() ? mapping.Find("type") : nullptr;
  if (type == nullptr || !type->IsString()) return Fail(Error::New("missing type"));
  proxyOption api;
  // Must come before the constructor, which copies these values into the option record ahead of
  // decoding. Options run in order, so a later one for the same field wins.
  for (const auto& apply : options) apply(api);

  const Constructor* make = table.Find(type->AsString());
  if (!make) return Fail(Errorf("unsupport proxy type: {}", type->AsString()));
  auto built = (*make)(mapping, api);
  if (!built) return Fail(built.error());
  outbound::ProxyAdapterPtr adapter = std::move(*built);

  // A smux value that is not a map is ignored, not refused.
  if (const structure::Value* smux = mapping.Find("smux"); smux != nullptr && smux->IsMap()) {
    MuxWrapperOption mux;
    // Decoded before enabled is looked at, so a malformed block fails the entry even if it would
    // not have switched multiplexing on.
    Error err = ProxyDecoder().Decode(*smux, &mux);
    if (!err && mux.Enabled) {
      // Filled by position: the order here has to follow the fields of outbound::MuxWrapperOption.
      const outbound::MuxWrapperOption o{mux.Enabled, mux.Protocol, mux.MaxConnections, mux.MinStreams,
                                         mux.MaxStreams, mux.Padding, mux.Statistic, mux.OnlyTcp,
                                         {mux.BrutalOpts.Enabled, mux.BrutalOpts.Up, mux.BrutalOpts.Down}};
      // adapter is passed without a move, so it is still held here and can be closed below if
      // wrapping fails.
      auto wrapped = outbound::NewMuxWrapper(o, adapter);
      if (wrapped) adapter = std::move(*wrapped);
      else err = wrapped.error();
    }
    if (err) {
      // Built but never handed out: released here, with its resources.
      (void)adapter->Close();
      return Fail(err);
    }
  }

  // The closing layer goes outermost, over the multiplexer if there is one, so dropping the proxy
  // closes the whole stack. Repeated closes reach the adapter once.
  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(adapter)));
}

}  // namespace drovane::adapter
