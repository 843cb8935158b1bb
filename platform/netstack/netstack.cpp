#include "platform/netstack/netstack.h"
#include "platform/netstack/word_sum.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace asio = boost::asio;

extern "C" {
u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The generator lives on the heap: a thread_local's bytes are set aside and
// cleared in every thread the process starts, stack or no stack.
unsigned int kalvento_lwip_rand(void) {
  thread_local std::unique_ptr<std::mt19937> gen;
  if (!gen) gen = std::make_unique<std::mt19937>(std::random_device{}());
  return (*gen)();
}

struct netif* kalvento_lwip_route(void) { return ip_current_input_netif(); }

// As lwIP's own: the sum of the bytes as 16-bit words in host order, not
// inverted, for data at any address (an odd start is summed as if shifted
// by one byte and swapped back).
unsigned short kalvento_lwip_chksum(const void* data, int len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint16_t t = 0;
  const bool odd = reinterpret_cast<std::uintptr_t>(p) & 1;
  if (odd && len > 0) {
    reinterpret_cast<std::uint8_t*>(&t)[1] = *p++;
    len--;
  }
  const auto even = static_cast<std::size_t>(len) & ~std::size_t{1};
  std::uint32_t sum = kalvento::netstack::HostWordSum(p, even);
  if (static_cast<std::size_t>(len) > even) reinterpret_cast<std::uint8_t*>(&t)[0] = p[even];
  sum += t;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  auto r = static_cast<std::uint16_t>(sum);
  if (odd) r = static_cast<std::uint16_t>((r << 8) | (r >> 8));
  return r;
}

void kalvento_lwip_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwIP assertion failed: %s at %s:%d\n", msg, file, line);
  std::abort();
}
}

namespace kalvento::netstack {

namespace {

Stack* g_stack = nullptr;
bool g_lwip_ready = false;

// What a write may queue now: the send buffer's room, within kMaxUnsent.
std::size_t UnsentRoom(const struct tcp_pcb* pcb) {
  const std::size_t unsent = pcb->snd_lbb - pcb->snd_nxt;
  return unsent >= kMaxUnsent ? 0 : std::min<std::size_t>(tcp_sndbuf(pcb), kMaxUnsent - unsent);
}

ip_addr_t ToLwip(const asio::ip::address& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof out);
  if (a.is_v4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    const auto b = a.to_v4().to_bytes();
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    const auto b = a.to_v6().to_bytes();
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
  }
  return out;
}

asio::ip::address FromLwip(const ip_addr_t* a) {
  if (IP_IS_V6(a)) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(a)->addr, 16);
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &ip_2_ip4(a)->addr, 4);
  return asio::ip::address_v4(b);
}

// The stack reaches IPv4 peers by their own family.
asio::ip::address Unmap(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// An address's bytes (4 or 16) into out; whether it is IPv4.
bool AddrBytes(const asio::ip::address& a, std::uint8_t (&out)[16]) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), 4);
    return true;
  }
  const auto b = a.to_v6().to_bytes();
  std::memcpy(out, b.data(), 16);
  return false;
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The largest packet a joined run makes.
constexpr std::size_t kJoinedMax = 0xffff;

// A writer's buffer that lwIP holds as a pbuf of its own (no copy): lwIP's
// free hands the pbuf back, and so this, at the same address.
struct KeptBytes {
  struct pbuf_custom pc;
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<Netif::Recycle> recycle;
};
static_assert(std::is_standard_layout_v<KeptBytes>);

// Kept ones reused, on the stack's thread only. Never destroyed: a pbuf
// freed while the process ends still finds it.
std::vector<std::unique_ptr<KeptBytes>>& KeptSpare() {
  static auto* spare = new std::vector<std::unique_ptr<KeptBytes>>();
  return *spare;
}
constexpr std::size_t kKeptSpare = 4096;

void FreeKept(struct pbuf* p) {
  auto* k = reinterpret_cast<KeptBytes*>(p);
  if (k->recycle && *k->recycle) (*k->recycle)(std::move(k->bytes));
  k->bytes = {};
  k->recycle.reset();
  if (auto& spare = KeptSpare(); spare.size() < kKeptSpare)
    spare.emplace_back(k);
  else
    delete k;
}
constexpr std::uint8_t kTcpAck = 0x10, kTcpPsh = 0x08, kTcpFin = 0x01, kTcpCwr = 0x80;

// A writer's buffer that several pbufs hold parts of (the segments an
// offloaded one stands for): it goes back once lwIP frees the last of them.
// Stack work only, as lwIP's frees are.
struct KeptShare {
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<Netif::Recycle> recycle;
  std::size_t refs = 0;
};
void ReleaseShare(KeptShare* s) {
  if (--s->refs > 0) return;
  if (s->recycle && *s->recycle) (*s->recycle)(std::move(s->bytes));
  delete s;
}
struct KeptPiece {
  struct pbuf_custom pc;
  KeptShare* share;
};
static_assert(std::is_standard_layout_v<KeptPiece>);
void FreePiece(struct pbuf* p) {
  auto* k = reinterpret_cast<KeptPiece*>(p);
  ReleaseShare(k->share);
  delete k;
}

// Chains dropped on other threads, for the stack's thread to free. Never
// destroyed, as KeptSpare.
struct HeldFrees {
  std::mutex mu;
  std::vector<struct pbuf*> chains;
};
HeldFrees& Frees() {
  static auto* f = new HeldFrees();
  return *f;
}
// On the stack's thread.
void FreeDropped() {
  auto& f = Frees();
  thread_local std::vector<struct pbuf*> batch;
  {
    std::lock_guard lk(f.mu);
    if (f.chains.empty()) return;
    batch.swap(f.chains);
  }
  for (struct pbuf* p : batch) pbuf_free(p);
  batch.clear();
}

}  // namespace

// A TCP data segment that may be joined to others of its connection: IPv4
// without options or fragments, or IPv6 with TCP straight after its header;
// only ACK (and PSH) set; data.
struct JoinSegment {
  std::span<const std::uint8_t> pkt;
  std::size_t l3 = 0, hl = 0;  // IP header; IP and TCP headers
  std::uint32_t seq = 0;
  bool checked = false;  // its checksum was found to hold before Input
  std::vector<std::uint8_t>* owner = nullptr;

  static bool Parse(std::span<const std::uint8_t> p, JoinSegment& s) {
    if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6) {
      if (Get16(&p[2]) != p.size() || (Get16(&p[6]) & 0x3fff) != 0) return false;
      s.l3 = 20;
    } else if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6) {
      if (Get16(&p[4]) + 40u != p.size()) return false;
      s.l3 = 40;
    } else {
      return false;
    }
    const std::uint8_t* t = p.data() + s.l3;
    const std::size_t thl = static_cast<std::size_t>(t[12] >> 4) * 4;
    if (thl < 20 || (t[12] & 0x0f) != 0 || (t[13] & ~kTcpPsh) != kTcpAck) return false;
    s.hl = s.l3 + thl;
    if (s.hl >= p.size()) return false;
    s.pkt = p;
    s.seq = Get32(t + 4);
    return true;
  }
  std::size_t data() const { return pkt.size() - hl; }
  bool v4() const { return l3 == 20; }
  const std::uint8_t* tcp() const { return pkt.data() + l3; }

  // Whether n carries on where this one ends, on the same connection with
  // the same headers but for the IPv4 length, identification and checksum
  // and TCP's sequence number, PSH and checksum. Nothing follows a PSH.
  bool FollowedBy(const JoinSegment& n) const {
    if (n.l3 != l3 || n.hl != hl || n.seq != seq + static_cast<std::uint32_t>(data()) || (tcp()[13] & kTcpPsh))
      return false;
    const std::uint8_t *a = pkt.data(), *b = n.pkt.data();
    if (v4()) {
      if (a[1] != b[1] || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8) != 0) return false;
    } else if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0) {
      return false;
    }
    const std::uint8_t *x = tcp(), *y = n.tcp();
    return std::memcmp(x, y, 4) == 0 && std::memcmp(x + 8, y + 8, 5) == 0 && std::memcmp(x + 14, y + 14, 2) == 0 &&
           std::memcmp(x + 18, y + 18, hl - l3 - 18) == 0;
  }

  // Whether the segment's TCP checksum holds.
  bool Check() const {
    const std::size_t at = v4() ? 12 : 8, len = v4() ? 8 : 32;
    const std::uint64_t sum = std::uint64_t{kalvento_lwip_chksum(pkt.data() + at, static_cast<int>(len))} +
                              lwip_htons(IP_PROTO_TCP) + lwip_htons(static_cast<u16_t>(pkt.size() - l3)) +
                              kalvento_lwip_chksum(tcp(), static_cast<int>(pkt.size() - l3));
    return FoldWords(sum) == 0xffff;
  }
};

const char* ErrorText(Error e) {
  switch (e) {
    case Error::kOk: return "ok";
    case Error::kRefused: return "connection refused";
    case Error::kReset: return "connection reset by peer";
    case Error::kTimeout: return "connection timed out";
    case Error::kAborted: return "connection aborted";
    case Error::kLimit: return "too many connections on the device";
    case Error::kNoRoute: return "no route to host";
    case Error::kInUse: return "address already in use";
    case Error::kClosed: return "use of closed network connection";
    case Error::kInternal: return "network stack out of memory";
  }
  return "unknown error";
}

struct Netif::Impl {
  struct netif nif {};
  bool added = false;
  // The prefixes as bytes, for the check of every packet's destination.
  struct Own {
    std::uint8_t addr[16];
    int bits;
    bool v4;
  };
  std::vector<Own> own;
  bool OwnsBytes(const std::uint8_t* a, bool v4) const {
    for (const auto& o : own) {
      if (o.v4 != v4) continue;
      const int whole = o.bits / 8, rest = o.bits % 8;
      if (std::memcmp(o.addr, a, static_cast<std::size_t>(whole)) != 0) continue;
      const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if (rest == 0 || ((o.addr[whole] ^ a[whole]) & mask) == 0) return true;
    }
    return false;
  }
  std::set<TcpConn*> conns;
  std::set<TcpListener*> listeners;
  std::set<UdpEndpoint*> udps;
  std::vector<std::uint8_t> scratch;
  // Segments of one connection that continue one another, not yet in lwIP,
  // and the packet they would make.
  std::vector<JoinSegment> run;
  std::size_t run_bytes = 0;
  std::vector<InPacket> unchecked;  // Input's packets without checks, as one list
};

struct Stack::Timer {
  explicit Timer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool armed = false;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

// lwIP's callbacks, with access to the objects' insides.
struct TcpGlue {
  static Stack& stack() { return *g_stack; }

  static void Attach(TcpConn* c, struct tcp_pcb* pcb) {
    c->pcb_ = pcb;
    tcp_arg(pcb, c);
    tcp_recv(pcb, &TcpGlue::Recv);
    tcp_sent(pcb, &TcpGlue::Sent);
    tcp_err(pcb, &TcpGlue::Err);
  }

  static void FillAddresses(TcpConn* c, struct tcp_pcb* pcb) {
    c->local_addr_ = FromLwip(&pcb->local_ip);
    c->local_port_ = pcb->local_port;
    c->remote_addr_ = FromLwip(&pcb->remote_ip);
    c->remote_port_ = pcb->remote_port;
  }

  static err_t Connected(void* arg, struct tcp_pcb* pcb, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (!c) return ERR_OK;
    c->connected_ = true;
    FillAddresses(c, pcb);
    auto self = c->shared_from_this();
    asio::post(stack().executor(), [self] {
      if (auto cb = std::move(self->on_connect)) cb(Error::kOk);
    });
    return ERR_OK;
  }

  static err_t Recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (!c) {
      if (p) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
      }
      return ERR_OK;
    }
    if (!p) {
      c->eof_ = true;
    } else {
      c->rx_bytes_ += p->tot_len;
      c->rx_.push_back(p);
    }
    c->Notify();
    return ERR_OK;
  }

  static err_t Sent(void* arg, struct tcp_pcb* pcb, u16_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (c && c->want_writable_ && UnsentRoom(pcb) > 0 && tcp_sndqueuelen(pcb) < TCP_SND_QUEUELEN / 2) {
      c->want_writable_ = false;
      auto self = c->shared_from_this();
      asio::post(stack().executor(), [self] {
        if (self->on_writable) self->on_writable();
      });
    }
    return ERR_OK;
  }

  // The pcb is gone when this runs.
  static void Err(void* arg, err_t err) {
    auto* c = static_cast<TcpConn*>(arg);
    if (!c) return;
    c->pcb_ = nullptr;
    Error e = Error::kInternal;
    if (err == ERR_RST) e = c->connected_ ? Error::kReset : Error::kRefused;
    else if (err == ERR_ABRT) e = Error::kTimeout;
    else if (err == ERR_CLSD) e = Error::kClosed;
    c->Detach(e);
    auto self = c->shared_from_this();
    if (!c->connected_) {
      asio::post(stack().executor(), [self, e] {
        if (auto cb = std::move(self->on_connect)) cb(e);
      });
    } else {
      c->Notify();
    }
  }

  static err_t Accept(void* arg, struct tcp_pcb* pcb, err_t err) {
    auto* l = static_cast<TcpListener*>(arg);
    if (err != ERR_OK || !pcb) return ERR_VAL;
    auto netif = l ? l->netif_.lock() : nullptr;
    if (!netif || netif->tcp_count_ >= netif->limits_.max_tcp) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    std::shared_ptr<TcpConn> c(new TcpConn);
    c->netif_ = netif;
    c->counted_ = true;
    c->connected_ = true;
    netif->tcp_count_++;
    netif->impl_->conns.insert(c.get());
    Attach(c.get(), pcb);
    FillAddresses(c.get(), pcb);
    std::weak_ptr<int> alive = l->alive_;
    asio::post(stack().executor(), [l, alive, c]() mutable {
      if (alive.expired() || !l->on_accept) return;
      l->on_accept(std::move(c));
    });
    return ERR_OK;
  }
};

struct UdpGlue {
  static void Recv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* u = static_cast<UdpEndpoint*>(arg);
    if (!u || !p) {
      if (p) pbuf_free(p);
      return;
    }
    std::vector<std::uint8_t> data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    pbuf_free(p);
    std::weak_ptr<int> alive = u->alive_;
    auto from = FromLwip(addr);
    asio::post(g_stack->executor(), [u, alive, from, port, data = std::move(data)] {
      if (alive.expired() || !u->on_datagram) return;
      u->on_datagram(from, port, data);
    });
  }
};

struct NetifGlue {
static err_t Emit(struct netif* n, struct pbuf* p) {
  auto* self = static_cast<Netif*>(n->state);
  if (!self) return ERR_IF;
  auto& buf = self->impl_->scratch;
  buf.resize(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  self->counters_.packets_out++;
  if (self->output_) self->output_(buf);
  return ERR_OK;
}
};

namespace {

err_t Output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return NetifGlue::Emit(n, p); }
err_t Output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return NetifGlue::Emit(n, p); }

err_t InitNetif(struct netif* n) {
  n->name[0] = 'k';
  n->name[1] = 'n';
  n->output = &Output4;
  n->output_ip6 = &Output6;
  n->flags = 0;
  return ERR_OK;
}

}  // namespace

// ---- Netif ----

Netif::~Netif() { Close(); }

bool Netif::Owns(const asio::ip::address& addr) const {
  std::uint8_t b[16];
  const bool v4 = AddrBytes(Unmap(addr), b);
  return impl_->OwnsBytes(b, v4);
}

asio::ip::address Netif::LocalAddress(bool v6) const {
  for (const auto& p : prefixes_)
    if (p.address.is_v6() == v6) return p.address;
  return v6 ? asio::ip::address(asio::ip::address_v6()) : asio::ip::address(asio::ip::address_v4());
}

bool Netif::Admit(std::span<const std::uint8_t> packet) {
  if (packet.size() > static_cast<std::size_t>(mtu_)) {
    counters_.dropped_oversized++;
    return false;
  }
  bool v4 = false;
  if (packet.size() >= 20 && (packet[0] >> 4) == 4) {
    v4 = true;
  } else if (!(packet.size() >= 40 && (packet[0] >> 4) == 6)) {
    counters_.dropped_malformed++;
    return false;
  }
  if (!impl_->OwnsBytes(packet.data() + (v4 ? 16 : 24), v4)) {
    counters_.dropped_not_ours++;
    return false;
  }
  counters_.packets_in++;
  return true;
}

void Netif::SetRecycle(Recycle fn) { recycle_ = fn ? std::make_shared<Recycle>(std::move(fn)) : nullptr; }

// Only a buffer the packet fills at least half of is kept: a small segment
// in a large reused buffer is copied, so that what a connection's window
// holds stays near the bytes it counts.
bool Netif::Keepable(const std::vector<std::uint8_t>* owner) const {
  return owner && recycle_ && owner->capacity() <= 2 * owner->size();
}

struct pbuf* Netif::Keep(std::vector<std::uint8_t>* owner, const std::uint8_t* at, std::size_t len) {
  if (!Keepable(owner)) return nullptr;
  KeptBytes* k = nullptr;
  if (auto& spare = KeptSpare(); !spare.empty()) {
    k = spare.back().release();
    spare.pop_back();
  } else {
    k = new KeptBytes{};
  }
  // Moving the vector keeps its block: `at` stays valid.
  k->bytes = std::move(*owner);
  k->recycle = recycle_;
  k->pc.custom_free_function = &FreeKept;
  return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(len), PBUF_REF, &k->pc, const_cast<std::uint8_t*>(at),
                             static_cast<u16_t>(len));
}

void Netif::Enter(std::span<const std::uint8_t> packet, bool checked, std::vector<std::uint8_t>* owner) {
  struct pbuf* p = Keep(owner, packet.data(), packet.size());
  if (!p) {
    p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  }
  EnterPbuf(p, checked);
}

// lwIP takes the packet within the call (no thread of its own), so the
// checksum switch holds for this packet alone.
void Netif::EnterPbuf(struct pbuf* p, bool checked) {
  constexpr u16_t kNoChecks = NETIF_CHECKSUM_ENABLE_ALL & ~(NETIF_CHECKSUM_CHECK_IP | NETIF_CHECKSUM_CHECK_UDP |
                                                            NETIF_CHECKSUM_CHECK_TCP | NETIF_CHECKSUM_CHECK_ICMP |
                                                            NETIF_CHECKSUM_CHECK_ICMP6);
  const bool off = checked || authenticated_;
  if (off)
    NETIF_SET_CHECKSUM_CTRL(&impl_->nif,
                            authenticated_ ? kNoChecks : NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_CHECK_TCP);
  if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
  if (off && impl_) NETIF_SET_CHECKSUM_CTRL(&impl_->nif, NETIF_CHECKSUM_ENABLE_ALL);
}

// One segment made of run[from, to): the first one's headers, every one's
// data. Each was checked, so lwIP does not check it again (its TCP checksum
// is left as the first one's).
void Netif::EnterJoined(std::size_t from, std::size_t to) {
  auto& run = impl_->run;
  if (to - from == 1) {
    Enter(run[from].pkt, true, run[from].owner);
    return;
  }
  const JoinSegment& first = run[from];
  std::size_t total = first.hl;
  bool owned = true;
  for (std::size_t i = from; i < to; ++i) {
    total += run[i].data();
    owned = owned && Keepable(run[i].owner);
  }
  struct pbuf* p = nullptr;
  std::uint8_t* o = nullptr;
  if (owned) {
    // A chain over the packets' own buffers: the first whole, the rest's
    // data; only the first one's headers change.
    o = const_cast<std::uint8_t*>(first.pkt.data());
    p = Keep(first.owner, o, first.pkt.size());
    struct pbuf* tail = p;
    for (std::size_t i = from + 1; i < to && tail; ++i) {
      tail->next = Keep(run[i].owner, run[i].pkt.data() + run[i].hl, run[i].data());
      tail = tail->next;
    }
    if (!tail) {
      pbuf_free(p);
      return;
    }
    std::size_t left = total;
    for (struct pbuf* q = p; q; q = q->next) {
      q->tot_len = static_cast<u16_t>(left);
      left -= q->len;
    }
  } else {
    p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total), PBUF_RAM);
    if (!p) return;
    o = static_cast<std::uint8_t*>(p->payload);
    std::memcpy(o, first.pkt.data(), first.hl);
    for (std::size_t i = from, at = first.hl; i < to; ++i) {
      std::memcpy(o + at, run[i].pkt.data() + run[i].hl, run[i].data());
      at += run[i].data();
    }
  }
  o[first.l3 + 13] |= run[to - 1].tcp()[13] & kTcpPsh;
  if (first.v4()) {
    Put16(o + 2, static_cast<std::uint16_t>(total));
    Put16(o + 10, 0);
    const u16_t ip_sum = static_cast<u16_t>(~kalvento_lwip_chksum(o, 20));
    std::memcpy(o + 10, &ip_sum, 2);
  } else {
    Put16(o + 4, static_cast<std::uint16_t>(total - 40));
  }
  counters_.packets_joined += to - from - 1;
  EnterPbuf(p, true);
}

// The segments an offloaded one stands for, each its own headers (copied,
// with its sequence number, lengths and flags) before its data (kept in the
// owner's buffer where it may be, else copied). In order, they go in as
// one, its last segment apart unless one already waits for its
// acknowledgement (as Flush does a run); out of order each goes alone, so
// that every one past a gap is acknowledged.
void Netif::EnterOffloaded(std::span<const std::uint8_t> pkt, std::size_t gso, std::vector<std::uint8_t>* owner) {
  std::size_t l3 = 0;
  const bool v4 = pkt.size() >= 20 && (pkt[0] >> 4) == 4;
  if (v4) {
    l3 = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
    if (l3 < 20 || pkt[9] != IP_PROTO_TCP || Get16(&pkt[2]) != pkt.size() || (Get16(&pkt[6]) & 0x3fff) != 0) l3 = 0;
  } else if (pkt.size() >= 40 && (pkt[0] >> 4) == 6 && pkt[6] == IP_PROTO_TCP && Get16(&pkt[4]) + 40u == pkt.size()) {
    l3 = 40;
  }
  std::size_t hl = 0;
  if (l3 != 0 && pkt.size() >= l3 + 20) hl = l3 + static_cast<std::size_t>(pkt[l3 + 12] >> 4) * 4;
  if (hl < l3 + 20 || hl >= pkt.size() || pkt.size() > kJoinedMax || gso == 0 ||
      hl + gso > static_cast<std::size_t>(mtu_)) {
    counters_.dropped_offload++;
    return;
  }
  if (!impl_->OwnsBytes(pkt.data() + (v4 ? 16 : 24), v4)) {
    counters_.dropped_not_ours++;
    return;
  }
  counters_.packets_in++;
  const std::size_t data = pkt.size() - hl, last = (data - 1) % gso + 1;
  const std::uint32_t seq = Get32(pkt.data() + l3 + 4);
  // Moving the vector keeps its block: pkt stays valid.
  KeptShare* share = Keepable(owner) ? new KeptShare{std::move(*owner), recycle_, 1} : nullptr;
  const auto enter = [&](std::size_t off, std::size_t len) {
    const std::uint8_t* at = pkt.data() + hl + off;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(hl + (share ? 0 : len)), PBUF_RAM);
    if (!p) return;
    auto* o = static_cast<std::uint8_t*>(p->payload);
    std::memcpy(o, pkt.data(), hl);
    if (!share) std::memcpy(o + hl, at, len);
    if (v4) {
      Put16(o + 2, static_cast<std::uint16_t>(hl + len));
      Put16(o + 4, static_cast<std::uint16_t>(Get16(o + 4) + off / gso));
      Put16(o + 10, 0);
      const u16_t ip_sum = static_cast<u16_t>(~kalvento_lwip_chksum(o, static_cast<int>(l3)));
      std::memcpy(o + 10, &ip_sum, 2);
    } else {
      Put16(o + 4, static_cast<std::uint16_t>(hl - 40 + len));
    }
    std::uint8_t* t = o + l3;
    const std::uint32_t s = seq + static_cast<std::uint32_t>(off);
    Put16(t + 4, static_cast<std::uint16_t>(s >> 16));
    Put16(t + 6, static_cast<std::uint16_t>(s));
    if (off + len < data) t[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (off > 0) t[13] &= static_cast<std::uint8_t>(~kTcpCwr);
    if (share) {
      auto* k = new KeptPiece{};
      k->share = share;
      share->refs++;
      k->pc.custom_free_function = &FreePiece;
      pbuf_cat(p, pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(len), PBUF_REF, &k->pc, const_cast<std::uint8_t*>(at),
                                      static_cast<u16_t>(len)));
    }
    EnterPbuf(p, true);
  };
  JoinSegment seg;
  struct tcp_pcb* pcb = JoinSegment::Parse(pkt, seg) ? Receiver(seg) : nullptr;
  const std::size_t pieces = (data + gso - 1) / gso;
  if (pcb && pcb->rcv_nxt == seq) {
    if (data > last && !(pcb->flags & TF_ACK_DELAY)) {
      enter(0, data - last);
      enter(data - last, last);
      counters_.packets_joined += pieces - 2;
    } else {
      enter(0, data);
      counters_.packets_joined += pieces - 1;
    }
  } else {
    for (std::size_t off = 0; off < data; off += gso) enter(off, std::min(gso, data - off));
  }
  if (share) ReleaseShare(share);
}

// The connection on this netif that s is for, when it takes data. lwIP
// finds a segment's pcb by the same walk (and moves it to the front).
struct tcp_pcb* Netif::Receiver(const JoinSegment& s) const {
  const std::uint8_t* ip = s.pkt.data();
  const std::uint8_t* t = s.tcp();
  const u8_t idx = netif_get_index(&impl_->nif);
  for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->netif_idx != idx || pcb->remote_port != Get16(t) || pcb->local_port != Get16(t + 2)) continue;
    if (s.v4()) {
      if (!IP_IS_V4_VAL(pcb->remote_ip) || std::memcmp(&ip_2_ip4(&pcb->remote_ip)->addr, ip + 12, 4) != 0 ||
          std::memcmp(&ip_2_ip4(&pcb->local_ip)->addr, ip + 16, 4) != 0)
        continue;
    } else if (!IP_IS_V6_VAL(pcb->remote_ip) || std::memcmp(ip_2_ip6(&pcb->remote_ip)->addr, ip + 8, 16) != 0 ||
               std::memcmp(ip_2_ip6(&pcb->local_ip)->addr, ip + 24, 16) != 0) {
      continue;
    }
    const bool takes = pcb->state == ESTABLISHED || pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2;
    return takes ? pcb : nullptr;
  }
  return nullptr;
}

// A run goes in joined when its connection expects its first segment:
// out of order, every segment goes alone, so that each one past a gap is
// acknowledged at once as lwIP does (the peer's fast retransmission counts
// them). Joined, it goes in checked: a segment whose checksum fails goes
// alone (lwIP drops it), those around it joined. lwIP acknowledges every
// second segment: unless one is already waiting for its acknowledgement,
// the last one goes apart from the rest, so that the run is acknowledged
// at once.
void Netif::Flush() {
  auto& run = impl_->run;
  struct tcp_pcb* pcb = run.size() > 1 ? Receiver(run[0]) : nullptr;
  if (!pcb || pcb->rcv_nxt != run[0].seq) {
    for (const auto& seg : run) Enter(seg.pkt, seg.checked, seg.owner);
  } else {
    std::size_t from = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (run[i].checked || authenticated_ || run[i].Check()) continue;
      if (from < i) EnterJoined(from, i);
      Enter(run[i].pkt, false, run[i].owner);
      from = i + 1;
    }
    if (from < run.size()) {
      pcb = Receiver(run[from]);
      if (run.size() - from >= 2 && !(pcb && (pcb->flags & TF_ACK_DELAY))) {
        EnterJoined(from, run.size() - 1);
        Enter(run.back().pkt, true, run.back().owner);
      } else {
        EnterJoined(from, run.size());
      }
    }
  }
  run.clear();
  impl_->run_bytes = 0;
}

void Netif::Input(std::span<const std::uint8_t> packet) { Input({&packet, 1}); }

void Netif::Input(std::span<const std::span<const std::uint8_t>> packets) {
  if (!impl_ || !impl_->added) return;
  auto& in = impl_->unchecked;
  in.clear();
  for (const auto& p : packets) in.push_back({p, false});
  Input(in);
}

bool Netif::CheckTcpSegment(std::span<const std::uint8_t> packet) {
  JoinSegment seg;
  return JoinSegment::Parse(packet, seg) && seg.Check();
}

void Netif::Input(std::span<const InPacket> packets) {
  if (!impl_ || !impl_->added) return;
  FreeDropped();
  auto& run = impl_->run;
  for (const auto& [packet, tcp_checked, owner, gso] : packets) {
    if (gso != 0 && packet.size() > static_cast<std::size_t>(mtu_)) {
      Flush();
      EnterOffloaded(packet, gso, owner);
      continue;
    }
    if (!Admit(packet)) continue;
    // An offloaded one that fits goes in as it is, its checksum unread.
    const bool checked = tcp_checked || gso != 0;
    JoinSegment seg;
    seg.checked = checked;
    seg.owner = owner;
    if (!JoinSegment::Parse(packet, seg)) {
      Flush();
      Enter(packet, gso != 0, owner);
      continue;
    }
    if (!run.empty() && (!run.back().FollowedBy(seg) || impl_->run_bytes + seg.data() > kJoinedMax)) Flush();
    if (run.empty()) impl_->run_bytes = seg.hl;
    impl_->run_bytes += seg.data();
    run.push_back(seg);
  }
  // The run points into the caller's packets: nothing of it outlives the call.
  Flush();
  if (stack_) stack_->Kick();
}

void Netif::Close() {
  if (!impl_ || !impl_->added) return;
  // Our own pcbs first, so that nothing on another netif with the same
  // address is touched by lwIP's address-change sweep.
  for (TcpConn* c : std::vector<TcpConn*>(impl_->conns.begin(), impl_->conns.end())) {
    auto self = c->shared_from_this();
    if (c->pcb_) {
      auto* pcb = static_cast<struct tcp_pcb*>(c->pcb_);
      tcp_arg(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_abort(pcb);
      c->pcb_ = nullptr;
    }
    const bool was_connected = c->connected_;
    c->Detach(Error::kAborted);
    if (!was_connected)
      asio::post(stack_->executor(), [self] {
        if (auto cb = std::move(self->on_connect)) cb(Error::kAborted);
      });
    else
      c->Notify();
  }
  for (TcpListener* l : std::vector<TcpListener*>(impl_->listeners.begin(), impl_->listeners.end())) l->Close();
  for (UdpEndpoint* u : std::vector<UdpEndpoint*>(impl_->udps.begin(), impl_->udps.end())) u->Close();
  // Closed connections of this netif still in lwIP's lists (closing, time-wait).
  const u8_t idx = netif_get_index(&impl_->nif);
  for (struct tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    for (struct tcp_pcb* pcb = *list; pcb;) {
      struct tcp_pcb* next = pcb->next;
      if (pcb->netif_idx == idx) {
        tcp_arg(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_abort(pcb);
        next = *list;  // the list changed under us: restart
      }
      pcb = next;
    }
  }
  ip4_addr_set_zero(ip_2_ip4(&impl_->nif.ip_addr));
  for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) impl_->nif.ip6_addr_state[i] = IP6_ADDR_INVALID;
  impl_->nif.state = nullptr;
  netif_remove(&impl_->nif);
  impl_->added = false;
}

// ---- TcpConn ----

TcpConn::~TcpConn() {
  if (pcb_) {
    auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    // Unread data means the peer's bytes are lost: tell it with a reset.
    if (rx_bytes_ > 0 || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb_ = nullptr;
  }
  Detach(Error::kClosed);
}

void TcpConn::Detach(Error e) {
  if (error_ == Error::kOk && e != Error::kOk) error_ = e;
  if (counted_) {
    counted_ = false;
    if (auto n = netif_.lock()) {
      n->tcp_count_--;
      n->impl_->conns.erase(this);
    }
  }
  for (void* p : rx_) pbuf_free(static_cast<struct pbuf*>(p));
  rx_.clear();
  rx_offset_ = 0;
  if (error_ != Error::kOk) rx_bytes_ = 0;
}

void TcpConn::Notify() {
  if (notify_pending_ || !g_stack) return;
  notify_pending_ = true;
  std::weak_ptr<TcpConn> weak = shared_from_this();
  asio::post(g_stack->executor(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->notify_pending_ = false;
    if (self->on_readable) self->on_readable();
  });
}

std::size_t TcpConn::Read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !rx_.empty()) {
    auto* p = static_cast<struct pbuf*>(rx_.front());
    const std::size_t left = p->tot_len - rx_offset_;
    const std::size_t n = std::min(left, out.size() - done);
    pbuf_copy_partial(p, out.data() + done, static_cast<u16_t>(n), static_cast<u16_t>(rx_offset_));
    done += n;
    rx_offset_ += n;
    if (rx_offset_ == p->tot_len) {
      pbuf_free(p);
      rx_.pop_front();
      rx_offset_ = 0;
    }
  }
  rx_bytes_ -= done;
  Consumed(done);
  return done;
}

// lwIP sends a window update whenever what a read gives back moves the
// window's edge by a few segments: one for each 64 KiB piece taken, as
// many as the acknowledgements of the data themselves, each an output
// through the device. While the peer still sees more than half the window
// open, the bytes go back in batches instead.
void TcpConn::Consumed(std::size_t n) {
  if (n == 0 || !pcb_) return;
  auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
  unreturned_ += n;
  const std::size_t wnd = TCP_WND_MAX(pcb);
  if (unreturned_ < std::min(kWindowReturn, wnd / 4) && pcb->rcv_ann_wnd > wnd / 2) return;
  // All at once, for one update: tcp_recved takes at most 64 KiB a call,
  // and each call may send one.
  pcb->rcv_wnd = static_cast<tcpwnd_size_t>(std::min<std::size_t>(pcb->rcv_wnd + unreturned_, wnd));
  unreturned_ = 0;
  tcp_recved(pcb, 0);
  if (g_stack) g_stack->Kick();
}

// ---- Held ----

Held::Held(Held&& o) noexcept : head_(o.head_), off_(o.off_), left_(o.left_) {
  o.head_ = nullptr;
  o.off_ = o.left_ = 0;
}

Held& Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    Drop();
    head_ = o.head_;
    off_ = o.off_;
    left_ = o.left_;
    o.head_ = nullptr;
    o.off_ = o.left_ = 0;
  }
  return *this;
}

Held::~Held() { Drop(); }

void Held::Drop() {
  if (!head_) return;
  {
    auto& f = Frees();
    std::lock_guard lk(f.mu);
    f.chains.push_back(head_);
  }
  head_ = nullptr;
  off_ = left_ = 0;
}

std::size_t Held::Read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), left_);
  if (n == 0) return 0;
  pbuf_copy_partial(head_, out.data(), static_cast<u16_t>(n), static_cast<u16_t>(off_));
  off_ += n;
  left_ -= n;
  return n;
}

Held TcpConn::Take() {
  FreeDropped();
  Held h;
  if (rx_.empty()) return h;
  auto* p = static_cast<struct pbuf*>(rx_.front());
  rx_.pop_front();
  h.head_ = p;
  // Past what Read took of it already.
  h.off_ = rx_offset_;
  h.left_ = p->tot_len - rx_offset_;
  rx_offset_ = 0;
  rx_bytes_ -= h.left_;
  Consumed(h.left_);
  return h;
}

std::size_t TcpConn::writable() const {
  if (!pcb_ || write_closed_ || !connected_) return 0;
  return UnsentRoom(static_cast<struct tcp_pcb*>(pcb_));
}

std::size_t TcpConn::Write(std::span<const std::uint8_t> data) {
  if (!pcb_ || write_closed_ || !connected_) return 0;
  auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t room = UnsentRoom(pcb);
    if (room == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN - 8) break;
    const auto n = static_cast<u16_t>(std::min({data.size() - done, room, std::size_t{0xffff} - 0xffff % TCP_MSS}));
    const u8_t flags = TCP_WRITE_FLAG_COPY | (done + n < data.size() ? TCP_WRITE_FLAG_MORE : 0);
    if (tcp_write(pcb, data.data() + done, n, flags) != ERR_OK) break;
    done += n;
  }
  if (done < data.size()) want_writable_ = true;
  if (done > 0) tcp_output(pcb);
  if (g_stack) g_stack->Kick();
  return done;
}

void TcpConn::ShutdownWrite() {
  if (!pcb_ || write_closed_) return;
  write_closed_ = true;
  tcp_shutdown(static_cast<struct tcp_pcb*>(pcb_), 0, 1);
  if (g_stack) g_stack->Kick();
}

void TcpConn::Close() {
  if (pcb_) {
    auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb_ = nullptr;
  }
  Detach(Error::kClosed);
  if (g_stack) g_stack->Kick();
}

void TcpConn::Abort() {
  if (pcb_) {
    auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_abort(pcb);
    pcb_ = nullptr;
  }
  Detach(Error::kAborted);
}

// ---- TcpListener ----

TcpListener::~TcpListener() { Close(); }

void TcpListener::Close() {
  if (pcb_) {
    auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
    tcp_arg(pcb, nullptr);
    tcp_close(pcb);
    pcb_ = nullptr;
  }
  if (auto n = netif_.lock()) n->impl_->listeners.erase(this);
  alive_ = std::make_shared<int>(0);
}

// ---- UdpEndpoint ----

UdpEndpoint::~UdpEndpoint() { Close(); }

void UdpEndpoint::Close() {
  if (pcb_) {
    udp_remove(static_cast<struct udp_pcb*>(pcb_));
    pcb_ = nullptr;
    if (auto n = netif_.lock()) {
      n->udp_count_--;
      n->impl_->udps.erase(this);
    }
  }
  alive_ = std::make_shared<int>(0);
}

Error UdpEndpoint::SendTo(const asio::ip::address& to_in, std::uint16_t port, std::span<const std::uint8_t> data) {
  if (!pcb_) return Error::kClosed;
  const auto to = Unmap(to_in);
  if (to.is_v6() != local_addr_.is_v6()) return Error::kNoRoute;
  if (data.size() > 65507) return Error::kInternal;
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (!p) return Error::kInternal;
  pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
  ip_addr_t dst = ToLwip(to);
  const err_t err = udp_sendto(static_cast<struct udp_pcb*>(pcb_), p, &dst, port);
  pbuf_free(p);
  if (err == ERR_RTE) return Error::kNoRoute;
  return err == ERR_OK ? Error::kOk : Error::kInternal;
}

// ---- Stack ----

Stack::Stack(asio::any_io_executor executor) : executor_(std::move(executor)) {
  if (g_stack) throw std::logic_error("netstack: a stack already exists");
  if (!g_lwip_ready) {
    lwip_init();
    g_lwip_ready = true;
  }
  g_stack = this;
  timer_ = std::make_unique<Timer>(executor_);
}

Stack::~Stack() {
  for (auto& w : netifs_)
    if (auto n = w.lock()) n->Close();
  // Connections made without a netif of ours cannot exist; whatever lwIP
  // still holds (time-wait of closed netifs) was dropped by the netif closes.
  timer_->timer.cancel();
  timer_.reset();
  g_stack = nullptr;
}

std::shared_ptr<Netif> Stack::AddNetif(const std::vector<Prefix>& prefixes, int mtu, Netif::Output output,
                                       std::string* error, Limits limits) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return std::shared_ptr<Netif>();
  };
  if (prefixes.empty()) return fail("no address for the device");
  if (mtu < 576 || mtu > 65535) return fail("MTU out of range (576 to 65535)");
  std::shared_ptr<Netif> n(new Netif);
  n->stack_ = this;
  n->impl_ = std::make_unique<Netif::Impl>();
  n->mtu_ = mtu;
  n->limits_ = limits;
  n->output_ = std::move(output);
  ip4_addr_t addr4{}, mask4{}, gw4{};
  int v6count = 0;
  bool have4 = false;
  for (const auto& p0 : prefixes) {
    Prefix p{Unmap(p0.address), p0.bits};
    if (p0.address.is_v6() && p.address.is_v4()) p.bits = std::max(0, p0.bits - 96);
    if (p.address.is_v4()) {
      if (p.bits < 0 || p.bits > 32) return fail("prefix length out of range");
      if (!have4) {
        const auto b = p.address.to_v4().to_bytes();
        std::memcpy(&addr4.addr, b.data(), 4);
        mask4.addr = p.bits == 0 ? 0 : lwip_htonl(0xffffffffu << (32 - p.bits));
        have4 = true;
      }
    } else {
      if (p.bits < 0 || p.bits > 128) return fail("prefix length out of range");
      if (v6count >= LWIP_IPV6_NUM_ADDRESSES) return fail("too many IPv6 addresses for the device");
      ++v6count;
    }
    n->prefixes_.push_back(p);
    Netif::Impl::Own own{{}, p.bits, false};
    own.v4 = AddrBytes(p.address, own.addr);
    n->impl_->own.push_back(own);
  }
  struct netif* nif = &n->impl_->nif;
  if (!netif_add(nif, &addr4, &mask4, &gw4, n.get(), &InitNetif, &ip_input)) return fail("lwIP refused the device");
  n->impl_->added = true;
  nif->mtu = static_cast<u16_t>(mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  nif->mtu6 = static_cast<u16_t>(mtu);
#endif
  int slot = 0;
  for (const auto& p : n->prefixes_) {
    if (!p.address.is_v6()) continue;
    ip_addr_t a = ToLwip(p.address);
    netif_ip6_addr_set(nif, slot, ip_2_ip6(&a));
    netif_ip6_addr_set_state(nif, slot, IP6_ADDR_PREFERRED);
    ++slot;
  }
  netif_set_link_up(nif);
  netif_set_up(nif);
  netifs_.erase(std::remove_if(netifs_.begin(), netifs_.end(), [](auto& w) { return w.expired(); }), netifs_.end());
  netifs_.push_back(n);
  return n;
}

std::shared_ptr<TcpConn> Stack::Connect(const std::shared_ptr<Netif>& netif, const asio::ip::address& to_in,
                                        std::uint16_t port, Error* error) {
  auto fail = [&](Error e) {
    if (error) *error = e;
    return std::shared_ptr<TcpConn>();
  };
  if (!netif || !netif->impl_->added) return fail(Error::kClosed);
  const auto to = Unmap(to_in);
  const auto local = netif->LocalAddress(to.is_v6());
  if (local.is_unspecified()) return fail(Error::kNoRoute);
  if (netif->tcp_count_ >= netif->limits_.max_tcp) return fail(Error::kLimit);
  struct tcp_pcb* pcb = tcp_new_ip_type(to.is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return fail(Error::kInternal);
  tcp_bind_netif(pcb, &netif->impl_->nif);
  ip_addr_t la = ToLwip(local);
  if (tcp_bind(pcb, &la, 0) != ERR_OK) {
    tcp_abort(pcb);
    return fail(Error::kInUse);
  }
  std::shared_ptr<TcpConn> c(new TcpConn);
  c->netif_ = netif;
  ip_addr_t ra = ToLwip(to);
  TcpGlue::Attach(c.get(), pcb);
  const err_t err = tcp_connect(pcb, &ra, port, &TcpGlue::Connected);
  if (err != ERR_OK) {
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_abort(pcb);
    c->pcb_ = nullptr;
    return fail(err == ERR_RTE ? Error::kNoRoute : Error::kInternal);
  }
  c->counted_ = true;
  netif->tcp_count_++;
  netif->impl_->conns.insert(c.get());
  c->local_addr_ = local;
  c->local_port_ = pcb->local_port;
  c->remote_addr_ = to;
  c->remote_port_ = port;
  if (error) *error = Error::kOk;
  Kick();
  return c;
}

std::unique_ptr<TcpListener> Stack::Listen(const std::shared_ptr<Netif>& netif, const asio::ip::address& local_in,
                                           std::uint16_t port, Error* error) {
  auto fail = [&](Error e) {
    if (error) *error = e;
    return std::unique_ptr<TcpListener>();
  };
  if (!netif || !netif->impl_->added) return fail(Error::kClosed);
  auto local = Unmap(local_in);
  if (local.is_unspecified()) local = netif->LocalAddress(local.is_v6());
  if (local.is_unspecified() || !netif->Owns(local)) return fail(Error::kNoRoute);
  struct tcp_pcb* pcb = tcp_new_ip_type(local.is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return fail(Error::kInternal);
  tcp_bind_netif(pcb, &netif->impl_->nif);
  ip_addr_t la = ToLwip(local);
  if (tcp_bind(pcb, &la, port) != ERR_OK) {
    tcp_abort(pcb);
    return fail(Error::kInUse);
  }
  const u16_t bound = pcb->local_port;
  struct tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
  if (!lpcb) {
    tcp_abort(pcb);
    return fail(Error::kInternal);
  }
  std::unique_ptr<TcpListener> l(new TcpListener);
  l->pcb_ = lpcb;
  l->netif_ = netif;
  l->port_ = bound;
  tcp_arg(lpcb, l.get());
  tcp_accept(lpcb, &TcpGlue::Accept);
  netif->impl_->listeners.insert(l.get());
  if (error) *error = Error::kOk;
  return l;
}

std::unique_ptr<UdpEndpoint> Stack::OpenUdp(const std::shared_ptr<Netif>& netif, bool v6, std::uint16_t port,
                                            Error* error) {
  auto fail = [&](Error e) {
    if (error) *error = e;
    return std::unique_ptr<UdpEndpoint>();
  };
  if (!netif || !netif->impl_->added) return fail(Error::kClosed);
  const auto local = netif->LocalAddress(v6);
  if (local.is_unspecified()) return fail(Error::kNoRoute);
  if (netif->udp_count_ >= netif->limits_.max_udp) return fail(Error::kLimit);
  struct udp_pcb* pcb = udp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return fail(Error::kInternal);
  udp_bind_netif(pcb, &netif->impl_->nif);
  ip_addr_t la = ToLwip(local);
  if (udp_bind(pcb, &la, port) != ERR_OK) {
    udp_remove(pcb);
    return fail(Error::kInUse);
  }
  std::unique_ptr<UdpEndpoint> u(new UdpEndpoint);
  u->pcb_ = pcb;
  u->netif_ = netif;
  u->port_ = pcb->local_port;
  u->local_addr_ = local;
  udp_recv(pcb, &UdpGlue::Recv, u.get());
  netif->udp_count_++;
  netif->impl_->udps.insert(u.get());
  if (error) *error = Error::kOk;
  return u;
}

void Stack::RunTimers() {
  FreeDropped();
  sys_check_timeouts();
  timer_->armed = false;
  Kick();
}

void Stack::Kick() {
  if (!timer_) return;
  const u32_t ms = sys_timeouts_sleeptime();
  if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (timer_->armed && timer_->deadline <= when) return;
  timer_->armed = true;
  timer_->deadline = when;
  timer_->timer.expires_at(when);
  std::weak_ptr<int> alive = timer_->alive;
  timer_->timer.async_wait([this, alive, when](const boost::system::error_code& ec) {
    if (ec || alive.expired() || !timer_ || timer_->deadline != when) return;
    RunTimers();
  });
}

}  // namespace kalvento::netstack
