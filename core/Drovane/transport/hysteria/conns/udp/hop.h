#pragma once

// Port hopping: every datagram goes to one port drawn from a list, and
// every hop interval the connection moves to a fresh local socket and a
// newly drawn port. The previous socket keeps receiving for one more
// interval (longer while no newer socket has sent: the server answers the
// address it last heard from); both feed one bounded queue. To QUIC it is
// one packet connection whose every datagram comes from a pseudo-address.
// The timer starts with startHopping, once the QUIC handshake is done: a
// server follows a client's move only after it.

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/async/chan.h"
#include "common/net/conn.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria/utils/packet_dialer.h"

namespace drovane::transport::hysteria::conns {

// The ports of a list such as "20000-20010,443": "invalid port",
// "invalid port range".
Result<std::vector<std::uint16_t>> parsePorts(std::string_view s);

// The sender of every datagram read: network "udp-hop", the server text.
class udpHopAddr final : public netip::NetAddr {
 public:
  explicit udpHopAddr(std::string s) : s_(std::move(s)) {}
  std::string Network() const override { return "udp-hop"; }
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

inline constexpr std::size_t hopQueueCapacity = 1024;

class ObfsUDPHopClientPacketConn final : public net::PacketConn,
                                        public std::enable_shared_from_this<ObfsUDPHopClientPacketConn> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // Queued buffers hold the largest datagram QUIC sends or takes, or a
  // Hysteria2 Gecko frame (at most 2,048 bytes on the wire), not 64 KiB.
  static constexpr std::size_t bufferSize = 2048;

  struct udpPacket {
    std::vector<std::uint8_t> buf;
    std::size_t n = 0;
  };

  ObfsUDPHopClientPacketConn(Executor ex, std::string server, std::vector<netip::AddrPort> addrs,
                             Duration hopInterval, obfs::ObfuscatorPtr obfs, utils::PacketDialerPtr dialer);
  ~ObfsUDPHopClientPacketConn() override;

  Executor executor() const override { return ex_; }
  // A datagram from either socket, always from the pseudo-address.
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override;
  // To the port in use through the current socket; addr is not used.
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override;
  // Idempotent; the second close reports nothing.
  Status Close() override;
  net::AddrPtr LocalAddr() const override;
  // Accepted and ignored.
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

  // Moves to a new socket and port now (the timer does it every interval).
  Task<void> hop();
  // Starts the timer; idempotent.
  void startHopping();
  std::size_t addrIndex() const { return addrIndex_; }
  const std::vector<netip::AddrPort>& serverAddrs() const { return serverAddrs_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  friend Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> NewObfsUDPHopClientPacketConn(
      std::string, std::string, Duration, obfs::ObfuscatorPtr, utils::PacketDialerPtr);
  Task<Result<net::PacketConnPtr>> open();
  void startReceive(net::PacketConnPtr c);
  Task<void> receiveLoop(net::PacketConnPtr c);
  Task<void> hopLoop();
  std::vector<std::uint8_t> takeBuffer();

  Executor ex_;
  net::AddrPtr serverAddr_;
  std::vector<netip::AddrPort> serverAddrs_;
  netip::Addr serverIP_;
  Duration hopInterval_;
  obfs::ObfuscatorPtr obfs_;
  utils::PacketDialerPtr dialer_;
  net::PacketConnPtr prevConn_, currentConn_;
  std::size_t addrIndex_ = 0;
  Chan<udpPacket> recvQueue_;
  boost::asio::steady_timer ticker_;
  bool closed_ = false;
  bool hopping_ = false;
  bool currentWritten_ = false;  // the current socket has sent since it became current
  std::vector<std::vector<std::uint8_t>> bufPool_;
  std::uint64_t dropped_ = 0;
};

// server: "host:port" (the port serves only to resolve); ports: the list.
// A hop interval of zero or less fails with "invalid hop interval". Runs on
// (and the connection belongs to) the caller's executor.
Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> NewObfsUDPHopClientPacketConn(
    std::string server, std::string ports, ObfsUDPHopClientPacketConn::Duration hopInterval,
    obfs::ObfuscatorPtr obfs, utils::PacketDialerPtr dialer);

}  // namespace drovane::transport::hysteria::conns
