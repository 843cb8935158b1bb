// The TLS and HTTP/1 parsers and the sniffer kinds.

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "component/sniffer/sniffer.h"

namespace drovane::sniffer {

// Match these with is(), not by comparing text: NeedAtLeast wraps its cause in a longer message,
// and is() still finds the cause inside it.
const Error kNotEnough = Error::Sentinel("not enough information for making a decision");
const Error kNotHTTPMethod = Error::Sentinel("not an HTTP method");
const Error kNotTLSHeader = Error::Sentinel("not TLS header");
const Error kNotClientHello = Error::Sentinel("not client hello");
const Error kHostIsIP = Error::Sentinel("host is ip");
const Error kUnsupportedSniffer = Error::Sentinel("unsupported sniffer");
const Error kAllSnifferFailed = Error::Sentinel("all sniffer failed");

Sniffed Sniffed::NeedAtLeast(std::size_t length, const Error& cause) {
  return Sniffed{{}, Errorf("{}, need at least length: {}", cause, length), length};
}

Sniffer::~Sniffer() = default;
MultiPacketSniffer::~MultiPacketSniffer() = default;

bool Sniffer::SupportPort(std::uint16_t port) const { return ports_.Check(port); }

namespace {

// Reads two bytes, high byte first: 0x01 0x2c gives 300. There is no bounds check, so the caller
// must already know that at + 1 lies inside b.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

// Walks the message field by field. After each length is checked against what is left, rest is cut
// down to start at the next field, so the order of the blocks is the order on the wire and none
// can be moved. The first host-name entry found ends the walk.
Result<std::string> ReadClientHello(std::span<const std::uint8_t> b) {
  // The handshake header takes 4 bytes, the version 2 and the random 32, so the session ID's
  // length sits at offset 38. Requiring 42 bytes makes that read valid.
  if (b.size() < 42) return Fail(kNotEnough);
  const std::size_t sessionLen = b[38];
  if (sessionLen > 32 || b.size() < 39 + sessionLen) return Fail(kNotEnough);
  auto rest = b.subspan(39 + sessionLen);

  if (rest.size() < 2) return Fail(kNotEnough);
  const std::size_t suitesLen = be16(rest, 0);
  // A cipher suite takes two bytes, so an odd length cannot be a suite list.
  if (suitesLen % 2 == 1 || rest.size() < 2 + suitesLen) return Fail(kNotClientHello);
  rest = rest.subspan(2 + suitesLen);

  if (rest.empty()) return Fail(kNotEnough);
  const std::size_t compressionLen = rest[0];
  if (rest.size() < 1 + compressionLen) return Fail(kNotEnough);
  rest = rest.subspan(1 + compressionLen);

  if (rest.size() < 2) return Fail(kNotClientHello);
  // The extension list must fill the message exactly. Both a list that runs past the end and bytes
  // left over behind it are refused.
  if (be16(rest, 0) != rest.size() - 2) return Fail(kNotClientHello);
  rest = rest.subspan(2);

  while (!rest.empty()) {
    if (rest.size() < 4) return Fail(kNotClientHello);
    const std::uint16_t type = be16(rest, 0);
    const std::size_t len = be16(rest, 2);
    if (rest.size() < 4 + len) return Fail(kNotClientHello);
    auto data = rest.subspan(4, len);
    // rest moves on before the type is looked at, so the continue below already stands at the next
    // extension. Type 0 is server_name.
    rest = rest.subspan(4 + len);
    if (type != 0) continue;

    // The inner list must fill the extension exactly. For "x.test" the entry is 1 + 2 + 6 = 9
    // bytes and the extension data 11, so the length read here has to be 9.
    if (data.size() < 2 || be16(data, 0) != data.size() - 2) return Fail(kNotClientHello);
    auto names = data.subspan(2);
    while (!names.empty()) {
      if (names.size() < 3) return Fail(kNotClientHello);
      const std::uint8_t nameType = names[0];
      const std::size_t nameLen = be16(names, 1);
      if (names.size() < 3 + nameLen) return Fail(kNotClientHello);
      auto name = names.subspan(3, nameLen);
      names = names.subspan(3 + nameLen);
      if (nameType != 0) continue;
      std::string host(reinterpret_cast<const char*>(name.data()), name.size());
      // The server_name extension carries host names without a trailing dot, so "x.test." counts
      // as malformed and is not trimmed.
      if (!host.empty() && host.back() == '.') return Fail(kNotClientHello);
      return host;
    }
  }
  // Reached when the extensions were well formed but none held a host-name entry, for instance a
  // hello with ALPN alone.
  return Fail(kNotTLSHeader);
}

Sniffed SniffTLS(std::span<const std::uint8_t> b) {
  if (b.size() < 5) return Sniffed::Fail(kNotEnough);
  // 22 is the handshake record type and 3 the major version. The minor version in b[2] is not
  // looked at.
  if (b[0] != 22 || b[1] != 3) return Sniffed::Fail(kNotTLSHeader);
  const std::size_t length = be16(b, 3);
  // The need counts the record header too: a length field of 105 asks for 110 bytes in all,
  // however many have come so far.
  if (b.size() < 5 + length) return Sniffed::NeedAtLeast(5 + length, kNotEnough);
  auto host = ReadClientHello(b.subspan(5, length));
  if (!host) return Sniffed::Fail(host.error());
  return Sniffed{std::move(*host), {}, 0};
}

namespace {

// Kept in lower case, because beginWithHTTPMethod lowers only the input before comparing.
constexpr std::string_view kMethods[] = {"get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};

// An empty Error means a match. The methods are tried in order, and the first one longer than the
// input ends the search with kNotEnough, so kNotHTTPMethod takes at least the 7 bytes of "options"
// and "connect".
Error beginWithHTTPMethod(std::string_view b) {
  for (auto m : kMethods) {
    if (b.size() < m.size()) return kNotEnough;
    bool same = true;
    for (std::size_t i = 0; i < m.size() && same; ++i) {
      // The cast matters: std::tolower is undefined for a negative char other than EOF, and these
      // bytes can have any value.
      same = std::tolower(static_cast<unsigned char>(b[i])) == m[i];
    }
    if (same) return {};
  }
  return kNotHTTPMethod;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isIP(std::string_view s) { return netip::Addr::Parse(std::string(s)).has_value(); }

Sniffed parseHost(std::string_view value) {
  // The size test comes first so that front() and back() are not called on an empty value. The
  // brackets are taken off before the address is parsed.
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']' && isIP(value.substr(1, value.size() - 2))) {
    return Sniffed::Fail(kHostIsIP);
  }
  if (isIP(value)) return Sniffed::Fail(kHostIsIP);
  return Sniffed{std::string(value), {}, 0};
}

}  // namespace

Sniffed SniffHTTP(std::span<const std::uint8_t> bytes) {
  const std::string_view b(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto err = beginWithHTTPMethod(b)) return Sniffed::Fail(err);

  // The search starts at the first newline, which leaves the request line out of the header scan.
  std::size_t at = b.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    const std::size_t end = b.find('\n', start);
    std::string_view line = b.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    at = end;
    // The header block ends at the first empty line, with or without its
    // carriage return: what follows is the body.
    if (line.empty() || line == "\r") break;
    // Only the first colon splits the line, so "Host: Example.COM:8080" keeps its port and value
    // becomes "example.com:8080".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(line.substr(0, colon));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "host") continue;
    std::string value(trim(line.substr(colon + 1)));
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    auto split = netip::SplitHostPort(value);
    // A missing port is the usual case for a Host header, not a failure, so the whole value is
    // then taken as the host. Other split errors go back to the caller.
    if (!split && split.error().is(netip::kErrMissingPort)) return parseHost(value);
    if (!split) return Sniffed::Fail(split.error());
    if (isIP(split->host)) return Sniffed::Fail(kHostIsIP);
    return Sniffed{std::move(split->host), {}, 0};
  }
  return Sniffed::Fail(kNotEnough);
}

namespace {

class tlsSniffer final : public Sniffer {
 public:
  explicit tlsSniffer(Ports ports) : Sniffer(std::move(ports)) {}
  std::string_view Protocol() const override { return "tls"; }
  Sniffed SniffData(std::span<const std::uint8_t> b) const override { return SniffTLS(b); }
  Network SupportNetwork() const override { return Network::TCP; }
};

class httpSniffer final : public Sniffer {
 public:
  explicit httpSniffer(Ports ports) : Sniffer(std::move(ports)) {}
  std::string_view Protocol() const override { return "http1"; }
  Sniffed SniffData(std::span<const std::uint8_t> b) const override { return SniffHTTP(b); }
  Network SupportNetwork() const override { return Network::TCP; }
};

class quicSniffer final : public Sniffer, public MultiPacketSniffer {
 public:
  explicit quicSniffer(Ports ports) : Sniffer(std::move(ports)) {}
  std::string_view Protocol() const override { return "quic"; }
  // QUIC is sniffed across packets through WrapperSender only.
  Sniffed SniffData(std::span<const std::uint8_t>) const override { return Sniffed::Fail(kUnsupportedSniffer); }
  Network SupportNetwork() const override { return Network::UDP; }
  // Both arguments are moved on: the returned sender takes the place of the one passed in.
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) const override {
    return NewQuicPacketSender(std::move(sender), std::move(replace));
  }
};

// An empty range set would make SupportPort accept every port, so a sniffer without configured
// ports gets a range holding just its default one.
Ports orDefault(const Ports& ports, std::uint16_t port) {
  if (!ports.empty()) return ports;
  return Ports{utils::Range<std::uint16_t>{port, port}};
}

}  // namespace

Result<SnifferPtr> NewSniffer(constant::sniffer::Type kind, const Ports& ports) {
  switch (kind) {
    case constant::sniffer::Type::TLS:
      return SnifferPtr(std::make_shared<tlsSniffer>(orDefault(ports, 443)));
    case constant::sniffer::Type::HTTP:
      return SnifferPtr(std::make_shared<httpSniffer>(orDefault(ports, 80)));
    case constant::sniffer::Type::QUIC:
      return SnifferPtr(std::make_shared<quicSniffer>(orDefault(ports, 443)));
  }
  return Fail(kUnsupportedSniffer);
}

}  // namespace drovane::sniffer
