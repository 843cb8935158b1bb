/*
 * Serves one accepted connection: it decides authentication once, then passes TCP streams and UDP
 * packets to the functions in the options. Work that arrives before the decision waits on auth_,
 * up to fixed limits, and reads authOk_ when it wakes. A token and the timeout compete to decide,
 * and decided_ lets the first one win. UDP associations live in udp_ as shared flags, which a
 * Dissociate raises to stop replies still held elsewhere.
 */
#include "transport/tuic/v4/server.h"

#include <unordered_map>

#include <openssl/crypto.h>

#include "common/async/spawn.h"
#include "common/net/wrap/buffered_conn.h"
#include "transport/tuic/v4/packet.h"
#include "transport/tuic/v4/protocol.h"

namespace drovane::transport::tuic::v4 {

namespace {

class serverUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  serverUDPPacket(std::shared_ptr<quicStreamPacketConn> pc, Packet packet, net::AddrPtr raddr, net::AddrPtr inaddr)
      : pc_(std::move(pc)), packet_(std::move(packet)), raddr_(std::move(raddr)), inaddr_(std::move(inaddr)) {}
  std::span<const std::uint8_t> Data() const override { return packet_.DATA; }
  // Empties the payload, so a span taken earlier from Data must not be used after this.
  void Drop() override { packet_.DATA = {}; }
  // Gives the association's own address, the one built in processNow, while InAddr gives the
  // connection's local address.
  net::AddrPtr LocalAddr() const override { return raddr_; }
  net::AddrPtr InAddr() const override { return inaddr_; }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    return pc_->WriteTo(b, std::move(addr));
  }

 private:
  std::shared_ptr<quicStreamPacketConn> pc_;
  Packet packet_;
  net::AddrPtr raddr_, inaddr_;
};

class serverHandler final : public ServerHandler, public std::enable_shared_from_this<serverHandler> {
 public:
  // auth_ is built from conn_, not from the moved-from parameter, so conn_ must stay declared
  // before auth_.
  serverHandler(std::shared_ptr<const ServerOption> opt, quic::ConnPtr conn, utils::UUID uuid)
      : opt_(std::move(opt)), conn_(std::move(conn)), uuid_(uuid), auth_(conn_->executor()) {}

  bool AuthOk() const override { return authOk_; }

  void HandleTimeout() override {
    if (decided_) return;
    decided_ = true;
    conn_->CloseWithError(AuthTimeoutCode, "AuthenticationTimeout");
    authOk_ = false;
    auth_.Raise();
  }

  void authenticate(const std::array<std::uint8_t, 32>& token) {
    if (decided_) return;
    decided_ = true;
    // Every token is compared, in constant time each.
    bool ok = false;
    for (const auto& t : opt_->Tokens)
      if (CRYPTO_memcmp(t.data(), token.data(), token.size()) == 0) ok = true;
    if (!ok) conn_->CloseWithError(AuthFailedCode, "AuthenticationFailed");
    // Set before Raise, because waiters read authOk_ as soon as they resume.
    authOk_ = ok;
    auth_.Raise();
  }

  Task<void> HandleUniStream(quic::Bytes command) override {
    Reader r(command);
    auto h = ReadCommandHead(r);
    if (!h) co_return;
    switch (h->TYPE) {
      case AuthenticateType: {
        auto t = ReadAuthenticateWithHead(*h, r);
        if (t) authenticate(*t);
        break;
      }
      case PacketType: {
        auto p = ReadPacketWithHead(*h, r);
        if (p) co_await processPacket(std::move(*p), UdpRelayMode::Quic);
        break;
      }
      case DissociateType: {
        auto id = ReadDissociateWithHead(*h, r);
        if (!id) break;
        if (auto it = udp_.find(*id); it != udp_.end()) {
          // Packet connections already handed out share this flag, so it is raised before the
          // entry goes. A later packet with the same id gets a fresh entry and a fresh flag.
          it->second->store(true);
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
    auto p = ReadPacket(r);
    if (!p) return;
    // Once the decision is made the packet is handled in place, without a task of its own.
    if (auth_.Raised()) {
      if (authOk_) processNow(std::move(*p), UdpRelayMode::Native);
      return;
    }
    // waitingPackets_ rises only inside processPacket, so this check just spares a task;
    // processPacket checks again.
    if (waitingPackets_ >= kMaxWaitingPackets) return;
    spawn(conn_->executor(), processPacket(std::move(*p), UdpRelayMode::Native), "tuic v4 packet");
  }

  Task<void> processPacket(Packet p, UdpRelayMode mode) {
    auto self = shared_from_this();
    if (!auth_.Raised()) {
      if (waitingPackets_ >= kMaxWaitingPackets) co_return;
      ++waitingPackets_;
      co_await auth_.Wait();
      --waitingPackets_;
    }
    if (!authOk_) co_return;
    processNow(std::move(p), mode);
  }

  void processNow(Packet p, UdpRelayMode mode) {
    auto it = udp_.find(p.ASSOC_ID);
    if (it == udp_.end()) {
      // At the limit new ids are dropped, while associations already in the table go on.
      if (udp_.size() >= kMaxAssociations) return;
      it = udp_.emplace(p.ASSOC_ID, std::make_shared<std::atomic<bool>>(false)).first;
    }
    auto flag = it->second;
    if (flag->load()) return;
    auto pc = std::make_shared<quicStreamPacketConn>(p.ASSOC_ID, conn_, nullptr, mode, opt_->MaxUdpRelayPacketSize,
                                                     nullptr, nullptr, flag);
    auto raddr = std::make_shared<net::CustomAddr>(
        "tuic", fmt::format("tuic-{}-{}", uuid_.String(), p.ASSOC_ID), RemoteAddrOf(*conn_));
    // Taken before p is moved into the packet below.
    auto target = p.ADDR.SocksAddr();
    auto packet =
        std::make_shared<serverUDPPacket>(std::move(pc), std::move(p), std::move(raddr), LocalAddrOf(*conn_));
    (void)opt_->HandleUdpFn(std::move(target), std::move(packet), {});
  }

  // Reads the Connect command field by field and not a byte more, since relayed data may follow it
  // on the same stream. The caller's result from HandleTcpFn then decides the Response.
  Task<void> HandleStream(quicStreamConnPtr c) override {
    auto self = shared_from_this();
    auto& s = *c->stream();
    std::uint8_t head[3];
    if (auto st = co_await ReadFull(s, std::span(head, 3)); !st) co_return;
    if (head[1] != ConnectType) {
      c->Reset(0);
      co_return;
    }
    Bytes raw{head[2]};
    // Bytes still to read after those in raw, the two port bytes included: IPv4 needs 4 + 2 = 6
    // and IPv6 16 + 2 = 18. A name of 11 bytes needs 13, after its type and length bytes.
    std::size_t more = 2;
    switch (head[2]) {
      case AtypDomainName: {
        std::uint8_t len = 0;
        if (auto st = co_await ReadFull(s, std::span(&len, 1)); !st) co_return;
        raw.push_back(len);
        more = std::size_t{len} + 2;
        break;
      }
      case AtypIPv4:
        more = 6;
        break;
      case AtypIPv6:
        more = 18;
        break;
      default:
        break;
    }
    const std::size_t at = raw.size();
    raw.resize(at + more);
    if (auto st = co_await ReadFull(s, std::span(raw).subspan(at)); !st) co_return;
    Reader r(raw);
    auto addr = ReadAddress(r);
    if (!addr) co_return;
    if (!auth_.Raised()) {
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
    // The relay may write as soon as it has the stream: its writes wait
    // until the Response has gone.
    auto gate = std::make_shared<Signal>(conn_->executor());
    c->SetWriteGate(gate);
    Error e = opt_->HandleTcpFn(c, addr->SocksAddr(), {});
    auto reply = EncodeResponse(!e);
    auto w = co_await s.Write(reply);
    // Raised even when the write failed, or relay writes held at the gate would wait on.
    gate->Raise();
    if (e || !w) (void)c->Close();
  }

 private:
  std::shared_ptr<const ServerOption> opt_;
  quic::ConnPtr conn_;
  utils::UUID uuid_;
  Signal auth_;
  bool decided_ = false;
  bool authOk_ = false;
  std::size_t waitingStreams_ = 0, waitingPackets_ = 0;
  // Association id to its closed flag; true means no more packets for it.
  std::unordered_map<std::uint32_t, std::shared_ptr<std::atomic<bool>>> udp_;
};

}  // namespace

// The handler must be owned by a shared_ptr, since its coroutines call shared_from_this to stay
// alive while they wait.
std::shared_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnPtr conn,
                                                utils::UUID uuid) {
  return std::make_shared<serverHandler>(std::move(option), std::move(conn), uuid);
}

}  // namespace drovane::transport::tuic::v4
