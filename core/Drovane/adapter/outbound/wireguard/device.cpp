#include "adapter/outbound/wireguard/device.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/netip/net_addr.h"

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

struct Bind::Socket {
  net::PacketConnPtr pc;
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

void Bind::Start(std::function<void(netip::AddrPort, std::span<std::uint8_t>)> fn,
                 std::weak_ptr<stackdevice::Device> room) {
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
  for (;;) {
    auto [ec, item] = co_await queue_->async_receive(kAwaitTuple);
    if (ec || closed_) co_return;
    auto& [to, msg] = item;
    netip::AddrPort target;
    bool connected;
    // The writer's own hold on its socket: Close takes socket_ away from
    // another thread at any moment.
    std::shared_ptr<Socket> s;
    {
      std::lock_guard lock(mu_);
      connected = opt_.connected;
      target = connected ? opt_.connect_addr : to;
      // A changed connect address closes the old socket.
      if (socket_ && (socket_->dead || (connected && socket_->connected_to != target))) {
        socket_->dead = true;
        (void)socket_->pc->Close();
        socket_.reset();
      }
      s = socket_;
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
    auto w = co_await s->pc->WriteTo(msg, std::make_shared<netip::UDPAddr>(target));
    if (w.err && opt_.on_error && !closed_) opt_.on_error(Errorf("connect to server: {}", w.err));
  }
}

Task<void> Bind::Reader(std::shared_ptr<Socket> s) {
  std::vector<std::uint8_t> buf(65536);
  std::weak_ptr<stackdevice::Device> room;
  {
    std::lock_guard lock(mu_);
    room = room_;
  }
  for (;;) {
    if (auto dev = room.lock(); dev && !dev->HasRoom()) (void)co_await dev->WaitRoom();
    auto r = co_await s->pc->ReadFrom(buf);
    if (r.err) {
      if (!s->dead.exchange(true) && !closed_ && opt_.on_error) opt_.on_error(Errorf("read packet: {}", r.err));
      co_return;
    }
    std::optional<netip::AddrPort> from = r.addr ? r.addr->AddrPort() : std::nullopt;
    if (!from) from = s->connected_to;
    std::span<std::uint8_t> d(buf.data(), r.n);
    std::function<void(netip::AddrPort, std::span<std::uint8_t>)> fn;
    {
      std::lock_guard lock(mu_);
      if (opt_.stamp && d.size() > 3) d[1] = d[2] = d[3] = 0;
      fn = receive_;
    }
    if (fn) fn(netip::AddrPort(from->Addr().Unmap(), from->Port()), d);
  }
}

// ---- EngineDevice ----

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
    if (auto tun = wt.lock()) (void)tun->Write({&p, 1}, 0);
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
      [wd](netip::AddrPort from, std::span<std::uint8_t> data) {
        if (auto dev = wd.lock()) dev->engine_->Receive(ToEngine(from), data);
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
