/*
 * Turns one option record into a reusable transport layer and runs its steps for a connection. The
 * option's network text selects a table row, which decides whether streams come from a tunnel
 * pool, what is filled in beforehand and which coroutine wraps the raw stream. Building parses the
 * TLS extras, creates a pool if the row wants one, then fixes the derived settings in a const
 * layer. A connection then takes DialRaw followed by Wrap; the pooled row does its TLS inside the
 * pool's own dial, so its Wrap changes nothing.
 */
#include "adapter/outbound/stream_layer.h"

#include <optional>
#include <utility>

#include "common/netip/hostport.h"
#include "common/utils/kind_table.h"
#include "component/http/http.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/http.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace drovane::outbound {

namespace {

// Returns a reference into o, so the option must outlive the use of the result.
const std::string& tlsHost(const StreamLayerOption& o) { return o.ServerName.empty() ? o.Server : o.ServerName; }

}  // namespace

// A transport: whether its streams come from a tunnel pool, what it fills
// in the option, and its step over the raw stream.
struct StreamLayer::Transports {
  // A row with pooled set needs a StreamPool when the layer is built. A null prepare means the
  // option is taken as it stands.
  struct Row {
    bool pooled = false;
    void (*prepare)(StreamLayerOption& o) = nullptr;
    WrapStep wrap = nullptr;
  };

  // "network" texts, compared exactly; any other text is TCP with TLS
  // where asked.
  static const utils::KindTable<Row>& Table() {
    static const utils::KindTable<Row> table = {
        {"ws", {false, nullptr, &ws}},
        {"http", {false, nullptr, &http}},
        {"h2",
         {false,
          [](StreamLayerOption& o) {
            // Runs on the option before the layer takes it over, so the h2 step finds at least one
            // host.
            if (o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host = {kH2PlaceholderHost};
          },
          &h2}},
        // The pool's transports carry the TLS.
        {"grpc", {true, nullptr, &pooled}},
    };
    return table;
  }

  // Also the step for an unlisted network. Without TLS tls_step hands c back, which leaves bare
  // TCP.
  static Task<Result<net::ConnPtr>> plain(const StreamLayer& l, Context::Ptr ctx, net::ConnPtr c) {
    co_return co_await l.tls_step(std::move(ctx), std::move(c), l.option_.TLSOpts.ALPN);
  }

  static Task<Result<net::ConnPtr>> pooled(const StreamLayer&, Context::Ptr, net::ConnPtr c) { co_return c; }

  // Does not go through tls_step: the TLS settings travel inside ws_, which New fills for this
  // network, so the dereference below relies on that.
  static Task<Result<net::ConnPtr>> ws(const StreamLayer& l, Context::Ptr ctx, net::ConnPtr c) {
    // A bad pin or key pair ends the step before any byte is sent.
    if (l.ws_->TLSConfig) {
      // Only the error matters here; the converted config is dropped.
      if (auto std_cfg = l.ws_->TLSConfig->ToStdConfig(); !std_cfg) co_return Fail(std_cfg.error());
    }
    co_return co_await transport::vmess::StreamWebsocketConn(std::move(ctx), std::move(c), *l.ws_);
  }

  static Task<Result<net::ConnPtr>> http(const StreamLayer& l, Context::Ptr ctx, net::ConnPtr c) {
    const auto& o = l.option_;
    // A failed TLS step returns its error as it is, before any HTTP settings are built.
    auto t = co_await l.tls_step(ctx, std::move(c), o.TLSOpts.ALPN);
    if (!t) co_return t;
    transport::vmess::HTTPConfig h;
    h.Method = o.HTTPOpts.Method;
    h.Host = l.host_;
    h.Path = o.HTTPOpts.Path;
    h.Headers = o.HTTPOpts.Headers;
    co_return transport::vmess::StreamHTTPConn(std::move(*t), std::move(h));
  }

  static Task<Result<net::ConnPtr>> h2(const StreamLayer& l, Context::Ptr ctx, net::ConnPtr c) {
    const auto& o = l.option_;
    std::vector<std::string> alpn{"h2"};
    // The final true also sets TransportALPN to h2. With TLS off the list is ignored and HTTP/2
    // runs over the bare stream.
    auto t = co_await l.tls_step(ctx, std::move(c), std::move(alpn), true);
    if (!t) co_return t;
    transport::vmess::H2Config h;
    h.Hosts = o.HTTP2Opts.Host;
    h.Path = o.HTTP2Opts.Path;
    co_return co_await transport::vmess::StreamH2Conn(std::move(ctx), std::move(*t), std::move(h));
  }
};

Result<std::shared_ptr<transport::gun::Pool>> NewGrpcPool(const StreamLayerOption& o,
                                                          std::shared_ptr<const RealityConfig> reality,
                                                          std::shared_ptr<const ECHConfig> ech,
                                                          std::shared_ptr<constant::Dialer> dialer) {
  const std::string addr = netip::JoinHostPort(o.Server, static_cast<std::uint16_t>(o.Port));
  // Stays empty without TLS, and the dial below reads that as the sign to return the raw
  // connection.
  std::optional<transport::vmess::TLSConfig> tls_cfg;
  if (o.TLS) {
    tls_cfg = TLSSettings(o.TLSOpts, tlsHost(o), {"h2"}, std::move(ech), std::move(reality));
    tls_cfg->TransportALPN = {"h2"};
    // Once for the pool; a pair that does not load fails just below.
    (void)tls_cfg->LoadKeyPair();
    // Converted once now so that bad settings fail the construction instead of the first dial.
    if (auto built = tls_cfg->ToStdConfig(); !built) return Fail(built.error());
  }
  // A coroutine lambda reads its captures through the closure object, so the closure must stay
  // alive until a running dial has finished.
  auto dial = [dialer = std::move(dialer), addr, tls_cfg](Context::Ptr ctx) -> Task<Result<net::ConnPtr>> {
    auto raw = co_await dialer->DialContext(ctx, "tcp", addr);
    if (!raw) co_return Fail(Errorf("{} connect error: {}", addr, raw.error().text()));
    if (!tls_cfg) co_return *raw;
    auto c = co_await transport::vmess::StreamTLSConn(ctx, *raw, *tls_cfg);
    if (!c) {
      // The raw connection was opened here and the pool never sees it on failure, so it is closed
      // here, except for errors that LeftToFallback accepts.
      if (!transport::vmess::LeftToFallback(c.error())) (void)(*raw)->Close();
      co_return Fail(c.error());
    }
    if (!tls_cfg->Reality) {
      if (Error err = transport::gun::CheckALPN(*c)) {
        (void)(*c)->Close();
        co_return Fail(err);
      }
    }
    co_return *c;
  };
  const auto& g = o.GrpcOpts;
  // Host falls back to the address with its port: server a.example and port 443 give
  // a.example:443, while a set ServerName is used without a port.
  transport::gun::Config cfg{.ServiceName = g.GrpcServiceName,
                  .UserAgent = g.GrpcUserAgent,
                  .Host = o.ServerName.empty() ? addr : o.ServerName,
                  .PingInterval = g.PingInterval};
  // The pool itself runs one connection when all three limits are 0.
  return std::make_shared<transport::gun::Pool>(std::move(dial), std::move(cfg), g.MaxConnections, g.MinStreams,
                                                g.MaxStreams);
}

// The callable shares ownership, so a layer holding it keeps the pool object alive.
StreamPool StreamPoolOf(std::shared_ptr<transport::gun::Pool> pool) {
  return [pool = std::move(pool)](Context::Ptr ctx) { return pool->Open(std::move(ctx)); };
}

Result<StreamLayerPtr> NewKindStreamLayer(StreamLayerOption option, std::shared_ptr<constant::Dialer> dialer,
                                          std::shared_ptr<transport::gun::Pool>* grpc) {
  auto reality = Parse(option.TLSOpts.RealityOpts);
  if (!reality) return Fail(reality.error());
  auto ech = Parse(option.TLSOpts.ECHOpts);
  if (!ech) return Fail(ech.error());
  StreamPool pool;
  // For a pooled network grpc must not be null, since the new pool is stored through it. For the
  // others *grpc is left untouched and dialer goes unused.
  if (const auto* row = StreamLayer::Transports::Table().Find(option.Network); row && row->pooled) {
    // Passes copies of the parsed settings, because the layer built below takes the originals.
    auto p = NewGrpcPool(option, *reality, *ech, std::move(dialer));
    if (!p) return Fail(p.error());
    *grpc = std::move(*p);
    pool = StreamPoolOf(*grpc);
  }
  return StreamLayer::New(std::move(option), std::move(*reality), std::move(*ech), std::move(pool));
}

Result<StreamLayerPtr> StreamLayer::New(StreamLayerOption option, std::shared_ptr<const RealityConfig> reality,
                                        std::shared_ptr<const ECHConfig> ech, StreamPool pool) {
  const auto* row = Transports::Table().Find(option.Network);
  if (row && row->pooled && !pool)
    return Fail(Errorf("{}: the gRPC transport is not available in this build", option.Network));
  // Must come before option is moved into the layer, as must the address and host taken from it
  // below.
  if (row && row->prepare) row->prepare(option);
  std::shared_ptr<StreamLayer> s(new StreamLayer());
  s->wrap_ = row ? row->wrap : &Transports::plain;
  s->addr_ = netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port));
  s->host_ = option.Server;
  s->option_ = std::move(option);
  s->reality_ = std::move(reality);
  s->ech_ = std::move(ech);
  s->pool_ = std::move(pool);
  if (s->option_.TLS) {
    // The client key pair once for every dial; one that does not load is
    // left for each dial to load and fail on.
    auto t = outbound::TLSSettings(s->option_.TLSOpts.Cert, {});
    // On failure key_pair_ keeps its default value, and building the layer still succeeds.
    if (t.LoadKeyPair()) s->key_pair_ = std::move(t.KeyPair);
  }
  // Comes last because it reads option_, host_, ech_ and key_pair_ through TLSSettings.
  if (s->option_.Network == "ws") s->ws_ = s->websocketSettings();
  return StreamLayerPtr(std::move(s));
}

Task<Result<net::ConnPtr>> StreamLayer::DialRaw(Context::Ptr ctx, std::shared_ptr<constant::Dialer> dialer) const {
  if (pool_) co_return co_await pool_(ctx);
  co_return co_await dialer->DialContext(std::move(ctx), "tcp", addr_);
}

transport::vmess::TLSConfig StreamLayer::TLSSettings(std::vector<std::string> alpn) const {
  // The qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  auto t = outbound::TLSSettings(option_.TLSOpts, tlsHost(option_), std::move(alpn), ech_, reality_);
  // Hands over the pair loaded in New, so a dial need not load it again.
  t.KeyPair = key_pair_;
  return t;
}

transport::vmess::WebsocketConfig StreamLayer::websocketSettings() const {
  const auto& o = option_;
  transport::vmess::WebsocketConfig ws;
  ws.Host = o.WSHost.empty() ? host_ : o.WSHost;
  // Port 0 leaves the config's own default in place.
  if (o.Port != 0) ws.Port = std::to_string(o.Port);
  ws.Path = o.WSOpts.Path;
  ws.MaxEarlyData = o.WSOpts.MaxEarlyData;
  ws.EarlyDataHeaderName = o.WSOpts.EarlyDataHeaderName;
  ws.V2rayHttpUpgrade = o.WSOpts.V2rayHttpUpgrade;
  ws.V2rayHttpUpgradeFastOpen = o.WSOpts.V2rayHttpUpgradeFastOpen;
  std::string host_header;
  for (const auto& [name, value] : o.WSOpts.Headers) {
    // Names that differ only in case meet under one key, so x-a and X-A give one entry with two
    // values. For Host, the last value visited becomes the TLS name candidate below.
    const auto canon = http::CanonicalHeaderKey(name);
    if (canon == "Host") host_header = value;
    ws.Headers[canon].push_back(value);
  }
  if (o.TLS) {
    // REALITY is not used under a WebSocket.
    std::vector<std::string> alpn = o.WSALPN.empty() ? std::vector<std::string>{"http/1.1"} : o.WSALPN;
    auto t = TLSSettings(std::move(alpn));
    t.Reality = nullptr;
    t.Host = !o.ServerName.empty() ? o.ServerName : !host_header.empty() ? host_header : host_;
    ws.TLS = true;
    ws.TLSConfig = std::move(t);
  }
  return ws;
}

Task<Result<net::ConnPtr>> StreamLayer::tls_step(Context::Ptr ctx, net::ConnPtr c, std::vector<std::string> alpn,
                                                 bool h2) const {
  // Lets the callers above run this step unconditionally; alpn and h2 have no effect then.
  if (!option_.TLS) co_return c;
  auto t = TLSSettings(std::move(alpn));
  if (h2) t.TransportALPN = {"h2"};
  co_return co_await transport::vmess::StreamTLSConn(std::move(ctx), std::move(c), t);
}

// The step holds a reference to this layer across its suspensions, so the caller must keep the
// layer alive until the task ends.
Task<Result<net::ConnPtr>> StreamLayer::Wrap(Context::Ptr ctx, net::ConnPtr c) const {
  co_return co_await wrap_(*this, std::move(ctx), std::move(c));
}

}  // namespace drovane::outbound
