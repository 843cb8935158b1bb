/*
 * Finds the host name a client asks for in its first bytes or packets and writes it to the
 * connection's metadata. Both entry points first ask shouldOverride, then look for sniffers that
 * fit the network and port. For TCP, sniffDomain peeks at the stream and TCPSniff applies the
 * name; for UDP the name comes from the packet at hand, or later through a wrapper sender. TCP
 * failures are counted per address and port in skipList_, so a destination that keeps failing is
 * passed over unless its host is forced, and a success deletes its count.
 */
#include "component/sniffer/dispatcher.h"

#include <utility>

#include "common/net/packet/packet.h"
#include "log/log.h"

namespace drovane::sniffer {

namespace {

constexpr std::int64_t kSkipListSize = 128;
constexpr std::int64_t kSkipListAge = 600;
// A destination is passed over once its failure count exceeds this.
constexpr std::uint8_t kSkipAfter = 5;

bool isIPLiteral(const std::string& s) { return netip::Addr::Parse(s).has_value(); }

std::string networkText(constant::NetWork n) { return std::string(constant::String(n)); }

}  // namespace

Dispatcher::~Dispatcher() = default;

bool domainCanReplace(const std::string& host,
                      const std::vector<std::shared_ptr<constant::DomainMatcher>>& skipDomain) {
  // The root name "." is refused by its own test, ahead of the general domain check.
  if (host == "." || !net::packet::IsDomainName(host)) return false;
  for (const auto& m : skipDomain) {
    if (m && m->MatchDomain(host)) return false;
  }
  return true;
}

void replaceDomain(constant::Metadata& metadata, const std::string& host, bool overrideDest) {
  metadata.SniffHost = host;
  if (overrideDest) {
    // Logged before the assignments below, because the line shows the old Host and destination.
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]", networkText(metadata.NetWork),
                 metadata.SourceDetail(), metadata.RemoteAddress(), metadata.Host, host);
    metadata.Host = host;
    // The old address belonged to the replaced Host, so it is reset to an invalid one rather than
    // kept beside the new name.
    metadata.DstIP = netip::Addr();
  }
  metadata.DNSMode = constant::DNSMode::Normal;
}

bool Dispatcher::shouldOverride(const constant::Metadata& metadata) const {
  // The skip lists come first and win over everything below: a skipped address is not sniffed even
  // when its host is in forceDomain_.
  for (const auto& m : skipDstAddress_) {
    if (m && m->MatchIp(metadata.DstIP)) return false;
  }
  for (const auto& m : skipSrcAddress_) {
    if (m && m->MatchIp(metadata.SrcIP)) return false;
  }
  if (metadata.Host.empty() && parsePureIp_) return true;
  if (metadata.DNSMode == constant::DNSMode::RedirHost && forceDnsMapping_) return true;
  return forced(metadata);
}

bool Dispatcher::forced(const constant::Metadata& metadata) const {
  for (const auto& m : forceDomain_) {
    if (m && m->MatchDomain(metadata.Host)) return true;
  }
  return false;
}

void Dispatcher::cacheSniffFailed(const constant::Metadata& metadata) {
  // Unmap makes an IPv4-mapped IPv6 address and its plain IPv4 form share one count. The lookup
  // and the delete in TCPSniff must build the key the same way.
  const FailureKey key(metadata.DstIP.Unmap(), metadata.DstPort);
  skipList_->Compute(key, [](std::uint8_t old, bool) -> std::pair<std::uint8_t, bool> {
    // The count stops at 6, one above kSkipAfter: 5 becomes 6, and 6 stays 6. That is enough for
    // the "greater than" test and keeps the 8-bit value from wrapping back to 0.
    return {static_cast<std::uint8_t>(old > kSkipAfter ? kSkipAfter + 1 : old + 1), false};
  });
}

Task<Sniffed> Dispatcher::sniffDomain(const net::BufferedConnPtr& conn, const constant::Metadata& metadata) {
  for (const auto& entry : sniffers_) {
    const auto& s = *entry.sniffer;
    if (s.SupportNetwork() != Network::TCP || !s.SupportPort(metadata.DstPort)) continue;

    (void)conn->SetReadDeadline(net::Clock::now() + kSniffWait);
    // Peeking one byte only waits for the client to start talking. The deadline is lifted right
    // after, so that it does not cut off the connection's later reads.
    auto first = co_await conn->Peek(1);
    (void)conn->SetReadDeadline(net::kNoDeadline);
    if (first.err) {
      if (!first.err.is(kEOF)) {
        cacheSniffFailed(metadata);
        log::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip", metadata.DstIP.String(),
                     s.Protocol());
        (void)conn->Close();
      }
      co_return Sniffed::Fail(first.err);
    }

    // Takes what has already arrived, at least the one byte peeked above, so this step need not
    // wait for more.
    auto held = co_await conn->Peek(conn->Buffered());
    if (held.err) {
      log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", metadata.DstIP.String(), s.Protocol(),
                   held.err);
      continue;
    }
    auto found = s.SniffData(held.data);
    // The sniffer recognised the start of a record and says how many bytes it needs in total. This
    // second read is made once per sniffer; if the data is still not enough, the next sniffer gets
    // its turn.
    if (!found && found.need > 0) {
      (void)conn->SetReadDeadline(net::Clock::now() + kSniffWait);
      auto more = co_await conn->Peek(found.need);
      (void)conn->SetReadDeadline(net::kNoDeadline);
      if (more.err) {
        log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", metadata.DstIP.String(),
                     s.Protocol(), more.err);
        continue;
      }
      found = s.SniffData(more.data);
    }
    // A server name that is only an IP address tells nothing beyond the destination, so it counts
    // as not found.
    if (!found || isIPLiteral(found.host)) continue;
    co_return found;
  }
  co_return Sniffed::Fail(kAllSnifferFailed);
}

Task<bool> Dispatcher::TCPSniff(net::BufferedConnPtr conn, std::shared_ptr<constant::Metadata> metadata) {
  // The enable_ test must stay first: a default-made dispatcher has a null skipList_, and this
  // return keeps the code below from using it.
  if (!enable_ || !shouldOverride(*metadata)) co_return false;

  // Checks that some sniffer takes this port before anything is read, so other connections are not
  // held up waiting for client data. The first match also supplies the override setting.
  const Entry* gate = nullptr;
  for (const auto& entry : sniffers_) {
    const auto n = entry.sniffer->SupportNetwork();
    if ((n == Network::TCP || n == Network::All) && entry.sniffer->SupportPort(metadata->DstPort)) {
      gate = &entry;
      break;
    }
  }
  if (!gate) co_return false;
  const bool overrideDest = gate->config.OverrideDest;

  // A forced host ignores the failure count, and a failed sniff does not add to it in this method.
  const bool isForced = forced(*metadata);
  if (!isForced) {
    const FailureKey key(metadata->DstIP.Unmap(), metadata->DstPort);
    if (auto [count, ok] = skipList_->Get(key); ok && count > kSkipAfter) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", key.String());
      co_return false;
    }
  }

  auto found = co_await sniffDomain(conn, *metadata);
  if (!found) {
    if (!isForced) cacheSniffFailed(*metadata);
    std::string dst = !metadata->Host.empty()       ? metadata->Host
                      : metadata->DstIP.IsValid() ? metadata->DstIP.String()
                                                  : std::string("<nil>");
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]", metadata->SrcIP.String(),
                 metadata->SrcPort, dst, metadata->DstPort);
    co_return false;
  }
  if (!domainCanReplace(found.host, skipDomain_)) {
    log::Debugln("[Sniffer] Skip sni[{}]", found.host);
    co_return false;
  }
  // Must run before replaceDomain, which may clear DstIP; the key would then no longer match the
  // one the failures were stored under.
  skipList_->Delete(FailureKey(metadata->DstIP.Unmap(), metadata->DstPort));
  replaceDomain(*metadata, found.host, overrideDest);
  co_return true;
}

constant::PacketSenderPtr Dispatcher::UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) {
  if (!enable_) return sender;
  auto metadata = packet->Metadata();
  if (!metadata || !shouldOverride(*metadata)) return sender;
  for (const auto& entry : sniffers_) {
    const auto& s = *entry.sniffer;
    const auto n = s.SupportNetwork();
    if ((n != Network::UDP && n != Network::All) || !s.SupportPort(metadata->DstPort)) continue;
    const bool overrideDest = entry.config.OverrideDest;
    // The callback gets its own copies of the flag and the matcher list, because a wrapper sender
    // can call it after this method has returned.
    const auto skipDomain = skipDomain_;
    auto accept = [overrideDest, skipDomain](constant::Metadata& m, const std::string& host) {
      if (domainCanReplace(host, skipDomain)) {
        replaceDomain(m, host, overrideDest);
      } else {
        log::Debugln("[Sniffer] Skip sni[{}]", host);
      }
    };
    // A name that may be spread over several packets needs a sender that sees them all, so the
    // first such sniffer takes over the session and later entries are not tried.
    if (auto multi = std::dynamic_pointer_cast<const MultiPacketSniffer>(entry.sniffer)) {
      return multi->WrapperSender(std::move(sender), std::move(accept));
    }
    // Other sniffers have only this one packet to go by. A found name ends the search even when
    // accept turns it down; without one, the next entry is tried.
    if (auto found = s.SniffData(packet->Data())) {
      accept(*metadata, found.host);
      return sender;
    }
  }
  return sender;
}

std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& config) {
  auto d = std::make_shared<Dispatcher>();
  d->skipList_ = lru::LruCache<Dispatcher::FailureKey, std::uint8_t>::New(lru::WithSize(kSkipListSize),
                                                                          lru::WithAge(kSkipListAge));
  for (const auto& [kind, sc] : config.Sniffers) {
    auto s = NewSniffer(kind, sc.Ports);
    if (!s) {
      log::Errorln("Sniffer name[{}] is error", constant::sniffer::String(kind));
      // Returns a fresh dispatcher instead of d, which may already hold some sniffers; enable_
      // keeps its default of false, so both sniff calls do nothing.
      auto empty = std::make_shared<Dispatcher>();
      empty->skipList_ = lru::LruCache<Dispatcher::FailureKey, std::uint8_t>::New(lru::WithSize(kSkipListSize),
                                                                                  lru::WithAge(kSkipListAge));
      return {empty, s.error()};
    }
    d->sniffers_.push_back(Dispatcher::Entry{std::move(*s), sc});
  }
  d->enable_ = config.Enable;
  d->forceDomain_ = config.ForceDomain;
  d->skipSrcAddress_ = config.SkipSrcAddress;
  d->skipDstAddress_ = config.SkipDstAddress;
  d->skipDomain_ = config.SkipDomain;
  d->forceDnsMapping_ = config.ForceDnsMapping;
  d->parsePureIp_ = config.ParsePureIp;
  return {d, {}};
}

}  // namespace drovane::sniffer
