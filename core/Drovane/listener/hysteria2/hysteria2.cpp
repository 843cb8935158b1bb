#include "listener/hysteria2/hysteria2.h"

#include <openssl/crypto.h>
#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/sockopt/sockopt.h"
#include "common/utils/bandwidth.h"
#include "component/ca/keypair.h"
#include "component/http/reverse_proxy.h"
#include "component/tls/server.h"
#include "constant/path/path.h"
#include "listener/handler/handler.h"
#include "listener/serve.h"
#include "log/log.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/conns/udp/obfs.h"
#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/salamander.h"
#include "transport/hysteria2/server.h"
#include "transport/socks5/socks5.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/common/quic.h"

namespace drovane::hysteria2_listener {

namespace hy2 = transport::hysteria2;
namespace quic = platform::quic;
namespace http3 = platform::http3;

Listener::~Listener() = default;

// Empty and zero settings are left out, so the text shows what was configured and not the defaults
// New fills in. The enable, listen, certificate and private-key entries are written whatever they
// hold, and ordered_json keeps the order of insertion.
std::string Hysteria2Server::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  if (!Users.empty()) j["users"] = Users;
  if (!Obfs.empty()) j["obfs"] = Obfs;
  if (!ObfsPassword.empty()) j["obfs-password"] = ObfsPassword;
  if (ObfsMinPacketSize) j["obfs-min-packet-size"] = ObfsMinPacketSize;
  if (ObfsMaxPacketSize) j["obfs-max-packet-size"] = ObfsMaxPacketSize;
  j["certificate"] = Certificate;
  j["private-key"] = PrivateKey;
  if (!ClientAuthType.empty()) j["client-auth-type"] = ClientAuthType;
  if (!ClientAuthCert.empty()) j["client-auth-cert"] = ClientAuthCert;
  if (!EchKey.empty()) j["ech-key"] = EchKey;
  if (MaxIdleTime) j["max-idle-time"] = MaxIdleTime;
  if (!ALPN.empty()) j["alpn"] = ALPN;
  if (!Up.empty()) j["up"] = Up;
  if (!Down.empty()) j["down"] = Down;
  if (IgnoreClientBandwidth) j["ignore-client-bandwidth"] = true;
  if (!Masquerade.empty()) j["masquerade"] = Masquerade;
  if (CWND) j["cwnd"] = CWND;
  if (!BBRProfile.empty()) j["bbr-profile"] = BBRProfile;
  if (UdpMTU) j["udp-mtu"] = UdpMTU;
  if (!MuxOption.empty()) j["mux-option"] = MuxOption;
  if (InitialStreamReceiveWindow) j["initial-stream-receive-window"] = InitialStreamReceiveWindow;
  if (MaxStreamReceiveWindow) j["max-stream-receive-window"] = MaxStreamReceiveWindow;
  if (InitialConnectionReceiveWindow) j["initial-connection-receive-window"] = InitialConnectionReceiveWindow;
  if (MaxConnectionReceiveWindow) j["max-connection-receive-window"] = MaxConnectionReceiveWindow;
  return j.dump();
}

namespace {

// Used only when the caller of New passes no additions of its own.
constexpr std::string_view kDefaultInName = "DEFAULT-HYSTERIA2";

// Returns the certificate and key as PEM text, whichever way they were given: neither set makes a
// fresh random pair, so each call then yields a different certificate. Setting just one of the two
// does not take that path.
Result<std::pair<std::string, std::string>> loadPems(const std::string& cert, const std::string& key) {
  if (cert.empty() && key.empty()) {
    auto fresh = ca::NewRandomTLSKeyPair(ca::KeyPairTypeRSA);
    if (!fresh) return Fail(fresh.error());
    return std::pair{fresh->Certificate, fresh->PrivateKey};
  }
  // Only the error matters here: the loader itself is dropped, and the PEM text is found again
  // below.
  auto loader = ca::NewTLSKeyPairLoader(cert, key);
  if (!loader) return Fail(loader.error());
  // Values that parse as a key pair are inline PEM and are returned as they stand. Anything else
  // is taken as two paths, resolved by constant::Path and read once, so a file changed later does
  // not reach a running listener.
  if (ca::Certificate::ParseKeyPair(cert, key)) return std::pair{cert, key};
  const auto& paths = constant::Path();
  auto read = [](const std::string& path) -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(Errorf("open {}: no such file", path));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto c = read(paths.Resolve(cert));
  if (!c) return Fail(c.error());
  auto k = read(paths.Resolve(key));
  if (!k) return Fail(k.error());
  return std::pair{std::move(*c), std::move(*k)};
}

// Passwords found by a keyed digest (no timing of the map's compare on
// the secret itself), confirmed by a constant-time compare.
class userTable {
 public:
  // The key has to be filled before the first digest, since every entry is stored under it. Two
  // users with one password share a digest and the later one replaces the earlier: with a and b
  // both using "x", Find("x") returns "b", as the map is walked in name order.
  explicit userTable(const std::map<std::string, std::string>& users) {
    randombytes_buf(key_, sizeof key_);
    for (const auto& [name, password] : users) byDigest_[digest(password)] = {password, name};
  }
  // Gives the user's name for a password, or nullopt when no entry matches. The name later travels
  // with the connection as its inbound user.
  std::optional<std::string> Find(std::string_view password) const {
    auto it = byDigest_.find(digest(password));
    if (it == byDigest_.end()) return std::nullopt;
    const auto& [pw, name] = it->second;
    // The sizes are compared first because CRYPTO_memcmp reads pw.size() bytes from both sides and
    // would run past the end of a shorter input.
    if (pw.size() != password.size() || CRYPTO_memcmp(pw.data(), password.data(), pw.size()) != 0) return std::nullopt;
    return name;
  }

 private:
  // The result is 32 raw bytes held in a string, zero bytes included, and serves only as a map
  // key. It is valid for this table alone, because key_ is random for each one.
  std::string digest(std::string_view s) const {
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(s.data()), s.size(), key_, sizeof key_);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  }
  unsigned char key_[32];
  std::unordered_map<std::string, std::pair<std::string, std::string>> byDigest_;
};

// The file masquerade: files under root only, never through ".." or a
// link that leads out of it.
http3::Connection::Handler fileMasquerade(std::string root) {
  // The root must already be resolved by realpath, as New does, or the prefix test below would not
  // match. It is held by the handler object and not by the coroutine's frame, so the handler has
  // to outlive the answers in progress.
  return [root](http3::StreamPtr s, http3::Request r) -> Task<void> {
    // Query and fragment play no part in finding the file: "/a.html?x=1" looks up "/a.html".
    std::string path = r.path.substr(0, r.path.find_first_of("?#"));
    bool bad = path.empty() || path[0] != '/';
    // Walks the segments between slashes, with at resting on the slash before each. For "/a/../b"
    // it sees "a", then "..", and stops there. A zero byte is refused too, since realpath takes a
    // C string and would see a shorter path than the one checked.
    for (std::size_t at = 0; !bad && at < path.size();) {
      const auto next = path.find('/', at + 1);
      const std::string seg = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      if (seg == ".." || seg.find('\0') != std::string::npos) bad = true;
      at = next == std::string::npos ? path.size() : next;
    }
    std::string body;
    int status = 404;
    if (!bad) {
      std::string full = root + path;
      // A path ending in a slash asks for the directory's index page, so "/" becomes root +
      // "/index.html".
      if (!full.empty() && full.back() == '/') full += "index.html";
      // Resolves links before the containment test. A null result, as for a missing file, leaves
      // the status at 404.
      char* real = ::realpath(full.c_str(), nullptr);
      if (real) {
        const std::string rp(real);
        ::free(real);
        // The character after the prefix must be a slash. With root "/srv/www", the path
        // "/srv/www-old/x" also begins with the root, but its next character is "-", so it stays a
        // 404.
        if (rp.compare(0, root.size(), root) == 0 && (rp.size() == root.size() || rp[root.size()] == '/')) {
          std::ifstream in(rp, std::ios::binary);
          if (in) {
            std::ostringstream o;
            o << in.rdbuf();
            body = o.str();
            status = 200;
          }
        }
      }
    }
    http3::Response resp{status, {{"content-length", std::to_string(body.size())}}};
    // An empty body ends the stream together with the headers, which is why CloseWrite further
    // down is called only for a body that has bytes.
    if (!co_await s->Respond(resp, body.empty())) co_return;
    // Sends pieces of 16 KiB at most: 40,000 bytes go out as 16,384, 16,384 and 7,232. A failed
    // write gives up on the rest.
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, body.size() - at);
      if (!co_await s->Write(http3::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()) + at, n))) co_return;
    }
    if (!body.empty()) (void)s->CloseWrite();
  };
}

// A request's body as the reverse proxy reads it.
class h3Body final : public http::Reader {
 public:
  explicit h3Body(http3::StreamPtr s) : s_(std::move(s)) {}
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    auto r = co_await s_->Read(p);
    if (!r) co_return net::IoResult{0, Error::New(r.error().text)};
    // A stream read of zero bytes is the end of the request body, and the proxy's reader expects
    // that as kEOF.
    if (*r == 0) co_return net::IoResult{0, kEOF};
    co_return net::IoResult{*r, {}};
  }

 private:
  http3::StreamPtr s_;
};

// Callers pass true to Respond along with this, so the stream ends with the headers.
http3::Response emptyAnswer(int status) {
  http3::Response r;
  r.status = status;
  r.headers.push_back(http3::Field{"content-length", "0"});
  return r;
}

// Methods for which a missing content-length is read as no body at all.
bool bodilessMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "DELETE" || m == "TRACE";
}

// The reverse-proxy masquerade: the upstream's answer, 502 with an empty
// body when none comes, 400 for what cannot be put on the wire.
http3::Connection::Handler proxyMasquerade(std::shared_ptr<http::ReverseProxy> proxy) {
  // The request is rebuilt for the proxy, sent with RoundTrip, and the answer copied back piece by
  // piece. Once there is a response, its Body is closed on each way out of the coroutine.
  return [proxy](http3::StreamPtr s, http3::Request r) -> Task<void> {
    http::ProxyRequest req;
    req.Method = r.method;
    req.Target = r.path;
    req.Host = r.authority;
    bool lengthSeen = false;
    for (auto& [name, value] : r.headers) {
      if (name == "content-length") {
        // Fewer than 19 digits keeps stoll clear of overflow, as a signed 64-bit value holds any
        // 18-digit number. A sign, a blank or an empty value gets 400. A repeated header passes if
        // it agrees: 5 and 5 go through, 5 and 6 are refused.
        const bool digits = !value.empty() && value.size() < 19 &&
                            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || (lengthSeen && std::to_string(req.ContentLength) != value)) {
          const http3::Response bad = emptyAnswer(400);
          (void)co_await s->Respond(bad, true);
          co_return;
        }
        req.ContentLength = std::stoll(value);
        lengthSeen = true;
        // The length travels as a number in ContentLength, so the header itself is not copied into
        // req.Header.
        continue;
      }
      // The authority from the request wins; a host header fills in only when that is empty. The
      // header is forwarded in either case.
      if (name == "host" && req.Host.empty()) req.Host = value;
      req.Header.emplace_back(name, value);
    }
    // A GET without a length is sent with no body, while a GET announcing 5 bytes keeps its body
    // reader.
    if (!lengthSeen && bodilessMethod(req.Method)) req.ContentLength = 0;
    if (req.ContentLength != 0) req.Body = std::make_shared<h3Body>(s);
    auto resp = co_await proxy->RoundTrip(std::move(req));
    if (!resp) {
      const http3::Response failed = emptyAnswer(resp.error().is(http::kMalformedRequest) ? 400 : 502);
      (void)co_await s->Respond(failed, true);
      co_return;
    }
    http3::Response out{resp->StatusCode, {}};
    for (auto& [n, v] : resp->Header) out.headers.push_back(http3::Field{n, v});
    // An answer to HEAD may carry a content-length but no body, so the stream must end with the
    // headers whatever that length says.
    const bool empty = resp->ContentLength == 0 || r.method == "HEAD";
    if (!co_await s->Respond(out, empty)) {
      (void)resp->Body->Close();
      co_return;
    }
    if (empty) {
      (void)resp->Body->Close();
      co_return;
    }
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto n = co_await resp->Body->Read(buf);
      // Bytes are written before the error is looked at, because one read may return the last data
      // together with kEOF.
      if (n.n > 0 && !co_await s->Write(http3::ByteView(buf.data(), n.n))) break;
      if (n.err.is(kEOF)) {
        (void)s->CloseWrite();
        break;
      }
      // A reset, unlike CloseWrite, lets the client tell a cut-off answer from a complete one.
      if (n.err) {
        // The upstream broke off: so does this answer.
        s->Reset(http3::H3_INTERNAL_ERROR);
        break;
      }
    }
    (void)resp->Body->Close();
  };
}

// The addresses of a UDP session, for the shared handler's records.
class rawAddrs final : public net::Conn {
 public:
  rawAddrs(Executor ex, net::AddrPtr l, net::AddrPtr r) : ex_(std::move(ex)), l_(std::move(l)), r_(std::move(r)) {}
  Executor executor() const override { return ex_; }
  // No data passes through this object: the datagrams use the packet connection handed over beside
  // it. Reads and writes report the end at once, and deadlines and Close do nothing.
  Task<net::IoResult> Read(std::span<std::uint8_t>) override { co_return net::IoResult{0, kEOF}; }
  Task<net::IoResult> Write(std::span<const std::uint8_t>) override { co_return net::IoResult{0, kEOF}; }
  Status Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return l_; }
  net::AddrPtr RemoteAddr() const override { return r_; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
  net::AddrPtr l_, r_;
};

// Owns what New started. Its vectors have no lock: they are filled while New runs and only read
// after that.
class hy2Listener final : public Listener {
 public:
  explicit hy2Listener(Hysteria2Server cfg) : cfg_(std::move(cfg)) {}
  ~hy2Listener() override { (void)Close(); }
  Status Close() override {
    // The exchange makes a second call return at once, which happens when the destructor follows
    // an explicit Close.
    if (closed_.exchange(true)) return {};
    for (auto& s : servers_) s->Close();
    if (proxy_) proxy_->CloseIdle();
    // Comes last, after the servers and the proxy have been told to close, so that WaitQueued runs
    // with those closes already issued.
    for (auto& ex : executors_) listener::WaitQueued(ex);
    return {};
  }
  Hysteria2Server Config() const override { return cfg_; }
  std::vector<std::string> AddrList() const override { return addrs_; }

  Hysteria2Server cfg_;
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<hy2::Server>> servers_;
  std::shared_ptr<http::ReverseProxy> proxy_;
  std::vector<Executor> executors_;
  std::vector<std::string> addrs_;
};

}  // namespace

// Every setting is checked before the first socket is opened, so a configuration error returns
// with nothing to undo. Only a failed bind in the loop at the end needs a clean-up.
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const Hysteria2Server& cfg) {
  if (additions.empty()) additions = {inbound::WithInName(std::string(kDefaultInName)), inbound::WithSpecialRules("")};
  auto handler = std::make_shared<listener_handler::ListenerHandler>(
      listener_handler::ListenerConfig{tunnel, constant::Type::Hysteria2, additions});

  auto pems = loadPems(cfg.Certificate, cfg.PrivateKey);
  if (!pems) return Fail(pems.error());
  const tls::ClientAuthPolicy clientAuth = tls::ClientAuthPolicyOf(cfg.ClientAuthType, !cfg.ClientAuthCert.empty());
  ca::CertPoolPtr clientCAs;
  // Without verify in the policy the pool stays null, and the certificate callback below takes
  // that as leave to accept any chain.
  if (clientAuth.verify) {
    auto pool = ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return Fail(pool.error());
    clientCAs = *pool;
  }
  // Refused outright, since ignoring the key would start a listener without the ECH that was asked
  // for.
  if (!cfg.EchKey.empty()) return Fail(Error::New("ECH keys on inbound TLS are not available in this build"));

  transport::hysteria::obfs::ObfuscatorPtr obfs;
  std::optional<hy2::GeckoSizes> gecko;
  if (!cfg.Obfs.empty()) {
    if (cfg.ObfsPassword.empty()) return Fail(Error::New("missing obfs password"));
    if (cfg.Obfs != "salamander" && cfg.Obfs != "gecko") return Fail(Errorf("unknown obfs type: {}", cfg.Obfs));
  }

  http3::Connection::Handler masquerade;
  std::shared_ptr<http::ReverseProxy> reverseProxy;
  if (!cfg.Masquerade.empty()) {
    const auto colon = cfg.Masquerade.find("://");
    if (colon == std::string::npos || colon == 0)
      return Fail(Errorf("parse masquerade URL: parse {:?}: missing protocol scheme", cfg.Masquerade));
    const std::string scheme = cfg.Masquerade.substr(0, colon);
    if (scheme == "file") {
      std::string dir = cfg.Masquerade.substr(colon + 3);
      // Resolved once at start, giving fileMasquerade the link-free root it compares against. The
      // directory therefore has to exist already.
      char* real = ::realpath(dir.c_str(), nullptr);
      if (!real) return Fail(Errorf("masquerade directory {}: not found", dir));
      std::string root(real);
      ::free(real);
      masquerade = fileMasquerade(std::move(root));
    } else if (scheme == "http" || scheme == "https") {
      auto proxy = http::ReverseProxy::New(cfg.Masquerade, tunnel);
      if (!proxy) return Fail(Errorf("parse masquerade URL: {}", proxy.error().text()));
      masquerade = proxyMasquerade(*proxy);
      // Kept besides the handler so that Close can drop the proxy's idle upstream connections.
      reverseProxy = *proxy;
    } else {
      return Fail(Errorf("unknown masquerade URL scheme: {}", scheme));
    }
  }
  if (cfg.RealmEnable) return Fail(Error::New("hysteria2 realm is not available in this build"));

  if (cfg.Obfs == "gecko") {
    auto sizes = hy2::NewGeckoSizes(cfg.ObfsMinPacketSize, cfg.ObfsMaxPacketSize);
    if (!sizes) return Fail(sizes.error());
    gecko = *sizes;
  }
  // Reached for both types, so choosing gecko sets obfs as well as gecko and the socket gets both
  // wrappers.
  if (!cfg.Obfs.empty()) {
    // Gecko runs inside Salamander with the same password.
    auto s = hy2::SalamanderObfuscator::New(cfg.ObfsPassword);
    if (!s) return Fail(s.error());
    obfs = *s;
  }

  quic::ConnectionConfig q;
  q.tls.server = true;
  q.tls.cert_pem = pems->first;
  q.tls.key_pem = pems->second;
  q.tls.alpn = cfg.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg.ALPN;
  q.tls.request_client_cert = clientAuth.request;
  q.tls.require_client_cert = clientAuth.require;
  if (clientAuth.request) {
    // Asked for and, by the policy, judged against the authorities or not.
    q.tls.verify = [clientCAs](const std::vector<quic::Bytes>& chain) -> std::expected<void, std::string> {
      if (!clientCAs) return {};
      std::vector<ca::Der> ders(chain.begin(), chain.end());
      if (Error e = tls::VerifyClient(*clientCAs, ders)) return std::unexpected(e.text());
      return {};
    };
  }
  // Zero in the configuration means the default: 8 MiB for a stream and 20 MiB for a connection,
  // initial and maximum alike.
  q.initial_stream_window = cfg.InitialStreamReceiveWindow ? cfg.InitialStreamReceiveWindow : 8'388'608;
  q.max_stream_window = cfg.MaxStreamReceiveWindow ? cfg.MaxStreamReceiveWindow : 8'388'608;
  q.initial_connection_window = cfg.InitialConnectionReceiveWindow ? cfg.InitialConnectionReceiveWindow : 20'971'520;
  q.max_connection_window = cfg.MaxConnectionReceiveWindow ? cfg.MaxConnectionReceiveWindow : 20'971'520;
  // MaxIdleTime counts milliseconds; zero or a negative value gives 30 seconds. The keep-alive
  // every 10 seconds fits well inside that default.
  q.max_idle_timeout = static_cast<quic::Duration>(cfg.MaxIdleTime > 0 ? cfg.MaxIdleTime : 30'000) * quic::kMillisecond;
  q.keep_alive_period = 10'000 * quic::kMillisecond;
  q.max_incoming_streams = hy2::kMaxIncomingStreams;
  q.enable_datagrams = true;

  hy2::ServerConfig sc;
  // This copies q, so a change to q below this line would not reach the servers.
  sc.QUIC = q;
  sc.BandwidthTx = utils::StringToBps(cfg.Up);
  sc.BandwidthRx = utils::StringToBps(cfg.Down);
  sc.IgnoreClientBandwidth = cfg.IgnoreClientBandwidth;
  sc.UDPMTU = cfg.UdpMTU == 0 ? hy2::kDefaultUDPMTU : static_cast<std::size_t>(cfg.UdpMTU);
  auto users = std::make_shared<userTable>(cfg.Users);
  // The table is shared by every server made from sc, and the captured pointer keeps it alive for
  // as long as the callback exists.
  sc.Authenticate = [users](std::string_view a) { return users->Find(a); };
  sc.HandleTCP = [handler](net::ConnPtr conn, std::string addr, std::string user) {
    const auto ex = conn->executor();
    // The callback returns while the coroutine still runs, so the inner lambda captures nothing
    // and takes its values as parameters, which are stored in the coroutine frame. Captures would
    // die with the temporary lambda.
    spawn(
        ex,
        [](std::shared_ptr<listener_handler::ListenerHandler> handler, net::ConnPtr conn, std::string addr,
           std::string user) -> Task<void> {
          auto target = transport::socks5::ParseAddr(addr);
          // An address that does not parse has nowhere to go, so the stream is closed without
          // reaching the tunnel.
          if (target.empty()) {
            (void)conn->Close();
            co_return;
          }
          inbound::Additions extra;
          extra.push_back(inbound::WithInUser(std::move(user)));
          co_await handler->HandleSocket(target, conn, conn, std::move(extra));
        }(handler, std::move(conn), std::move(addr), std::move(user)),
        "hysteria2 stream handoff");
  };
  sc.HandleUDP = [handler](net::PacketConnPtr pc, std::string user, net::AddrPtr remote) {
    const auto ex = pc->executor();
    spawn(
        ex,
        [](std::shared_ptr<listener_handler::ListenerHandler> handler, net::PacketConnPtr pc, std::string user,
           net::AddrPtr remote) -> Task<void> {
          // The client's address comes from the QUIC side and not from the packet connection, so
          // rawAddrs carries it to the handler next to pc.
          auto raw = std::make_shared<rawAddrs>(pc->executor(), pc->LocalAddr(), std::move(remote));
          inbound::Additions extra;
          extra.push_back(inbound::WithInUser(std::move(user)));
          co_await handler->HandlePacketConn(pc, raw, std::move(extra));
        }(handler, std::move(pc), std::move(user), std::move(remote)),
        "hysteria2 udp handoff");
  };
  sc.Masquerade = masquerade;
  sc.Brutal = [](std::uint64_t bps) -> std::unique_ptr<quic::CongestionControl> {
    return transport::hysteria::congestion::NewBrutalSender(bps);
  };
  // Zero stands for the default window of 32.
  const int cwnd = cfg.CWND == 0 ? 32 : cfg.CWND;
  sc.BBR = [cwnd, profile = cfg.BBRProfile](const quic::ConnPtr& c) {
    transport::tuic::common::SetCongestionController(*c, "bbr", cwnd, profile);
  };
  sc.Debug = [](const std::string& line) { log::Debugln("{}", line); };

  auto l = std::make_shared<hy2Listener>(cfg);
  l->proxy_ = reverseProxy;
  for (const auto& addr : listener::SplitAddresses(cfg.Listen)) {
    const auto ex = io_pool().next();
    auto pc = inbound::ListenPacket(ex, "udp", addr);
    // Servers on earlier addresses may already be running at this point. If the second of two
    // addresses cannot be bound, Close stops the first and New fails as a whole.
    if (!pc) {
      (void)l->Close();
      return Fail(pc.error());
    }
    if (auto st = sockopt::UDPReuseaddr(**pc); !st) log::Warnln("Failed to Reuse UDP Address: {}", st.error());
    // Records the address actually bound, so a configured port 0 shows up as the port the system
    // picked.
    l->addrs_.push_back((*pc)->LocalAddr() ? (*pc)->LocalAddr()->String() : addr);
    net::PacketConnPtr p = *pc;
    if (obfs) p = std::make_shared<transport::hysteria::conns::ObfsUDPConn>(p, obfs);
    if (gecko) p = std::make_shared<hy2::GeckoConn>(p, *gecko, hy2::kSalamanderSaltLen);
    auto server = hy2::Server::New(transport::tuic::common::PathOf(p), sc);
    l->servers_.push_back(server);
    l->executors_.push_back(ex);
    // The server is passed by value into the coroutine, which keeps it alive until Serve returns
    // even if the listener goes first.
    spawn(ex, [](std::shared_ptr<hy2::Server> s) -> Task<void> { co_await s->Serve(); }(server), "hysteria2 serve");
  }
  return ListenerPtr(std::move(l));
}

}  // namespace drovane::hysteria2_listener
