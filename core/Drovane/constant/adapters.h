#pragma once

// The seams between the routing engine and whatever carries traffic: outbound
// adapters and groups return Conn and PacketConn; inbounds hand datagrams over
// as UDPPacket; the engine wraps them as PacketAdapter, queues them on a
// per-flow PacketSender kept in the NatTable and replies through WriteBack.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/deadline/signal.h"
#include "common/net/packet/packet.h"
#include "common/netip/netip.h"
#include "common/utils/ranges.h"
#include "constant/enums.h"
#include "constant/metadata.h"
#include "context/context.h"

namespace drovane::net {
class UdpConn;
}

namespace drovane::constant {

// The proxies a connection went through (kept in a connection's hooks).
using net::Chain;

// Dialling facts an adapter reports; the proxy wrapper puts them in each
// proxy's JSON.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;

  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

// One health-check sample; a Delay of 0 records a failed test.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  std::uint16_t Delay = 0;

  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};

// The health state kept per test URL; History oldest first.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;

  friend bool operator==(const ProxyState&, const ProxyState&) = default;
};

// A point in time as the app reads it: local date-time with the fractional
// seconds (trailing zeros dropped, none when whole) and the zone offset,
// "Z" for UTC. Example: "2024-05-06T07:08:09.123+08:00".
std::string FormatTime(std::chrono::system_clock::time_point t);

// {"time": ..., "delay": ...}
void to_json(nlohmann::json& j, const DelayHistory& h);
void to_json(nlohmann::ordered_json& j, const DelayHistory& h);
// {"alive": ..., "history": [...]}
void to_json(nlohmann::json& j, const ProxyState& s);
void to_json(nlohmann::ordered_json& j, const ProxyState& s);

class ProxyAdapter;
class Proxy;

// An outbound stream connection: a plain connection whose hooks hold the
// chain. Every one an adapter returns already has the adapter's name as its
// first chain entry.
using Conn = net::Conn;

// Appends the adapter's Name to the connection's chain and, in step, its
// provider name to the provider chain. Groups call it on the connection
// their member returned.
void AppendToChains(net::Conn& conn, const ProxyAdapter& adapter);
void AppendToChains(net::PacketConn& conn, const ProxyAdapter& adapter);
// The host (no port) the traffic goes to on the wire: the socket's peer
// when it reports one, else the host the adapter dialled.
std::string RemoteDestination(const net::Conn& conn);
// A packet connection has no one peer: the host the adapter dialled.
std::string RemoteDestination(const net::PacketConn& conn);

// An outbound packet connection: a packet connection whose hooks hold the
// chain, as for streams. WaitReadFrom comes with the enhanced contract, so
// the packet wrappers take it as it is.
class PacketConn : public net::packet::EnhancePacketConn {
 public:
  // Makes sure metadata has DstIP before the first datagram is written:
  // resolves Host the way this adapter resolves names when DstIP is unset
  // (the common form fails with "can't resolve ip: " and the cause).
  virtual Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<Metadata> metadata) = 0;
};

using ConnPtr = std::shared_ptr<Conn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// On a UDP flow's dial context: the executor of the io thread that handed
// the flow's first datagram in. An outbound that carries its flows over one
// connection of its own may run that connection there, so that what this
// thread reads leaves from it too, with no hand-over to another thread.
inline constexpr ContextKey<Executor> kPacketSourceKey{"constant.packet-source"};

// One outbound protocol.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter();

  // The server's host:port as configured; empty without a server.
  virtual std::string Addr() const = 0;
  // Releases pooled connections and tunnels the adapter holds.
  virtual Status Close() = 0;
  // Opens a stream to metadata's destination; ctx bounds the whole opening.
  virtual Task<Result<ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<Metadata> metadata) = 0;
  // True when the adapter carries IP packets itself and needs an address,
  // not a name, as destination.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  // Opens a packet connection for a UDP flow to metadata's destination.
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(Context::Ptr ctx, std::shared_ptr<Metadata> metadata) = 0;
  // A JSON object with at least "type" and "id".
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  // UDP can be carried over a TCP stream.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member it would use for metadata now (touch also marks
  // its providers as used); null for plain adapters.
  virtual std::shared_ptr<Proxy> Unwrap(const Metadata& metadata, bool touch) = 0;
};

// No usable delay: what LastDelayForTestUrl answers without a live sample.
inline constexpr std::uint16_t kNoDelay = 0xffff;

// An adapter with health data.
class Proxy : public ProxyAdapter {
 public:
  virtual std::shared_ptr<ProxyAdapter> Adapter() const = 0;
  // The alive state for that URL, or the overall one when never tested.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // A copy of the overall samples.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // A copy of one URL's samples; empty when it was never tested.
  virtual std::vector<constant::DelayHistory> DelayHistoryForTestUrl(std::string_view url) const = 0;
  // Copies of the per-URL states.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The URL's last delay when its state is alive and the delay is not 0,
  // else kNoDelay.
  virtual std::uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Measures an HTTP request to url through this proxy and records it; a
  // status outside non-empty expected ranges counts as a failure.
  virtual Task<Result<std::uint16_t>> URLTest(Context::Ptr ctx, std::string url,
                                              utils::IntRanges<std::uint16_t> expected) = 0;
};

// The reply path of one client. (The type is WriteBack below; a class cannot
// have a member of its own name.)
class WriteBackTarget {
 public:
  virtual ~WriteBackTarget();
  // Sends a reply with addr presented as its source.
  virtual Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) = 0;
  // Sends a run of replies in order, each with addr as its source; n is the
  // number sent, err the error that stopped the run. This form writes them
  // one by one through WriteBack; a target that can hand a whole run to the
  // system at once overrides it.
  virtual Task<net::IoResult> WriteBackBatch(std::span<const std::span<const std::uint8_t>> payloads,
                                             net::AddrPtr addr);
};
using WriteBack = WriteBackTarget;
using WriteBackPtr = std::shared_ptr<WriteBack>;

// One datagram received by an inbound. A packet is its own reply path.
class UDPPacket : public WriteBack {
 public:
  // The payload; not to be used after Drop.
  virtual std::span<const std::uint8_t> Data() const = 0;
  // Releases the payload; called exactly once by whoever consumes the
  // packet, also when it is discarded.
  virtual void Drop() = 0;
  // The client that sent it (the reply target).
  virtual net::AddrPtr LocalAddr() const = 0;
  // The bytes it holds until Drop (the buffer under the payload); the
  // payload's size where the packet does not say.
  virtual std::size_t Footprint() const { return Data().size(); }
  // How long the client's session lives without a datagram either way, as
  // the inbound was configured; zero for the engine's own default.
  virtual std::chrono::milliseconds IdleTimeout() const { return {}; }
};

// Offered by packets that know on which address the inbound received them.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr();
  virtual net::AddrPtr InAddr() const = 0;
};

// A datagram as the engine handles it.
class PacketAdapter : public UDPPacket {
 public:
  // The NAT key; lives as long as the adapter.
  virtual const std::string& Key() const = 0;
  virtual std::shared_ptr<constant::Metadata> Metadata() const = 0;
};

using UDPPacketPtr = std::shared_ptr<UDPPacket>;
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Wraps a datagram with its record. The key is the text of the packet's
// LocalAddr, so all datagrams of one client address share one NAT entry.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, std::shared_ptr<Metadata> metadata);

// A reply path that can be swapped while replies are written.
class WriteBackProxy : public WriteBack {
 public:
  virtual void UpdateWriteBack(WriteBackPtr target) = 0;
};

using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// The per-flow UDP sender the engine keeps in the NAT table.
class PacketSender {
 public:
  virtual ~PacketSender();

  // Remembers that origin's destination was sent to target's DstIP and that
  // replies from target's DstIP are to look as if from origin's DstIP; the
  // first mapping for a key is kept.
  virtual void AddMapping(const Metadata& origin, const Metadata& target) = 0;
  // Stops the sender and drops every queued packet.
  virtual void Close() = 0;
  virtual Task<Status> DoSniff(std::shared_ptr<Metadata> metadata) = 0;
  // The sending loop, until the sender is closed.
  virtual Task<void> Process(PacketConnPtr connection, WriteBackProxyPtr reply) = 0;
  // The origin recorded for a reply source, or addr itself.
  virtual netip::Addr RestoreReadFrom(const netip::Addr& addr) = 0;
  // Queues a packet for Process without waiting: a packet that finds the
  // queue full, or the sender closed, is dropped at once.
  virtual void Send(PacketAdapterPtr packet) = 0;
};

using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The wait for a local socket that another task is creating: waiters
// suspend (never blocking their thread) until the creator broadcasts once,
// then look the socket up again. A wait after the broadcast completes at once.
class Cond {
 public:
  // True when broadcast; false when the wait was cancelled first.
  Task<bool> Wait() { return signal_->Wait(); }
  void Broadcast() noexcept { signal_->Fire(); }
  bool Broadcasted() const noexcept { return signal_->Fired(); }

 private:
  std::shared_ptr<net::deadline::Signal> signal_ = std::make_shared<net::deadline::Signal>();
};

using CondPtr = std::shared_ptr<Cond>;
using UdpConnPtr = std::shared_ptr<net::UdpConn>;

// The UDP NAT table.
class NatTable {
 public:
  virtual ~NatTable();

  virtual bool AddForLocalConn(const std::string& local, const std::string& remote, UdpConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& local, const std::string& key) = 0;
  virtual void DeleteLockForLocalConn(const std::string& local, const std::string& key) = 0;
  virtual UdpConnPtr GetForLocalConn(const std::string& local, const std::string& remote) = 0;
  // The key's sender and true; or the one make returns, stored, and false.
  // make is called only when the key has no sender.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& make) = 0;
  virtual std::pair<CondPtr, bool> GetOrCreateLockForLocalConn(const std::string& local, const std::string& key) = 0;
  // Visits (remote, socket) until the visitor returns false.
  virtual void RangeForLocalConn(const std::string& local,
                                 const std::function<bool(const std::string&, const UdpConnPtr&)>& visit) = 0;
};

// The socket-opening contract.
class Dialer {
 public:
  virtual ~Dialer();

  // network "tcp", "tcp4" or "tcp6"; address host:port.
  virtual Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) = 0;
  // network "udp", "udp4" or "udp6"; address the local host:port to bind,
  // often empty; remote (possibly unset) tells where the socket will send.
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                        netip::AddrPort remote) = 0;
};

}  // namespace drovane::constant
