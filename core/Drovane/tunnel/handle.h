#pragma once

// The steps the stream path, the datagram path and the DNS dialer share:
// repair and pre-handling of the record, the choice of the outbound, the
// bounded dial retries and the connection log lines.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/async/task.h"
#include "common/error/error.h"
#include "component/resolver/hosts.h"
#include "component/slowdown/slowdown.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rules.h"
#include "context/context.h"
#include "tunnel/tunnel.h"

namespace drovane::tunnel {

// Attempts of one retry, all inside the caller's context.
inline constexpr int kMaxRetry = 10;
// The context every dial (all its attempts together) runs in, and the limit
// of an on-demand name resolution during the rule match.
inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr std::chrono::seconds kDNSTimeout{5};

// The hosts table's answer for a connection's host name. The table is
// searched and one of the name's addresses drawn at the first ask; later asks
// for the same name give that same address, so the rules match on the
// address the dial goes to. A different name (a sniffed one) is searched
// afresh.
class HostsAddress {
 public:
  struct Answer {
    // As Hosts::Search gives it for addresses (wantAlias false).
    resolver::HostValue value;
    bool found = false;
    // The address drawn; set exactly when found.
    std::optional<netip::Addr> ip;
  };
  const Answer& Search(const std::string& host);

 private:
  bool searched_ = false;
  std::string host_;
  Answer answer_;
};

// The destination in its plain form: DstIP unmapped; a Host that is an IP
// literal moves to DstIP.
void fixMetadata(constant::Metadata& metadata);
// True when an enhancer with mapping is installed, Host is empty and DstIP
// is set: the host name may be recovered from the address.
bool needLookupIP(const constant::Metadata& metadata);
// Reverse-maps fake and mapped addresses to host names and applies host
// aliases; fails only with "fake DNS record <ip> missing". An address from
// the hosts table is drawn through hosts (null: a draw of its own).
Error preHandleMetadata(constant::Metadata& metadata, HostsAddress* hosts = nullptr);

// True for errors no further attempt can mend: the resolver's "couldn't
// find ip", "ip version error", "ipv6 disabled" and "reject loopback
// connection", also when wrapped.
bool shouldStopRetry(const Error& err);

// The info line of a routed connection and the warning of a failed dial.
void logMetadata(const constant::Metadata& metadata, const constant::RulePtr& rule, const constant::Chain& chain);
void logMetadataErr(const constant::Metadata& metadata, const constant::RulePtr& rule,
                    const constant::ProxyAdapter& proxy, const Error& err);

// The outbound chosen for a record and the rule that chose it (null when
// none did).
struct Selection {
  ProxyPtr proxy;
  constant::RulePtr rule;
};

// Chooses the outbound: the special proxy, else by the mode, else the
// first rule that gives a usable proxy, else "DIRECT". Names are resolved
// and processes looked up only when a rule asks, at most once each; what
// they find stays in the record. Works on one snapshot of the tables and
// holds no lock while it waits; RULE-SET rules take their providers from
// that snapshot. A host listed in the hosts table gets its address through
// hosts (null: a draw of its own) before any rule is asked.
Task<Result<Selection>> resolveMetadata(std::shared_ptr<constant::Metadata> metadata, HostsAddress* hosts = nullptr);

// Runs dial (Context::Ptr -> Task<Result<T>>) up to kMaxRetry times with a
// fresh back-off (10 ms to 1 s, doubling, with jitter) between attempts.
// onError sees each failed attempt. Stops at the first success, at an error
// shouldStopRetry accepts, or when ctx ends during a wait; a failure gives
// the last attempt's error, never the context's.
template <typename T, typename Dial, typename OnError>
Task<Result<T>> retry(Context::Ptr ctx, Dial dial, OnError onError) {
  auto backoff = slowdown::New();
  Result<T> result = Fail(kCanceled);
  for (int attempt = 0; attempt < kMaxRetry; ++attempt) {
    result = co_await dial(ctx);
    if (result) co_return result;
    onError(result.error());
    if (shouldStopRetry(result.error())) co_return result;
    if (auto waited = co_await backoff.Wait(ctx); !waited) co_return result;
  }
  co_return result;
}

}  // namespace drovane::tunnel
