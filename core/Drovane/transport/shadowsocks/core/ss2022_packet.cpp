/*
 * Carries datagrams in the 2022 format: the client side wraps a packet connection, and the server
 * side opens and seals packets for the sessions it tracks. Each packet stands alone and names a
 * session and a packet identifier. Under AES these form an encrypted block in front and supply the
 * nonce; under ChaCha they sit inside the sealed body, behind a random nonce. Receivers test the
 * packet identifier against a ReplayWindow, and mark it as seen only after the packet has opened
 * and its header passed. Sealing and opening work in place in the packet's buffer.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/buf/buf.h"
#include "common/net/packet/layer.h"
#include "transport/internal/io.h"
#include "transport/shadowsocks/core/ss2022.h"
#include "transport/shadowsocks/core/ss2022_internal.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport::ss2022 {

namespace {

// Nonce length of the ChaCha packets; the AES ones use 12 bytes.
constexpr std::size_t kXNonce = 24;
constexpr std::size_t kMaxDatagram = 64 * 1024;
const Error kShortPacket2022 = Error::New("short packet");

std::uint64_t randomID() {
  std::uint64_t v = 0;
  RandomFill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

}  // namespace

// The 128 blocks of 64 bits form a ring. The window spans 127 of them, 8128 identifiers, because
// last_ may stand anywhere in its block and the oldest identifier must not share a slot with it.
// With last_ at 10000, 1872 is refused as too old, while 1873 still has its bit tested.
bool ReplayWindow::Check(std::uint64_t id) const noexcept {
  if (!any_ || id > last_) return true;
  if (last_ - id >= (kBlocks - 1) * 64) return false;
  const std::uint64_t block = (id / 64) % kBlocks;
  return (bits_[block] >> (id % 64) & 1) == 0;
}

// id must have passed Check, as one that is too old would set a bit in a slot now used for newer
// identifiers. Going from 60 to 200 clears blocks 1 to 3 and then sets bit 8 of block 3.
void ReplayWindow::Accept(std::uint64_t id) noexcept {
  if (!any_ || id > last_) {
    const std::uint64_t from = any_ ? last_ / 64 + 1 : id / 64;
    const std::uint64_t to = id / 64;
    // These slots may still hold bits from one turn of the ring earlier. After a leap beyond the
    // whole ring, kBlocks rounds are enough to clear every slot.
    for (std::uint64_t b = from; b <= to && b - from < kBlocks; ++b) bits_[b % kBlocks] = 0;
    last_ = id;
    any_ = true;
  }
  bits_[(id / 64) % kBlocks] |= std::uint64_t{1} << (id % 64);
}

// ---- client ----

namespace {

class ClientPackets final : public net::packet::CodecLayer {
 public:
  ClientPackets(net::PacketConnPtr inner, MethodPtr m, net::AddrPtr server)
      : CodecLayer(std::move(inner)), m_(std::move(m)), server_(std::move(server)), session_(randomID()) {
    // AES derives a subkey from the session identifier; ChaCha uses the key as it is, with a
    // random nonce in each packet.
    if (m_->AES()) {
      std::uint8_t sid[8];
      PutBE(sid, session_, 8);
      send_ = m_->PacketAEAD(DeriveKey(kSessionContext, m_->Keys().back(), sid));
    } else {
      send_ = m_->PacketAEAD(m_->Keys().back());
    }
  }

 private:
  // A server session seen in replies. A null aead marks an empty slot.
  struct Server {
    std::uint64_t id = 0;
    std::unique_ptr<shadowaead::AEAD> aead;
    ReplayWindow window;
  };

  Task<net::IoResult> WritePayloadTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    const auto& keys = m_->Keys();
    std::vector<std::uint8_t> out;
    out.reserve(p.size() + 64 + 16 * keys.size());
    std::uint64_t pid;
    {
      // Counted under the lock so that concurrent writers get different identifiers; under AES a
      // repeated one would repeat the nonce.
      std::lock_guard lk(mu_);
      pid = packet_++;
    }
    std::uint8_t hdr[16];
    PutBE(hdr, session_, 8);
    PutBE(hdr + 8, pid, 8);
    std::size_t body_at;
    if (m_->AES()) {
      out.resize(16);
      // The first key hides the identifiers here, while replies use the last one, as open shows.
      // With a single key the two are the same.
      AESBlock(keys[0], hdr, out.data(), true);
      for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        auto h = KeyHash(keys[i + 1]);
        // Mixing in the header, which differs from packet to packet, keeps the identity block from
        // repeating.
        for (int k = 0; k < 16; ++k) h[k] ^= hdr[k];
        std::uint8_t eih[16];
        AESBlock(keys[i], h.data(), eih, true);
        out.insert(out.end(), eih, eih + 16);
      }
      body_at = out.size();
    } else {
      out.resize(kXNonce);
      RandomFill(out);
      body_at = out.size();
      out.insert(out.end(), hdr, hdr + 16);
    }
    // DNS queries are padded, as their sizes tell most about them.
    std::size_t pad = 0;
    const std::size_t alen = socks5::AddrLen(p);
    // The port is the last two bytes of the address. For a 40-byte query pad is 1 + r % 860, so
    // that query and padding together stay within 900 bytes.
    if (alen >= 3 && alen <= p.size() && GetBE(p.data() + alen - 2, 2) == 53 && p.size() - alen < kMaxPadding)
      pad = 1 + RandomPadding() % (kMaxPadding - (p.size() - alen));
    std::uint8_t fixed[11];
    fixed[0] = 0;
    PutBE(fixed + 1, UnixSeconds(m_->Now()), 8);
    PutBE(fixed + 9, pad, 2);
    out.insert(out.end(), fixed, fixed + 11);
    // Zeros are enough, as the padding is sealed with the rest.
    out.insert(out.end(), pad, 0);
    out.insert(out.end(), p.begin(), p.end());
    const std::size_t n = out.size() - body_at;
    out.resize(out.size() + kTag);
    // Under AES this is bytes 4 to 15 of the header: the low half of the session identifier and
    // the whole packet identifier. It is taken after the last resize, which could have left a span
    // into out dangling.
    const auto nonce = m_->AES() ? std::span<const std::uint8_t>(hdr + 4, 12) : std::span<const std::uint8_t>(out).first(kXNonce);
    std::array<std::uint8_t, kXNonce> nbuf{};
    std::copy(nonce.begin(), nonce.end(), nbuf.begin());
    {
      // send_ is shared by concurrent writers, and under ChaCha by open as well. The lock is
      // released before the co_await.
      std::lock_guard lk(mu_);
      if (!send_->Seal(std::span(nbuf).first(nonce.size()), std::span(out.data() + body_at, n), out.data() + body_at))
        co_return net::IoResult{0, kAuthFailed};
    }
    auto w = co_await enhanced()->WriteTo(out, std::move(addr));
    co_return net::IoResult{p.size(), w.err};
  }

  // The reply in p opened to its SOCKS source and data, moved to p's front.
  Result<std::size_t> open(std::span<std::uint8_t> p) {
    std::lock_guard lk(mu_);
    std::uint64_t sid = 0, pid = 0;
    std::span<std::uint8_t> body;
    Server* srv = nullptr;
    Server fresh;  // a new server session, kept only once a packet of it opened
    auto lookup = [&](std::uint64_t id) {
      for (auto& known : servers_)
        if (known.aead && known.id == id) return &known;
      fresh = make(id);
      return &fresh;
    };
    if (m_->AES()) {
      if (p.size() < 16 + kTag) return Fail(kShortPacket2022);
      std::uint8_t hdr[16];
      AESBlock(m_->Keys().back(), p.data(), hdr, false);
      sid = GetBE(hdr, 8);
      pid = GetBE(hdr + 8, 8);
      srv = lookup(sid);
      // A cheap refusal before any decryption. The identifier is not marked here, as nothing has
      // proved the packet genuine yet.
      if (!srv->window.Check(pid)) return Fail(Error::New("packet replayed"));
      body = p.subspan(16);
      if (!srv->aead->Open(std::span<const std::uint8_t>(hdr + 4, 12), body, body.data())) return Fail(kAuthFailed);
      body = body.first(body.size() - kTag);
    } else {
      if (p.size() < kXNonce + 16 + kTag) return Fail(kShortPacket2022);
      std::array<std::uint8_t, kXNonce> nonce{};
      std::memcpy(nonce.data(), p.data(), kXNonce);
      body = p.subspan(kXNonce);
      // The session is unknown until the body is open, so send_, which holds the same key, opens
      // it. The aead that lookup makes then only marks the slot as taken.
      if (!send_->Open(nonce, body, body.data())) return Fail(kAuthFailed);
      body = body.first(body.size() - kTag);
      sid = GetBE(body.data(), 8);
      pid = GetBE(body.data() + 8, 8);
      body = body.subspan(16);
      srv = lookup(sid);
      if (!srv->window.Check(pid)) return Fail(Error::New("packet replayed"));
    }
    if (body.size() < 1 + 8 + 8 + 2) return Fail(kShortPacket2022);
    if (body[0] != 1) return Fail(Error::New("bad packet header type"));
    if (!FreshTimestamp(GetBE(body.data() + 1, 8), m_->Now())) return Fail(Error::New("packet timestamp out of window"));
    // Replies name the client session they answer, so one meant for another session under the same
    // key is refused.
    if (GetBE(body.data() + 9, 8) != session_) return Fail(Error::New("packet for another session"));
    const std::size_t pad = GetBE(body.data() + 17, 2);
    if (19 + pad > body.size()) return Fail(kShortPacket2022);
    // Comes after every check, so a refused packet cannot push the window forward and shut out
    // genuine ones.
    srv->window.Accept(pid);
    if (srv == &fresh) {
      // Replaces the older of the two kept: a restarted server keeps answering.
      servers_[next_] = std::move(fresh);
      next_ ^= 1;
    }
    const auto payload = body.subspan(19 + pad);
    std::memmove(p.data(), payload.data(), payload.size());
    return payload.size();
  }

  Server make(std::uint64_t id) const {
    Server s;
    s.id = id;
    if (m_->AES()) {
      std::uint8_t sid[8];
      PutBE(sid, id, 8);
      s.aead = m_->PacketAEAD(DeriveKey(kSessionContext, m_->Keys().back(), sid));
    } else {
      s.aead = m_->PacketAEAD(m_->Keys().back());
    }
    return s;
  }

  // p needs room for the whole sealed datagram, as it is received and opened there. Datagrams from
  // another source are skipped. One that fails to open is reported to the caller, but nothing is
  // kept of the failure and the next read goes on as before.
  Task<net::PacketResult> ReadPayloadFrom(std::span<std::uint8_t> p) override {
    for (;;) {
      auto r = co_await enhanced()->ReadFrom(p);
      if (r.err) co_return r;
      if (!SameSource(server_, r.addr)) continue;
      auto n = open(p.first(r.n));
      if (!n) co_return net::PacketResult{0, r.addr, n.error()};
      co_return net::PacketResult{*n, r.addr, {}};
    }
  }

  MethodPtr m_;
  net::AddrPtr server_;
  const std::uint64_t session_;
  std::mutex mu_;
  std::uint64_t packet_ = 0;
  std::unique_ptr<shadowaead::AEAD> send_;
  std::array<Server, 2> servers_;
  int next_ = 0;
};

}  // namespace

net::PacketConnPtr Method::ClientPacketConn(net::PacketConnPtr pc, net::AddrPtr server) const {
  return std::make_shared<ClientPackets>(std::move(pc), shared_from_this(), std::move(server));
}

// ---- server ----

struct ServerPackets::Session {
  // Guards window, server_packet and peer, and the use of both AEADs. client_id, user and
  // server_id are set before the session is shared and then stay fixed. Where both locks are held,
  // mu_ of ServerPackets is taken first.
  std::mutex mu;
  std::uint64_t client_id = 0;
  const std::vector<std::uint8_t>* user = nullptr;
  std::unique_ptr<shadowaead::AEAD> open;  // the client's subkey (AES) or the key
  ReplayWindow window;
  std::uint64_t server_id = 0;
  std::uint64_t server_packet = 0;
  std::unique_ptr<shadowaead::AEAD> seal;
  net::AddrPtr peer;
  std::chrono::steady_clock::time_point last;
};

// Under AES the header block names the session, so a kept AEAD can open the body; under ChaCha the
// body is opened first and the session looked up afterwards. The returned payload points into p
// and lasts only as long as the caller's buffer.
Result<ServerPackets::Opened> ServerPackets::Open(std::span<std::uint8_t> p, const net::AddrPtr& from) {
  const auto& keys = method_->Keys();
  const bool aes = method_->AES();
  std::uint64_t cid = 0, pid = 0;
  std::span<std::uint8_t> body;
  const std::vector<std::uint8_t>* user = &keys[0];
  std::uint8_t hdr[16];
  if (aes) {
    const std::size_t eih = method_->HasUsers() ? 16 : 0;
    if (p.size() < 16 + eih + kTag) return Fail(kShortPacket2022);
    AESBlock(keys[0], p.data(), hdr, false);
    if (eih) {
      std::uint8_t h[16];
      AESBlock(keys[0], p.data() + 16, h, false);
      // Undoes the client's XOR, which leaves the hash of the user's key.
      for (int k = 0; k < 16; ++k) h[k] ^= hdr[k];
      user = method_->UserByHash(h);
      if (!user) return Fail(Error::New("unknown user"));
    }
    cid = GetBE(hdr, 8);
    pid = GetBE(hdr + 8, 8);
    body = p.subspan(16 + eih);
  } else {
    if (p.size() < kXNonce + 16 + kTag) return Fail(kShortPacket2022);
    body = p.subspan(kXNonce);
  }

  SessionPtr s;
  {
    std::lock_guard lk(mu_);
    if (aes) {
      auto it = sessions_.find(cid);
      if (it != sessions_.end()) s = it->second;
    }
  }
  std::unique_ptr<shadowaead::AEAD> fresh;
  shadowaead::AEAD* aead = nullptr;
  std::unique_lock<std::mutex> slk;
  if (s) {
    // Held until the return, so testing, opening and accepting are one step for the session, and
    // the same packet arriving on two threads passes once.
    slk = std::unique_lock(s->mu);
    // Both point into the Method's keys, so comparing addresses is enough to compare users.
    if (s->user != user) return Fail(Error::New("session of another user"));
    if (!s->window.Check(pid)) return Fail(Error::New("packet replayed"));
    aead = s->open.get();
  } else if (aes) {
    fresh = method_->PacketAEAD(DeriveKey(kSessionContext, *user, std::span<const std::uint8_t>(hdr, 8)));
    aead = fresh.get();
  } else {
    // Keyed with the key itself: cheap to set up, and no state shared
    // between the receiving threads.
    fresh = method_->PacketAEAD(keys[0]);
    aead = fresh.get();
  }
  std::array<std::uint8_t, kXNonce> nonce{};
  std::size_t nlen = 12;
  if (aes) {
    std::memcpy(nonce.data(), hdr + 4, 12);
  } else {
    std::memcpy(nonce.data(), p.data(), kXNonce);
    nlen = kXNonce;
  }
  if (!aead->Open(std::span(nonce).first(nlen), body, body.data())) return Fail(kAuthFailed);
  body = body.first(body.size() - kTag);
  if (!aes) {
    if (body.size() < 16) return Fail(kShortPacket2022);
    cid = GetBE(body.data(), 8);
    pid = GetBE(body.data() + 8, 8);
    body = body.subspan(16);
  }
  if (body.size() < 11) return Fail(kShortPacket2022);
  if (body[0] != 0) return Fail(Error::New("bad packet header type"));
  if (!FreshTimestamp(GetBE(body.data() + 1, 8), method_->Now()))
    return Fail(Error::New("packet timestamp out of window"));
  const std::size_t pad = GetBE(body.data() + 9, 2);
  if (pad > kMaxPadding || 11 + pad > body.size()) return Fail(Error::New("bad packet padding"));
  const auto now = std::chrono::steady_clock::now();
  if (!s) {
    // ChaCha sessions are known only once the body is open.
    {
      // AES packets come here too when the first lookup found nothing; another thread may have
      // added the session since then.
      std::lock_guard lk(mu_);
      auto it = sessions_.find(cid);
      if (it != sessions_.end()) s = it->second;
    }
    if (s) {
      slk = std::unique_lock(s->mu);
      if (s->user != user) return Fail(Error::New("session of another user"));
      if (!s->window.Check(pid)) return Fail(Error::New("packet replayed"));
    } else {
      s = std::make_shared<Session>();
      s->client_id = cid;
      s->user = user;
      // ChaCha leaves open null, since each datagram is opened with an AEAD of its own.
      if (aes) s->open = std::move(fresh);
      s->server_id = randomID();
      if (aes) {
        std::uint8_t sid[8];
        // Replies have their own identifier and, from it, their own subkey, so counting them from
        // 0 does not reuse the client's nonces.
        PutBE(sid, s->server_id, 8);
        s->seal = method_->PacketAEAD(DeriveKey(kSessionContext, *user, sid));
      } else {
        s->seal = method_->PacketAEAD(keys[0]);
      }
      std::lock_guard lk(mu_);
      auto [it, inserted] = sessions_.emplace(cid, s);
      if (!inserted) {
        s = it->second;  // another datagram of the same session won the race
      } else if (sessions_.size() > kMaxUDPSessions) {
        // Drop the longest idle (never the one just added).
        auto oldest = sessions_.end();
        for (auto i = sessions_.begin(); i != sessions_.end(); ++i) {
          // Its last is not set yet, so it would pass for the longest idle.
          if (i->second == s) continue;
          if (oldest == sessions_.end() || i->second->last < oldest->second->last) oldest = i;
        }
        // Whoever still holds the SessionPtr keeps the dropped session alive, but later packets no
        // longer find it.
        if (oldest != sessions_.end()) sessions_.erase(oldest);
      }
      slk = std::unique_lock(s->mu);
      // After a lost race the other thread may already have accepted this identifier.
      if (!s->window.Check(pid)) return Fail(Error::New("packet replayed"));
    }
  }
  // Only a packet that got this far moves the window and the return address, so replies follow a
  // client whose address changes.
  s->window.Accept(pid);
  s->peer = from;
  s->last = now;
  return Opened{s, body.subspan(11 + pad)};
}

// The session stays locked throughout, since a packet identifier, and with it the AES nonce, must
// be used once. One spent on a datagram that proves too large leaves a gap, which the client's
// window allows.
Result<std::vector<std::uint8_t>> ServerPackets::Seal(Session& s, std::span<const std::uint8_t> payload) {
  std::lock_guard lk(s.mu);
  const bool aes = method_->AES();
  std::vector<std::uint8_t> out;
  // Covers the larger overhead, which is ChaCha's: 24 + 16 + 19 + 16 = 75 bytes.
  out.reserve(payload.size() + 80);
  std::uint8_t hdr[16];
  PutBE(hdr, s.server_id, 8);
  PutBE(hdr + 8, s.server_packet++, 8);
  std::array<std::uint8_t, kXNonce> nonce{};
  std::size_t nlen = 12;
  std::size_t body_at;
  if (aes) {
    out.resize(16);
    // Encrypted under the user's key, the one the client holds last in its list.
    AESBlock(*s.user, hdr, out.data(), true);
    std::memcpy(nonce.data(), hdr + 4, 12);
    body_at = 16;
  } else {
    RandomFill(nonce);
    nlen = kXNonce;
    out.insert(out.end(), nonce.begin(), nonce.end());
    body_at = kXNonce;
    out.insert(out.end(), hdr, hdr + 16);
  }
  std::uint8_t fixed[19];
  fixed[0] = 1;
  PutBE(fixed + 1, UnixSeconds(method_->Now()), 8);
  PutBE(fixed + 9, s.client_id, 8);
  PutBE(fixed + 17, 0, 2);
  out.insert(out.end(), fixed, fixed + 19);
  out.insert(out.end(), payload.begin(), payload.end());
  const std::size_t n = out.size() - body_at;
  // The limit is on the whole datagram, so an AES payload can have at most 65536 - 16 - 19 - 16 =
  // 65485 bytes.
  if (n + body_at + kTag > kMaxDatagram) return Fail(Error::New("datagram too large"));
  out.resize(out.size() + kTag);
  if (!s.seal->Seal(std::span(nonce).first(nlen), std::span(out.data() + body_at, n), out.data() + body_at))
    return Fail(kAuthFailed);
  return out;
}

net::AddrPtr ServerPackets::Peer(const Session& s) const {
  // Open replaces peer on receiving threads, so the pointer is copied under the lock. The cast is
  // needed because mu is not mutable.
  std::lock_guard lk(const_cast<Session&>(s).mu);
  return s.peer;
}

// Needs no lock, as client_id does not change once the session is shared.
std::uint64_t ServerPackets::ClientID(const Session& s) const { return s.client_id; }

std::size_t ServerPackets::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace drovane::transport::ss2022
