#pragma once

// The Hysteria v1 client: proxied TCP streams and UDP sessions over one
// QUIC connection, opened on first use and again when it breaks. All its
// work runs on its own executor; callers on other executors are carried
// over and back.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/chan.h"
#include "common/async/semaphore.h"
#include "common/net/conn.h"
#include "platform/quic/endpoint.h"
#include "transport/hysteria/core/frag.h"
#include "transport/hysteria/core/protocol.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria/utils/packet_dialer.h"

namespace drovane::transport::hysteria::core {

namespace quic = platform::quic;

// Close codes on the QUIC connection.
inline constexpr std::uint64_t closeErrorCodeGeneric = 0;
inline constexpr std::uint64_t closeErrorCodeProtocol = 1;
inline constexpr std::uint64_t closeErrorCodeAuth = 2;

inline constexpr std::chrono::seconds protocolTimeout{10};
inline constexpr std::size_t udpMessageChanSize = 1024;

using CongestionFactory = std::function<std::unique_ptr<quic::CongestionControl>(std::uint64_t bps)>;

struct ClientSettings {
  std::string serverAddr;   // "host:port"
  std::string serverPorts;  // port list for hopping; empty for none
  std::string protocol;     // "", "udp" or "wechat-video"
  std::uint64_t sendBPS = 0, recvBPS = 0;
  std::vector<std::uint8_t> auth;
  CongestionFactory congestionFactory;
  obfs::ObfuscatorPtr obfuscator;
  // TLS included; datagrams on.
  quic::ConnectionConfig quicConfig;
  std::chrono::steady_clock::duration hopInterval = std::chrono::seconds(10);
  bool fastOpen = false;
};

// A UDP session: payloads with "host:port" texts.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  struct Message {
    std::vector<std::uint8_t> data;
    std::string addr;
    Error err;
  };
  // The next message; "closed" once the session is.
  virtual Task<Message> ReadFrom() = 0;
  virtual Task<Status> WriteTo(std::span<const std::uint8_t> p, std::string addr) = 0;
  virtual Status Close() = 0;
  virtual net::AddrPtr LocalAddr() const = 0;
  virtual Executor executor() const = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Executor ex, ClientSettings s);
  ~Client();

  // A stream to host:port through the server. With fast open it returns
  // before the server has answered; its first read checks the answer.
  Task<Result<net::ConnPtr>> DialTCP(std::string host, std::uint16_t port, utils::PacketDialerPtr dialer);
  Task<Result<UDPConnPtr>> DialUDP(utils::PacketDialerPtr dialer);
  // Final: later dials fail with "closed". Closes the connection with code 0.
  Status Close();

  Executor executor() const { return ex_; }
  // The connection in use, if any (for tests).
  quic::ConnPtr session() const { return quicSession_; }

  struct udpSession;
  using sessionMap = std::unordered_map<std::uint32_t, std::shared_ptr<udpSession>>;

 private:
  Task<Result<net::ConnPtr>> dialTCP(std::string host, std::uint16_t port, utils::PacketDialerPtr dialer);
  Task<Result<UDPConnPtr>> dialUDP(utils::PacketDialerPtr dialer);
  Task<Status> connectToServer(utils::PacketDialerPtr dialer);
  struct opened {
    quic::ConnPtr conn;
    quic::StreamPtr stream;
  };
  Task<Result<opened>> openStreamWithReconnect(utils::PacketDialerPtr dialer);
  Task<void> handleMessage(quic::ConnPtr conn, std::shared_ptr<sessionMap> map);

  Executor ex_;
  ClientSettings s_;
  AsyncSemaphore reconnectMutex_;
  std::atomic<bool> closed_{false};
  quic::ConnPtr quicSession_;
  std::shared_ptr<sessionMap> udpSessionMap_;
};

}  // namespace drovane::transport::hysteria::core
