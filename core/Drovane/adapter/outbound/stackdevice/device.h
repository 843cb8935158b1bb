#pragma once

// The stack device of the tunnel outbounds: a user-space TCP/IP stack
// (platform/netstack) whose only interface is a packet tunnel. The adapters
// dial and listen on it; the packet engine moves its IP packets. Every call
// may be made from any executor: the stack itself runs on one executor of
// its own, shared by all devices of the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "context/context.h"

namespace kalvento::netstack {
class Stack;
}

namespace drovane::stackdevice {

// Per device.
inline constexpr std::size_t kMaxTcp = 4096;
inline constexpr std::size_t kMaxUdp = 4096;
// Inbound packets queued for the stack, and their bytes (beyond either,
// packets are dropped). A writer that waits for room (WaitRoom) keeps a
// fast sender's excess in its own source instead.
inline constexpr std::size_t kMaxQueuedInbound = 1024;
inline constexpr std::size_t kMaxQueuedInboundBytes = 8 * 1024 * 1024;
// The same for the packets the stack sent, until the packet side reads them.
inline constexpr std::size_t kMaxQueuedOutbound = 8192;
inline constexpr std::size_t kMaxQueuedOutboundBytes = 8 * 1024 * 1024;
// A device's UDP endpoint with no datagram either way for this long is closed.
inline constexpr std::chrono::seconds kUdpIdle{60};

// Whether the packets written into a device have their checksums checked.
// kTrust is for a packet engine that authenticates every packet it hands
// over (WireGuard's AEAD): nothing can have changed them since the far
// end's stack summed them, and a kernel takes what its own WireGuard
// decrypted unchecked too.
enum class Checksums { kCheck, kTrust };

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The device owns these prefixes (the first of each family is its
  // address); the MTU bounds the packets it takes and makes.
  static Result<std::shared_ptr<Device>> Create(std::vector<netip::Prefix> prefixes, int mtu,
                                                Checksums checksums = Checksums::kCheck);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Marks the device up: until then it carries nothing.
  Status Start();
  // network: "tcp", "tcp4" or "tcp6"; an IPv4-mapped destination is dialled
  // as IPv4. The dial ends with ctx, leaving nothing in the stack.
  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, netip::AddrPort dst);
  // A packet connection on the device; dst is the flow's first destination.
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, netip::AddrPort dst);

  // The packet side. Read waits for at least one packet the stack sent and
  // fills up to bufs.size() of them, each at `offset` in its buffer, their
  // lengths in sizes; it ends with kClosed once the device is closed.
  Task<Result<std::size_t>> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                 std::size_t offset);
  // Hands packets (each from `offset`) to the stack; packets beyond the
  // inbound queue's bound are dropped. The count taken, or kClosed.
  Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> packets, std::size_t offset);
  // The same, taking the packets' buffers instead of copying their bytes:
  // each vector holds one packet from its start and moves in whole (the
  // stack may keep it while its data waits for a reader), and the writer
  // gets an empty spare buffer of the device's in its place, for its next
  // packet. A dropped packet's buffer stays with the writer.
  Result<std::size_t> Write(std::span<std::vector<std::uint8_t>> packets);
  // The same for packets each after a virtio-net header, as a TUN with
  // IFF_VNET_HDR and segmentation offload reads them: an offloaded TCP
  // segment (up to 64 KiB) goes into the stack whole, as the segments it
  // stands for, its data kept in its buffer rather than copied. A partial
  // checksum is completed only where the device checks checksums (an
  // offloaded segment's needs nothing: the kernel made it). A packet whose
  // header does not fit it (see drovane::tun::ReadOffload), whose segments
  // would not fit the MTU, or whose checksum fails where checked is
  // refused and counted. The spare buffer a writer gets back keeps its
  // bytes: it may be shorter than the last one.
  Result<std::size_t> WriteOffloaded(std::span<std::vector<std::uint8_t>> packets);
  // Back-pressure for the packet side: a writer that waits for room before
  // it takes more packets from its own source (a socket, a TUN) leaves them
  // there while the stack's thread is behind, instead of having them
  // dropped here. Room is a queue at most half full; WaitRoom ends with
  // kClosed once the device is closed.
  bool HasRoom() const;
  Task<Status> WaitRoom();

  Status Close();

  const std::vector<netip::Prefix>& Prefixes() const noexcept { return prefixes_; }
  int Mtu() const noexcept { return mtu_; }
  // Counters for tests and statistics.
  std::uint64_t InboundDropped() const noexcept;
  std::uint64_t OutboundDropped() const noexcept;
  // Packets WriteOffloaded refused.
  std::uint64_t InboundRefused() const noexcept;
  // Batches that went through the stack on their writers' threads.
  std::uint64_t InlineBatches() const noexcept;
  // Connections the stack holds for this device (dials in progress too).
  std::size_t TcpConnections() const;

  struct State;
  struct Meta;

 private:
  Device() = default;
  template <typename Bytes, typename Take>
  Result<std::size_t> Queue(std::size_t count, Bytes bytes, Take take, const std::vector<Meta>& meta);
  std::vector<netip::Prefix> prefixes_;
  int mtu_ = 0;
  std::shared_ptr<State> state_;
};

// The executor the process's stack runs on.
Executor StackExecutor();
// The process's stack itself, for its other users (the TUN's user-space
// stacks); only on StackExecutor().
kalvento::netstack::Stack& ProcessStack();

}  // namespace drovane::stackdevice
