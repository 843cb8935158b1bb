/*
 * Builds an outbound that reaches a TUIC server over pooled QUIC connections. NewTuic fills in
 * defaults, checks the options, derives the TLS and QUIC settings and hands the pool a callback to
 * the private dial, which opens a connection and sets its congestion controller. DialContext asks
 * the pool for a stream, while ListenPacketContext asks it for a UDP association or, with UDP over
 * stream, frames packets inside one stream. Both use pool_ unchecked, so a Tuic can carry traffic
 * once NewTuic has returned it, not straight after its constructor.
 */
#include "adapter/outbound/tuic.h"

#include "adapter/outbound/tls_options.h"

#include <algorithm>

#include "common/async/io_pool.h"
#include "common/net/packet/packet.h"
#include "common/netip/hostport.h"
#include "common/utils/uuid.h"
#include "constant/metadata.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/common/quic.h"
#include "transport/tuic/pool_client.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"
#include "transport/uot/uot.h"

namespace drovane::outbound {

namespace tuic = transport::tuic;
namespace quic = platform::quic;

namespace {
// A configured Ip replaces only the address to connect to; NewTuic still takes the TLS name from
// SNI or Server.
std::string serverAddr(const TuicOption& o) {
  return netip::JoinHostPort(o.Ip.empty() ? o.Server : o.Ip, static_cast<std::uint16_t>(o.Port));
}
}  // namespace

Tuic::Tuic(const TuicOption& option)
    : Base([&] {
        auto p = ParamsOf(option.Basic, option.Name, serverAddr(option), constant::AdapterType::Tuic, true);
        p.TFO = option.FastOpen;
        p.MPTCP = false;
        return p;
      }()),
      option_(option) {
  // DialOptions() is a member call that needs Base built, so the dialer is set here and not in the
  // initializer list.
  SetDialer(NewDialer(option_.Basic, DialOptions()));
}

Tuic::~Tuic() {
  // pool_ is still null when NewTuic gives up early, for instance on a bad UDP-over-stream
  // version.
  if (pool_) pool_->Close();
}

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Status Tuic::Close() {
  if (pool_) pool_->Close();
  return {};
}

Task<Result<quic::ConnPtr>> Tuic::dial(Context::Ptr ctx) {
  // NewTuic accepts parsed ECH options, so the refusal comes here, when a connection is dialled.
  if (ech_) co_return Fail(Error::New("ECH over QUIC is not available in this build"));
  auto r = co_await tuic::common::DialQuic(ctx, Addr(), DialOptions(), tuic::common::PacketDialerOf(Dialer()), tls_,
                                           quic_, option_.ReduceRtt);
  if (!r) co_return Fail(r.error());
  quic::ConnPtr conn = r->conn;
  auto set = [&] {
    tuic::common::SetCongestionController(*conn, option_.CongestionController, option_.CWND, option_.BBRProfile);
  };
  // The controller must be changed on the connection's own executor. When this coroutine runs
  // elsewhere, the change is spawned there and awaited, which also keeps the locals captured by
  // reference alive until it is done.
  if (tuic::OnExecutor(conn->executor())) {
    set();
  } else {
    co_await boost::asio::co_spawn(
        conn->executor(), [&]() -> Task<void> { set(); co_return; }, boost::asio::use_awaitable_t<Executor>{});
  }
  co_return conn;
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  auto c = co_await pool_->DialContext(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(Context::Ptr ctx,
                                                                std::shared_ptr<constant::Metadata> metadata) {
  // Resolving comes first because the stream path below reads DstIP as the packet destination.
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto self = std::static_pointer_cast<Tuic>(shared_from_this());
  if (!option_.UDPOverStream) {
    auto pc = co_await pool_->ListenPacket(std::move(ctx), metadata);
    if (!pc) co_return Fail(pc.error());
    co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(*pc)), std::move(self));
  }
  const int version = option_.UDPOverStreamVersion;
  // The clone is pointed at the magic UDP-over-stream host as a TCP request, while the caller's
  // metadata keeps the real destination that dest reads below.
  auto stream_meta = metadata->Clone();
  stream_meta->Host = std::string(transport::uot::MagicAddress(version));
  stream_meta->DstIP = {};
  stream_meta->DstPort = 0;
  stream_meta->NetWork = constant::NetWork::TCP;
  auto c = co_await pool_->DialContext(std::move(ctx), std::move(stream_meta));
  if (!c) co_return Fail(c.error());
  const netip::AddrPort dest(metadata->DstIP, metadata->DstPort);
  auto pc = transport::uot::NewPacketConn(std::move(*c), version, dest);
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), std::move(self));
}

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option) {
  // Defaults.
  if (option.RequestTimeout == 0) option.RequestTimeout = 8000;
  // Negative intervals are replaced too, so keep_alive_period below is positive. A negative
  // MaxOpenStreams passes through here and becomes 1 further down.
  if (option.HeartbeatInterval <= 0) option.HeartbeatInterval = 10000;
  if (option.MaxUdpRelayPacketSize == 0) option.MaxUdpRelayPacketSize = 1252;
  if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 100;
  if (option.CWND == 0) option.CWND = 32;
  // Packet sizes: 27 bytes is a relayed packet's header with an IPv6 address.
  constexpr int kOverhead = static_cast<int>(tuic::v5::PacketOverhead);
  // The frame size leads and the packet size is recomputed from it, so the two differ by exactly
  // the overhead. A packet size of 1500 asks for a 1527 byte frame, is capped at 1400 and ends as
  // 1373; the default 1252 gives 1279 and stays 1252.
  if (option.MaxDatagramFrameSize == 0) option.MaxDatagramFrameSize = kOverhead + option.MaxUdpRelayPacketSize;
  option.MaxDatagramFrameSize = std::min(option.MaxDatagramFrameSize, 1400);
  option.MaxUdpRelayPacketSize = option.MaxDatagramFrameSize - kOverhead;
  if (option.UDPOverStreamVersion == 0) option.UDPOverStreamVersion = 1;

  auto t = std::make_shared<Tuic>(option);
  // Checked after construction because the message needs the adapter's address.
  if (option.UDPOverStreamVersion != 1 && option.UDPOverStreamVersion != 2)
    return Fail(Errorf("tuic {} unknown udp over stream protocol version: {}", t->Addr(),
                       option.UDPOverStreamVersion));

  // TLS.
  auto full = QuicTLSSettings(option.Cert, option.SNI.empty() ? option.Server : option.SNI, option.ALPN, {"h3"});
  if (!full) return Fail(full.error());
  tls::ConfigPtr tlsc = *full;
  if (option.DisableSni) {
    // No name goes out; the certificate is still checked against it.
    auto named = std::make_shared<tls::Config>(*tlsc);
    // Two copies are needed: unnamed drives the handshake, and named keeps the server name and the
    // original verification settings for the callback.
    auto unnamed = std::make_shared<tls::Config>(*tlsc);
    unnamed->ServerName.clear();
    if (!named->InsecureSkipVerify) {
      // The built-in check would have no name to compare, so it is switched off and
      // VerifyConnection does the work with the name put back. If verification was already
      // skipped, no callback is installed.
      unnamed->InsecureSkipVerify = true;
      unnamed->VerifyPeerCertificate = nullptr;
      unnamed->VerifyConnection = [named](const tls::ConnectionState& in) -> Error {
        tls::ConnectionState state = in;
        state.ServerName = named->ServerName;
        state.VerifiedChains.clear();
        return tls::VerifyServer(*named, state);
      };
    }
    tlsc = std::move(unnamed);
  }
  t->tls_ = std::move(tlsc);

  auto ech = Parse(option.ECHOpts);
  if (!ech) return Fail(ech.error());
  t->ech_ = *ech;

  // QUIC.
  quic::ConnectionConfig q;
  // A configured window is both start and ceiling, so it does not grow. The default stream window
  // starts at 1.5 MiB and may grow to 15 MiB; the connection window below follows the same
  // pattern.
  if (option.ReceiveWindowConn > 0) {
    q.initial_stream_window = q.max_stream_window = static_cast<std::uint64_t>(option.ReceiveWindowConn);
  } else {
    q.initial_stream_window = 1'572'864;
    q.max_stream_window = 15'728'640;
  }
  if (option.ReceiveWindow > 0) {
    q.initial_connection_window = q.max_connection_window = static_cast<std::uint64_t>(option.ReceiveWindow);
  } else {
    q.initial_connection_window = 6'710'886;
    q.max_connection_window = 67'108'864;
  }
  const std::int64_t m = option.MaxOpenStreams;
  // Adds a tenth, rounded up, to the configured streams: 50 gives 55 and 100 gives 110. Zero or
  // less gives 1.
  const std::uint64_t limit = m > 0 ? static_cast<std::uint64_t>(m + (m + 9) / 10) : 1;
  q.max_incoming_streams = q.max_incoming_uni_streams = limit;
  q.keep_alive_period = static_cast<quic::Duration>(option.HeartbeatInterval) * quic::kMillisecond;
  q.disable_mtu_discovery = option.DisableMTUDiscovery;
  q.enable_datagrams = true;
  t->quic_ = q;

  // The client's own budget is separate from the QUIC limit above: 100, whether default or
  // configured, becomes 90, and other positive values stay as given.
  std::int64_t n = option.MaxOpenStreams;
  if (n <= 0) n = 1;
  else if (n == 100) n = 90;
  t->max_open_streams_ = n;

  const auto mode = option.UdpRelayMode == "quic" ? tuic::UdpRelayMode::Quic : tuic::UdpRelayMode::Native;
  // The adapter owns the pool and the pool receives this callback, so a shared_ptr here would form
  // a cycle and keep both alive. A dial after the adapter is gone gets an error instead.
  std::weak_ptr<Tuic> weak = t;
  tuic::DialFunc dial = [weak](Context::Ptr ctx) -> Task<Result<quic::ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(Error::New("tuic: proxy closed"));
    co_return co_await self->dial(std::move(ctx));
  };
  // A token selects version 4 even when a UUID is also given.
  if (!option.Token.empty()) {
    auto o = std::make_shared<tuic::v4::ClientOption>();
    o->Token = tuic::v4::GenTKN(option.Token);
    o->UdpRelayMode = mode;
    o->RequestTimeout = std::chrono::milliseconds(option.RequestTimeout);
    o->MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize;
    o->FastOpen = option.FastOpen;
    o->MaxOpenStreams = n;
    t->client_udp_size_ = o->MaxUdpRelayPacketSize;
    t->pool_ = std::make_shared<tuic::PoolClient>(std::move(o), nullptr, std::move(dial), io_pool().next());
  } else {
    auto o = std::make_shared<tuic::v5::ClientOption>();
    o->Uuid = utils::UUID::Parse(option.UUID).value_or(utils::UUID{});
    o->Password = option.Password;
    o->UdpRelayMode = mode;
    // Version 5 also caps the packet at its fragment size, so 1252 becomes 1170 as the tests
    // expect; version 4 keeps the larger value.
    o->MaxUdpRelayPacketSize =
        std::min<std::int64_t>(static_cast<std::int64_t>(tuic::v5::MaxFragmentSize), option.MaxUdpRelayPacketSize);
    o->MaxOpenStreams = n;
    t->client_udp_size_ = o->MaxUdpRelayPacketSize;
    t->pool_ = std::make_shared<tuic::PoolClient>(nullptr, std::move(o), std::move(dial), io_pool().next());
  }
  // Moved last because the steps above still read option.
  t->option_ = std::move(option);
  return t;
}

}  // namespace drovane::outbound
