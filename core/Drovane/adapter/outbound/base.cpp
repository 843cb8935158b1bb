#include "adapter/outbound/base.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/net/deadline/conn.h"
#include "constant/metadata.h"

namespace drovane::outbound {

Base::Base(std::string name, std::string addr, constant::AdapterType tp, bool udp, utils::UUID id)
    : name_(std::move(name)), addr_(std::move(addr)), tp_(tp), udp_(udp), id_(id) {}

Result<std::string> Base::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(tp_));
  j["id"] = id_.String();
  return j.dump();
}

namespace {

// The host part of "host:port" ("[v6]:port" too); the text itself when it
// has no port.
std::string host_of(const std::string& addr) {
  if (addr.empty()) return addr;
  if (addr.front() == '[') {
    const auto end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& adapter) {
  if (c->NativeHandle() < 0 && !net::deadline::IsConn(c)) c = net::deadline::NewConn(std::move(c));
  return NewConnOwnDeadlines(std::move(c), adapter);
}

constant::ConnPtr NewConnOwnDeadlines(net::ConnPtr c, const constant::ProxyAdapter& adapter) {
  // The chain and the dialled host are hooks of the stream itself: no layer.
  auto& hooks = c->Hooks();
  hooks.SetDialedHost(host_of(adapter.Addr()));
  constant::AppendToChains(*c, adapter);
  return c;
}

constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr pc, const constant::ProxyAdapter& adapter) {
  pc->Hooks().SetDialedHost(host_of(adapter.Addr()));
  constant::AppendToChains(*pc, adapter);
  return pc;
}

}  // namespace drovane::outbound
