#pragma once

// The UDP NAT table: ties every inbound UDP session (named by the packet's
// key) to the one packet sender that forwards its datagrams, so that all of
// a session leaves through one outbound packet connection and the replies
// find their way back. Plus the write-back proxy, a reply target that can be
// swapped while replies are being written.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/xsync/map.h"
#include "constant/adapters.h"

namespace drovane::nat {

// Every operation may be called from any thread at any time; per-key
// atomicity comes from the concurrent map, the table holds no lock of its
// own. A default-constructed table is ready for use.
class Table final : public constant::NatTable {
 public:
  // The key's sender and true, without calling make; otherwise make's sender,
  // stored in a new entry, and false. make runs at most once per missing key,
  // under the map's bucket lock (concurrent callers with the same key wait),
  // so it must not call back into the table. A null sender from make is not
  // stored.
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& make) override;
  void Delete(const std::string& key) override;

  // The side maps of a session. Without a session they do nothing and answer
  // none / false.
  constant::UdpConnPtr GetForLocalConn(const std::string& lAddr, const std::string& rAddr) override;
  // Stores (or replaces) the socket under rAddr.
  bool AddForLocalConn(const std::string& lAddr, const std::string& rAddr, constant::UdpConnPtr conn) override;
  void RangeForLocalConn(const std::string& lAddr,
                         const std::function<bool(const std::string&, const constant::UdpConnPtr&)>& visit) override;
  // The key's condition variable, made when missing; loaded tells whether it
  // existed. (none, false) without a session.
  std::pair<constant::CondPtr, bool> GetOrCreateLockForLocalConn(const std::string& lAddr,
                                                                 const std::string& key) override;
  // Removes the socket entry without closing the socket.
  void DeleteForLocalConn(const std::string& lAddr, const std::string& key) override;
  void DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) override;

 private:
  struct entry {
    explicit entry(constant::PacketSenderPtr sender) : PacketSender(std::move(sender)) {}
    const constant::PacketSenderPtr PacketSender;
    xsync::Map<std::string, constant::UdpConnPtr> LocalUDPConnMap;
    xsync::Map<std::string, constant::CondPtr> LocalLockMap;
  };

  std::shared_ptr<entry> getEntry(const std::string& key) const;

  xsync::Map<std::string, std::shared_ptr<entry>> mapping_;
};

// The write-back proxy: each target is published whole, so UpdateWriteBack
// never waits for a reply in progress, and a reply that started before an
// update finishes with the old target. WriteBack (and WriteBackBatch, for a
// whole run) loads the current target once and forwards to it; without a
// target it fails with "no write back target".
constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb);

}  // namespace drovane::nat
