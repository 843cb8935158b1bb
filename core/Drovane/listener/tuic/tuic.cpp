/*
 * Turns one settings record into running TUIC servers. New prepares the shared handler, the TLS
 * texts and the QUIC limits once, puts them in one option record, then opens a UDP socket and a
 * protocol server for each listen address, both on one executor of the io pool. Relayed streams go
 * from the server's callback to the handler on another thread, while UDP packets go straight to
 * the tunnel. The listener holds the servers and their executors; closing it closes the servers
 * first and waits on the executors afterwards.
 */
#include "listener/tuic/tuic.h"

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/sockopt/sockopt.h"
#include "common/utils/uuid.h"
#include "component/ca/keypair.h"
#include "constant/path/path.h"
#include "listener/handler/handler.h"
#include "listener/serve.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"
#include "transport/tuic/common/quic.h"
#include "transport/tuic/server.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"

namespace drovane::tuic_listener {

namespace tuic = transport::tuic;
namespace quic = platform::quic;

Listener::~Listener() = default;

// The ordered JSON type keeps the keys in the order written here, so equal settings give equal
// text. It prints raw values, not defaults: an idle time of 0 and one of 15000 differ here
// although New runs both alike.
std::string TuicServer::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  if (!Token.empty()) j["token"] = Token;
  if (!Users.empty()) {
    nlohmann::ordered_json u = nlohmann::ordered_json::object();
    // A repeated user name keeps its first place but takes the last password.
    for (const auto& [k, v] : Users) u[k] = v;
    j["users"] = u;
  }
  j["certificate"] = Certificate;
  j["private-key"] = PrivateKey;
  if (!ClientAuthType.empty()) j["client-auth-type"] = ClientAuthType;
  if (!ClientAuthCert.empty()) j["client-auth-cert"] = ClientAuthCert;
  j["ech-key"] = EchKey;
  if (!CongestionController.empty()) j["congestion-controller"] = CongestionController;
  if (MaxIdleTime) j["max-idle-time"] = MaxIdleTime;
  if (AuthenticationTimeout) j["authentication-timeout"] = AuthenticationTimeout;
  if (!ALPN.empty()) j["alpn"] = ALPN;
  if (MaxUdpRelayPacketSize) j["max-udp-relay-packet-size"] = MaxUdpRelayPacketSize;
  if (MaxDatagramFrameSize) j["max-datagram-frame-size"] = MaxDatagramFrameSize;
  if (CWND) j["cwnd"] = CWND;
  if (!BBRProfile.empty()) j["bbr-profile"] = BBRProfile;
  // Goes in as a JSON string, with its quotes escaped, not as a nested object.
  if (!MuxOption.empty()) j["mux-option"] = MuxOption;
  return j.dump();
}

namespace {

constexpr std::string_view kDefaultInName = "DEFAULT-TUIC";

// The PEM texts of a pair given inline or as files; both empty: a fresh
// self-signed pair.
Result<std::pair<std::string, std::string>> loadPems(const std::string& cert, const std::string& key) {
  // Only when both are empty; one alone goes on to the loader. Each call makes a new pair, so a
  // client that pins the certificate's fingerprint has to be given the new one after a restart.
  if (cert.empty() && key.empty()) {
    auto fresh = ca::NewRandomTLSKeyPair(ca::KeyPairTypeRSA);
    if (!fresh) return Fail(fresh.error());
    return std::pair{fresh->Certificate, fresh->PrivateKey};
  }
  // The loader checks the pair (and the paths) the way every server does.
  auto loader = ca::NewTLSKeyPairLoader(cert, key);
  // The loader serves only as a check here; the texts themselves are fetched below.
  if (!loader) return Fail(loader.error());
  // Strings that parse as a pair are the PEM texts themselves; otherwise both are taken as paths.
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

class tuicListener final : public Listener {
 public:
  explicit tuicListener(TuicServer cfg) : cfg_(std::move(cfg)) {}
  ~tuicListener() override { (void)Close(); }

  Status Close() override {
    // The first caller does the work and later ones return at once, which lets the destructor call
    // this again after an explicit Close, as on New's error paths.
    if (closed_.exchange(true)) return {};
    for (auto& s : servers_) (void)s->Close();
    // Comes after the loop above, so that no wait starts while another server of this listener is
    // still open.
    for (auto& ex : executors_) listener::WaitQueued(ex);
    return {};
  }
  TuicServer Config() const override { return cfg_; }
  std::vector<std::string> AddrList() const override { return addrs_; }
  std::vector<std::shared_ptr<platform::quic::Conn>> QuicConns() const override {
    std::vector<std::shared_ptr<platform::quic::Conn>> out;
    for (const auto& s : servers_) {
      auto c = s->QuicConns();
      out.insert(out.end(), c.begin(), c.end());
    }
    return out;
  }

  // Kept as given, before New fills in defaults, so Config() shows 0 where a default is in use.
  TuicServer cfg_;
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<tuic::Server>> servers_;
  std::vector<Executor> executors_;
  std::vector<std::string> addrs_;
};

}  // namespace

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const TuicServer& cfg) {
  // Done before the handler and the UDP callback copy the list, so both carry the default name.
  if (additions.empty()) additions = {inbound::WithInName(std::string(kDefaultInName)), inbound::WithSpecialRules("")};
  auto handler = std::make_shared<listener_handler::ListenerHandler>(
      listener_handler::ListenerConfig{tunnel, constant::Type::Tuic, additions});

  // TLS.
  auto pems = loadPems(cfg.Certificate, cfg.PrivateKey);
  if (!pems) return Fail(pems.error());
  // Refused instead of ignored: otherwise the server would start without the client check that the
  // settings ask for.
  if (!cfg.ClientAuthType.empty() || !cfg.ClientAuthCert.empty())
    return Fail(Error::New("client certificates on TUIC inbound are not available in this build"));
  if (!cfg.EchKey.empty()) return Fail(Error::New("ECH keys on inbound TLS are not available in this build"));

  const int idle = cfg.MaxIdleTime == 0 ? 15000 : cfg.MaxIdleTime;
  const int auth_timeout = cfg.AuthenticationTimeout == 0 ? 1000 : cfg.AuthenticationTimeout;

  quic::ConnectionConfig q;
  q.tls.server = true;
  q.tls.cert_pem = pems->first;
  q.tls.key_pem = pems->second;
  q.tls.alpn = cfg.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg.ALPN;
  // The cast comes before the multiplication, so the product is computed in the duration type and
  // not in int.
  q.max_idle_timeout = static_cast<quic::Duration>(idle) * quic::kMillisecond;
  q.max_incoming_streams = q.max_incoming_uni_streams = tuic::Server::kMaxStreams;
  q.enable_datagrams = true;
  // Flow control in bytes: a stream starts at 1.5 MiB and may grow to 15 MiB, the whole connection
  // from about 6.4 MiB to 64 MiB.
  q.initial_stream_window = 1'572'864;
  q.max_stream_window = 15'728'640;
  q.initial_connection_window = 6'710'886;
  q.max_connection_window = 67'108'864;

  // UDP sizes: both versions' relay header with an IPv6 address is 27 bytes.
  const int overhead = static_cast<int>(cfg.Token.empty() ? tuic::v5::PacketOverhead : tuic::v4::V4PacketOverhead);
  const int cwnd = cfg.CWND == 0 ? 32 : cfg.CWND;
  int max_udp = cfg.MaxUdpRelayPacketSize == 0 ? 1500 : cfg.MaxUdpRelayPacketSize;
  // The cap applies to the packet with its header. The default gives 1500 + 27 = 1527, cut to
  // 1400, which leaves 1373 for the packet; a setting of 1200 gives 1227 and stays 1200.
  const int frame = std::min(max_udp + overhead, 1400);
  max_udp = frame - overhead;

  tuic::ServerOption opt;
  opt.HandleTcpFn = [handler](net::ConnPtr conn, std::vector<std::uint8_t> target,
                              inbound::Additions extra) -> Error {
    // The stream's target is dialled, and its socket served, on another io
    // thread than the QUIC connection's: the relay then hands the bytes
    // between the two threads, and the connection's thread keeps to QUIC.
    const Executor ex = io_pool().nextOther(conn->executor());
    // The coroutine lambda captures nothing and takes all it needs as parameters by value: those
    // live in the coroutine's frame, while captures would go with the temporary lambda.
    spawn(
        ex,
        [](std::shared_ptr<listener_handler::ListenerHandler> handler, net::ConnPtr conn,
           std::vector<std::uint8_t> target, inbound::Additions extra) -> Task<void> {
          co_await handler->HandleSocket(transport::socks5::Addr(target), conn, conn, std::move(extra));
        }(handler, std::move(conn), std::move(target), std::move(extra)),
        "tuic stream handoff");
    // Means only that the stream was handed over; a failed dial is not reported through this
    // value.
    return {};
  };
  opt.HandleUdpFn = [tunnel, additions](std::vector<std::uint8_t> target, std::shared_ptr<constant::UDPPacket> packet,
                                        std::span<const inbound::Addition> extra) -> Error {
    // The connection's additions after the listener's, as one list would
    // apply them, without copying the listener's for every datagram.
    auto metadata = inbound::NewPacket(transport::socks5::Addr(std::move(target)), *packet, constant::Type::Tuic, additions);
    inbound::ApplyAdditions(*metadata, extra);
    // The packet is moved away only here, since the metadata above is built from it.
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
    return {};
  };
  opt.QuicConfig = q;
  opt.CongestionController = cfg.CongestionController;
  opt.AuthenticationTimeout = std::chrono::milliseconds(auth_timeout);
  opt.MaxUdpRelayPacketSize = max_udp;
  opt.CWND = cwnd;
  opt.BBRProfile = cfg.BBRProfile;
  for (const auto& t : cfg.Token) opt.Tokens.push_back(tuic::v4::GenTKN(t));
  for (const auto& [key, password] : cfg.Users) {
    auto id = utils::UUID::Parse(key);
    if (!id) {
      // Never under the all-zero UUID, where several would collide.
      log::Warnln("[TUIC] users key {} is not a UUID, skipped", key);
      continue;
    }
    // Keyed by the parsed UUID, so two spellings of one UUID share an entry and the last password
    // stands.
    opt.Users[*id] = password;
  }

  // Made before the first socket, so that an error at a later address can close what the earlier
  // ones opened.
  auto l = std::make_shared<tuicListener>(cfg);
  for (const auto& addr : listener::SplitAddresses(cfg.Listen)) {
    const auto ex = io_pool().next();
    auto pc = inbound::ListenPacket(ex, "udp", addr);
    if (!pc) {
      (void)l->Close();
      return Fail(pc.error());
    }
    if (auto st = sockopt::UDPReuseaddr(**pc); !st) log::Warnln("Failed to Reuse UDP Address: {}", st.error());
    // The socket's own address comes first, so a configured port 0 shows as the port the system
    // chose.
    l->addrs_.push_back((*pc)->LocalAddr() ? (*pc)->LocalAddr()->String() : addr);
    auto path = tuic::common::PathOf(*pc);
    auto server = tuic::Server::NewServer(opt, path);
    if (!server) {
      // No server has taken charge of this path, so closing the listener would not reach it.
      path->Close();
      (void)l->Close();
      return Fail(server.error());
    }
    // Server and executor are stored before Serve is started, so Close finds both.
    l->servers_.push_back(*server);
    l->executors_.push_back(ex);
    // The coroutine holds its own reference, which keeps the server alive until Serve returns. New
    // does not wait for it.
    spawn(
        ex, [](std::shared_ptr<tuic::Server> s) -> Task<void> { (void)co_await s->Serve(); }(*server),
        "tuic serve");
  }
  return ListenerPtr(std::move(l));
}

}  // namespace drovane::tuic_listener
