#pragma once

// The Hysteria2 client: one QUIC connection to the server, authenticated
// by an HTTP/3 request, then a stream per proxied TCP connection and QUIC
// datagrams for UDP sessions. It connects on first use and again when the
// connection breaks. Its work runs on its own executor; callers on other
// executors are carried over and back.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/async/semaphore.h"
#include "common/net/conn.h"
#include "platform/http3/http3.h"
#include "transport/hysteria/core/client.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria/utils/packet_dialer.h"
#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/protocol.h"

namespace drovane::transport::hysteria2 {

namespace quic = platform::quic;
using hysteria::core::UDPConn;
using hysteria::core::UDPConnPtr;

using BrutalFactory = std::function<std::unique_ptr<quic::CongestionControl>(std::uint64_t bps)>;
using BBRHook = std::function<void(const quic::ConnPtr&)>;

inline constexpr std::size_t kDefaultUDPMTU = 1197;
inline constexpr std::size_t kUDPQueue = 1024;

struct ClientConfig {
  std::string ServerAddr;   // "host:port"
  std::string ServerPorts;  // hopping list; empty: none
  // Each connection hops at an interval drawn from [min, max].
  std::chrono::seconds HopIntervalMin{30}, HopIntervalMax{30};
  std::string Auth;
  std::uint64_t BandwidthTx = 0, BandwidthRx = 0;  // bytes/s, 0: not set
  hysteria::obfs::ObfuscatorPtr Obfs;  // Salamander
  std::optional<GeckoSizes> Gecko;     // Gecko over Obfs
  quic::ConnectionConfig QUIC;  // TLS included
  BrutalFactory Brutal;
  BBRHook BBR;
  std::size_t UDPMTU = kDefaultUDPMTU;
};

// What the client chose for its own sending, after the server's answer.
enum class SendControl { kBBR, kBrutal };
// The client side of the bandwidth negotiation: Brutal at the returned
// rate, or BBR (rate 0).
std::pair<SendControl, std::uint64_t> ClientSendRate(std::uint64_t tx, const AuthResponse& r);

// The addresses of QUIC connections as ours; a stream's full reads.
net::AddrPtr NetAddrOf(const quic::PeerAddress& a);
ReadFullFunc StreamReader(quic::StreamPtr s);

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Executor ex, ClientConfig c);
  ~Client();
  // A stream to addr ("host:port") through the server; fails with the
  // server's message when it refuses.
  Task<Result<net::ConnPtr>> DialTCP(std::string addr, hysteria::utils::PacketDialerPtr dialer);
  Task<Result<UDPConnPtr>> ListenUDP(hysteria::utils::PacketDialerPtr dialer);
  // Final: later dials fail with "closed".
  Status CloseWithError(std::string reason);

  Executor executor() const { return ex_; }
  quic::ConnPtr session() const { return conn_; }
  bool UDPEnabled() const { return udpEnabled_; }

  struct udpSession;
  using sessionMap = std::unordered_map<std::uint32_t, std::shared_ptr<udpSession>>;

 private:
  Task<Status> connect(hysteria::utils::PacketDialerPtr dialer);
  Task<Result<quic::ConnPtr>> ensure(hysteria::utils::PacketDialerPtr dialer, bool fresh);
  Task<void> receiveLoop(quic::ConnPtr c, std::shared_ptr<sessionMap> map);
  Task<Result<net::ConnPtr>> dialTCP(std::string addr, hysteria::utils::PacketDialerPtr dialer);
  Task<Result<UDPConnPtr>> listenUDP(hysteria::utils::PacketDialerPtr dialer);

  Executor ex_;
  ClientConfig c_;
  AsyncSemaphore mu_;
  std::atomic<bool> closed_{false};
  quic::ConnPtr conn_;
  std::shared_ptr<http3::Connection> h3_;
  std::shared_ptr<sessionMap> sessions_;
  std::uint32_t nextSession_ = 1;
  bool udpEnabled_ = false;
};

}  // namespace drovane::transport::hysteria2
