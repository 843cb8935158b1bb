/*
 * Carries the UDP packets of one association over a QUIC connection. Incoming packets are pushed
 * into a PacketQueue and taken out by ReadFrom; outgoing ones pass from WriteTo through send, as a
 * datagram or on a stream of their own depending on mode_. Sending happens on ex_: a WriteTo from
 * elsewhere leaves its packet in outbox_, which a spawned drain empties. Close shuts the queue,
 * sends a Dissociate and runs close_defer_, through which the owner cleans up.
 */
#include "transport/tuic/v4/packet.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/async/chan.h"
#include "common/async/spawn.h"
#include "common/netip/net_addr.h"

namespace drovane::transport::tuic::v4 {

struct PacketQueue::Impl {
  explicit Impl(const Executor& ex) : ch(ex, kCapacity) {}
  XChan<Packet> ch;
};

PacketQueue::PacketQueue(const Executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
PacketQueue::~PacketQueue() = default;

// Never waits: false means the packet was not queued, as when kCapacity packets are already
// pending.
bool PacketQueue::Push(Packet p) { return impl_->ch.try_send(boost::system::error_code{}, std::move(p)); }

Task<Result<Packet>> PacketQueue::Pop() {
  auto [ec, p] = co_await impl_->ch.async_receive(kAwaitTuple);
  if (ec) co_return Fail(kClosed);
  // p is a structured binding, which isn't moved implicitly on return; without std::move the
  // packet would be copied.
  co_return std::move(p);
}

void PacketQueue::Close() { impl_->ch.close(); }

// Members are initialised in the order the class declares them, so conn_ must stay declared ahead
// of ex_ and laddr_, which read it. input may be null: ReadFrom then reports closed, and Close
// sends no Dissociate.
quicStreamPacketConn::quicStreamPacketConn(std::uint32_t conn_id, quic::ConnPtr conn, std::shared_ptr<PacketQueue> input,
                                           UdpRelayMode mode, std::int64_t max_udp_relay_packet_size,
                                           DeferFn defer_quic_conn, std::function<void()> close_defer,
                                           std::shared_ptr<std::atomic<bool>> write_closed)
    : conn_id_(conn_id),
      conn_(std::move(conn)),
      ex_(conn_->executor()),
      laddr_(LocalAddrOf(*conn_)),
      input_(std::move(input)),
      mode_(mode),
      max_udp_(max_udp_relay_packet_size),
      defer_(std::move(defer_quic_conn)),
      close_defer_(std::move(close_defer)),
      write_closed_(std::move(write_closed)) {}

// Covers an object dropped without Close. shared_from_this no longer works in a destructor, so the
// cleanup hook is called directly and no Dissociate is sent.
quicStreamPacketConn::~quicStreamPacketConn() {
  if (input_ && !closed_.load()) {
    input_->Close();
    if (close_defer_) close_defer_();
  }
}

Task<net::PacketResult> quicStreamPacketConn::ReadFrom(std::span<std::uint8_t> p) {
  auto input = input_;
  if (!input || closed_.load()) co_return net::PacketResult{0, nullptr, kClosed};
  auto m = co_await input->Pop();
  if (!m) co_return net::PacketResult{0, nullptr, m.error()};
  // A packet longer than the buffer is cut, as with a UDP socket: 1500 bytes read into 1200 return
  // 1200, and the rest is lost.
  const std::size_t n = std::min(p.size(), m->DATA.size());
  std::copy_n(m->DATA.begin(), n, p.begin());
  hooks_.CountRead(n);
  co_return net::PacketResult{n, std::make_shared<netip::UDPAddr>(m->ADDR.UDPAddr()), {}};
}

// Must run on ex_. WriteTo calls it directly only when already there, and otherwise the drain
// spawned on ex_ does.
Task<Status> quicStreamPacketConn::send(Packet p) {
  Bytes b;
  b.reserve(p.BytesLen());
  p.WriteTo(b);
  if (mode_ == UdpRelayMode::Native) {
    auto r = conn_->SendDatagram(b);
    if (!r) co_return Fail(FromQuicError(r.error()));
    co_return Status{};
  }
  // A burst past the peer's stream limit waits for credit: failing at once
  // would read as a network error and end the whole connection.
  auto s = co_await conn_->OpenStreamSync(false);
  if (!s) co_return Fail(FromQuicError(s.error()));
  auto w = co_await (*s)->Write(b);
  (void)(*s)->CloseWrite();
  if (!w) co_return Fail(FromQuicError(w.error()));
  co_return Status{};
}

Task<net::IoResult> quicStreamPacketConn::WriteTo(std::span<const std::uint8_t> payload, net::AddrPtr addr) {
  // The limit counts payload only, without the Packet header, and applies to datagrams alone. With
  // a maximum of 1252, a payload of 1253 bytes is refused before anything is encoded.
  if (mode_ == UdpRelayMode::Native && static_cast<std::int64_t>(payload.size()) > max_udp_)
    co_return net::IoResult{0, Errorf("message too large (maximum: {} bytes)", max_udp_)};
  if (closed_.load()) co_return net::IoResult{0, kClosed};
  // This flag is shared with the owner; once it is set, the next write closes the association.
  if (write_closed_ && write_closed_->load()) {
    (void)Close();
    co_return net::IoResult{0, kClosed};
  }
  auto a = NewAddressNetAddr(addr);
  if (!a) {
    if (defer_) defer_(a.error());
    co_return net::IoResult{0, a.error()};
  }
  auto p = NewPacket(conn_id_, *a, payload);
  if (!p) co_return net::IoResult{0, p.error()};
  // On the executor the packet is sent before returning, so its own error reaches the caller.
  if (OnExecutor(ex_)) {
    auto st = co_await send(std::move(*p));
    Error err = st ? Error{} : st.error();
    if (defer_) defer_(err);
    if (err) co_return net::IoResult{0, std::move(err)};
  } else {
    // Off the executor, success means only that the packet was queued. An error kept by the outbox
    // from earlier sending is reported here, on a later write.
    if (Error e = outbox_.error()) co_return net::IoResult{0, std::move(e)};
    const auto pushed = outbox_.Push(std::move(*p));
    if (pushed == Outbox<Packet>::Pushed::Dropped) co_return net::IoResult{0, ErrOutboxFull};
    // Start makes this call responsible for spawning the drain. The lambdas hold self, so the
    // object lives until the drain is done.
    if (pushed == Outbox<Packet>::Pushed::Start) {
      auto self = shared_from_this();
      spawn(ex_,
            outbox_.Drain([self](Packet p) { return self->send(std::move(p)); },
                          [self](const Error& e) {
                            if (self->defer_) self->defer_(e);
                          }),
            "tuic packets out");
    }
  }
  hooks_.CountWritten(payload.size());
  co_return net::IoResult{payload.size(), {}};
}

Status quicStreamPacketConn::Close() {
  // The exchange lets only the first of several concurrent calls go on, so the hooks and the
  // Dissociate run once.
  if (closed_.exchange(true)) return {};
  hooks_.RunClose();
  if (!input_) return {};
  input_->Close();
  auto self = shared_from_this();
  Dispatch(ex_, [self] {
    Error err;
    auto s = self->conn_->OpenStream(false);
    if (!s) {
      err = FromQuicError(s.error());
    } else {
      spawn(
          self->ex_,
          [](quic::StreamPtr stream, Bytes b) -> Task<void> {
            (void)co_await stream->Write(b);
            (void)stream->CloseWrite();
          }(*s, EncodeDissociate(self->conn_id_)),
          "tuic dissociate");
    }
    if (self->defer_) self->defer_(err);
    if (self->close_defer_) {
      // The hook is moved out and the member cleared before the call, so whatever the hook
      // captured is released when this lambda ends, not when the object dies.
      auto hook = std::move(self->close_defer_);
      self->close_defer_ = nullptr;
      hook();
    }
  });
  return {};
}

}  // namespace drovane::transport::tuic::v4
