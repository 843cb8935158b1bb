#pragma once

// The proxy wrapper every outbound of the routing tables is seen through:
// it forwards the adapter's operations and keeps health data beside them
// (an alive flag and the last ten delay samples, overall and per test
// URL), runs the URL delay test and writes the proxy's JSON form. And the
// parser that turns one configuration entry into such a proxy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/structure/value.h"
#include "constant/adapters.h"

namespace drovane::adapter {

// How many samples a history keeps.
inline constexpr std::size_t kDefaultHistoriesNum = 10;

// "unified-delay": a URL test measures a second request on the connection
// the first one opened. Read once at the start of each test.
bool UnifiedDelay() noexcept;
void SetUnifiedDelay(bool on) noexcept;

// Called once at the end of every URL test, on the testing task, before
// the health data changes: (test URL, proxy name, delay; 0 for a failure).
using URLTestHookFn = std::function<void(const std::string& url, const std::string& name, std::uint16_t delay)>;
void SetURLTestHook(URLTestHookFn hook);

// A passed test's time in whole milliseconds, at least 1: a delay of 0
// means a failed test everywhere (the history, the groups, the API), and a
// server on loopback or the LAN answers in less than a millisecond. A time
// beyond what 16 bits hold counts as 65535 rather than wrapping to a short
// delay.
std::uint16_t DelayMillis(std::chrono::steady_clock::duration d) noexcept;

// Alive, no samples, no per-URL states.
std::shared_ptr<constant::Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter);

// What the callers of ParseProxy hand in besides the entry.
struct proxyOption {
  std::shared_ptr<constant::Dialer> DialerForAPI;
  std::function<std::shared_ptr<constant::Proxy>(const std::string& name)> TunnelForAPI;
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;

// The routing engine's proxy table, where dialer-proxy names are looked up.
ProxyOption WithTunnelForAPI(std::function<std::shared_ptr<constant::Proxy>(const std::string& name)> tunnel);
ProxyOption WithProviderName(std::string name);

// One entry of proxies (or a provider's proxy) as a proxy: its kind by the
// exact "type" text, its option record decoded from the whole entry, the
// kind's constructor, the lifetime wrapper that closes the adapter once
// nothing holds it, then NewProxy. Errors: "missing type", "unsupport proxy
// type: <type>", the decoder's and the constructor's texts unchanged.
Result<std::shared_ptr<constant::Proxy>> ParseProxy(const structure::Value& mapping,
                                                    const std::vector<ProxyOption>& options = {});

// The "type" texts the parser knows, sorted.
std::vector<std::string> ProxyTypes();

}  // namespace drovane::adapter
