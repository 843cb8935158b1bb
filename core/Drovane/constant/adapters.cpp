#include "constant/adapters.h"

#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include <nlohmann/json.hpp>

#include "common/pool/pool.h"

namespace drovane::constant {

void AppendToChains(net::Conn& conn, const ProxyAdapter& adapter) {
  conn.Hooks().AppendToChains(adapter.Name(), adapter.ProxyInfo().ProviderName);
}

void AppendToChains(net::PacketConn& conn, const ProxyAdapter& adapter) {
  conn.Hooks().AppendToChains(adapter.Name(), adapter.ProxyInfo().ProviderName);
}

std::string RemoteDestination(const net::Conn& conn) {
  if (auto remote = conn.RemoteAddr()) {
    Metadata m;
    if (!m.SetRemoteAddr(*remote)) {
      if (!m.Host.empty()) return m.Host;
      if (m.DstIP.IsValid()) return m.DstIP.String();
    }
  }
  return conn.Hooks().DialedHost();
}

std::string RemoteDestination(const net::PacketConn& conn) { return conn.Hooks().DialedHost(); }

namespace {

// The fraction of a second (its trailing zeros cut, none when whole) and the
// offset from UTC ("Z" when none) after a time's seconds.
void append_zone(std::string& out, long nanos, long off) {
  if (nanos != 0) {
    char frac[10];
    for (int i = 8; i >= 0; --i, nanos /= 10) frac[i] = static_cast<char>('0' + nanos % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<std::size_t>(len));
  }
  if (off == 0) {
    out += 'Z';
    return;
  }
  const long a = std::labs(off);
  const long h = a / 3600, m = (a / 60) % 60;
  const char zone[] = {off < 0 ? '-' : '+', static_cast<char>('0' + h / 10 % 10), static_cast<char>('0' + h % 10), ':',
                       static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10)};
  out.append(zone, sizeof zone);
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(since);
  const auto nanos = (since - secs).count();

  const time_t tt = static_cast<time_t>(secs.count());
  struct tm local {};
  if (::localtime_r(&tt, &local) == nullptr) {
    // Out of the platform's range: write UTC seconds rather than nothing.
    return fmt::format("{}", secs.count());
  }
  // Written by hand rather than by strftime and format strings: every
  // connection's event carries its start.
  const int year = local.tm_year + 1900;
  if (year < 1000 || year > 9999) {
    char base[64];
    const std::size_t n = ::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(base, n);
    append_zone(out, nanos, local.tm_gmtoff);
    return out;
  }
  char text[48];
  char* p = text;
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  two(year / 100);
  two(year % 100);
  *p++ = '-';
  two(local.tm_mon + 1);
  *p++ = '-';
  two(local.tm_mday);
  *p++ = 'T';
  two(local.tm_hour);
  *p++ = ':';
  two(local.tm_min);
  *p++ = ':';
  two(local.tm_sec);
  std::string out(text, p);
  append_zone(out, nanos, local.tm_gmtoff);
  return out;
}

namespace {

template <typename J>
void delay_history_json(J& j, const DelayHistory& h) {
  j = J::object();
  j["time"] = FormatTime(h.Time);
  j["delay"] = h.Delay;
}

template <typename J>
void proxy_state_json(J& j, const ProxyState& s) {
  j = J::object();
  j["alive"] = s.Alive;
  J list = J::array();
  for (const auto& h : s.History) {
    J item;
    delay_history_json(item, h);
    list.push_back(std::move(item));
  }
  j["history"] = std::move(list);
}

}  // namespace

void to_json(nlohmann::json& j, const DelayHistory& h) { delay_history_json(j, h); }
void to_json(nlohmann::ordered_json& j, const DelayHistory& h) { delay_history_json(j, h); }
void to_json(nlohmann::json& j, const ProxyState& s) { proxy_state_json(j, s); }
void to_json(nlohmann::ordered_json& j, const ProxyState& s) { proxy_state_json(j, s); }

ProxyAdapter::~ProxyAdapter() = default;
WriteBackTarget::~WriteBackTarget() = default;

Task<net::IoResult> WriteBackTarget::WriteBackBatch(std::span<const std::span<const std::uint8_t>> payloads,
                                                    net::AddrPtr addr) {
  net::IoResult out;
  for (const auto& p : payloads) {
    auto w = co_await WriteBack(p, addr);
    if (w.err) {
      out.err = std::move(w.err);
      break;
    }
    ++out.n;
  }
  co_return out;
}
UDPPacketInAddr::~UDPPacketInAddr() = default;
PacketSender::~PacketSender() = default;
NatTable::~NatTable() = default;
Dialer::~Dialer() = default;

namespace {

// The one PacketAdapter: the packet's own operations pass through unchanged.
class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(UDPPacketPtr packet, std::shared_ptr<constant::Metadata> metadata,
                std::shared_ptr<const std::string> key)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(std::move(key)) {}

  std::span<const std::uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::AddrPtr LocalAddr() const override { return packet_->LocalAddr(); }
  std::size_t Footprint() const override { return packet_->Footprint(); }
  std::chrono::milliseconds IdleTimeout() const override { return packet_->IdleTimeout(); }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    // The frame keeps the packet alive should the adapter go first.
    auto packet = packet_;
    co_return co_await packet->WriteBack(b, std::move(addr));
  }
  Task<net::IoResult> WriteBackBatch(std::span<const std::span<const std::uint8_t>> payloads,
                                     net::AddrPtr addr) override {
    auto packet = packet_;
    co_return co_await packet->WriteBackBatch(payloads, std::move(addr));
  }
  const std::string& Key() const override { return *key_; }
  std::shared_ptr<constant::Metadata> Metadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  std::shared_ptr<constant::Metadata> metadata_;
  std::shared_ptr<const std::string> key_;
};

// The key of the client address this thread saw last: a run of datagrams
// from one client shares one key string.
std::shared_ptr<const std::string> keyOf(const net::AddrPtr& local) {
  if (!local) return std::make_shared<const std::string>();
  const auto ap = local->AddrPort();
  if (!ap) {
    // An address of another kind (a TUIC association's, say) is shared by
    // its datagrams: the same object gives the same key. It is held, so a
    // new address can never take its place in memory unnoticed.
    struct LastOther {
      net::AddrPtr addr;
      std::shared_ptr<const std::string> key;
    };
    thread_local LastOther other;
    if (other.addr != local) other = {local, std::make_shared<const std::string>(local->String())};
    return other.key;
  }
  struct Last {
    netip::AddrPort ap;
    std::shared_ptr<const std::string> key;
  };
  thread_local Last last;
  if (!last.key || last.ap != *ap) last = {*ap, std::make_shared<const std::string>(local->String())};
  return last.key;
}

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, std::shared_ptr<Metadata> metadata) {
  // A packet without a client address gets the empty key instead of a crash;
  // such a packet has nobody to reply to anyway.
  auto key = keyOf(packet->LocalAddr());
  return std::allocate_shared<packetAdapter>(pool::ObjectAllocator<packetAdapter>(), std::move(packet), std::move(metadata),
                                             std::move(key));
}

}  // namespace drovane::constant
