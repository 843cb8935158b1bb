#include "adapter/outbound/wireguard/device.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "common/netip/net_addr.h"
#include "platform/quic/socket_buffers.h"

namespace drovane::wireguard {

namespace kw = kalvento::wireguard;
namespace asio = boost::asio;

kw::Endpoint ToEngine(const netip::AddrPort& a) {
  const auto ip = a.Addr().Unmap();
  if (ip.Is4()) return kw::Endpoint(asio::ip::address_v4(ip.As4()), a.Port());
  return kw::Endpoint(asio::ip::address_v6(ip.As16()), a.Port());
}

netip::AddrPort FromEngine(const kw::Endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) return {netip::Addr::From4(a.to_v4().to_bytes()), e.port()};
  return {netip::Addr::From16(a.to_v6().to_bytes()).Unmap(), e.port()};
}

// ---- Bind ----

namespace {

// WireGuard's header and tag, and the most padding AmneziaWG puts before them.
constexpr std::size_t kMaxDatagramOverhead = kw::kTransportMinSize + kw::kMaxPadding;

// Where a datagram came from: its address, else the connected socket's peer.
netip::AddrPort FromOf(const net::AddrPtr& addr, netip::AddrPort connected_to) {
  std::optional<netip::AddrPort> from = addr ? addr->AddrPort() : std::nullopt;
  if (!from) from = connected_to;
  return {from->Addr().Unmap(), from->Port()};
}

}  // namespace

struct Bind::Socket {
  net::PacketConnPtr pc;
  net::packet::EnhancePacketConnPtr out;  // pc, for runs of datagrams
  netip::AddrPort connected_to;  // unset when unconnected
  std::atomic<bool> dead{false};
};

Bind::Bind(Options o) : opt_(std::move(o)) {}

Bind::~Bind() { Close(); }

void Bind::SetConnectAddr(netip::AddrPort a) {
  std::lock_guard lock(mu_);
  opt_.connect_addr = a;
}

void Bind::SetReserved(netip::AddrPort endpoint, Reserved r) {
  std::lock_guard lock(mu_);
  table_[endpoint] = r;
}

void Bind::ResetReserved() {
  std::lock_guard lock(mu_);
  table_.clear();
}

void Bind::SetStamp(bool on) {
  std::lock_guard lock(mu_);
  opt_.stamp = on;
}

Reserved Bind::ReservedFor(netip::AddrPort endpoint) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(endpoint);
  return it == table_.end() ? opt_.reserved : it->second;
}

netip::AddrPort Bind::ConnectAddr() const {
  std::lock_guard lock(mu_);
  return opt_.connect_addr;
}

void Bind::Start(Receiver fn, std::weak_ptr<stackdevice::Device> room) {
  std::lock_guard lock(mu_);
  receive_ = std::move(fn);
  room_ = std::move(room);
  ex_ = io_pool().next();
  queue_ = std::make_unique<XChan<std::pair<netip::AddrPort, std::vector<std::uint8_t>>>>(ex_, kBindQueue);
  spawn(ex_, [self = shared_from_this()]() -> Task<void> { co_await self->Writer(); }, "wireguard bind writer");
}

void Bind::Send(netip::AddrPort to, std::span<const std::uint8_t> msg) {
  if (closed_) return;
  std::vector<std::uint8_t> b(msg.begin(), msg.end());
  std::lock_guard lock(mu_);
  if (!queue_) return;
  if (opt_.stamp && b.size() > 3) {
    auto it = table_.find(to);
    const Reserved& r = it == table_.end() ? opt_.reserved : it->second;
    std::copy(r.begin(), r.end(), b.begin() + 1);
  }
  (void)queue_->try_send(boost::system::error_code{}, std::pair{to, std::move(b)});
}

void Bind::Close() {
  if (closed_.exchange(true)) return;
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    if (queue_) queue_->close();
    s = std::move(socket_);
  }
  if (s) {
    s->dead = true;
    (void)s->pc->Close();
  }
}

Task<void> Bind::Writer() {
  auto self = shared_from_this();
  using Item = std::pair<netip::AddrPort, std::vector<std::uint8_t>>;
  std::vector<Item> items;
  std::vector<std::span<const std::uint8_t>> spans;
  items.reserve(kReadRun);
  spans.reserve(kReadRun);
  for (;;) {
    auto [ec, first] = co_await queue_->async_receive(kAwaitTuple);
    if (ec || closed_) co_return;
    // What waits already goes with it: one system call a run, and one wake
    // of the peer's reader rather than one a datagram.
    items.clear();
    items.push_back(std::move(first));
    bool more = true;
    while (more && items.size() < kReadRun)
      more = queue_->try_receive([&](boost::system::error_code e, Item item) {
        if (e)
          more = false;
        else
          items.push_back(std::move(item));
      }) && more;
    for (std::size_t i = 0, j; i < items.size(); i = j) {
      netip::AddrPort target;
      bool connected;
      // The writer's own hold on its socket: Close takes socket_ away from
      // another thread at any moment.
      std::shared_ptr<Socket> s;
      {
        std::lock_guard lock(mu_);
        connected = opt_.connected;
        target = connected ? opt_.connect_addr : items[i].first;
        // A changed connect address closes the old socket.
        if (socket_ && (socket_->dead || (connected && socket_->connected_to != target))) {
          socket_->dead = true;
          (void)socket_->pc->Close();
          socket_.reset();
        }
        s = socket_;
      }
      // The run to one destination: all of them on a connected socket.
      for (j = i + 1; j < items.size() && (connected || items[j].first == items[i].first); ++j) {
      }
      if (!target.IsValid()) continue;
      if (!s) {
        auto pc = co_await opt_.dialer->ListenPacket(Context::Background(), "udp", "", target);
        if (!pc) {
          if (opt_.on_error && !closed_) opt_.on_error(Errorf("connect to server: {}", pc.error()));
          continue;
        }
        s = std::make_shared<Socket>();
        s->pc = std::move(*pc);
        // Room for the server's bursts: the kernel's default receive buffer
        // (some 200 KiB) overflowed in a download through the tunnel.
        if (const int fd = s->pc->NativeHandle(); fd >= 0) platform::quic::RaiseSocketBuffers(fd);
        s->out = net::packet::NewEnhancePacketConn(s->pc);
        if (connected) s->connected_to = target;
        {
          std::lock_guard lock(mu_);
          if (closed_) {
            (void)s->pc->Close();
            co_return;
          }
          socket_ = s;
        }
        spawn(s->pc->executor(), [self, s]() -> Task<void> { co_await self->Reader(s); }, "wireguard bind reader");
      }
      auto to = std::make_shared<netip::UDPAddr>(target);
      Error err;
      if (j - i == 1) {
        err = std::move((co_await s->pc->WriteTo(items[i].second, to)).err);
      } else {
        spans.clear();
        for (std::size_t k = i; k < j; ++k) spans.emplace_back(items[k].second);
        err = std::move((co_await s->out->WriteBatchTo(spans, to)).err);
      }
      if (err && opt_.on_error && !closed_) opt_.on_error(Errorf("connect to server: {}", err));
    }
  }
}

Task<void> Bind::Reader(std::shared_ptr<Socket> s) {
  std::weak_ptr<stackdevice::Device> room;
  {
    std::lock_guard lock(mu_);
    room = room_;
  }
  // What the socket holds already is taken with the first datagram as one
  // run, from pooled buffers, when every datagram the device's packets make
  // fits one; else one datagram a read, into a buffer as large as any.
  net::packet::EnhancePacketConnPtr runs;
  if (auto d = room.lock(); d && static_cast<std::size_t>(d->Mtu()) + kMaxDatagramOverhead <= buf::kPacketSize)
    runs = net::packet::NewEnhancePacketConn(s->pc);
  std::vector<std::uint8_t> big(runs ? 0 : 65536);
  std::vector<net::packet::WaitReadResult> taken;
  std::vector<Datagram> run;
  taken.reserve(kReadRun);
  run.reserve(kReadRun);
  for (;;) {
    if (auto d = room.lock(); d && !d->HasRoom()) (void)co_await d->WaitRoom();
    Error err;
    if (runs) {
      auto r = co_await runs->WaitReadFrom();
      err = std::move(r.err);
      if (!err) {
        taken.push_back(std::move(r));
        while (taken.size() < kReadRun) {
          auto more = runs->TryReadFrom();
          if (!more) break;
          taken.push_back(std::move(*more));
        }
      }
      for (auto& t : taken) run.push_back({FromOf(t.addr, s->connected_to), t.data.Bytes()});
    } else {
      auto r = co_await s->pc->ReadFrom(big);
      err = std::move(r.err);
      if (!err) run.push_back({FromOf(r.addr, s->connected_to), {big.data(), r.n}});
    }
    if (err) {
      if (!s->dead.exchange(true) && !closed_ && opt_.on_error) opt_.on_error(Errorf("read packet: {}", err));
      co_return;
    }
    Receiver fn;
    {
      std::lock_guard lock(mu_);
      if (opt_.stamp)
        for (auto& d : run)
          if (d.data.size() > 3) d.data[1] = d.data[2] = d.data[3] = 0;
      fn = receive_;
    }
    if (fn) fn(run);
    // The pooled buffers go back before the next wait.
    run.clear();
    taken.clear();
  }
}

// ---- EngineDevice ----

namespace {

// The packets the engine delivers to one device on this thread while the
// bind's run of datagrams goes through it (no workers: their crypto runs
// here too). They enter the device together as the run ends, so that a
// burst goes through the stack on this thread, with no post and no wake of
// the stack's thread a packet. Packets delivered elsewhere (by workers)
// enter one by one as before.
class DeliveryRun {
 public:
  // A run opened within another leaves its packets to the outer one.
  explicit DeliveryRun(stackdevice::Device* tun) : tun_(tun), owner_(open_ == nullptr) {
    if (owner_) open_ = this;
  }
  ~DeliveryRun() {
    if (!owner_) return;
    open_ = nullptr;
    if (n_ > 0) (void)tun_->Write(std::span(Buffers()).first(n_));
  }
  DeliveryRun(const DeliveryRun&) = delete;
  DeliveryRun& operator=(const DeliveryRun&) = delete;

  // Keeps p for the run open on this thread for tun, if there is one.
  static bool Add(stackdevice::Device* tun, std::span<const std::uint8_t> p) {
    DeliveryRun* r = open_;
    if (!r || r->tun_ != tun) return false;
    auto& b = Buffers();
    if (r->n_ == b.size()) b.emplace_back();
    b[r->n_++].assign(p.begin(), p.end());
    return true;
  }

 private:
  // The thread's packet buffers, reused from run to run: the device hands
  // spare ones back for those it keeps.
  static std::vector<std::vector<std::uint8_t>>& Buffers() {
    thread_local std::vector<std::vector<std::uint8_t>> buffers;
    return buffers;
  }
  static thread_local DeliveryRun* open_;
  stackdevice::Device* tun_;
  bool owner_;
  std::size_t n_ = 0;
};

thread_local DeliveryRun* DeliveryRun::open_ = nullptr;

}  // namespace

std::shared_ptr<EngineDevice> EngineDevice::Create(std::shared_ptr<stackdevice::Device> tun, std::shared_ptr<Bind> bind,
                                                   std::function<void(bool, const std::string&)> log, int workers,
                                                   bool amnezia) {
  auto d = std::shared_ptr<EngineDevice>(new EngineDevice);
  d->tun_ = std::move(tun);
  d->bind_ = std::move(bind);
  // workers: the io threads the transport crypto is spread over; 0 keeps it
  // on the tasks that carry the packets (the stack's reader, the bind's).
  const int threads = static_cast<int>(io_pool().size());
  for (int i = 0; i < std::clamp(workers, 0, threads); ++i) d->workers_.push_back(io_pool().next());
  kw::Hooks h;
  std::weak_ptr<Bind> wb = d->bind_;
  std::weak_ptr<stackdevice::Device> wt = d->tun_;
  h.send = [wb](const kw::Endpoint& to, std::span<const std::uint8_t> b) {
    if (auto bind = wb.lock()) bind->Send(FromEngine(to), b);
  };
  h.deliver = [wt](std::span<const std::uint8_t> p) {
    if (auto tun = wt.lock(); tun && !DeliveryRun::Add(tun.get(), p)) (void)tun->Write({&p, 1}, 0);
  };
  h.log = std::move(log);
  h.amnezia = amnezia;
  if (!d->workers_.empty()) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    h.dispatch = [ws = d->workers_, next](std::vector<std::function<void()>> jobs) {
      asio::post(ws[next->fetch_add(1, std::memory_order_relaxed) % ws.size()], [jobs = std::move(jobs)] {
        for (const auto& job : jobs) job();
      });
    };
  }
  d->engine_ = std::make_unique<kw::Device>(std::move(h));
  // A connected bind sends to its one address whatever the source was.
  d->engine_->SetRoaming(!d->bind_->Connected());
  std::weak_ptr<EngineDevice> wd = d;
  d->bind_->Start(
      [wd](std::span<const Bind::Datagram> run) {
        auto dev = wd.lock();
        if (!dev) return;
        DeliveryRun together(dev->tun_.get());
        for (const auto& d : run) dev->engine_->Receive(ToEngine(d.from), d.data);
      },
      d->tun_);
  return d;
}

EngineDevice::~EngineDevice() { (void)Close(); }

Status EngineDevice::IpcSet(const std::string& text) {
  if (closed_) return Fail(kClosed);
  if (auto err = engine_->IpcSet(text)) return Fail(Error::New(*err));
  return {};
}

void EngineDevice::Up() {
  if (up_.exchange(true) || closed_) return;
  engine_->Up();
  auto self = shared_from_this();
  // One reader keeps the stack's packet order; the engine keeps it through
  // the workers.
  spawn(io_pool().next(), [self]() -> Task<void> { co_await self->TunReader(); }, "wireguard tun reader");
  auto ex = io_pool().next();
  timer_ = std::make_shared<asio::steady_timer>(ex);
  spawn(ex, [self]() -> Task<void> { co_await self->Timers(); }, "wireguard timers");
}

Status EngineDevice::Close() {
  if (closed_.exchange(true)) return {};
  engine_->Down();
  if (bind_) bind_->Close();
  if (tun_) (void)tun_->Close();
  if (auto t = timer_) asio::post(t->get_executor(), [t] { t->cancel(); });
  return {};
}

Task<void> EngineDevice::TunReader() {
  std::vector<std::vector<std::uint8_t>> store(16, std::vector<std::uint8_t>(65536));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(bufs.size());
  for (;;) {
    auto n = co_await tun_->Read(bufs, sizes, 0);
    if (!n || closed_) co_return;
    std::vector<std::span<const std::uint8_t>> batch;
    for (std::size_t i = 0; i < *n; ++i) batch.emplace_back(bufs[i].data(), sizes[i]);
    engine_->SendPackets(batch);
  }
}

Task<void> EngineDevice::Timers() {
  // The engine's timers need no finer grain than this; new timers it sets
  // are picked up within one step.
  constexpr auto kStep = std::chrono::milliseconds(100);
  auto t = timer_;
  while (!closed_) {
    auto next = std::min(engine_->NextTimer(), std::chrono::steady_clock::now() + kStep);
    t->expires_at(next);
    co_await t->async_wait(kAwaitTuple);
    if (closed_) co_return;
    engine_->Tick();
  }
}

}  // namespace drovane::wireguard
