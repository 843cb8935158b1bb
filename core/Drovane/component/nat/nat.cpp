#include "component/nat/nat.h"

#include "common/atomic/shared_ptr.h"

namespace drovane::nat {

namespace {

const Error kNoWriteBack = Error::Sentinel("no write back target");

// A new condition variable bound to a new mutex of its own.
constant::CondPtr makeLock() { return std::make_shared<constant::Cond>(); }

class writeBackProxy final : public constant::WriteBackProxy {
 public:
  explicit writeBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}

  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    // One load: the frame keeps this target even when it is replaced meanwhile.
    auto target = wb_.load();
    if (!target) co_return net::IoResult{0, kNoWriteBack};
    co_return co_await target->WriteBack(b, std::move(addr));
  }
  Task<net::IoResult> WriteBackBatch(std::span<const std::span<const std::uint8_t>> payloads,
                                     net::AddrPtr addr) override {
    auto target = wb_.load();
    if (!target) co_return net::IoResult{0, kNoWriteBack};
    co_return co_await target->WriteBackBatch(payloads, std::move(addr));
  }
  void UpdateWriteBack(constant::WriteBackPtr wb) override { wb_.store(std::move(wb)); }

 private:
  // The target itself, not a copy of its pointer in a block of its own: it
  // changes with every datagram of the flow.
  atomic::SharedPtr<constant::WriteBack> wb_;
};

}  // namespace

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(const std::string& key,
                                                              const std::function<constant::PacketSenderPtr()>& make) {
  auto [e, loaded] = mapping_.LoadOrCompute(key, [&]() -> std::pair<std::shared_ptr<entry>, bool> {
    auto sender = make();
    // A maker that gave nothing leaves no entry that every later datagram
    // of the session would trip over.
    if (!sender) return {nullptr, true};
    return {std::make_shared<entry>(std::move(sender)), false};
  });
  if (!e) return {nullptr, false};
  return {e->PacketSender, loaded};
}

void Table::Delete(const std::string& key) { mapping_.Delete(key); }

std::shared_ptr<Table::entry> Table::getEntry(const std::string& key) const {
  auto [e, ok] = mapping_.Load(key);
  return ok ? e : nullptr;
}

constant::UdpConnPtr Table::GetForLocalConn(const std::string& lAddr, const std::string& rAddr) {
  auto e = getEntry(lAddr);
  if (!e) return nullptr;
  auto [conn, ok] = e->LocalUDPConnMap.Load(rAddr);
  return ok ? conn : nullptr;
}

bool Table::AddForLocalConn(const std::string& lAddr, const std::string& rAddr, constant::UdpConnPtr conn) {
  auto e = getEntry(lAddr);
  if (!e) return false;
  e->LocalUDPConnMap.Store(rAddr, std::move(conn));
  return true;
}

void Table::RangeForLocalConn(const std::string& lAddr,
                              const std::function<bool(const std::string&, const constant::UdpConnPtr&)>& visit) {
  auto e = getEntry(lAddr);
  if (!e) return;
  e->LocalUDPConnMap.Range([&](const std::string& key, const constant::UdpConnPtr& conn) { return visit(key, conn); });
}

std::pair<constant::CondPtr, bool> Table::GetOrCreateLockForLocalConn(const std::string& lAddr,
                                                                      const std::string& key) {
  auto e = getEntry(lAddr);
  if (!e) return {nullptr, false};
  return e->LocalLockMap.LoadOrStoreFn(key, makeLock);
}

void Table::DeleteForLocalConn(const std::string& lAddr, const std::string& key) {
  if (auto e = getEntry(lAddr)) e->LocalUDPConnMap.Delete(key);
}

void Table::DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) {
  if (auto e = getEntry(lAddr)) e->LocalLockMap.Delete(key);
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace drovane::nat
