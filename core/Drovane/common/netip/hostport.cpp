#include "common/netip/hostport.h"

namespace drovane::netip {

namespace {

Error addr_error(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error::New(std::string(why));
  return Error::New(fmt::format("address {}: {}", addr, why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const auto last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return Fail(addr_error(hostport, kMissingPort));

  std::string_view host;
  std::size_t no_open_from = 0, no_close_from = 0;
  if (hostport.front() == '[') {
    // The first ']' must sit just before the last ':'.
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addr_error(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(addr_error(hostport, kMissingPort));
    if (end + 1 != last_colon) {
      return Fail(addr_error(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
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

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace drovane::netip
