/*
 * Carries one UDP association over a QUIC connection. Writes try TryWriteTo first: on the
 * connection's executor it sends at once, and elsewhere it queues to an outbox that a single task
 * drains there. What cannot go at once takes send or sendStream, which fragment or wait for stream
 * credit. Reads pop packets from the queue, pass them through the defragmenter and return whole
 * ones. Send results go to defer_, which learns of successes too, as an empty error.
 */
#include "transport/tuic/v5/packet.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <openssl/rand.h>

#include "common/async/chan.h"
#include "common/async/spawn.h"
#include "common/netip/net_addr.h"

namespace drovane::transport::tuic::v5 {

struct PacketQueue::Impl {
  explicit Impl(const Executor& ex) : ch(ex, kCapacity) {}
  XChan<Packet> ch;
};

PacketQueue::PacketQueue(const Executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
PacketQueue::~PacketQueue() = default;

// try_send does not wait, so a slow reader costs packets and does not hold up the receive loop.
bool PacketQueue::Push(Packet p) { return impl_->ch.try_send(boost::system::error_code{}, std::move(p)); }

// Whatever error the channel gives, the reader sees kClosed.
Task<Result<Packet>> PacketQueue::Pop() {
  auto [ec, p] = co_await impl_->ch.async_receive(kAwaitTuple);
  if (ec) co_return Fail(kClosed);
  co_return std::move(p);
}

void PacketQueue::Close() { impl_->ch.close(); }

// ex_ and laddr_ are taken from conn_, so conn_ must stay declared before them. A null input makes
// a connection that can only write: ReadFrom fails with kClosed and Close sends no Dissociate.
quicStreamPacketConn::quicStreamPacketConn(std::uint16_t conn_id, quic::ConnPtr conn, std::shared_ptr<PacketQueue> input,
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
      write_closed_(std::move(write_closed)),
      // What the server sends us is bounded like what it takes from us.
      defrag_(std::make_shared<std::atomic<std::size_t>>(0)) {
  std::uint16_t start = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start);
  next_packet_id_.store(start, std::memory_order_relaxed);
}

quicStreamPacketConn::~quicStreamPacketConn() {
  // Close cannot be used here, as shared_from_this no longer works in a destructor. So the queue
  // and the hook are dealt with directly and no Dissociate is sent.
  if (input_ && !closed_.load()) {
    // Dropped unclosed: the association's slot and id still go back.
    input_->Close();
    if (close_defer_) close_defer_();
  }
}

Task<net::PacketResult> quicStreamPacketConn::ReadFrom(std::span<std::uint8_t> p) {
  auto input = input_;
  if (!input || closed_.load()) co_return net::PacketResult{0, nullptr, kClosed};
  for (;;) {
    auto m = co_await input->Pop();
    if (!m) co_return net::PacketResult{0, nullptr, m.error()};
    // Feed gives a packet back only when it is complete; after a lone fragment the loop waits for
    // the next one.
    auto whole = defrag_.Feed(std::move(*m));
    if (!whole) continue;
    // A payload longer than the caller's buffer is cut and its tail is lost: 1500 bytes read into
    // 1200 return 1200.
    const std::size_t n = std::min(p.size(), whole->DATA.size());
    std::copy_n(whole->DATA.begin(), n, p.begin());
    hooks_.CountRead(n);
    co_return net::PacketResult{n, std::make_shared<netip::UDPAddr>(whole->ADDR.UDPAddr()), {}};
  }
}

// The slow way for one packet. Native mode sends it whole or in fragments of max_udp_ bytes, and
// if the path refuses the size, cuts it again to the limit the refusal reported. Quic mode puts it
// on a stream.
Task<Status> quicStreamPacketConn::send(Packet p) {
  auto sendAll = [this](const std::vector<Bytes>& frags) -> Status {
    for (const auto& f : frags) {
      auto r = conn_->SendDatagram(f);
      if (!r) return Fail(FromQuicError(r.error()));
    }
    return {};
  };
  if (mode_ == UdpRelayMode::Native) {
    quic::QuicError too_large;
    if (static_cast<std::int64_t>(p.DATA.size()) > max_udp_) {
      // The floor of 1 keeps a zero or negative limit from reaching Fragment, which refuses 0 and
      // would see a negative number as a huge size. With a limit of 1170, 3000 bytes become 1170,
      // 1170 and 660.
      auto frags = Fragment(p, static_cast<std::size_t>(std::max<std::int64_t>(max_udp_, 1)));
      if (!frags) co_return Fail(frags.error());
      bool ok = true;
      for (const auto& f : *frags) {
        auto r = conn_->SendDatagram(f);
        if (r) continue;
        // Only a size refusal is worth another try with smaller pieces; other errors end the send.
        if (r.error().code != quic::kErrDatagramTooLarge) co_return Fail(FromQuicError(r.error()));
        too_large = r.error();
        ok = false;
        break;
      }
      if (ok) co_return Status{};
    } else {
      Bytes b;
      b.reserve(p.HeaderLen() + p.DATA.size());
      p.WriteTo(b);
      auto r = conn_->SendDatagram(b);
      if (r) co_return Status{};
      if (r.error().code != quic::kErrDatagramTooLarge) co_return Fail(FromQuicError(r.error()));
      too_large = r.error();
    }
    // The path takes less than configured: fragments sized from what fits.
    auto frags = FragmentToFit(p, static_cast<std::size_t>(too_large.max_datagram));
    if (!frags) co_return Fail(frags.error());
    co_return sendAll(*frags);
  }
  Bytes b;
  b.reserve(p.HeaderLen() + p.DATA.size());
  p.WriteTo(b);
  co_return co_await sendStream(std::move(b));
}

std::expected<bool, Error> quicStreamPacketConn::sendStreamNow(std::span<const std::uint8_t> wire) {
  auto r = conn_->SendUniStream(wire);
  if (r) return true;
  // These two give false, not an error, so that callers fall back on sendStream, which can wait.
  if (r.error().code == quic::kErrStreamLimit || r.error().code == quic::kErrStreamState) return false;
  return Fail(FromQuicError(r.error()));
}

// Three outcomes: an OK status when sent, an error status when the connection failed, and nullopt
// when the packet has to go another way.
std::optional<Status> quicStreamPacketConn::sendWholeNow(std::span<const std::uint8_t> wire) {
  if (mode_ != UdpRelayMode::Native) {
    auto r = sendStreamNow(wire);
    if (!r) return Status(Fail(r.error()));
    if (*r) return Status{};
    return std::nullopt;
  }
  auto r = conn_->SendDatagram(wire);
  if (r) return Status{};
  if (r.error().code == quic::kErrDatagramTooLarge) return std::nullopt;
  return Status(Fail(FromQuicError(r.error())));
}

Task<Status> quicStreamPacketConn::sendStream(Bytes wire) {
  // A burst past the peer's stream limit waits for credit: failing at once
  // would read as a network error and end the whole connection.
  auto s = co_await conn_->OpenStreamSync(false);
  if (!s) co_return Fail(FromQuicError(s.error()));
  // One stream carries one command, so closing the write side marks the packet's end.
  auto w = co_await (*s)->Write(wire);
  (void)(*s)->CloseWrite();
  if (!w) co_return Fail(FromQuicError(w.error()));
  co_return Status{};
}

// Returns nullopt only on the connection's executor, when the packet needs fragments or has to
// wait; WriteTo relies on this to know where it runs. From other threads there is always a result.
std::optional<net::IoResult> quicStreamPacketConn::TryWriteTo(std::span<const std::uint8_t> payload,
                                                              const net::AddrPtr& addr) {
  // SIZE on the wire is 16 bits, and newPacket and AppendWholePacket cast to it without a check of
  // their own.
  if (payload.size() > 65535) {
    return net::IoResult{0, Errorf("message too large (maximum: {} bytes)", 65535)};
  }
  if (closed_.load()) return net::IoResult{0, kClosed};
  // The flag is shared with whoever ends the association, so the first write after it is raised
  // closes this connection.
  if (write_closed_ && write_closed_->load()) {
    (void)Close();
    return net::IoResult{0, kClosed};
  }
  // A packet goes whole in a native datagram that fits, or on a stream.
  const bool whole = mode_ != UdpRelayMode::Native || static_cast<std::int64_t>(payload.size()) <= max_udp_;
  const bool here = OnExecutor(ex_);
  if (here) {
    // On the connection's executor a whole packet leaves at once; fragments,
    // and streams waiting for credit, take WriteTo's way.
    if (!whole) return std::nullopt;
    // Encoded straight from the payload into the association's buffer,
    // with no Packet copy, no task of its own and the address encoded once
    // a destination. One the path cannot take whole goes as fragments.
    if (Error e = encode(here_, addr)) return net::IoResult{0, std::move(e)};
    scratch_.clear();
    // The id is used up even if the packet cannot go now; newPacket then draws another, so ids may
    // skip numbers.
    AppendWholePacket(scratch_, conn_id_, next_packet_id_.fetch_add(1, std::memory_order_relaxed), here_.address,
                      payload);
    auto sent = sendWholeNow(scratch_);
    if (!sent) return std::nullopt;
    Error err = *sent ? Error{} : sent->error();
    if (defer_) defer_(err);
    if (err) return net::IoResult{0, std::move(err)};
    hooks_.CountWritten(payload.size());
    return net::IoResult{payload.size(), {}};
  }
  // Elsewhere the packet joins the outbox, which one task on the
  // connection's executor sends in order. A whole packet is encoded here,
  // so that the connection's thread only sends it.
  if (Error e = outbox_.error()) return net::IoResult{0, std::move(e)};
  Outgoing o;
  if (whole) {
    // Writers on different threads share away_, so it stays locked until its address has been
    // copied into the wire bytes.
    std::lock_guard lock(away_mu_);
    if (Error e = encode(away_, addr)) return net::IoResult{0, std::move(e)};
    // 10 fixed header bytes, then address and payload: 100 bytes to an IPv4 target need 10 + 7 +
    // 100 = 117.
    o.wire.reserve(10 + away_.address.BytesLen() + payload.size());
    AppendWholePacket(o.wire, conn_id_, next_packet_id_.fetch_add(1, std::memory_order_relaxed), away_.address,
                      payload);
  } else {
    auto p = newPacket(payload, addr);
    if (!p) return net::IoResult{0, p.error()};
    o.packet = std::move(*p);
  }
  const auto pushed = outbox_.Push(std::move(o));
  if (pushed == Outbox<Outgoing>::Pushed::Dropped) return net::IoResult{0, ErrOutboxFull};
  // Start means no task is draining the outbox, so this writer launches one; other writers just
  // leave their packet. The callbacks hold self, which keeps the outbox alive while it drains.
  if (pushed == Outbox<Outgoing>::Pushed::Start) {
    auto self = shared_from_this();
    spawn(ex_,
          outbox_.Drain([self](Outgoing& o) { return self->sendNow(o); },
                        [self](Outgoing o) { return self->sendOut(std::move(o)); },
                        [self](const Error& e) {
                          if (self->defer_) self->defer_(e);
                        }),
          "tuic packets out");
  }
  // Counted when queued, not when sent; a later failure reaches defer_ through the drain task.
  hooks_.CountWritten(payload.size());
  return net::IoResult{payload.size(), {}};
}

Error quicStreamPacketConn::encode(Destination& d, const net::AddrPtr& addr) {
  // Compares address objects, not their contents. d.to keeps the object alive, so a new address
  // cannot turn up at the same pointer, and a null addr never matches an empty cache.
  if (d.to && addr == d.to) return {};
  auto a = NewAddressNetAddr(addr);
  if (!a) {
    if (defer_) defer_(a.error());
    return a.error();
  }
  d.address = std::move(*a);
  d.to = addr;
  return {};
}

Result<Packet> quicStreamPacketConn::newPacket(std::span<const std::uint8_t> payload, const net::AddrPtr& addr) {
  auto a = NewAddressNetAddr(addr);
  if (!a) {
    if (defer_) defer_(a.error());
    return Fail(a.error());
  }
  Packet p;
  p.ASSOC_ID = conn_id_;
  p.PKT_ID = next_packet_id_.fetch_add(1, std::memory_order_relaxed);
  p.SIZE = static_cast<std::uint16_t>(payload.size());
  p.ADDR = std::move(*a);
  p.DATA.assign(payload.begin(), payload.end());
  return p;
}

std::optional<Status> quicStreamPacketConn::sendNow(Outgoing& o) {
  // An empty wire marks a packet that needs fragments, which is work for send.
  if (o.wire.empty()) return std::nullopt;
  return sendWholeNow(o.wire);
}

Task<Status> quicStreamPacketConn::sendOut(Outgoing o) {
  if (o.wire.empty()) co_return co_await send(std::move(o.packet));
  if (mode_ != UdpRelayMode::Native) co_return co_await sendStream(std::move(o.wire));
  auto r = conn_->SendDatagram(o.wire);
  if (r) co_return Status{};
  if (r.error().code != quic::kErrDatagramTooLarge) co_return Fail(FromQuicError(r.error()));
  // The path takes less than configured: the packet back from its
  // encoding goes the long way, as fragments sized from what fits.
  Reader rd(o.wire);
  // The wire bytes were encoded by this class as one whole packet, so decoding them restores the
  // address, id and payload that send needs.
  auto p = ReadPacket(rd);
  if (!p) co_return Fail(p.error());
  co_return co_await send(std::move(*p));
}

Task<net::IoResult> quicStreamPacketConn::WriteTo(std::span<const std::uint8_t> payload, net::AddrPtr addr) {
  if (auto now = TryWriteTo(payload, addr)) co_return std::move(*now);
  // On the connection's executor: fragments, or a stream of its own.
  auto p = newPacket(payload, addr);
  if (!p) co_return net::IoResult{0, p.error()};
  auto st = co_await send(std::move(*p));
  Error err = st ? Error{} : st.error();
  if (defer_) defer_(err);
  if (err) co_return net::IoResult{0, std::move(err)};
  hooks_.CountWritten(payload.size());
  co_return net::IoResult{payload.size(), {}};
}

Status quicStreamPacketConn::Close() {
  // The exchange lets one caller through; later calls return at once.
  if (closed_.exchange(true)) return {};
  hooks_.RunClose();
  if (!input_) return {};
  // Closed before the dispatch, so a waiting reader need not wait for the executor.
  input_->Close();
  auto self = shared_from_this();
  Dispatch(ex_, [self] {
    Error err;
    auto s = self->conn_->OpenStream(false);
    if (!s) {
      err = FromQuicError(s.error());
    } else {
      auto b = EncodeDissociate(self->conn_id_);
      // Four bytes always fit a fresh stream's buffer.
      auto stream = *s;
      // The stream and bytes are parameters, not captures: parameters live in the coroutine's
      // frame, while captures would end with the temporary lambda.
      spawn(
          self->ex_,
          [](quic::StreamPtr stream, Bytes b) -> Task<void> {
            (void)co_await stream->Write(b);
            (void)stream->CloseWrite();
          }(stream, std::move(b)),
          "tuic dissociate");
    }
    if (self->defer_) self->defer_(err);
    if (self->close_defer_) {
      // Moved out and cleared before the call, so the hook runs once and what it holds is
      // released.
      auto hook = std::move(self->close_defer_);
      self->close_defer_ = nullptr;
      hook();
    }
  });
  return {};
}

}  // namespace drovane::transport::tuic::v5
