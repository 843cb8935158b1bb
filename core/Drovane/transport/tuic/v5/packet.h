#pragma once

// One TUIC v5 UDP association as a packet connection: writes leave as
// Packet commands (datagrams, fragmented as needed, or a unidirectional
// stream each); on the client, reads take the association's packets from
// a bounded queue its connection's receive loops fill.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/net/conn.h"
#include "transport/tuic/types/types.h"
#include "transport/tuic/v5/protocol.h"

namespace drovane::transport::tuic::v5 {

// The packets of one association on their way to its reader: at most
// kCapacity wait; past that the newest are dropped.
class PacketQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;
  explicit PacketQueue(const Executor& ex);
  ~PacketQueue();
  // False when full or closed (the packet is dropped).
  bool Push(Packet p);
  // The next packet; kClosed once closed.
  Task<Result<Packet>> Pop();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class quicStreamPacketConn final : public net::PacketConn,
                                   public std::enable_shared_from_this<quicStreamPacketConn> {
 public:
  using DeferFn = std::function<void(const Error&)>;
  quicStreamPacketConn(std::uint16_t conn_id, quic::ConnPtr conn, std::shared_ptr<PacketQueue> input,
                       UdpRelayMode mode, std::int64_t max_udp_relay_packet_size, DeferFn defer_quic_conn,
                       std::function<void()> close_defer, std::shared_ptr<std::atomic<bool>> write_closed);
  ~quicStreamPacketConn() override;

  Executor executor() const override { return ex_; }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override;
  std::optional<net::IoResult> TryWriteTo(std::span<const std::uint8_t> p, const net::AddrPtr& addr) override;
  Status Close() override;
  net::AddrPtr LocalAddr() const override { return laddr_; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Task<Status> send(Packet p);
  // The Packet command carrying payload to addr, with the next packet id.
  Result<Packet> newPacket(std::span<const std::uint8_t> payload, const net::AddrPtr& addr);
  // What the outbox holds: a packet encoded whole by its writer (wire), a
  // datagram's or, in quic mode, a stream's; or a packet for send (native
  // ones larger than a datagram takes).
  struct Outgoing {
    Bytes wire;
    Packet packet;
  };
  // o sent at once where nothing has to wait; none (o untouched) when it
  // takes sendOut's way.
  std::optional<Status> sendNow(Outgoing& o);
  Task<Status> sendOut(Outgoing o);
  // A whole packet on a unidirectional stream of its own, with no handle
  // kept; false when it cannot go so now (no stream credit, or larger than
  // a stream's buffer takes at once), and the error when the connection
  // refuses it.
  std::expected<bool, Error> sendStreamNow(std::span<const std::uint8_t> wire);
  // A whole encoded packet sent at once, as a native datagram or on a
  // stream of its own; none when it cannot go so now (too large for a
  // datagram, no stream credit, more than a stream's buffer takes at once).
  std::optional<Status> sendWholeNow(std::span<const std::uint8_t> wire);
  // A whole packet on a stream of its own, waiting for the peer's stream
  // credit: the way of one that sendStreamNow could not send.
  Task<Status> sendStream(Bytes wire);

  std::uint16_t conn_id_;
  quic::ConnPtr conn_;
  Executor ex_;
  net::AddrPtr laddr_;
  std::shared_ptr<PacketQueue> input_;
  UdpRelayMode mode_;
  std::int64_t max_udp_;
  DeferFn defer_;
  std::function<void()> close_defer_;
  std::shared_ptr<std::atomic<bool>> write_closed_;
  // Packet ids of this association: counted on from a random start, so
  // that fragments in flight never share one (a random draw per datagram
  // cost more than the rest of its way to the connection).
  std::atomic<std::uint16_t> next_packet_id_;
  std::atomic<bool> closed_{false};
  // The last destination written to and its encoding: a run of datagrams
  // to one target shares one address object.
  struct Destination {
    net::AddrPtr to;
    Address address;
  };
  // d's encoding made addr's; the error (given to defer as well) when addr
  // has none.
  Error encode(Destination& d, const net::AddrPtr& addr);
  // On the connection's executor only: its writes' destination and the
  // buffer a datagram is encoded into.
  Destination here_;
  Bytes scratch_;
  // The destination of writers elsewhere, under its lock.
  std::mutex away_mu_;
  Destination away_;
  Outbox<Outgoing> outbox_;
  DeFragger defrag_;
};

}  // namespace drovane::transport::tuic::v5
