#pragma once

// KCP sessions over a packet connection: the packet framing
// ([protection header] [FEC header] KCP segments), a client session that
// owns its socket and a listener that keys sessions by the sender's
// address on a socket it does not own. A session is a stream connection
// on the socket's executor.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "transport/kcptun/crypt.h"

namespace drovane::transport::kcptun {

// Milliseconds on the steady clock, as the engines count them.
std::uint32_t NowMs();

// Bounds on what a peer may make a server hold.
inline constexpr std::size_t kMaxSessions = 1024;
inline constexpr std::size_t kAcceptBacklog = 128;
// A session that has received no valid packet for this long is closed.
inline constexpr std::uint32_t kIdleTimeoutMs = 30000;

class UDPSession : public net::Conn {
 public:
  ~UDPSession() override;
  // The settings of the engine; safe from any thread.
  virtual void SetNoDelay(int nodelay, int interval, int resend, int nc) = 0;
  virtual void SetWindowSize(int snd, int rcv) = 0;
  // false for an MTU the framing leaves no room in.
  virtual bool SetMtu(int mtu) = 0;
  virtual void SetACKNoDelay(bool on) = 0;
  // On: a write waits for the next update instead of flushing at once.
  virtual void SetWriteDelay(bool on) = 0;
  virtual void SetRateLimit(std::uint32_t bytes_per_second) = 0;
  // On the socket a client session owns; nothing for a server's session.
  virtual Status SetDSCP(int dscp) = 0;
  virtual Status SetReadBuffer(int bytes) = 0;
  virtual Status SetWriteBuffer(int bytes) = 0;

  virtual std::uint32_t Conv() const = 0;
  virtual bool IsClosed() const = 0;
  virtual std::uint64_t Retransmits() const = 0;
  virtual std::uint64_t FastRetransmits() const = 0;
  virtual std::uint64_t Recovered() const = 0;
};

using UDPSessionPtr = std::shared_ptr<UDPSession>;

// A client session towards remote over pc, which it owns (its close closes
// pc). Starts its reader and its clock.
UDPSessionPtr NewConn(std::uint32_t conv, int data_shards, int parity_shards, BlockPtr block, net::PacketConnPtr pc,
                      net::AddrPtr remote);

class Listener {
 public:
  virtual ~Listener();
  // The next session a peer opened; the socket's error once it failed.
  virtual Task<Result<UDPSessionPtr>> Accept() = 0;
  // Stops accepting and closes every session; the socket stays open.
  virtual void Close() = 0;
  virtual Status SetDSCP(int dscp) = 0;
  virtual Status SetReadBuffer(int bytes) = 0;
  virtual Status SetWriteBuffer(int bytes) = 0;
  virtual std::size_t Sessions() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Serves sessions arriving on pc (not owned): at most kMaxSessions at once,
// kAcceptBacklog waiting for Accept; packets for further conversations are
// dropped.
ListenerPtr ServeConn(BlockPtr block, int data_shards, int parity_shards, net::PacketConnPtr pc);

}  // namespace drovane::transport::kcptun
