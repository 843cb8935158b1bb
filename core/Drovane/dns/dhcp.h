#pragma once

// Nameservers learned from the DHCP server of an interface's network: one
// DHCPDISCOVER on the interface, the DNS servers of the matching offer
// turned into plain UDP clients bound to that interface, raced per query.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/chan.h"
#include "common/netip/netip.h"
#include "dns/client.h"

namespace drovane::dns {

extern const Error kErrDHCPNotResponding;  // "DHCP not responding"
extern const Error kErrDNSOptionNotFound;  // "DNS option not found"

namespace dhcpv4 {

// A BOOTREQUEST DHCPDISCOVER from hardware address mac with transaction id
// xid, asking for a broadcast answer and for options 1, 3, 15 and 6.
std::string Discover(std::uint32_t xid, const std::vector<std::uint8_t>& mac);

// What a client needs of a server's message.
struct Reply {
  std::uint8_t messageType = 0;  // option 53; 0 when absent
  std::uint32_t xid = 0;
  bool hasDNS = false;              // option 6 present
  std::vector<netip::Addr> dns;     // its addresses, in order
};

// Fails for anything that is not a BOOTREPLY with the DHCP magic cookie and
// well-formed options.
Result<Reply> Parse(std::span<const std::uint8_t> wire);

}  // namespace dhcpv4

// The DNS servers the DHCP server of the interface announces. The socket
// listens on 0.0.0.0:68 bound to the interface itself (so that neither the
// DISCOVER nor the offer takes another network's road) with broadcasts
// allowed; it is closed when this returns.
Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(Context::Ptr ctx, std::string ifaceName);

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  // discoveryLimit bounds each discovery; the interface is looked at again
  // after ifaceCheck, and a learned list is fresh for `fresh`.
  explicit dhcpClient(std::string ifaceName, std::chrono::steady_clock::duration discoveryLimit = std::chrono::seconds(60),
                      std::chrono::steady_clock::duration ifaceCheck = std::chrono::seconds(20),
                      std::chrono::steady_clock::duration fresh = std::chrono::hours(1));

  // The learned clients' addresses joined with ","; empty before any.
  std::string Address() override;
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  void ResetConnection() override;

 private:
  Task<Result<std::vector<ClientPtr>>> resolve(Context::Ptr ctx);
  // Under lock_: starts a discovery when one is due; an error of the
  // interface check is kept in err_.
  void invalidate(const Executor& ex);
  static Task<void> discover(std::shared_ptr<dhcpClient> self, std::shared_ptr<XChan<int>> done);

  std::string ifaceName_;
  std::chrono::steady_clock::duration discoveryLimit_;
  std::chrono::steady_clock::duration ifaceCheck_;
  std::chrono::steady_clock::duration fresh_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point ifaceInvalidate_{};
  std::chrono::steady_clock::time_point dnsInvalidate_{};
  netip::Prefix ifaceAddr_;
  std::shared_ptr<XChan<int>> done_;  // closed when the running discovery ends
  std::optional<std::vector<ClientPtr>> clients_;
  Error err_;
  // err_ came from the interface check, not from a discovery: the next
  // check that passes clears it.
  bool errFromCheck_ = false;
};

}  // namespace drovane::dns
