#pragma once

// What the built-in outbounds share: the adapter base with its name, kind
// and id, and the step that gives each connection it returns its chain.

#include <memory>
#include <string>

#include "common/net/conn.h"
#include "common/utils/uuid.h"
#include "constant/adapters.h"

namespace drovane::outbound {

class Base : public constant::ProxyAdapter {
 public:
  // addr is the server's host:port, empty without a server.
  Base(std::string name, std::string addr, constant::AdapterType tp, bool udp, utils::UUID id);

  std::string Addr() const override { return addr_; }
  Status Close() override { return {}; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  // {"type": kind text, "id": the adapter's id}
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return tp_; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  const utils::UUID& Id() const noexcept { return id_; }

 private:
  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  bool udp_;
  utils::UUID id_;
};

// Readies a stream an adapter opened: a user-space stream gets emulated
// deadlines first; the stream's hooks get adapter's name as the first chain
// entry and the adapter's host as the dialled host.
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& adapter);
// The same for a user-space stream that keeps its own read deadlines.
constant::ConnPtr NewConnOwnDeadlines(net::ConnPtr c, const constant::ProxyAdapter& adapter);
// Readies a packet connection an adapter opened the same way: its hooks get
// the adapter's name as the first chain entry and its host as the dialled host.
constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr pc, const constant::ProxyAdapter& adapter);

}  // namespace drovane::outbound
