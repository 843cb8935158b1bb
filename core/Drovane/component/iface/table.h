#pragma once

// The interface table behind the lookups of iface.h, with its source of
// interfaces replaceable so that the building rules can be checked apart
// from the machine's own interfaces.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "common/singledo/singledo.h"
#include "component/iface/iface.h"
#include "component/iface/prefix_table.h"

namespace drovane::iface {

// One address entry as the system lists it: an address with its mask, a bare
// address, or something else (skipped).
struct SystemAddr {
  enum class Kind { kIPNet, kIPAddr, kOther };
  Kind kind = Kind::kOther;
  std::vector<std::uint8_t> ip;    // 4 or 16 bytes for a usable entry
  std::vector<std::uint8_t> mask;  // kIPNet only
};

// One interface as the system lists it. addrs holds the error when its
// addresses could not be listed.
struct SystemInterface {
  std::int64_t index = 0;
  std::int64_t mtu = 0;
  std::string name;
  std::vector<std::uint8_t> hardware_addr;
  std::uint64_t flags = 0;
  Result<std::vector<SystemAddr>> addrs;
};

using Lister = std::function<Result<std::vector<SystemInterface>>()>;

// The machine's interfaces, seen from the calling thread's network namespace.
Result<std::vector<SystemInterface>> ListSystemInterfaces();

// The prefix of one listed address; none for entries that are skipped.
std::optional<netip::Prefix> PrefixFromSystemAddr(const SystemAddr& a);

// One immutable snapshot of all interfaces.
struct ifaceCache {
  // Every interface whose addresses could be listed, up or down.
  InterfaceMap ifMapByName;
  // The addresses of the up interfaces.
  std::unordered_map<netip::Addr, InterfacePtr> ifMapByAddr;
  // The prefixes of the up interfaces.
  PrefixTable<InterfacePtr> ifTable;
};

// Builds a snapshot from a listing; a later interface with the same name,
// address or prefix replaces an earlier one.
std::shared_ptr<const ifaceCache> BuildCache(const std::vector<SystemInterface>& list);

// A cached interface table over a source. The process-wide one lists the
// system's interfaces and keeps a snapshot for 20 seconds.
class Table {
 public:
  Table(Lister lister, std::chrono::nanoseconds wait);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  Result<InterfacePtr> ResolveInterface(std::string_view name);
  Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& addr);
  Result<bool> IsLocalIp(const netip::Addr& addr);
  Result<std::shared_ptr<const InterfaceMap>> Interfaces();
  void FlushCache();

 private:
  using Snapshot = std::shared_ptr<const ifaceCache>;
  Result<Snapshot> snapshot();

  Lister lister_;
  singledo::Single<Snapshot> single_;
};

}  // namespace drovane::iface
