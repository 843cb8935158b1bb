#pragma once

// DialQuic: a client QUIC connection to a proxy server through the kernel
// dialer (its resolver, address-family preference and racing), over a UDP
// socket from the caller's packet dialer, which a single-use QUIC transport
// then owns. The QUIC connection travels through the dialer inside
// quicNetConn, a stream-connection stand-in that is unwrapped on return.

#include <memory>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "component/dialer/dialer.h"
#include "component/tls/config.h"
#include "context/context.h"
#include "platform/quic/endpoint.h"

namespace drovane::transport::tuic::common {

namespace quic = platform::quic;

class PacketDialer {
 public:
  virtual ~PacketDialer();
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                        netip::AddrPort remote) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

// Any kernel Dialer as a PacketDialer.
PacketDialerPtr PacketDialerOf(std::shared_ptr<constant::Dialer> d);

// The transport settings of a QUIC dial (windows, stream limits, idle
// time-out, keep-alive, handshake limit); the TLS settings come apart.
using QuicConfig = quic::ConnectionConfig;

// QUIC failures callers tell apart, as sentinels the errors of FromQuic
// wrap: the idle timeout, a stateless reset, a close (application or
// transport) with code 0, and a refused 0-RTT attempt.
extern const Error ErrQuicIdleTimeout;
extern const Error ErrQuicStatelessReset;
extern const Error ErrQuicNoError;
extern const Error Err0RTTRejected;
Error FromQuic(const quic::QuicError& e);
// After these a new connection is worth a retry.
bool isQUICRetryError(const Error& err);

// The transport settings with the client's TLS side from tls_config:
// server name, ALPN, client certificate and the kernel's verifier.
Result<quic::ConnectionConfig> ClientConfigFor(const tls::ConfigPtr& tls_config, const QuicConfig& quic_config);

struct QuicDialResult {
  net::PacketConnPtr pc;
  quic::ConnPtr conn;
};

// address: "host:port"; early: an early dial, returning before the
// handshake when a ticket of the server is at hand (tickets are kept
// process-wide unless quic_config names its own cache).
Task<Result<QuicDialResult>> DialQuic(Context::Ptr ctx, std::string address, std::vector<dialer::Option> options,
                                      PacketDialerPtr packet_dialer, tls::ConfigPtr tls_config, QuicConfig quic_config,
                                      bool early);

// The QUIC connection and its packet connection as a stream connection for
// the kernel dialer. Its stream operations must not be used.
class quicNetConn final : public net::Conn {
 public:
  quicNetConn(quic::ConnPtr conn, net::PacketConnPtr pc) : Conn_(std::move(conn)), pc_(std::move(pc)) {}
  Executor executor() const override { return Conn_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override;
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override;
  // Closes the QUIC connection with application code 0 and no reason, then
  // the packet connection; the QUIC close's outcome is returned.
  Status Close() override;
  net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;

  const quic::ConnPtr& Conn() const { return Conn_; }
  const net::PacketConnPtr& pc() const { return pc_; }

 private:
  quic::ConnPtr Conn_;
  net::PacketConnPtr pc_;
};

// A packet connection as the QUIC transport's datagram path: a raw UDP
// socket is driven with recvmmsg and sendmmsg, anything else through its
// own reads and writes. Closing the path closes the packet connection.
quic::DatagramPathPtr PathOf(net::PacketConnPtr pc);

}  // namespace drovane::transport::tuic::common
