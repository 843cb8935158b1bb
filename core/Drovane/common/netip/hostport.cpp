/*
 * Splits and joins host-and-port texts and reads port numbers. ParseHostPort runs SplitHostPort,
 * then hands the port text to ParsePort under the caller's PortRule. Both JoinHostPort forms end
 * in one helper, which adds the brackets that SplitHostPort takes off. Failures come back as Error
 * values, nearly all of them naming the text that was refused.
 */
#include "common/netip/hostport.h"

#include <charconv>

namespace drovane::netip {

const Error kErrMissingPort = Error::Sentinel("missing port in address");

namespace {

Error addr_error(std::string_view addr, std::string_view why) {
  // With empty input the reason stands alone, without an "address : " in front of it.
  if (addr.empty()) return Error::New(std::string(why));
  return Error::New(fmt::format("address {}: {}", addr, why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const auto last_colon = hostport.rfind(':');
  // Wrapping the sentinel lets a caller test with is(kErrMissingPort) while the text still names
  // the address.
  auto missing_port = [&] { return Error::Wrap(addr_error(hostport, kMissingPort).text(), {kErrMissingPort}); };
  // Empty input has no colon and leaves here, so front() below has a character to read.
  if (last_colon == std::string_view::npos) return Fail(missing_port());

  std::string_view host;
  std::size_t no_open_from = 0, no_close_from = 0;
  if (hostport.front() == '[') {
    // The first ']' must sit just before the last ':'.
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addr_error(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(missing_port());
    // "[foo]:[bar]:baz" has a colon right after the first ']', but a later one too; "[foo]bar:baz"
    // has other text there, so no port follows the bracket.
    if (end + 1 != last_colon) {
      if (hostport[end + 1] == ':') return Fail(addr_error(hostport, kTooManyColons));
      return Fail(missing_port());
    }
    host = hostport.substr(1, end - 1);
    // The searches below start past the accepted pair, so only extra brackets are found: in
    // "[a[b]:80" the '[' at 2.
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return Fail(addr_error(hostport, kTooManyColons));
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) {
    return Fail(addr_error(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', no_close_from) != std::string_view::npos) {
    return Fail(addr_error(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(last_colon + 1))};
}

Result<std::uint16_t> ParsePort(std::string_view port, PortRule rule) {
  auto invalid = [&] { return Fail(Error::New(fmt::format("invalid port {}", port))); };
  if (port.empty()) {
    // A rule with min above 0 refuses an empty port even when empty_is_zero is set.
    if (rule.empty_is_zero && rule.min == 0) return std::uint16_t{0};
    return invalid();
  }
  std::uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid();
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so n stays at or below 655359 and cannot wrap, however long the
    // text is.
    if (n > 65535) return invalid();
  }
  if (n < rule.min) return invalid();
  return static_cast<std::uint16_t>(n);
}

Result<HostPortNumber> ParseHostPort(std::string_view hostport, PortRule rule) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->port, rule);
  // ParsePort's own error names only the port; this one names the whole address.
  if (!port) return Fail(addr_error(hostport, "invalid port"));
  return HostPortNumber{std::move(hp->host), *port};
}

namespace {

// Put together in place: every proxy of a line of tens of thousands joins
// its address as it is built, and a format string parsed each time was a
// fifth of building one.
std::string joinHostPort(std::string_view host, std::string_view port) {
  const bool brackets = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (brackets) out += '[';
  out += host;
  if (brackets) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) { return joinHostPort(host, port); }

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // A 16-bit port has at most five digits, so to_chars cannot run out of room.
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  return joinHostPort(host, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace drovane::netip
