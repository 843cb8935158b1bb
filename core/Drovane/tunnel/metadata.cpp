// Repair and pre-handling of connection records, the retry stop rule and
// the connection log lines.

#include <algorithm>
#include <cctype>
#include <string>

#include "component/loopback/loopback.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/hosts.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "tunnel/handle.h"

namespace drovane::tunnel {

void fixMetadata(constant::Metadata& metadata) {
  if (metadata.DstIP.IsValid()) metadata.DstIP = metadata.DstIP.Unmap();
  if (metadata.Host.empty()) return;
  if (auto ip = netip::Addr::Parse(metadata.Host)) {
    metadata.DstIP = ip->Unmap();
    metadata.Host.clear();
  }
}

bool needLookupIP(const constant::Metadata& metadata) {
  return resolver::MappingEnabled() && metadata.Host.empty() && metadata.DstIP.IsValid();
}

// Keeps the answer for the last name, misses included, so repeated searches for one name give the
// same RandIP pick. The reference points into this object: a search for another name overwrites
// it.
const HostsAddress::Answer& HostsAddress::Search(const std::string& host) {
  // Without searched_, an empty name would match the initial host_ and get an answer nobody looked
  // up.
  if (searched_ && host == host_) return answer_;
  searched_ = true;
  host_ = host;
  auto [value, found] = resolver::DefaultHosts()->Search(host, false);
  answer_.value = std::move(value);
  answer_.found = found;
  answer_.ip.reset();
  if (found) {
    if (auto ip = answer_.value.RandIP()) answer_.ip = *ip;
  }
  return answer_;
}

// A null hosts gets a local cache that dies with the call; a caller's own object keeps the answer
// for later searches.
Error preHandleMetadata(constant::Metadata& metadata, HostsAddress* hosts) {
  HostsAddress own;
  if (!hosts) hosts = &own;
  if (needLookupIP(metadata)) {
    auto host = resolver::FindHostByIP(metadata.DstIP);
    if (host) {
      metadata.Host = std::move(*host);
      metadata.DNSMode = constant::DNSMode::RedirHost;
      // The fake address has served its purpose once the name is known, so it is dropped and
      // RedirHost gives way to FakeIP. The hosts table is not consulted on this path.
      if (resolver::IsFakeIP(metadata.DstIP)) {
        metadata.DstIP = netip::Addr();
        metadata.DNSMode = constant::DNSMode::FakeIP;
      } else if (const auto& answer = hosts->Search(metadata.Host); answer.found) {
        if (answer.ip) metadata.DstIP = *answer.ip;
      } else if (answer.value.IsDomain) {
        // An alias comes with found false but IsDomain set. Only the name changes; DstIP keeps the
        // mapped address.
        metadata.Host = answer.value.Domain;
      }
    } else if (resolver::IsFakeIP(metadata.DstIP)) {
      // A fake address without its name leads nowhere, so the record fails here. A real address
      // without a name passes unchanged.
      return Errorf("fake DNS record {} missing", metadata.DstIP.String());
    }
  } else if (!metadata.Host.empty()) {
    // Only an alias is applied here; a name the table binds to addresses stays as it is, with
    // DstIP unset by this step.
    if (auto [value, found] = resolver::DefaultHosts()->Search(metadata.Host, true); found && value.IsDomain) {
      metadata.Host = value.Domain;
    }
  }
  return {};
}

// Matches the error values even when wrapped in other errors, not their text.
bool shouldStopRetry(const Error& err) {
  return err.is(resolver::kIPNotFound) || err.is(resolver::kIPVersion) || err.is(resolver::kIPv6Disabled) ||
         err.is(loopback::kErrReject);
}

namespace {

std::string network_name(constant::NetWork network) {
  std::string name(constant::String(network));
  // Taking unsigned char matters: toupper is undefined for negative values other than EOF.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name;
}

}  // namespace

// The first match decides the wording: a special proxy, then a rule, then the tunnel mode.
void logMetadata(const constant::Metadata& metadata, const constant::RulePtr& rule, const constant::Chain& chain) {
  // Built only when the line is wanted: the texts cost allocations.
  if (!log::detail::Admit(log::LogLevel::Info)) return;
  const std::string net = network_name(metadata.NetWork);
  const std::string src = metadata.SourceDetail();
  const std::string dst = metadata.RemoteAddress();
  if (!metadata.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, src, dst, chain.String());
  } else if (rule) {
    const std::string payload = rule->Payload();
    const auto type = constant::String(rule->RuleType());
    // An empty payload drops the parentheses, giving "Match" rather than "Match()".
    const std::string text = payload.empty() ? std::string(type) : fmt::format("{}({})", type, payload);
    log::Infoln("[{}] {} --> {} match {} using {}", net, src, dst, text, chain.String());
  } else {
    switch (Mode()) {
      case TunnelMode::Global:
        log::Infoln("[{}] {} --> {} using GLOBAL", net, src, dst);
        break;
      case TunnelMode::Direct:
        log::Infoln("[{}] {} --> {} using DIRECT", net, src, dst);
        break;
      default:
        log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, src, dst, chain.String());
        break;
    }
  }
}

void logMetadataErr(const constant::Metadata& metadata, const constant::RulePtr& rule,
                    const constant::ProxyAdapter& proxy, const Error& err) {
  const std::string net = network_name(metadata.NetWork);
  if (rule) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, proxy.Name(), rule->RuleType(),
                rule->Payload(), metadata.SourceDetail(), metadata.RemoteAddress(), err);
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", net, proxy.Name(), metadata.SourceDetail(),
                metadata.RemoteAddress(), err);
  }
}

}  // namespace drovane::tunnel
