#include "component/loopback/loopback.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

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
template <typename K>
void Add(xsync::Map<K, int>& m, const K& key) {
  m.Compute(key, [](const int& n, bool loaded) {
    return std::pair<int, xsync::ComputeOp>(loaded ? n + 1 : 1, xsync::ComputeUpdate);
  });
}

template <typename K>
void Remove(xsync::Map<K, int>& m, const K& key) {
  m.Compute(key, [](const int& n, bool loaded) {
    if (!loaded) return std::pair<int, xsync::ComputeOp>(0, xsync::ComputeCancel);
    if (n <= 1) return std::pair<int, xsync::ComputeOp>(0, xsync::ComputeDelete);
    return std::pair<int, xsync::ComputeOp>(n - 1, xsync::ComputeUpdate);
  });
}

// The local end of a connection as an unmapped address and port; nullopt
// when it cannot be read or is unset.
std::optional<netip::AddrPort> LocalEnd(const net::AddrPtr& local) {
  if (!local) return std::nullopt;
  constant::Metadata scratch;
  if (auto err = scratch.SetRemoteAddr(local.get()); err) return std::nullopt;
  const netip::Addr ip = scratch.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return netip::AddrPort(ip, scratch.DstPort);
}

Error Refuse(const constant::Metadata& metadata) { return Errorf("{} to: {}", kErrReject, metadata.RemoteAddress()); }

}  // namespace

bool ParseSwitch(std::string_view text) noexcept {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

bool Disabled() noexcept { return g_disabled.load(std::memory_order_relaxed); }

void ReloadSwitch() { g_disabled.store(ReadSwitch(), std::memory_order_relaxed); }

struct Detector::State {
  xsync::Map<netip::AddrPort, int> connMap;
  xsync::Map<std::uint16_t, int> packetConnMap;
};

Detector NewDetector() {
  if (Disabled()) return Detector();
  return Detector(std::make_shared<Detector::State>());
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) const {
  if (!state_ || !conn) return conn;
  auto end = LocalEnd(conn->LocalAddr());
  if (!end) return conn;
  Add(state_->connMap, *end);
  conn->Hooks().OnClose([s = state_, key = *end] { Remove(s->connMap, key); });
  return conn;
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) const {
  if (!state_ || !conn) return conn;
  auto end = LocalEnd(conn->LocalAddr());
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
  if (state_->connMap.Load(netip::AddrPort(src, metadata.SrcPort)).second) return Refuse(metadata);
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
