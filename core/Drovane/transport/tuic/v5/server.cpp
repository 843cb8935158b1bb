/*
 * Serves the commands of one QUIC connection once a single authentication verdict is in.
 * Uni-stream commands, datagrams and Connect streams are parsed first; those that need the verdict
 * wait on one signal, in bounded numbers, and are given up when it is negative. UDP packets then
 * find or create their association by id, pass through its defragmenter if split, and reach the
 * UDP callback as objects that own their bytes and can write replies. Connect streams go to the
 * TCP callback with the address read off the front.
 */
#include "transport/tuic/v5/server.h"

#include <unordered_map>

#include <openssl/crypto.h>

#include "common/async/spawn.h"
#include "common/pool/pool.h"
#include "common/net/wrap/buffered_conn.h"
#include "transport/tuic/v5/packet.h"
#include "transport/tuic/v5/protocol.h"

namespace drovane::transport::tuic::v5 {

namespace {

struct serverUDPInput {
  explicit serverUDPInput(std::shared_ptr<std::atomic<std::size_t>> budget) : defrag(std::move(budget)) {}
  // Held by pointer because the reply connections are given the same flag: Dissociate sets it
  // here, and association() refuses packets once it is set.
  std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
  DeFragger defrag;
  // Made with the first packet and shared by the rest: the reply side of
  // each relay mode and the association's addresses.
  std::shared_ptr<quicStreamPacketConn> pc[2];
  net::AddrPtr raddr, inaddr;
};

// One datagram of an association on its way to the target: the payload is
// a view into the bytes it came in (the QUIC datagram or stream command, or
// the reassembled data), and the association gives its reply side and
// addresses.
class serverUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // data must point into held's heap buffer, or be empty. Moving a vector keeps that buffer in
  // place, so the span is still good once held_ has taken it over.
  serverUDPPacket(std::shared_ptr<const serverUDPInput> input, UdpRelayMode mode, Bytes held,
                  std::span<const std::uint8_t> data)
      : input_(std::move(input)), held_(std::move(held)), data_(data), mode_(mode) {}
  std::span<const std::uint8_t> Data() const override { return data_; }
  // The view is cleared before its buffer goes. Swapping with an empty vector gives the memory
  // back now, where clear() would keep the capacity.
  void Drop() override {
    data_ = {};
    Bytes().swap(held_);
  }
  // Counts the whole buffer kept alive, not just the payload: 1000 bytes sent unfragmented to an
  // IPv4 address come with a 17-byte header (10 + 1 + 4 + 2), so at least 1017.
  std::size_t Footprint() const override { return held_.capacity(); }
  net::AddrPtr LocalAddr() const override { return input_->raddr; }
  net::AddrPtr InAddr() const override { return input_->inaddr; }
  // Replies leave in the mode the packet came in, using the slot numbering of association(): 1 for
  // Native, 0 for Quic. That slot is filled before a packet is built.
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    return input_->pc[mode_ == UdpRelayMode::Native ? 1 : 0]->WriteTo(b, std::move(addr));
  }

 private:
  std::shared_ptr<const serverUDPInput> input_;
  Bytes held_;
  std::span<const std::uint8_t> data_;
  UdpRelayMode mode_;
};

// Authentication is a one-way latch: decided_ lets the first verdict through, whether from a token
// or the timeout, and auth_ is raised after authOk_ and authUUID_ are set. Code that sees auth_
// raised can therefore read both without a further check.
class serverHandler final : public ServerHandler, public std::enable_shared_from_this<serverHandler> {
 public:
  // auth_ takes its executor from the member conn_, as the parameter has been moved from by then.
  // This relies on conn_ being declared before auth_.
  serverHandler(std::shared_ptr<const ServerOption> opt, quic::ConnPtr conn, utils::UUID uuid)
      : opt_(std::move(opt)), conn_(std::move(conn)), uuid_(uuid), auth_(conn_->executor()) {}

  bool AuthOk() const override { return authOk_; }

  void decide(bool ok, const utils::UUID& user) {
    if (decided_) return;
    decided_ = true;
    if (!ok) conn_->CloseWithError(AuthFailedCode, "AuthenticationFailed");
    authOk_ = ok;
    authUUID_ = ok ? user.String() : utils::UUID{}.String();
    if (ok) userAdditions_ = {inbound::WithInUser(authUUID_)};
    // Raised last, since waiters resume to read authOk_ and the user's additions.
    auth_.Raise();
  }

  // Does nothing after a verdict. Otherwise it raises the signal with authOk_ false, so waiting
  // streams are closed and waiting packets dropped instead of being held on.
  void HandleTimeout() override {
    if (decided_) return;
    decided_ = true;
    conn_->CloseWithError(AuthTimeoutCode, "AuthenticationTimeout");
    authOk_ = false;
    authUUID_ = utils::UUID{}.String();
    auth_.Raise();
  }

  void authenticate(const utils::UUID& uuid, const std::array<std::uint8_t, 32>& token) {
    if (decided_) return;
    // Every configured user is tried, so the time taken tells nothing.
    bool ok = false;
    for (const auto& [id, password] : opt_->Users) {
      auto want = GenToken(*conn_, id, password);
      if (!want) return;  // decides nothing
      const bool same = CRYPTO_memcmp(want->data(), token.data(), token.size()) == 0;
      // The token has to match under the very id the client named; another user's matching token
      // does not count. With no users configured the loop is skipped and the verdict is a refusal.
      if (same && id == uuid) ok = true;
    }
    decide(ok, uuid);
  }

  Task<void> HandleUniStream(quic::Bytes command) override {
    Reader r(command);
    auto h = ReadCommandHead(r);
    if (!h) co_return;
    switch (h->TYPE) {
      case AuthenticateType: {
        auto a = ReadAuthenticateWithHead(*h, r);
        if (a) authenticate(a->first, a->second);
        break;
      }
      case PacketType: {
        auto v = ViewPacketWithHead(*h, r);
        if (!v) break;
        // With the verdict in, the packet is handled in the command's own bytes. Before it,
        // ToPacket makes an owned copy to wait with.
        if (auth_.Raised()) {
          if (authOk_) processView(*v, std::move(command), UdpRelayMode::Quic);
          break;
        }
        co_await processPacket(v->ToPacket(*h), UdpRelayMode::Quic);
        break;
      }
      case DissociateType: {
        auto id = ReadDissociateWithHead(*h, r);
        if (!id) break;
        if (auto it = udp_.find(*id); it != udp_.end()) {
          // Packets already delivered hold the association by shared_ptr, so they outlive the
          // erase and see the flag through their reply connections. A later packet with the same
          // id starts a new association.
          it->second->writeClosed->store(true);
          udp_.erase(it);
        }
        break;
      }
      default:
        break;
    }
  }

  void HandleMessage(quic::Bytes datagram) override {
    Reader r(datagram);
    auto h = ReadCommandHead(r);
    if (!h || h->TYPE != PacketType) return;
    auto v = ViewPacketWithHead(*h, r);
    if (!v) return;
    if (auth_.Raised()) {
      if (authOk_) processView(*v, std::move(datagram), UdpRelayMode::Native);
      return;
    }
    // Tested before ToPacket copies the data; processPacket tests again and does the counting.
    if (waitingPackets_ >= kMaxWaitingPackets) return;
    spawn(conn_->executor(), processPacket(v->ToPacket(*h), UdpRelayMode::Native), "tuic v5 packet");
  }

  Task<void> processPacket(Packet p, UdpRelayMode mode) {
    // Keeps the handler alive while suspended in Wait, as members are used afterwards.
    auto self = shared_from_this();
    if (!auth_.Raised()) {
      if (waitingPackets_ >= kMaxWaitingPackets) co_return;
      ++waitingPackets_;
      co_await auth_.Wait();
      --waitingPackets_;
    }
    if (!authOk_) co_return;
    if (auto* input = association(p.ASSOC_ID, mode)) reassemble(*input, mode, std::move(p));
  }

  // A packet read where it lies in held (a datagram or a stream's command):
  // a whole one goes on in those bytes, a fragment to reassembly.
  void processView(const PacketView& v, Bytes held, UdpRelayMode mode) {
    // The result points at the map's own element. A rehash leaves it valid but an erase does not,
    // so it is used up here without suspending.
    auto* input = association(v.ASSOC_ID, mode);
    if (!input) return;
    if (!v.Whole()) return reassemble(*input, mode, v.ToPacket(CommandHead{VER, PacketType}));
    deliver(*input, mode, v.SocksAddr(), std::move(held), v.DATA);
  }

  // The association of id, made with its first packet (with its reply side
  // for mode); null when it is closed or no more fit.
  std::shared_ptr<serverUDPInput>* association(std::uint16_t id, UdpRelayMode mode) {
    auto it = udp_.find(id);
    if (it == udp_.end()) {
      // The limit bars new ids only; associations already in the map carry on when it is full.
      if (udp_.size() >= kMaxAssociations) return nullptr;
      it = udp_.emplace(id, std::make_shared<serverUDPInput>(budget_)).first;
    }
    auto& input = it->second;
    // A closed association that is still in the map keeps refusing its id until a Dissociate
    // erases the entry.
    if (input->writeClosed->load(std::memory_order_relaxed)) return nullptr;
    // One association can be used in both modes. Each slot is filled on first use, and both share
    // writeClosed.
    auto& pc = input->pc[mode == UdpRelayMode::Native ? 1 : 0];
    if (!pc)
      pc = std::make_shared<quicStreamPacketConn>(id, conn_, nullptr, mode, opt_->MaxUdpRelayPacketSize, nullptr,
                                                  nullptr, input->writeClosed);
    // raddr stands for both addresses: they are set together, once, whichever mode comes first.
    if (!input->raddr) {
      input->raddr = std::make_shared<net::CustomAddr>("tuic", fmt::format("tuic-{}-{}", uuid_.String(), id),
                                                       RemoteAddrOf(*conn_));
      input->inaddr = LocalAddrOf(*conn_);
    }
    return &input;
  }

  // A packet through its association's reassembly: on once it is whole, in
  // the reassembled bytes.
  void reassemble(const std::shared_ptr<serverUDPInput>& input, UdpRelayMode mode, Packet p) {
    auto whole = input->defrag.Feed(std::move(p));
    if (!whole) return;
    // Taken before DATA is moved from; inside the call below, the order of evaluating the
    // arguments would not be fixed. The span then follows the buffer into held.
    const std::span<const std::uint8_t> data(whole->DATA);
    deliver(input, mode, whole->ADDR.SocksAddr(), std::move(whole->DATA), data);
  }
  void deliver(const std::shared_ptr<serverUDPInput>& input, UdpRelayMode mode, Bytes target, Bytes held,
               std::span<const std::uint8_t> data) {
    auto packet = std::allocate_shared<serverUDPPacket>(pool::ObjectAllocator<serverUDPPacket>(), input, mode,
                                                        std::move(held), data);
    (void)opt_->HandleUdpFn(std::move(target), std::move(packet), userAdditions_);
  }

  // Reads exactly the Connect command and no more, because the bytes after the address are the
  // proxied stream's own and must be left for HandleTcpFn.
  Task<void> HandleStream(quicStreamConnPtr c) override {
    auto self = shared_from_this();
    auto& s = *c->stream();
    std::uint8_t head[3];
    if (auto st = co_await ReadFull(s, std::span(head, 3)); !st) co_return;
    if (head[1] != ConnectType) {
      c->Reset(0);
      co_return;
    }
    // raw rebuilds the address from its type byte on, the form ReadAddress parses.
    Bytes raw{head[2]};
    std::size_t more = 0;
    switch (head[2]) {
      case AtypDomainName: {
        std::uint8_t len = 0;
        if (auto st = co_await ReadFull(s, std::span(&len, 1)); !st) co_return;
        raw.push_back(len);
        // The name plus two port bytes: for an 11-byte name more is 13, and raw ends up 15 bytes
        // long with its type and length bytes.
        more = std::size_t{len} + 2;
        break;
      }
      case AtypIPv4:
        // Four address bytes and two of port; IPv6 below is 16 and 2.
        more = 6;
        break;
      case AtypIPv6:
        more = 18;
        break;
      case AtypNone:
        more = 0;
        break;
      default:
        more = 2;
        break;
    }
    const std::size_t at = raw.size();
    raw.resize(at + more);
    if (auto st = co_await ReadFull(s, std::span(raw).subspan(at)); !st) co_return;
    Reader r(raw);
    auto addr = ReadAddress(r);
    if (!addr) co_return;
    if (!auth_.Raised()) {
      // The address is already parsed here, so a waiting stream holds only its small request.
      // Streams past the limit are reset at once.
      if (waitingStreams_ >= kMaxWaitingStreams) {
        c->Reset(0);
        co_return;
      }
      ++waitingStreams_;
      co_await auth_.Wait();
      --waitingStreams_;
    }
    if (!authOk_) {
      (void)c->Close();
      co_return;
    }
    // On success the callback has taken the stream over; it is closed here only when an error
    // comes back.
    if (Error e = opt_->HandleTcpFn(c, addr->SocksAddr(), {inbound::WithInUser(authUUID_)})) (void)c->Close();
  }

 private:
  std::shared_ptr<const ServerOption> opt_;
  quic::ConnPtr conn_;
  // Used only to name associations in raddr; the authenticated user is in authUUID_.
  utils::UUID uuid_;
  Signal auth_;
  bool decided_ = false;
  bool authOk_ = false;
  std::string authUUID_;
  // Made once the user is known, for every datagram of theirs.
  inbound::Additions userAdditions_;
  std::size_t waitingStreams_ = 0, waitingPackets_ = 0;
  std::unordered_map<std::uint16_t, std::shared_ptr<serverUDPInput>> udp_;
  // Bytes of fragments held, one counter handed to every association's defragmenter, so opening
  // more associations does not raise the connection's total.
  std::shared_ptr<std::atomic<std::size_t>> budget_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

// The handler has to be owned by a shared_ptr, since its coroutines call shared_from_this.
std::shared_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnPtr conn,
                                                utils::UUID uuid) {
  return std::make_shared<serverHandler>(std::move(option), std::move(conn), uuid);
}

}  // namespace drovane::transport::tuic::v5
