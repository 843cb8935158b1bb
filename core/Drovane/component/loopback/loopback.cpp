#include "component/loopback/loopback.h"

#include <algorithm>
#include <array>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/netip/netip.h"
#include "common/xsync/map.h"
#include "component/iface/iface.h"

namespace drovane::loopback {

const Error kErrReject = Error::Sentinel("reject loopback connection");

namespace {

bool ReadSwitch() {
  const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
  return v != nullptr && ParseSwitch(v);
}

std::atomic<bool> g_disabled{ReadSwitch()};

// Counts rather than flags, so that two open connections sharing a key
// (possible for packet sockets bound to different addresses) do not unwatch
// each other on the first close.
void Add(xsync::Map<std::uint16_t, int>& m, std::uint16_t key) {
  m.Compute(key, [](const int& n, bool loaded) {
    return std::pair<int, xsync::ComputeOp>(loaded ? n + 1 : 1, xsync::ComputeUpdate);
  });
}

void Remove(xsync::Map<std::uint16_t, int>& m, std::uint16_t key) {
  m.Compute(key, [](const int& n, bool loaded) {
    if (!loaded) return std::pair<int, xsync::ComputeOp>(0, xsync::ComputeCancel);
    if (n <= 1) return std::pair<int, xsync::ComputeOp>(0, xsync::ComputeDelete);
    return std::pair<int, xsync::ComputeOp>(n - 1, xsync::ComputeUpdate);
  });
}

// An end of a connection as an unmapped address and port; nullopt
// when it cannot be read or is unset.
std::optional<netip::AddrPort> EndOf(const net::AddrPtr& addr) {
  if (!addr) return std::nullopt;
  constant::Metadata scratch;
  if (auto err = scratch.SetRemoteAddr(addr.get()); err) return std::nullopt;
  const netip::Addr ip = scratch.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return netip::AddrPort(ip, scratch.DstPort);
}

// Where the inbound connection itself goes, as its far end saw it: the
// address it was accepted on (for TUN and TProxy that is the original
// destination), or for a redirected one its original destination. A
// connection of ours comes back with exactly our local end as its source and
// one of these as our remote end; a client that merely shares our local port
// goes elsewhere. Unset ones are left out.
std::vector<netip::AddrPort> InboundEnds(const constant::Metadata& metadata) {
  std::vector<netip::AddrPort> ends;
  if (const netip::Addr in = metadata.InIP.Unmap(); in.IsValid()) ends.emplace_back(in, metadata.InPort);
  if (metadata.Type == constant::Type::Redir) {
    if (const netip::Addr dst = metadata.DstIP.Unmap(); dst.IsValid()) ends.emplace_back(dst, metadata.DstPort);
  }
  return ends;
}

Error Refuse(const constant::Metadata& metadata) { return Errorf("{} to: {}", kErrReject, metadata.RemoteAddress()); }

}  // namespace

bool ParseSwitch(std::string_view text) noexcept {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

bool Disabled() noexcept { return g_disabled.load(std::memory_order_relaxed); }

void ReloadSwitch() { g_disabled.store(ReadSwitch(), std::memory_order_relaxed); }

// The open connections by their remote end, as connections, not local
// ends: the local end costs the kernel a call to learn, and only the
// connections that went where an inbound was reached (our own listeners,
// nearly never) are ever asked for it. Sharded so that connections of many
// threads rarely meet on a lock.
struct Detector::State {
  struct Shard {
    std::mutex mu;
    std::unordered_map<netip::AddrPort, std::list<std::weak_ptr<constant::Conn>>> byRemote;
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards;
  xsync::Map<std::uint16_t, int> packetConnMap;

  Shard& shardOf(const netip::AddrPort& remote) { return shards[std::hash<netip::AddrPort>{}(remote) % kShards]; }

  // The open connections that went to remote.
  std::vector<constant::ConnPtr> connsTo(const netip::AddrPort& remote) {
    std::vector<constant::ConnPtr> out;
    auto& sh = shardOf(remote);
    std::lock_guard lock(sh.mu);
    if (auto it = sh.byRemote.find(remote); it != sh.byRemote.end())
      for (const auto& w : it->second)
        if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  }
  std::vector<constant::ConnPtr> all() {
    std::vector<constant::ConnPtr> out;
    for (auto& sh : shards) {
      std::lock_guard lock(sh.mu);
      for (const auto& [remote, conns] : sh.byRemote)
        for (const auto& w : conns)
          if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
};

Detector NewDetector() {
  if (Disabled()) return Detector();
  return Detector(std::make_shared<Detector::State>());
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) const {
  if (!state_ || !conn) return conn;
  auto remote = EndOf(conn->RemoteAddr());
  if (!remote) return conn;
  auto& sh = state_->shardOf(*remote);
  std::list<std::weak_ptr<constant::Conn>>::iterator at;
  {
    std::lock_guard lock(sh.mu);
    auto& conns = sh.byRemote[*remote];
    at = conns.insert(conns.end(), conn);
  }
  // Runs once, at once when the connection is closed already.
  conn->Hooks().OnClose([s = state_, key = *remote, at] {
    auto& shard = s->shardOf(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.byRemote.find(key);
    if (it == shard.byRemote.end()) return;
    it->second.erase(at);
    if (it->second.empty()) shard.byRemote.erase(it);
  });
  return conn;
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) const {
  if (!state_ || !conn) return conn;
  auto end = EndOf(conn->LocalAddr());
  if (!end) return conn;
  const std::uint16_t port = end->Port();
  Add(state_->packetConnMap, port);
  conn->Hooks().OnClose([s = state_, port] { Remove(s->packetConnMap, port); });
  return conn;
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!state_) return {};
  const netip::Addr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  const netip::AddrPort source(src, metadata.SrcPort);
  const auto ends = InboundEnds(metadata);
  // An inbound that cannot tell where it was reached is refused on its
  // source alone: a loop costs more than a wrongly refused connection.
  std::vector<constant::ConnPtr> candidates;
  if (ends.empty()) {
    candidates = state_->all();
  } else {
    for (const auto& e : ends) {
      auto to = state_->connsTo(e);
      candidates.insert(candidates.end(), std::make_move_iterator(to.begin()), std::make_move_iterator(to.end()));
    }
  }
  // Asked outside the locks: the first ask is a system call.
  for (const auto& c : candidates)
    if (EndOf(c->LocalAddr()) == source) return Refuse(metadata);
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!state_) return {};
  // Datagrams that came inside a stream (VLESS, VMess, Trojan, UDP over
  // TCP...) carry the stream's TCP port as their source: our UDP sockets can
  // never be that source, and a TCP port that happens to equal one of their
  // ports is no loop.
  if (metadata.RawSrcAddr && !metadata.RawSrcAddr->Network().starts_with("udp")) return {};
  const netip::Addr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return local.error();
  if ((*local || src.IsLoopback()) && state_->packetConnMap.Load(metadata.SrcPort).second) return Refuse(metadata);
  return {};
}

}  // namespace drovane::loopback
