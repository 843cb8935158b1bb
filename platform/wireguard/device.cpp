/*
 * Runs the WireGuard protocol between hooks: inner packets, datagrams, configuration text and
 * timer ticks come in, and sends, deliveries and log lines leave through callbacks. State sits
 * behind one mutex; the entry points that produce output gather it in an Out under that mutex and
 * call Emit after releasing it. The index table ties the receiver number in a datagram to a
 * handshake or a keypair. A finished handshake becomes a keypair, whose packets are sealed or
 * opened in jobs outside the mutex and then leave in order through a per-peer Outbox. Packets move
 * only between Up and Down.
 */
#include "platform/wireguard/device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kalvento::wireguard {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using Buf = std::vector<std::uint8_t>;

// These strings are hashed into the starting chain key, transcript hash and MAC keys. Both ends
// must use identical bytes, so a changed character makes the handshake fail with every other
// implementation.
constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

constexpr std::uint8_t kTypeInitiation = 1, kTypeResponse = 2, kTypeCookie = 3, kTypeTransport = 4;

// strlen stops before the terminating NUL, so just the visible characters get hashed: "mac1----"
// gives 8 bytes, not 9.
Bytes Str(const char* s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)); }

// Writes the low byte first by shifting, so the result does not depend on the host's byte order:
// 0x01020304 becomes 04 03 02 01.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetLe32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void PutLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t GetLe64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Folds data into the running transcript hash. Handshake messages pass that hash to Seal and Open
// as associated data, so both ends must mix the same bytes in the same order or the next tag
// fails.
Key MixHash(const Key& h, Bytes data) { return Hash(h, data); }

// An IPv4 prefix fills the first 4 bytes of addr and leaves the rest zero. The defaulted equality
// relies on that and on ParsePrefix clearing host bits, so two spellings of one network compare
// equal.
struct IpPrefix {
  std::array<std::uint8_t, 16> addr{};
  bool v6 = false;
  int bits = 0;
  bool operator==(const IpPrefix&) const = default;
  // Compares whole bytes first, then the leftover bits under a mask. For a /20, full is 2, rest is
  // 4 and mask is 0xf0. ip must hold 4 bytes for IPv4 or 16 for IPv6.
  bool Contains(const std::uint8_t* ip, bool ip_v6) const {
    if (ip_v6 != v6) return false;
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(addr.data(), ip, full) != 0) return false;
    // Returning here also keeps a /128 from reading addr[16], one past the end of the array.
    if (rest == 0) return true;
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (addr[full] & mask) == (ip[full] & mask);
  }
};

// Takes "address/bits" with the slash required, and returns nullopt if anything but digits follows
// it or the length exceeds the family's width.
std::optional<IpPrefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  int bits = -1;
  auto bs = text.substr(slash + 1);
  auto [p, e] = std::from_chars(bs.data(), bs.data() + bs.size(), bits);
  if (e != std::errc() || p != bs.data() + bs.size()) return std::nullopt;
  IpPrefix out;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  out.v6 = a.is_v6();
  if (bits < 0 || bits > (out.v6 ? 128 : 32)) return std::nullopt;
  out.bits = bits;
  if (out.v6) {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.addr.begin());
  } else {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.addr.begin());
  }
  // Host bits off, as the routing table keeps them.
  int total = out.v6 ? 16 : 4;
  for (int i = 0; i < total; ++i) {
    // keep is how many bits of byte i belong to the network. For a /20 the four bytes get 8, 8, 4
    // and 0, giving masks ff, ff, f0 and 00.
    int keep = std::clamp(bits - i * 8, 0, 8);
    out.addr[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return out;
}

// Accepts numeric addresses only and makes no name lookup. IPv6 has to be in brackets, because a
// bare text with more than one colon cannot be split into host and port without doubt.
std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // In "[::1]:51820" close is 4, so a colon is needed at 5, the host is the 3 characters from 1
    // and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // The zone is cut off before parsing, so "fe80::1%eth0" is kept as fe80::1 with no interface
  // attached.
  auto zone = host.find('%');
  if (zone != std::string::npos) host.resize(zone);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  unsigned p = 0;
  auto [q, e] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The port must be digits to the end. Parsing into a wider type lets 65536 be refused here
  // instead of wrapping to 0 in the cast below.
  if (e != std::errc() || q != port.data() + port.size() || port.empty() || p > 65535) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return Endpoint(a, static_cast<std::uint16_t>(p));
}

// Source address bytes of a datagram, for cookies and the rate bound.
Buf EndpointBytes(const Endpoint& ep) {
  Buf out;
  auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    out.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    out.assign(b.begin(), b.end());
  }
  // With the port included, a cookie holds for one address and port pair. The result is 6 bytes
  // for IPv4 and 18 for IPv6.
  out.push_back(static_cast<std::uint8_t>(ep.port()));
  out.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
  return out;
}

// The port is left out on purpose of the key: all ports of one address share a single rate count
// in UnderLoad.
std::string AddrKey(const Endpoint& ep) { return ep.address().to_string(); }

// One transport session. send_counter is the next nonce and must not repeat under the same send
// key. IndexEntry points here without owning, so the index entry has to go before the object does,
// which is what DropKeypair takes care of; the destructor then wipes the keys.
struct Keypair {
  Key send{}, recv{};
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  TimePoint created{};
  bool initiator = false;
  std::uint32_t local_index = 0, remote_index = 0;
  ~Keypair() {
    Wipe(send);
    Wipe(recv);
  }
};

// kInitiationConsumed serves both roles: a responder that accepted an initiation, and an initiator
// that accepted the response. In either case the next step builds on the stored chain key.
enum class HsState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated };

struct Handshake {
  HsState state = HsState::kZeroed;
  Key hash{}, chain{};
  Key eph_priv{}, remote_eph{};
  std::uint32_t local_index = 0, remote_index = 0;
  // Wipes the secrets but leaves the index table alone. Use ClearHandshake when the index entry
  // must go too; DeriveKeypair calls this directly because the entry has passed to the keypair.
  void Clear() {
    Wipe(hash);
    Wipe(chain);
    Wipe(eph_priv);
    Wipe(remote_eph);
    state = HsState::kZeroed;
    local_index = remote_index = 0;
  }
};

using OptTime = std::optional<TimePoint>;

// Transport crypto runs outside the engine's lock. A slot is taken in the
// lock, in the order the engine meets the packets; a finished slot leaves
// only once every slot before it has, so threads that finish out of turn
// change no order.
struct Slot {
  bool done = false;
  // False for a packet that failed its checks or carried nothing to deliver. Such a slot still has
  // to be finished, so that it stops holding back the ones behind it.
  bool keep = false;
  Endpoint to;
  Buf data;
};
// Has its own mutex, apart from the engine's. Take locks it while holding the engine's mutex, so
// code that holds this one must not go on to lock the engine's.
struct Outbox {
  std::mutex mu;
  std::deque<std::shared_ptr<Slot>> q;
};

}  // namespace

// Owned by State::peers, while Route and IndexEntry keep raw pointers to it. RemovePeer must clear
// both before the object is freed.
struct PeerState {
  Key pub{};
  Key psk{};
  Key static_static{};  // DH of our static key and the peer's
  // Tells whether static_static was computed successfully with our present private key. While
  // false, SendInitiation sends nothing and ConsumeInitiation refuses the peer.
  bool static_ok = false;
  std::optional<Endpoint> endpoint;
  std::chrono::seconds keepalive{0};
  Handshake hs;
  // The greatest timestamp accepted from this peer. ZeroKeys and Down leave it in place, so a
  // recorded initiation stays refused after the device goes down and up again.
  std::array<std::uint8_t, 12> last_timestamp{};
  OptTime last_initiation_consumed;
  OptTime last_handshake_sent;
  // current is the one that sends. previous still opens packets that were in flight during a
  // rekey. next is a responder's new keypair, which waits there until a first packet from the peer
  // proves that the peer holds the keys.
  std::unique_ptr<Keypair> current, previous, next;
  // Cookies the peer handed us.
  Mac last_mac1_sent{};
  // Set when a message with a mac1 is built and cleared when a cookie reply opens, so one message
  // of ours takes at most one cookie.
  bool have_mac1 = false;
  Mac cookie{};
  OptTime cookie_time;
  // Timers.
  OptTime retransmit_at, send_keepalive_at, new_handshake_at, zero_key_at, persistent_at;
  // Set when data arrives while a keepalive is already scheduled. RunTimers then schedules one
  // more after the first has fired.
  bool need_another_keepalive = false;
  int attempts = 0;
  // Plain inner packets waiting for a usable keypair. An empty entry stands for a keepalive.
  std::deque<Buf> queue;
  PeerInfo info;
  // Made on first use: a configured peer that never carries data costs none.
  std::shared_ptr<Outbox> tx, rx;
};

struct Route {
  IpPrefix prefix;
  PeerState* peer;
};

// Filled under the engine's mutex and drained by Emit after it is released, so hooks called from
// Emit do not run with the engine locked.
struct Out {
  std::vector<std::pair<Endpoint, Buf>> sends;
  std::vector<std::pair<bool, std::string>> logs;
  std::vector<std::function<void()>> work;  // transport crypto
};

struct IndexEntry {
  PeerState* peer = nullptr;
  Keypair* keypair = nullptr;  // null: the peer's handshake
};

struct Device::State : std::enable_shared_from_this<Device::State> {
  Hooks hooks;
  mutable std::mutex mu;
  bool up = false;
  bool roaming = true;
  Key priv{}, pub{};
  bool have_priv = false;
  Key mac1_key{}, cookie_key{};
  Key cookie_secret{};
  OptTime cookie_secret_time;
  std::map<Key, std::unique_ptr<PeerState>> peers;
  std::vector<Route> routes;
  // Keyed by the receiver number we chose and the peer puts in its messages. Its pointers do not
  // own, so an entry must leave before its peer or keypair is freed.
  std::unordered_map<std::uint32_t, IndexEntry> index;
  struct Rate {
    TimePoint window{};
    int count = 0;
  };
  std::unordered_map<std::string, Rate> rates;
  Counters counters;
  // Result of the latest overlap check in SetAwg, read by Set once the whole text has been
  // applied.
  bool pending_overlap = false;
  // AmneziaWG values; the defaults give WireGuard's wire format.
  struct Awg {
    int jc = 0, jmin = 0, jmax = 0;
    // Padding bytes put before a message, stored by message kind minus one; the header ranges
    // below use the same position.
    std::size_t s[4] = {0, 0, 0, 0};
    std::uint32_t lo[4] = {1, 2, 3, 4}, hi[4] = {1, 2, 3, 4};
    std::vector<SignatureTag> sig[5];
  } awg;

  std::uint32_t Random32() {
    std::uint32_t r = 0;
    RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    return r;
  }
  // The type word of a message of kind k (1..4).
  void PutType(std::uint8_t* msg, int k) {
    std::uint32_t lo = awg.lo[k - 1], hi = awg.hi[k - 1];
    // Both ends of the range can come up. With lo 5 and hi 8 the random word is taken modulo 4 and
    // added to 5, giving 5 to 8, drawn afresh for each message.
    std::uint32_t v = lo == hi ? lo : lo + static_cast<std::uint32_t>(Random32() % (std::uint64_t{hi} - lo + 1));
    PutLe32(msg, v);
  }
  // The datagram of a message: its padding prefix first.
  Buf Wrap(int k, Buf msg) {
    // Transport messages do not pass through here: SealAndSend reserves the padding in its own
    // buffer, so the cipher can work in place without another copy.
    std::size_t pad = awg.s[k - 1];
    if (pad == 0) return msg;
    Buf out(pad + msg.size());
    RandomBytes(std::span(out.data(), pad));
    std::copy(msg.begin(), msg.end(), out.begin() + pad);
    return out;
  }
  // Signature packets, then junk, ahead of every initiation.
  void SendDecoys(Out& out, const Endpoint& to) {
    if (!hooks.amnezia) return;
    for (auto& sig : awg.sig) {
      if (sig.empty()) continue;
      out.sends.emplace_back(to, RenderSignature(sig, Wall()));
      counters.junk_sent++;
    }
    for (int i = 0; i < awg.jc; ++i) {
      // Sizes include both bounds: jmin 40 and jmax 70 give 40 plus a value from 0 to 30. Equal
      // bounds need no random draw.
      std::size_t n = static_cast<std::size_t>(awg.jmin) +
                      (awg.jmax > awg.jmin ? Random32() % static_cast<std::uint32_t>(awg.jmax - awg.jmin + 1) : 0);
      Buf junk(n);
      RandomBytes(junk);
      out.sends.emplace_back(to, std::move(junk));
      counters.junk_sent++;
    }
  }

  // Timers and key ages use this clock, while Wall feeds timestamps in messages and the reported
  // handshake time. With the default steady clock, a step of the system time does not expire
  // sessions or fire timers.
  TimePoint Now() const { return hooks.now ? hooks.now() : steady_clock::now(); }
  std::chrono::system_clock::time_point Wall() const {
    return hooks.wall ? hooks.wall() : std::chrono::system_clock::now();
  }

  static std::string Name(const PeerState& p) { return "peer(" + KeyToBase64(p.pub).substr(0, 8) + "…)"; }
  void Log(Out& out, bool error, std::string line) { out.logs.emplace_back(error, std::move(line)); }

  // After the lock: handshake messages first, then the transport crypto
  // (handed to dispatch when there is one and may is set).
  void Emit(Out& out, bool may_dispatch = true) {
    // The engine's mutex must be free on entry. Jobs for received packets lock it again, and when
    // run inline below they would deadlock on a mutex this thread already holds.
    for (auto& [ep, b] : out.sends)
      if (hooks.send) hooks.send(ep, b);
    for (auto& [err, line] : out.logs)
      if (hooks.log) hooks.log(err, line);
    if (out.work.empty()) return;
    if (may_dispatch && hooks.dispatch) {
      hooks.dispatch(std::move(out.work));
      return;
    }
    for (auto& job : out.work) job();
  }

  // Under the engine's lock; null when too many wait already.
  std::shared_ptr<Slot> Take(std::shared_ptr<Outbox>& box) {
    if (!box) box = std::make_shared<Outbox>();
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(box->mu);
    // The bound counts slots that were taken but have not yet left the queue, including finished
    // ones stuck behind a slower one.
    if (box->q.size() >= kMaxInFlightPerPeer) {
      counters.dropped_in_flight++;
      return nullptr;
    }
    box->q.push_back(slot);
    return slot;
  }
  // Marks slot finished and lets out every finished one at the head, in
  // order, under the box's lock (the hooks only queue).
  void Finish(Outbox& box, Slot& slot, bool keep, bool tx) {
    // Suppose slots A, B and C were taken in that order and C and B finish first: nothing leaves
    // until A finishes, then all three go in order. Every slot taken must therefore be finished,
    // or its queue stays blocked. The hooks run with the box locked, so they must not call back
    // into the device.
    std::lock_guard lock(box.mu);
    slot.done = true;
    slot.keep = keep;
    while (!box.q.empty() && box.q.front()->done) {
      auto s = std::move(box.q.front());
      box.q.pop_front();
      if (!s->keep) continue;
      if (tx) {
        if (hooks.send) hooks.send(s->to, s->data);
      } else if (hooks.deliver) {
        hooks.deliver(s->data);
      }
    }
  }

  std::chrono::milliseconds Jitter() {
    std::uint16_t r = 0;
    RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    // Yields 0 up to and including the maximum, in milliseconds. The random part keeps two ends
    // that started together from colliding again at each retry.
    return std::chrono::milliseconds(r % (kRekeyTimeoutJitterMax.count() + 1));
  }

  std::uint32_t NewIndex(PeerState* p, Keypair* kp) {
    for (;;) {
      std::uint32_t i = 0;
      RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&i), sizeof i));
      // emplace refuses a number already in use, and the loop then draws another. On success the
      // entry is registered at once, so a reply can be matched as soon as the message leaves.
      if (index.emplace(i, IndexEntry{p, kp}).second) return i;
    }
  }

  void DropKeypair(std::unique_ptr<Keypair>& kp) {
    if (!kp) return;
    // The entry goes first, since it holds a raw pointer to the keypair that reset frees.
    index.erase(kp->local_index);
    kp.reset();
  }
  void ClearHandshake(PeerState& p) {
    if (p.hs.state != HsState::kZeroed) {
      auto it = index.find(p.hs.local_index);
      // Erases the entry only if it still stands for this peer's handshake. The same number may by
      // now belong to a keypair, whose entry must survive.
      if (it != index.end() && it->second.keypair == nullptr && it->second.peer == &p) index.erase(it);
    }
    p.hs.Clear();
  }

  // Everything derived from the private key is redone here: our public key, the two MAC keys, and
  // each peer's static_static. Sessions and handshakes are dropped as they rest on the old key.
  void SetPrivateKey(const Key& k) {
    priv = k;
    have_priv = true;
    pub = PublicKey(k);
    mac1_key = Hash(Str(kLabelMac1), pub);
    cookie_key = Hash(Str(kLabelCookie), pub);
    for (auto it = peers.begin(); it != peers.end();) {
      if (it->first == pub) {
        // The iterator moves on before the call because RemovePeer erases that node. The key
        // reference passed in lives in the same node, so RemovePeer must not read it after the
        // erase.
        RemovePeer(it++->first);
        continue;
      }
      auto& p = *it->second;
      p.static_ok = Dh(priv, p.pub, &p.static_static);
      ClearHandshake(p);
      DropKeypair(p.current);
      DropKeypair(p.previous);
      DropKeypair(p.next);
      ++it;
    }
  }

  void RemovePeer(const Key& k) {
    auto it = peers.find(k);
    if (it == peers.end()) return;
    PeerState* p = it->second.get();
    // Routes, handshake and keypairs are detached before the peer is freed. The later sweep over
    // the whole index removes whatever entry still points at it, so no raw pointer outlives the
    // object.
    std::erase_if(routes, [p](const Route& r) { return r.peer == p; });
    ClearHandshake(*p);
    DropKeypair(p->current);
    DropKeypair(p->previous);
    DropKeypair(p->next);
    for (auto i = index.begin(); i != index.end();) i = i->second.peer == p ? index.erase(i) : std::next(i);
    peers.erase(it);
  }

  PeerState* Lookup(const std::uint8_t* ip, bool v6) {
    PeerState* best = nullptr;
    int best_bits = -1;
    for (auto& r : routes)
      if (r.prefix.bits > best_bits && r.prefix.Contains(ip, v6)) {
        best = r.peer;
        best_bits = r.prefix.bits;
      }
    return best;
  }

  // --- handshake messages ---

  void AddMacs(PeerState& p, std::uint8_t* msg, std::size_t size) {
    // The last 32 bytes of a handshake message are mac1 and then mac2. mac1 covers everything
    // before itself and mac2 covers mac1 too, so this must run last, in this order, after every
    // other field is final.
    Key peer_mac1_key = Hash(Str(kLabelMac1), p.pub);
    Mac m1 = KeyedMac(peer_mac1_key, Bytes(msg, size - 32));
    std::memcpy(msg + size - 32, m1.data(), 16);
    p.last_mac1_sent = m1;
    p.have_mac1 = true;
    TimePoint now = Now();
    // A cookie past its refresh time is not used and mac2 is sent as zeros. The receiver ignores
    // that field unless it is under load.
    if (p.cookie_time && now - *p.cookie_time < kCookieRefreshTime) {
      Mac m2 = KeyedMac(p.cookie, Bytes(msg, size - 16));
      std::memcpy(msg + size - 16, m2.data(), 16);
    } else {
      std::memset(msg + size - 16, 0, 16);
    }
  }

  // Layout: type at 0, our index at 4, ephemeral key at 8, sealed static key at 40 and sealed
  // timestamp at 88, with the MACs last. Each mix and Kdf step is mirrored in ConsumeInitiation,
  // so a changed order must change there too. The caller must have checked static_ok.
  Buf CreateInitiation(PeerState& p) {
    ClearHandshake(p);
    Handshake& hs = p.hs;
    Buf msg(kInitiationSize, 0);
    PutType(msg.data(), kTypeInitiation);
    hs.chain = Hash(Str(kConstruction));
    hs.hash = MixHash(MixHash(hs.chain, Str(kIdentifier)), p.pub);
    hs.eph_priv = NewPrivateKey();
    Key eph_pub = PublicKey(hs.eph_priv);
    hs.local_index = NewIndex(&p, nullptr);
    PutLe32(&msg[4], hs.local_index);
    std::memcpy(&msg[8], eph_pub.data(), 32);
    Kdf(hs.chain, eph_pub, &hs.chain);
    hs.hash = MixHash(hs.hash, eph_pub);
    Key ss, k;
    Dh(hs.eph_priv, p.pub, &ss);
    Kdf(hs.chain, ss, &hs.chain, &k);
    // The nonce can stay 0 throughout the handshake because each Seal gets a key fresh from Kdf,
    // so no key and nonce pair is used twice.
    Seal(k, 0, pub, hs.hash, &msg[40]);
    hs.hash = MixHash(hs.hash, Bytes(&msg[40], 48));
    Kdf(hs.chain, p.static_static, &hs.chain, &k);
    auto ts = Tai64n(Wall());
    Seal(k, 0, ts, hs.hash, &msg[88]);
    hs.hash = MixHash(hs.hash, Bytes(&msg[88], 28));
    Wipe(ss);
    Wipe(k);
    hs.state = HsState::kInitiationCreated;
    AddMacs(p, msg.data(), msg.size());
    return msg;
  }

  // The peer and its sender index, or null when the message does not hold.
  PeerState* ConsumeInitiation(const std::uint8_t* msg) {
    // Works on local copies until both seals open and the timestamp is accepted. A forged message
    // therefore cannot disturb a handshake already under way with the peer.
    Key chain = Hash(Str(kConstruction));
    Key hash = MixHash(MixHash(chain, Str(kIdentifier)), pub);
    Key eph;
    std::memcpy(eph.data(), msg + 8, 32);
    Kdf(chain, eph, &chain);
    hash = MixHash(hash, eph);
    Key ss, k;
    if (!Dh(priv, eph, &ss)) return nullptr;
    Kdf(chain, ss, &chain, &k);
    Key peer_pub;
    if (!Open(k, 0, Bytes(msg + 40, 48), hash, peer_pub.data())) return nullptr;
    hash = MixHash(hash, Bytes(msg + 40, 48));
    // The sender is not known until its static key has been decrypted, so the lookup cannot come
    // earlier.
    auto it = peers.find(peer_pub);
    if (it == peers.end() || !it->second->static_ok) return nullptr;
    PeerState& p = *it->second;
    Kdf(chain, p.static_static, &chain, &k);
    std::array<std::uint8_t, 12> ts;
    if (!Open(k, 0, Bytes(msg + 88, 28), hash, ts.data())) return nullptr;
    hash = MixHash(hash, Bytes(msg + 88, 28));
    // A replayed or flooded initiation changes nothing.
    if (std::memcmp(ts.data(), p.last_timestamp.data(), 12) <= 0) return nullptr;
    TimePoint now = Now();
    // Even with newer timestamps, a peer gets one initiation accepted per interval, which bounds
    // the work of answering it.
    if (p.last_initiation_consumed && now - *p.last_initiation_consumed < kHandshakeInitiationRate) return nullptr;
    p.last_timestamp = ts;
    p.last_initiation_consumed = now;
    // Accepting the peer's initiation abandons one we may have sent ourselves; its index entry
    // goes as well, so a late response to it finds nothing.
    ClearHandshake(p);
    p.hs.chain = chain;
    p.hs.hash = hash;
    p.hs.remote_eph = eph;
    p.hs.remote_index = GetLe32(msg + 4);
    p.hs.state = HsState::kInitiationConsumed;
    Wipe(ss);
    Wipe(k);
    return &p;
  }

  // Continues from the chain and hash that ConsumeInitiation just stored, so it must follow that
  // call directly. Layout: type at 0, our index at 4, the peer's index at 8, ephemeral key at 12
  // and an empty sealed field at 44.
  Buf CreateResponse(PeerState& p) {
    Handshake& hs = p.hs;
    Buf msg(kResponseSize, 0);
    PutType(msg.data(), kTypeResponse);
    hs.local_index = NewIndex(&p, nullptr);
    PutLe32(&msg[4], hs.local_index);
    PutLe32(&msg[8], hs.remote_index);
    hs.eph_priv = NewPrivateKey();
    Key eph_pub = PublicKey(hs.eph_priv);
    std::memcpy(&msg[12], eph_pub.data(), 32);
    Kdf(hs.chain, eph_pub, &hs.chain);
    hs.hash = MixHash(hs.hash, eph_pub);
    Key ss, t, k;
    Dh(hs.eph_priv, hs.remote_eph, &ss);
    Kdf(hs.chain, ss, &hs.chain);
    Dh(hs.eph_priv, p.pub, &ss);
    Kdf(hs.chain, ss, &hs.chain);
    Kdf(hs.chain, p.psk, &hs.chain, &t, &k);
    hs.hash = MixHash(hs.hash, t);
    // The plaintext is empty, so just the 16-byte tag is written. It opens at the other end only
    // if both sides reached the same keys, including the preshared one.
    Seal(k, 0, {}, hs.hash, &msg[44]);
    hs.hash = MixHash(hs.hash, Bytes(&msg[44], 16));
    Wipe(ss);
    Wipe(t);
    Wipe(k);
    hs.state = HsState::kResponseCreated;
    AddMacs(p, msg.data(), msg.size());
    return msg;
  }

  PeerState* ConsumeResponse(const std::uint8_t* msg) {
    auto it = index.find(GetLe32(msg + 8));
    if (it == index.end() || it->second.keypair) return nullptr;
    PeerState& p = *it->second.peer;
    Handshake& hs = p.hs;
    // Refuses a second copy of a response, because the state has moved on once the first was
    // accepted.
    if (hs.state != HsState::kInitiationCreated) return nullptr;
    // Copies again, so a response that fails to open leaves the handshake waiting for the real
    // one.
    Key chain = hs.chain, hash = hs.hash;
    Key eph;
    std::memcpy(eph.data(), msg + 12, 32);
    Kdf(chain, eph, &chain);
    hash = MixHash(hash, eph);
    Key ss, t, k;
    Dh(hs.eph_priv, eph, &ss);
    Kdf(chain, ss, &chain);
    Dh(priv, eph, &ss);
    Kdf(chain, ss, &chain);
    Kdf(chain, p.psk, &chain, &t, &k);
    hash = MixHash(hash, t);
    // Opening an empty field writes no plaintext; one byte is there because an array cannot have
    // size zero.
    std::uint8_t empty[1];
    bool ok = Open(k, 0, Bytes(msg + 44, 16), hash, empty);
    Wipe(ss);
    Wipe(t);
    Wipe(k);
    if (!ok) return nullptr;
    hash = MixHash(hash, Bytes(msg + 44, 16));
    hs.chain = chain;
    hs.hash = hash;
    hs.remote_index = GetLe32(msg + 4);
    hs.state = HsState::kInitiationConsumed;  // marks: ready to derive as initiator
    return &p;
  }

  // Transport keys from a finished handshake; the handshake's index moves
  // to the keypair.
  void DeriveKeypair(PeerState& p, bool initiator) {
    auto kp = std::make_unique<Keypair>();
    Key a, b;
    Kdf(p.hs.chain, {}, &a, &b);
    // Both ends derive the same two keys in the same order. The initiator sends with the first and
    // the responder with the second, so each side's send key is the other's receive key.
    kp->send = initiator ? a : b;
    kp->recv = initiator ? b : a;
    Wipe(a);
    Wipe(b);
    kp->created = Now();
    kp->initiator = initiator;
    kp->local_index = p.hs.local_index;
    kp->remote_index = p.hs.remote_index;
    // Replaces the handshake's entry under the same number. From here on that number names
    // transport data, and a response carrying it is refused.
    index[kp->local_index] = IndexEntry{&p, kp.get()};
    p.hs.Clear();
    if (initiator) {
      // If an unconfirmed keypair from the peer's own handshake is waiting, it becomes previous,
      // so packets the peer sends on it still open, and the older current is dropped.
      if (p.next) {
        DropKeypair(p.previous);
        p.previous = std::move(p.next);
        DropKeypair(p.current);
      } else {
        DropKeypair(p.previous);
        p.previous = std::move(p.current);
      }
      p.current = std::move(kp);
    } else {
      // A responder keeps sending on current for now: the peer may not have received the response
      // yet, so it might not have the new keys.
      DropKeypair(p.next);
      p.next = std::move(kp);
      DropKeypair(p.previous);
    }
    p.info.handshakes++;
    p.info.last_handshake = Wall();
  }

  // --- timers ---

  void DataSent(PeerState& p) {
    // Armed by the first data packet without an answer and not pushed back by later ones. Any
    // authenticated packet received disarms it; if it fires, RunTimers starts a new handshake.
    if (!p.new_handshake_at) p.new_handshake_at = Now() + kKeepaliveTimeout + kRekeyTimeout + Jitter();
  }
  void DataReceived(PeerState& p) {
    // Asks for a keepalive if we have nothing else to send back before it is due, so the peer
    // learns that its data arrived.
    if (!p.send_keepalive_at)
      p.send_keepalive_at = Now() + kKeepaliveTimeout;
    else
      p.need_another_keepalive = true;
  }
  // Whatever is sent tells the peer as much as a keepalive would, so a pending one is cancelled.
  void AnySent(PeerState& p) { p.send_keepalive_at.reset(); }
  void AnyReceived(PeerState& p) { p.new_handshake_at.reset(); }
  void Traversal(PeerState& p) {
    // Pushes the persistent keepalive back on authenticated traffic in either direction, so it
    // fires only after a full quiet interval.
    if (p.keepalive.count() > 0) p.persistent_at = Now() + p.keepalive;
  }
  void SessionDerived(PeerState& p) { p.zero_key_at = Now() + 3 * kRejectAfterTime; }
  void HandshakeComplete(PeerState& p) {
    p.retransmit_at.reset();
    p.attempts = 0;
  }

  void SendRaw(Out& out, PeerState& p, int kind, Buf msg) {
    if (!p.endpoint) return;
    // Counted before Wrap, so the extra padding prefix is not part of the reported bytes.
    p.info.tx_bytes += msg.size();
    out.sends.emplace_back(*p.endpoint, Wrap(kind, std::move(msg)));
  }

  void SendInitiation(Out& out, PeerState& p, bool retry) {
    if (!retry) p.attempts = 0;
    TimePoint now = Now();
    // Allows at most one initiation per kRekeyTimeout, however many packets ask for one. Callers
    // that must get one out now reset last_handshake_sent first, as RunTimers does.
    if (p.last_handshake_sent && now - *p.last_handshake_sent < kRekeyTimeout) return;
    if (!p.static_ok || !p.endpoint) return;
    p.last_handshake_sent = now;
    Log(out, false, Name(p) + " - Sending handshake initiation");
    Buf msg = CreateInitiation(p);
    p.info.initiations_sent++;
    Traversal(p);
    AnySent(p);
    p.retransmit_at = now + kRekeyTimeout + Jitter();
    // Queued ahead of the initiation because Emit sends in the order of the list.
    SendDecoys(out, *p.endpoint);
    SendRaw(out, p, kTypeInitiation, std::move(msg));
  }

  bool KeypairUsable(const Keypair& kp, TimePoint now) const {
    return kp.send_counter < kRejectAfterMessages && now - kp.created < kRejectAfterTime;
  }

  // Seals one packet (possibly empty, a keepalive) on the current keypair:
  // the counter and the slot now, the cipher in a job.
  void SealAndSend(Out& out, PeerState& p, Bytes packet) {
    // The caller must have checked that current exists and is usable.
    Keypair& kp = *p.current;
    // Rounds up to a multiple of 16: 61 becomes 64, 64 stays 64, and an empty keepalive stays 0.
    const std::size_t padded = (packet.size() + 15) & ~std::size_t{15};
    const std::size_t pad = hooks.amnezia ? awg.s[3] : 0;
    // Taken under the engine's mutex, so no two packets share a nonce. If the packet is dropped
    // further down, the number is simply skipped, which the receiver's replay window tolerates.
    const std::uint64_t counter = kp.send_counter++;
    Traversal(p);
    AnySent(p);
    if (!packet.empty()) DataSent(p);
    if (!p.endpoint) return;
    auto slot = Take(p.tx);
    if (!slot) return;
    slot->to = *p.endpoint;
    // The zero fill also supplies the padding after the packet, which the receiver cuts off by the
    // length in the inner IP header.
    slot->data.assign(pad + kTransportHeaderSize + padded + kTagSize, 0);
    std::uint8_t* msg = slot->data.data() + pad;
    PutType(msg, kTypeTransport);
    PutLe32(&msg[4], kp.remote_index);
    PutLe64(&msg[8], counter);
    // A keepalive's span is empty and may point nowhere.
    if (!packet.empty()) std::memcpy(&msg[16], packet.data(), packet.size());
    p.info.tx_bytes += kTransportHeaderSize + padded + kTagSize;
    // The job carries copies of the key and counter, because the keypair may be dropped before it
    // runs. Shared pointers keep the engine, the queue and the slot alive until then.
    out.work.push_back([self = shared_from_this(), box = p.tx, slot, key = kp.send, counter, padded, pad]() mutable {
      std::uint8_t* m = slot->data.data() + pad;
      if (pad) RandomBytes(std::span(slot->data.data(), pad));
      Seal(key, counter, Bytes(&m[16], padded), {}, &m[16]);
      Wipe(key);
      self->Finish(*box, *slot, true, true);
    });
  }

  // Sends what waits, or starts a handshake when no keypair may send.
  void Flush(Out& out, PeerState& p) {
    TimePoint now = Now();
    if (!p.current || !KeypairUsable(*p.current, now)) {
      // With nothing queued and no keypair at all there is no reason for a handshake. Queued
      // packets stay where they are until a later Flush finds a usable keypair.
      if (!p.queue.empty() || p.current) SendInitiation(out, p, false);
      return;
    }
    while (!p.queue.empty()) {
      Buf b = std::move(p.queue.front());
      p.queue.pop_front();
      SealAndSend(out, p, b);
    }
    Keypair& kp = *p.current;
    // Only the side that initiated the keypair renews it because of age or count, so the two ends
    // do not both start a handshake at the same moment.
    if (kp.initiator && (kp.send_counter > kRekeyAfterMessages || now - kp.created > kRekeyAfterTime))
      SendInitiation(out, p, false);
  }

  void Enqueue(PeerState& p, Bytes packet) {
    // A full queue loses its oldest packet, so the newest ones are there when the handshake ends.
    if (p.queue.size() >= kMaxQueuedPerPeer) {
      p.queue.pop_front();
      p.info.queue_dropped++;
    }
    p.queue.emplace_back(packet.begin(), packet.end());
  }

  void SendKeepalive(Out& out, PeerState& p) {
    // Packets already waiting do the job of a keepalive, so no empty one is added and Flush sends
    // those.
    if (p.queue.empty()) {
      if (p.current && KeypairUsable(*p.current, Now())) {
        SealAndSend(out, p, {});
        return;
      }
      // No session: a keepalive waits for the handshake it starts.
      Enqueue(p, {});
    }
    Flush(out, p);
  }

  void ZeroKeys(PeerState& p) {
    ClearHandshake(p);
    DropKeypair(p.current);
    DropKeypair(p.previous);
    DropKeypair(p.next);
  }

  void RunTimers(Out& out) {
    TimePoint now = Now();
    // Clears the timer before its action runs, since the action may set the same timer again.
    auto due = [now](OptTime& t) {
      if (t && *t <= now) {
        t.reset();
        return true;
      }
      return false;
    };
    for (auto& [k, pp] : peers) {
      PeerState& p = *pp;
      if (due(p.retransmit_at)) {
        // Gives up: queued packets are discarded, and key erasure is scheduled if it was not
        // already. A later packet starts over with attempts at 0.
        if (p.attempts > kMaxTimerHandshakes) {
          Log(out, false, Name(p) + " - Handshake did not complete after " + std::to_string(p.attempts + 2) +
                              " attempts, giving up");
          p.send_keepalive_at.reset();
          p.queue.clear();
          if (!p.zero_key_at) p.zero_key_at = now + 3 * kRejectAfterTime;
        } else {
          p.attempts++;
          // Without this reset the limit in SendInitiation could swallow the retry. The true
          // argument keeps attempts from going back to 0.
          p.last_handshake_sent.reset();
          SendInitiation(out, p, true);
        }
      }
      if (due(p.send_keepalive_at)) {
        SendKeepalive(out, p);
        // Has to follow SendKeepalive, because sending clears send_keepalive_at and would undo the
        // new time.
        if (p.need_another_keepalive) {
          p.need_another_keepalive = false;
          p.send_keepalive_at = now + kKeepaliveTimeout;
        }
      }
      if (due(p.new_handshake_at)) {
        // Data went out and nothing came back, so a new handshake is forced even if the keypair
        // still looks usable.
        p.last_handshake_sent.reset();
        SendInitiation(out, p, false);
      }
      if (due(p.zero_key_at)) ZeroKeys(p);
      if (due(p.persistent_at) && p.keepalive.count() > 0) SendKeepalive(out, p);
    }
  }

  // --- receive ---

  bool UnderLoad(const Endpoint& from, TimePoint now) {
    // Bounds the memory spent on source addresses. Windows older than a second are dropped first;
    // if the table is still full, the sender counts as over the limit and is not added.
    if (rates.size() >= kMaxRateSources) {
      std::erase_if(rates, [now](const auto& e) { return now - e.second.window >= std::chrono::seconds(1); });
      if (rates.size() >= kMaxRateSources) return true;
    }
    auto& r = rates[AddrKey(from)];
    if (now - r.window >= std::chrono::seconds(1)) {
      r.window = now;
      r.count = 0;
    }
    // Counts within a one-second window: the first kMaxHandshakesPerSecond messages pass and the
    // next one returns true. CheckMacs calls this after mac1 holds, so other messages are not
    // counted.
    return ++r.count > kMaxHandshakesPerSecond;
  }

  // The cookie is computed from the sender's address and a secret of ours, so nothing is stored
  // per sender. Replacing the secret makes every earlier cookie invalid at once.
  Mac CookieFor(const Endpoint& from, TimePoint now) {
    if (!cookie_secret_time || now - *cookie_secret_time >= kCookieRefreshTime) {
      RandomBytes(cookie_secret);
      cookie_secret_time = now;
    }
    return KeyedMac(cookie_secret, EndpointBytes(from));
  }

  // mac1 always, and under load a valid mac2 or a cookie reply instead.
  bool CheckMacs(Out& out, const Endpoint& from, std::uint8_t* msg, std::size_t size) {
    // One keyed hash decides before any Diffie-Hellman work is done. Its key comes from our public
    // key, so a sender that does not know that key is dropped cheaply.
    Mac m1 = KeyedMac(mac1_key, Bytes(msg, size - 32));
    if (!Equal(m1, Bytes(msg + size - 32, 16))) {
      counters.dropped_mac++;
      return false;
    }
    TimePoint now = Now();
    if (!UnderLoad(from, now)) return true;
    Mac cookie = CookieFor(from, now);
    Mac m2 = KeyedMac(cookie, Bytes(msg, size - 16));
    // A valid mac2 shows that the sender received a cookie sent to this address, so the message is
    // processed even under load.
    if (Equal(m2, Bytes(msg + size - 16, 16))) return true;
    Buf reply(kCookieReplySize, 0);
    PutType(reply.data(), kTypeCookie);
    std::memcpy(&reply[4], msg + 4, 4);
    RandomBytes(std::span(&reply[8], 24));
    // The message's own mac1 is the associated data, which ties the reply to that one message;
    // OnCookie opens it against last_mac1_sent.
    XSeal(cookie_key, Bytes(&reply[8], 24), cookie, Bytes(msg + size - 32, 16), &reply[32]);
    counters.cookie_replies_sent++;
    out.sends.emplace_back(from, Wrap(kTypeCookie, std::move(reply)));
    return false;
  }

  // Call this only after the packet has been authenticated. With roaming off, a known endpoint
  // stays fixed, but a missing one is still learned from the packet.
  void Roam(PeerState& p, const Endpoint& from) {
    if (roaming || !p.endpoint) p.endpoint = from;
  }

  void OnInitiation(Out& out, const Endpoint& from, std::uint8_t* msg) {
    if (!CheckMacs(out, from, msg, kInitiationSize)) return;
    PeerState* p = ConsumeInitiation(msg);
    if (!p) {
      counters.dropped_auth++;
      return;
    }
    Roam(*p, from);
    Log(out, false, Name(*p) + " - Received handshake initiation");
    // The response must be built before DeriveKeypair, which consumes the handshake state and
    // wipes it.
    Buf resp = CreateResponse(*p);
    DeriveKeypair(*p, false);
    SessionDerived(*p);
    Traversal(*p);
    AnyReceived(*p);
    AnySent(*p);
    SendRaw(out, *p, kTypeResponse, std::move(resp));
  }

  void OnResponse(Out& out, const Endpoint& from, std::uint8_t* msg) {
    if (!CheckMacs(out, from, msg, kResponseSize)) return;
    PeerState* p = ConsumeResponse(msg);
    if (!p) {
      counters.dropped_auth++;
      return;
    }
    Roam(*p, from);
    Log(out, false, Name(*p) + " - Received handshake response");
    DeriveKeypair(*p, true);
    SessionDerived(*p);
    HandshakeComplete(*p);
    Traversal(*p);
    AnyReceived(*p);
    // The responder holds its new keypair in next until a packet arrives on it. This sends the
    // waiting packets, or an empty one if there are none, and so confirms it.
    SendKeepalive(out, *p);
  }

  void OnCookie(const std::uint8_t* msg) {
    auto it = index.find(GetLe32(msg + 4));
    if (it == index.end()) return;
    // The entry may be a handshake or a keypair, and both are accepted: a response also carries
    // mac1, and by the time its cookie reply arrives its number has moved to the keypair.
    PeerState& p = *it->second.peer;
    if (!p.have_mac1) return;
    Key key = Hash(Str(kLabelCookie), p.pub);
    Mac cookie;
    if (!XOpen(key, Bytes(msg + 8, 24), Bytes(msg + 32, 32), p.last_mac1_sent, cookie.data())) {
      counters.dropped_auth++;
      return;
    }
    // The cookie is just stored. It takes effect when AddMacs builds the next message, for
    // instance at the retransmit timer.
    p.cookie = cookie;
    p.cookie_time = Now();
    p.have_mac1 = false;
  }

  // A transport message: checked and given its slot here, opened in a
  // job, and taken on (replay window, timers, the inner packet) in
  // Delivered, under the lock again.
  void OnTransport(Out& out, const Endpoint& from, std::uint8_t* msg, std::size_t size) {
    auto it = index.find(GetLe32(msg + 4));
    if (it == index.end() || !it->second.keypair) {
      counters.dropped_auth++;
      return;
    }
    PeerState& p = *it->second.peer;
    Keypair& kp = *it->second.keypair;
    std::uint64_t counter = GetLe64(msg + 8);
    // Counters and keys past their limits are refused before a slot or any cipher work is spent on
    // them.
    if (counter >= kRejectAfterMessages || Now() - kp.created >= kRejectAfterTime) {
      counters.dropped_auth++;
      return;
    }
    auto slot = Take(p.rx);
    if (!slot) return;
    // msg points into the caller's buffer, while the job may run after Receive has returned.
    slot->data.assign(msg, msg + size);
    out.work.push_back([self = shared_from_this(), box = p.rx, slot, key = kp.recv, from, counter]() mutable {
      Buf& d = slot->data;
      const bool opened = Open(key, counter, Bytes(d.data() + 16, d.size() - 16), {}, d.data() + 16);
      Out more;
      bool keep = false;
      {
        std::lock_guard lock(self->mu);
        keep = self->Delivered(more, from, key, opened, *slot);
      }
      Wipe(key);
      // Passing false runs any sealing jobs here instead of dispatching them from within a job.
      // Finish follows even when opening failed, since the slot must leave the queue.
      self->Emit(more, false);
      self->Finish(*box, *slot, keep, false);
    });
  }

  // The rest of a transport message once opened: true when slot.data now
  // holds an inner packet to deliver.
  bool Delivered(Out& out, const Endpoint& from, const Key& key, bool opened, Slot& slot) {
    if (!opened) {
      counters.dropped_auth++;
      return false;
    }
    Buf& d = slot.data;
    // The keypair may have gone while the job ran: it is found again by
    // its index and key.
    auto it = index.find(GetLe32(d.data() + 4));
    // A number freed while the job ran could have been given to a new keypair, so the key is
    // compared as well.
    if (it == index.end() || !it->second.keypair || !Equal(it->second.keypair->recv, key)) {
      counters.dropped_auth++;
      return false;
    }
    PeerState& p = *it->second.peer;
    Keypair& kp = *it->second.keypair;
    const TimePoint now = Now();
    const std::uint64_t counter = GetLe64(d.data() + 8);
    const std::size_t size = d.size();
    // Comes after authentication, so a forged datagram with a huge counter cannot push the window
    // past genuine packets.
    if (!kp.replay.Accept(counter)) {
      counters.dropped_replay++;
      return false;
    }
    // The first packet on a responder's new keypair confirms it.
    if (p.next.get() == &kp) {
      DropKeypair(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      HandshakeComplete(p);
    }
    // Placed after the replay check, so a copied packet sent from elsewhere does not move the
    // endpoint.
    Roam(p, from);
    p.info.rx_bytes += size;
    Traversal(p);
    AnyReceived(p);
    // Renews early while the peer is evidently reachable, so that the keypair does not run out in
    // the middle of traffic.
    if (p.current.get() == &kp && kp.initiator &&
        now - kp.created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      p.last_handshake_sent.reset();
      SendInitiation(out, p, false);
    }
    if (p.current.get() == &kp || p.previous.get() == &kp) Flush(out, p);
    const std::size_t plain = size - kTransportMinSize;
    if (plain == 0) return false;  // keepalive
    DataReceived(p);
    const std::uint8_t* ip = d.data() + 16;
    std::size_t len = 0;
    bool v6 = false;
    const std::uint8_t* src = nullptr;
    if ((ip[0] >> 4) == 4 && plain >= 20) {
      // The true length comes from the inner header, as the plaintext may end in padding. IPv4
      // gives the total length; IPv6 leaves out its 40-byte header, which is added below.
      len = (std::size_t{ip[2]} << 8) | ip[3];
      src = ip + 12;
    } else if ((ip[0] >> 4) == 6 && plain >= 40) {
      len = 40 + ((std::size_t{ip[4]} << 8) | ip[5]);
      src = ip + 8;
      v6 = true;
    }
    if (!src || len > plain || len < (v6 ? 40u : 20u)) {
      counters.dropped_auth++;
      return false;
    }
    // The inner source address must route to the peer whose key opened the packet, so one peer
    // cannot send under an address assigned to another.
    if (Lookup(src, v6) != &p) {
      counters.dropped_source++;
      return false;
    }
    // Removes the transport header from the front; the resize then cuts tag and padding. A 61-byte
    // packet that travelled as 64 bytes comes out as 61.
    d.erase(d.begin(), d.begin() + 16);
    d.resize(len);
    return true;
  }

  std::optional<std::string> Set(std::string_view text);
  std::optional<std::string> SetAwg(std::string_view key, std::string_view value);
};

namespace {

// Also lists keys that SetAwg refuses, so they are reported as not supported instead of as
// unknown.
bool IsAwgKey(std::string_view k) {
  static constexpr std::string_view kKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3",
                                               "h4", "i1", "i2", "i3", "i4", "i5", "j1", "j2", "j3", "itime"};
  for (auto x : kKeys)
    if (x == k) return true;
  return false;
}

bool ParseU32(std::string_view v, std::uint32_t* out) {
  // Parsed in 64 bits, so 4294967296 is refused by the range check and not wrapped to 0.
  unsigned long long x = 0;
  auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (e != std::errc() || p != v.data() + v.size() || v.empty() || x > 0xffffffffull) return false;
  *out = static_cast<std::uint32_t>(x);
  return true;
}

}  // namespace

std::optional<std::string> Device::State::SetAwg(std::string_view key, std::string_view value) {
  const std::string bad = "invalid value for " + std::string(key);
  auto num = [&](int max, int* out) {
    std::uint32_t v;
    if (!ParseU32(value, &v) || v > static_cast<std::uint32_t>(max)) return false;
    *out = static_cast<int>(v);
    return true;
  };
  if (key == "jc") {
    if (!num(kMaxJunkCount, &awg.jc)) return bad;
  } else if (key == "jmin") {
    if (!num(kMaxJunkSize, &awg.jmin)) return bad;
  } else if (key == "jmax") {
    if (!num(kMaxJunkSize, &awg.jmax)) return bad;
  } else if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
    int v;
    if (!num(kMaxPadding, &v)) return bad;
    awg.s[key[1] - '1'] = static_cast<std::size_t>(v);
  } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    std::uint32_t lo, hi;
    // Accepts a single number or a closed range: "7" sets both bounds to 7 and "5-8" sets 5 and 8.
    auto dash = value.find('-');
    if (dash == std::string_view::npos) {
      if (!ParseU32(value, &lo)) return bad;
      hi = lo;
    } else if (!ParseU32(value.substr(0, dash), &lo) || !ParseU32(value.substr(dash + 1), &hi) || lo > hi) {
      return bad;
    }
    // Testing lo is enough, as hi cannot be smaller.
    if (lo == 0) return bad;
    awg.lo[key[1] - '1'] = lo;
    awg.hi[key[1] - '1'] = hi;
  } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    auto tags = ParseSignature(value);
    if (!tags) return bad;
    awg.sig[key[1] - '1'] = std::move(*tags);
  } else {
    // Values of older generations whose behaviour is not built.
    return "amneziawg option " + std::string(key) + " is not supported";
  }
  // Tolerated right after jmin, since a jmax line may still follow and raise the upper bound.
  if (awg.jmin > awg.jmax && key != "jmin") return "invalid value for jmax: below jmin";
  // Two closed ranges overlap when each starts no later than the other ends: 1-5 and 5-9 share 5.
  // Receive tells kinds apart by these ranges, so they have to be disjoint once the text is
  // complete.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      if (awg.lo[a] <= awg.hi[b] && awg.lo[b] <= awg.hi[a]) {
        // Set one at a time, the defaults may overlap a new range for a moment:
        // the check that counts is the one on the whole text (Validate).
        pending_overlap = true;
        return std::nullopt;
      }
  pending_overlap = false;
  return std::nullopt;
}

// Turns a text such as "<b 0xff01><r 8>" into tags, here 2 fixed bytes and 8 random ones, 10 in
// total. Malformed tags give nullopt; a text without tags gives an empty list, which SendDecoys
// skips.
std::optional<std::vector<SignatureTag>> ParseSignature(std::string_view text) {
  std::vector<SignatureTag> out;
  std::size_t total = 0;
  while (!text.empty()) {
    auto open = text.find('<');
    if (open == std::string_view::npos) break;  // text outside tags is ignored
    auto close = text.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view body = text.substr(open + 1, close - open - 1);
    text = text.substr(close + 1);
    auto sp = body.find(' ');
    std::string_view name = body.substr(0, sp), arg = sp == std::string_view::npos ? "" : body.substr(sp + 1);
    SignatureTag t;
    auto count = [&](std::size_t* n) {
      std::uint32_t v;
      // Each count is capped before it is added to total, so the sum cannot wrap past the check at
      // the end of the loop.
      if (!ParseU32(arg, &v) || v > kMaxSignatureSize) return false;
      *n = v;
      return true;
    };
    if (name == "b") {
      if (arg.starts_with("0x") || arg.starts_with("0X")) arg = arg.substr(2);
      if (arg.empty() || arg.size() % 2) return std::nullopt;
      for (std::size_t i = 0; i < arg.size(); i += 2) {
        unsigned v = 0;
        auto [p, e] = std::from_chars(arg.data() + i, arg.data() + i + 2, v, 16);
        // Both characters must be hex digits: for "1g" parsing stops after one and the tag is
        // refused.
        if (e != std::errc() || p != arg.data() + i + 2) return std::nullopt;
        t.bytes.push_back(static_cast<std::uint8_t>(v));
      }
      t.kind = SignatureTag::kBytes;
      total += t.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd" || name == "dz") {
      if (!count(&t.n)) return std::nullopt;
      t.kind = name == "r" ? SignatureTag::kRandom
               : name == "rc" ? SignatureTag::kLetters
               : name == "rd" ? SignatureTag::kDigits
                              : SignatureTag::kZeros;
      total += t.n;
    } else if (name == "t" && arg.empty()) {
      t.kind = SignatureTag::kTime;
      // Must match the 4 bytes that RenderSignature writes for this tag.
      total += 4;
    } else if ((name == "d" || name == "ds") && arg.empty()) {
      continue;  // data tags make nothing in a signature packet
    } else {
      return std::nullopt;
    }
    if (total > kMaxSignatureSize) return std::nullopt;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::uint8_t> RenderSignature(const std::vector<SignatureTag>& tags,
                                          std::chrono::system_clock::time_point now) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::uint8_t> out;
  for (const auto& t : tags) {
    std::size_t at = out.size();
    switch (t.kind) {
      case SignatureTag::kBytes:
        out.insert(out.end(), t.bytes.begin(), t.bytes.end());
        break;
      case SignatureTag::kRandom:
        out.resize(at + t.n);
        RandomBytes(std::span(out.data() + at, t.n));
        break;
      case SignatureTag::kLetters:
      case SignatureTag::kDigits:
        out.resize(at + t.n);
        RandomBytes(std::span(out.data() + at, t.n));
        // Maps each random byte into the alphabet by remainder: 53 % 52 is 1, which gives 'b'; for
        // digits, 57 % 10 is 7.
        for (std::size_t i = at; i < out.size(); ++i)
          out[i] = t.kind == SignatureTag::kLetters ? static_cast<std::uint8_t>(kLetters[out[i] % 52])
                                                    : static_cast<std::uint8_t>('0' + out[i] % 10);
        break;
      case SignatureTag::kTime: {
        auto secs = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
        // Seconds since the Unix epoch as 32 bits, high byte first, unlike the little-endian
        // fields of the protocol's own messages.
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(secs >> (8 * i)));
        break;
      }
      case SignatureTag::kZeros:
        out.resize(at + t.n, 0);
        break;
    }
  }
  return out;
}

namespace {

bool ParseBool(std::string_view v, bool* out) {
  if (v == "true") *out = true;
  else if (v == "false") *out = false;
  else return false;
  return true;
}

template <typename T>
bool ParseUint(std::string_view v, T max, T* out) {
  unsigned long long x = 0;
  auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), x);
  // The limit is tested before narrowing, so 65536 for a 16-bit field fails and does not become 0.
  if (e != std::errc() || p != v.data() + v.size() || v.empty() || x > max) return false;
  *out = static_cast<T>(x);
  return true;
}

}  // namespace

// Applies the text line by line as it reads. An error stops at its line, and whatever came before
// it stays in force. Interface lines must precede the first public_key, because after that each
// line belongs to the peer last named.
std::optional<std::string> Device::State::Set(std::string_view text) {
  if (text.size() > kMaxIpcText) return "configuration text too long";
  PeerState* peer = nullptr;
  bool skip_peer = false;   // update_only for a peer we do not have
  bool new_peer = false;
  int line_no = 0;
  auto bad = [&line_no](std::string_view key) {
    return "invalid value for " + std::string(key) + " on line " + std::to_string(line_no);
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return "line " + std::to_string(line_no) + " is not key=value";
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = KeyFromHex(value);
      if (!k) return bad(key);
      skip_peer = false;
      new_peer = false;
      peer = nullptr;
      if (have_priv && *k == pub) {
        skip_peer = true;  // our own key is never a peer
        continue;
      }
      auto it = peers.find(*k);
      if (it == peers.end()) {
        if (peers.size() >= kMaxPeers) return "too many peers";
        auto p = std::make_unique<PeerState>();
        p->pub = *k;
        p->info.public_key = *k;
        // Without a private key this stays undone; SetPrivateKey computes it for all peers later,
        // so the two may come in either order.
        if (have_priv) p->static_ok = Dh(priv, *k, &p->static_static);
        peer = p.get();
        peers.emplace(*k, std::move(p));
        new_peer = true;
      } else {
        peer = it->second.get();
      }
      continue;
    }
    if (!peer && !skip_peer) {
      // Interface lines.
      if (key == "private_key") {
        auto k = KeyFromHex(value);
        if (!k) return bad(key);
        Key zero{};
        if (*k == zero) {
          have_priv = false;
          priv = pub = zero;
        } else {
          SetPrivateKey(*k);
        }
      } else if (key == "listen_port") {
        std::uint16_t port;
        // The value is checked for form and range but not kept.
        if (!ParseUint<std::uint16_t>(value, 65535, &port)) return bad(key);
      } else if (key == "fwmark") {
        std::uint32_t mark;
        if (!ParseUint<std::uint32_t>(value, 0xffffffffu, &mark)) return bad(key);
      } else if (key == "replace_peers") {
        bool b;
        if (!ParseBool(value, &b)) return bad(key);
        if (b) {
          // Keys are collected first, because RemovePeer erases from the map that the loop would
          // be walking.
          std::vector<Key> keys;
          for (auto& [k, p] : peers) keys.push_back(k);
          for (auto& k : keys) RemovePeer(k);
        }
      } else if (hooks.amnezia && IsAwgKey(key)) {
        if (auto err = SetAwg(key, value)) return *err + " on line " + std::to_string(line_no);
      } else {
        return "unknown key on line " + std::to_string(line_no);
      }
      continue;
    }
    if (key == "update_only") {
      bool b;
      if (!ParseBool(value, &b)) return bad(key);
      // The peer was already created when its public_key line was read, so a new one has to be
      // taken out again.
      if (b && new_peer) {
        RemovePeer(peer->pub);
        peer = nullptr;
        skip_peer = true;
      }
      continue;
    }
    if (skip_peer) {
      // Lines of a peer that is not being set are still checked.
      if (key != "remove" && key != "preshared_key" && key != "endpoint" && key != "persistent_keepalive_interval" &&
          key != "replace_allowed_ips" && key != "allowed_ip" && key != "protocol_version")
        return "unknown key on line " + std::to_string(line_no);
      continue;
    }
    if (key == "remove") {
      bool b;
      if (!ParseBool(value, &b)) return bad(key);
      if (b) {
        RemovePeer(peer->pub);
        peer = nullptr;
        skip_peer = true;
      }
    } else if (key == "preshared_key") {
      auto k = KeyFromHex(value);
      if (!k) return bad(key);
      peer->psk = *k;
    } else if (key == "endpoint") {
      auto ep = ParseEndpoint(value);
      if (!ep) return bad(key);
      peer->endpoint = *ep;
      peer->info.endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t secs;
      if (!ParseUint<std::uint16_t>(value, 65535, &secs)) return bad(key);
      // Going from off to on while up makes a keepalive due at once. A change between two nonzero
      // values leaves the pending time alone and applies from the next rearming.
      bool was_off = peer->keepalive.count() == 0;
      peer->keepalive = std::chrono::seconds(secs);
      if (secs == 0) peer->persistent_at.reset();
      else if (was_off && up) peer->persistent_at = Now();  // a keepalive right away
    } else if (key == "replace_allowed_ips") {
      bool b;
      if (!ParseBool(value, &b)) return bad(key);
      if (b) std::erase_if(routes, [peer](const Route& r) { return r.peer == peer; });
    } else if (key == "allowed_ip") {
      auto pfx = ParsePrefix(value);
      if (!pfx) return bad(key);
      // A prefix has one owner, so adding it moves it away from any earlier peer. Erasing before
      // the limit check lets an existing prefix be set again when the table is full.
      std::erase_if(routes, [&](const Route& r) { return r.prefix == *pfx; });
      if (routes.size() >= kMaxAllowedIps) return "too many allowed ips";
      routes.push_back(Route{*pfx, peer});
    } else if (key == "protocol_version") {
      if (value != "1") return bad(key);
    } else {
      return "unknown key on line " + std::to_string(line_no);
    }
  }
  if (pending_overlap) return "amneziawg headers h1-h4 overlap";
  return std::nullopt;
}

Device::Device(Hooks hooks) : s_(std::make_shared<State>()) { s_->hooks = std::move(hooks); }
// Cipher jobs hold their own shared pointer to the state, so it lives on until the last of them
// has ended.
Device::~Device() = default;

std::optional<std::string> Device::IpcSet(std::string_view text) {
  Out out;
  std::optional<std::string> err;
  {
    std::lock_guard lock(s_->mu);
    err = s_->Set(text);
    // Runs even after an error, so timers that the applied lines made due, such as a newly enabled
    // keepalive, fire now.
    if (s_->up) s_->RunTimers(out);
  }
  s_->Emit(out);
  return err;
}

void Device::Up() {
  Out out;
  {
    std::lock_guard lock(s_->mu);
    if (s_->up) return;
    s_->up = true;
    // Peers with a persistent interval begin their handshake here; the others wait for traffic.
    for (auto& [k, p] : s_->peers)
      if (p->keepalive.count() > 0) s_->SendKeepalive(out, *p);
  }
  s_->Emit(out);
}

// Drops keys, queued packets and timers but keeps peers, routes and endpoints, so Up can resume. A
// receive job still running finds its index entry gone, and Delivered discards the packet.
void Device::Down() {
  std::lock_guard lock(s_->mu);
  s_->up = false;
  for (auto& [k, p] : s_->peers) {
    s_->ZeroKeys(*p);
    p->queue.clear();
    p->retransmit_at.reset();
    p->send_keepalive_at.reset();
    p->new_handshake_at.reset();
    p->zero_key_at.reset();
    p->persistent_at.reset();
  }
}

void Device::SetRoaming(bool on) {
  std::lock_guard lock(s_->mu);
  s_->roaming = on;
}

void Device::SendPacket(std::span<const std::uint8_t> packet) { SendPackets({&packet, 1}); }

void Device::SendPackets(std::span<const std::span<const std::uint8_t>> packets) {
  Out out;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->up) return;
    // The whole batch goes through under one lock, and its cipher jobs reach Emit together. A
    // packet without a route is counted and skipped without stopping the rest.
    for (const auto& packet : packets) {
      if (packet.empty()) continue;
      PeerState* p = nullptr;
      // The destination address is at byte 16 in IPv4 and byte 24 in IPv6; the length tests ensure
      // those bytes exist.
      if ((packet[0] >> 4) == 4 && packet.size() >= 20) p = s_->Lookup(packet.data() + 16, false);
      else if ((packet[0] >> 4) == 6 && packet.size() >= 40) p = s_->Lookup(packet.data() + 24, true);
      if (!p) {
        s_->counters.dropped_no_route++;
        continue;
      }
      s_->Enqueue(*p, packet);
      s_->Flush(out, *p);
    }
  }
  s_->Emit(out);
}

void Device::Receive(const Endpoint& from, std::span<std::uint8_t> d) {
  Out out;
  {
    std::lock_guard lock(s_->mu);
    // The minimum of 4 covers the type word read below before the length is matched to a kind.
    if (!s_->up || !s_->have_priv || d.size() < 4) return;
    // A message of the wrong size for its kind costs no cryptography.
    int kind = 0;
    std::size_t off = 0;
    const std::size_t L = d.size();
    if (s_->hooks.amnezia) {
      static constexpr std::size_t kSize[4] = {kInitiationSize, kResponseSize, kCookieReplySize, kTransportMinSize};
      // A kind needs both the right length with its padding and a type word in its range. With
      // padding 20, an initiation must be exactly 20 bytes longer than usual. Transport has just a
      // minimum length; the first kind that fits wins.
      for (int k = 1; k <= 4 && kind == 0; ++k) {
        std::size_t pad = s_->awg.s[k - 1];
        bool fits = k < 4 ? L == pad + kSize[k - 1] : L >= pad + kSize[3];
        if (!fits) continue;
        std::uint32_t h = GetLe32(d.data() + pad);
        if (h >= s_->awg.lo[k - 1] && h <= s_->awg.hi[k - 1]) {
          kind = k;
          off = pad;
        }
      }
    } else if (d[1] == 0 && d[2] == 0 && d[3] == 0) {
      static constexpr std::size_t kSize[4] = {kInitiationSize, kResponseSize, kCookieReplySize, kTransportMinSize};
      int k = d[0];
      if (k >= 1 && k <= 4 && (k < 4 ? L == kSize[k - 1] : L >= kSize[3])) kind = k;
    }
    std::uint8_t* m = d.data() + off;
    switch (kind) {
      case kTypeInitiation:
        s_->OnInitiation(out, from, m);
        break;
      case kTypeResponse:
        s_->OnResponse(out, from, m);
        break;
      case kTypeCookie:
        s_->OnCookie(m);
        break;
      case kTypeTransport:
        s_->OnTransport(out, from, m, L - off);
        break;
      default:
        s_->counters.dropped_length++;
    }
  }
  s_->Emit(out);
}

void Device::Tick() {
  Out out;
  {
    std::lock_guard lock(s_->mu);
    if (s_->up) s_->RunTimers(out);
  }
  s_->Emit(out);
}

// max() means that nothing is scheduled. Sending, receiving or configuring can move timers, so the
// answer holds only until the next such call.
TimePoint Device::NextTimer() const {
  std::lock_guard lock(s_->mu);
  TimePoint next = TimePoint::max();
  if (!s_->up) return next;
  for (auto& [k, p] : s_->peers)
    for (const OptTime* t : {&p->retransmit_at, &p->send_keepalive_at, &p->new_handshake_at, &p->zero_key_at,
                             &p->persistent_at})
      if (*t && **t < next) next = **t;
  return next;
}

std::optional<PeerInfo> Device::Peer(const Key& k) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->peers.find(k);
  if (it == s_->peers.end()) return std::nullopt;
  PeerInfo info = it->second->info;
  // The stored info gets its endpoint from configuration alone, while Roam changes the peer's own
  // field, so the current one is copied in.
  info.endpoint = it->second->endpoint;
  info.has_session = it->second->current && s_->KeypairUsable(*it->second->current, s_->Now());
  info.queued = it->second->queue.size();
  return info;
}

std::size_t Device::PeerCount() const {
  std::lock_guard lock(s_->mu);
  return s_->peers.size();
}

Counters Device::GetCounters() const {
  std::lock_guard lock(s_->mu);
  return s_->counters;
}

Key Device::PublicKeyOf() const {
  std::lock_guard lock(s_->mu);
  return s_->pub;
}

std::optional<Key> KeyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key k;
  for (std::size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    // nib gives -1 for anything but a hex digit, which is caught before the shift. For "a5" the
    // two halves are 10 and 5, giving 165.
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::string KeyToHex(const Key& k) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

std::optional<Key> KeyFromBase64(std::string_view b64) {
  // 32 bytes encode to 43 characters and one '='.
  if (b64.size() != 44 || b64[43] != '=') return std::nullopt;
  std::uint8_t out[33];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), 44);
  // EVP_DecodeBlock counts the byte that stands for the '=' as output, so a full decode reports
  // 33; the first 32 are the key.
  if (n != 33) return std::nullopt;
  Key k;
  std::memcpy(k.data(), out, 32);
  return k;
}

std::string KeyToBase64(const Key& k) {
  // The encoder writes 44 characters and a terminating NUL, 45 bytes in all, which fits.
  unsigned char out[48];
  int n = EVP_EncodeBlock(out, k.data(), 32);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::array<std::uint8_t, 12> Tai64n(std::chrono::system_clock::time_point t) {
  // With the low 24 bits of the nanoseconds cleared, two times in the same step of 16777216 ns
  // give equal labels, and ConsumeInitiation refuses a label that is not greater than the last.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::uint64_t secs = 0x400000000000000aull + static_cast<std::uint64_t>(ns / 1000000000);
  // Whitened to about 16 ms, so the label says little about the clock.
  std::uint32_t nanos = static_cast<std::uint32_t>(ns % 1000000000) & ~0xffffffu;
  std::array<std::uint8_t, 12> out;
  // High byte first, so that the memcmp in ConsumeInitiation orders labels by time.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// With last_ at 0 and no bits set, counter 0 is still accepted once: it is not above last_, but
// its bit is free.
void ReplayWindow::Reset() {
  last_ = 0;
  std::memset(blocks_, 0, sizeof blocks_);
}

bool ReplayWindow::Accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  // The window is a ring of 64-bit words. Counter 130 falls in word 2, bit 2, and the word's place
  // in the ring is taken modulo kBlocks.
  std::uint64_t index = counter >> 6;
  if (counter > last_) {
    std::uint64_t current = last_ >> 6;
    // Capped at the ring's size, so a huge jump clears each word once and does not loop over the
    // whole distance.
    std::uint64_t diff = std::min<std::uint64_t>(index - current, kBlocks);
    // Words the window moves into still hold bits from one turn of the ring earlier; left in
    // place, they would make new counters look like duplicates.
    for (std::uint64_t i = 1; i <= diff; ++i) blocks_[(current + i) % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    // Too far behind the newest counter: its bit may have been cleared or reused, so a repeat
    // could no longer be told from a first arrival.
    return false;
  }
  std::uint64_t bit = 1ull << (counter & 63);
  std::uint64_t& block = blocks_[index % kBlocks];
  if (block & bit) return false;
  // Accepting also marks the counter, so this is to be called once per packet, after the packet
  // has been authenticated.
  block |= bit;
  return true;
}

}  // namespace kalvento::wireguard
