#include "component/loopback/loopback.h"

#include <algorithm>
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

// A local end is shared by every open connection made from it to a
// different remote end (ephemeral ports are unique per destination), so each
// remote is kept, once per connection.
using Remotes = std::vector<netip::AddrPort>;

void Add(xsync::Map<netip::AddrPort, Remotes>& m, const netip::AddrPort& local, const netip::AddrPort& remote) {
  m.Compute(local, [&](const Remotes& rs, bool loaded) {
    Remotes next = loaded ? rs : Remotes{};
    next.push_back(remote);
    return std::pair<Remotes, xsync::ComputeOp>(std::move(next), xsync::ComputeUpdate);
  });
}

void Remove(xsync::Map<netip::AddrPort, Remotes>& m, const netip::AddrPort& local, const netip::AddrPort& remote) {
  m.Compute(local, [&](const Remotes& rs, bool loaded) {
    if (!loaded) return std::pair<Remotes, xsync::ComputeOp>(Remotes{}, xsync::ComputeCancel);
    Remotes next = rs;
    if (auto it = std::find(next.begin(), next.end(), remote); it != next.end()) next.erase(it);
    if (next.empty()) return std::pair<Remotes, xsync::ComputeOp>(Remotes{}, xsync::ComputeDelete);
    return std::pair<Remotes, xsync::ComputeOp>(std::move(next), xsync::ComputeUpdate);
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

struct Detector::State {
  // Local end to the remote ends of the open connections made from it.
  xsync::Map<netip::AddrPort, Remotes> connMap;
  xsync::Map<std::uint16_t, int> packetConnMap;
};

Detector NewDetector() {
  if (Disabled()) return Detector();
  return Detector(std::make_shared<Detector::State>());
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) const {
  if (!state_ || !conn) return conn;
  auto end = EndOf(conn->LocalAddr());
  if (!end) return conn;
  auto remote = EndOf(conn->RemoteAddr());
  if (!remote) return conn;
  Add(state_->connMap, *end, *remote);
  conn->Hooks().OnClose([s = state_, key = *end, remote = *remote] { Remove(s->connMap, key, remote); });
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
  auto [remotes, found] = state_->connMap.Load(netip::AddrPort(src, metadata.SrcPort));
  if (!found) return {};
  const auto ends = InboundEnds(metadata);
  // An inbound that cannot tell where it was reached is refused on its
  // source alone: a loop costs more than a wrongly refused connection.
  if (ends.empty()) return Refuse(metadata);
  for (const auto& r : remotes)
    if (std::find(ends.begin(), ends.end(), r) != ends.end()) return Refuse(metadata);
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!state_) return {};
  const netip::Addr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return local.error();
  if ((*local || src.IsLoopback()) && state_->packetConnMap.Load(metadata.SrcPort).second) return Refuse(metadata);
  return {};
}

}  // namespace drovane::loopback
