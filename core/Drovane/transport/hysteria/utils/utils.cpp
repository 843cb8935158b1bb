/*
 * Splits and joins "host:port" texts and draws random numbers from a range. SplitHostPort returns
 * the host without brackets and JoinHostPort puts them back, so the two undo each other.
 */
#include "transport/hysteria/utils/utils.h"
#include "common/utils/thread_random.h"

#include <charconv>
#include <random>

namespace drovane::transport::hysteria::utils {

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    const auto end = s.find(']');
    if (end == std::string_view::npos) return Fail(Errorf("address {}: missing ']' in address", s));
    if (end + 1 >= s.size() || s[end + 1] != ':') return Fail(Errorf("address {}: missing port in address", s));
    // For "[a:b]:443" the bracket closes at index 4, so the host is "a:b" and the port text starts
    // at index 6.
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
  } else {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port in address", s));
    host = s.substr(0, colon);
    // Splitting at the last colon leaves "a:b" as the host of "a:b:443"; such a host is accepted
    // only in brackets.
    if (host.find(':') != std::string_view::npos) return Fail(Errorf("address {}: too many colons in address", s));
    port = s.substr(colon + 1);
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole text must be a number: "80a" stops early, and "70000" parses but exceeds 16 bits.
  if (port.empty() || ec != std::errc{} || p != port.data() + port.size() || v > 65535)
    return Fail(Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", port));
  return std::pair{std::string(host), static_cast<std::uint16_t>(v)};
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::uint64_t RandRange(std::uint64_t lo, std::uint64_t hi) {
  // Both ends can be drawn; lo must not exceed hi.
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(drovane::utils::ThreadRng());
}

}  // namespace drovane::transport::hysteria::utils
