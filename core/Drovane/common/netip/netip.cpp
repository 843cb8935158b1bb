/*
 * Parses, prints, compares and hashes IP addresses, address-and-port pairs and prefixes. An Addr
 * keeps 16 bytes, with IPv4 stored in the mapped ::ffff: form, and family_ (4, 6, or 0 when unset)
 * tells the two kinds apart. Addr::Parse picks the IPv4 or IPv6 parser; AddrPort::Parse and
 * Prefix::Parse cut off the port or bit count and pass the rest to it. Parse failures are returned
 * as Error values, while MustParse and As4 throw.
 */
#include "common/netip/netip.h"

#include <charconv>
#include <stdexcept>

#include "common/netip/hostport.h"

namespace drovane::netip {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // The lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, and those above 0xF4
  // only values past U+10FFFF, so neither is accepted.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms (E0 80 80 decodes to 0),
  // surrogates, and values past the end of Unicode (F4 90 80 80 decodes to 0x110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// A double-quoted text with control and invalid bytes escaped, so that
// whatever the input held is printed safely in an error text.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t n = utf8_len(s, i); n != 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      // Only this one byte is escaped; decoding resumes at the next, so a valid sequence after a
      // stray byte is still printed whole.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// has_at is separate from at, so that an empty rest of the input can still be reported, as (at
// "").
Error parse_error(std::string_view in, std::string_view msg, std::string_view at = {}, bool has_at = false) {
  if (has_at) {
    return Error::New(fmt::format("ParseAddr({}): {} (at {})", quote(in), msg, quote(at)));
  }
  return Error::New(fmt::format("ParseAddr({}): {}", quote(in), msg));
}

Error parse_error_at(std::string_view in, std::string_view msg, std::string_view at) {
  return parse_error(in, msg, at, true);
}

// Parses the dotted quad in[off, end) into out; errors name the whole input.
Error parse_ipv4_fields(std::string_view in, std::size_t off, std::size_t end, std::uint8_t* out) {
  const std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A field may be "0", but no digit may follow that zero: "01" is refused.
      if (digits == 1 && val == 0) return parse_error(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val never passes 2559 and a long run of digits cannot
      // overflow.
      if (val > 255) return parse_error(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // A dot that comes first, last or right after another dot leaves a field without digits.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return parse_error_at(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // Three dots already stand in the text, so this fourth one would start a fifth field.
      if (pos == 3) return parse_error(in, "IPv4 address too long");
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return parse_error_at(in, "unexpected character", s.substr(i));
    }
  }
  // pos counts the dots: "1.2.3" ends with 2. Empty input is refused here too, with 0.
  if (pos < 3) return parse_error(in, "IPv4 address too short");
  out[3] = static_cast<std::uint8_t>(val);
  // A default Error tests false, which the callers take as success.
  return {};
}

Result<Addr> parse_ipv4(std::string_view in) {
  std::array<std::uint8_t, 4> b{};
  if (Error e = parse_ipv4_fields(in, 0, in.size(), b.data())) return Fail(e);
  return Addr::From4(b);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Addr> parse_ipv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The cut is at the first '%', so any later one belongs to the zone.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(parse_error(in, "zone must be a non-empty string"));
  }

  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }

  // i is the next byte to write; a hex group advances it by 2 and an embedded IPv4 address by 4.
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = hex_value(s[off]);
      if (h < 0) break;
      // Reached at a fifth hex digit, before it is shifted in, so acc stays within 16 bits.
      if (off > 3) return Fail(parse_error_at(in, "each group must have 4 or less digits", s));
      acc = (acc << 4) | static_cast<std::uint32_t>(h);
    }
    if (off == 0) return Fail(parse_error_at(in, "each colon-separated field must have at least one digit", s));

    // The digits before the dot were read as hex, so acc is dropped and the dotted quad is parsed
    // again from the start of s.
    if (off < s.size() && s[off] == '.') {
      // Without a "::" the quad must fill bytes 12 to 15, so exactly six groups have to come
      // before it.
      if (ellipsis < 0 && i != 12) {
        return Fail(parse_error_at(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(parse_error_at(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      const std::size_t end = in.size() - (zone.empty() ? 0 : zone.size() + 1);
      if (Error e = parse_ipv4_fields(in, end - s.size(), end, ip.data() + i)) return Fail(e);
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(parse_error_at(in, "unexpected character, want colon", s));
    // Refuses a single colon at the end, as in "1:", and makes sure that s[0] exists once this
    // colon is removed.
    if (s.size() == 1) return Fail(parse_error_at(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(parse_error_at(in, "multiple :: in address", s));
      // Remembers where the zeros go; the groups that follow are written straight on and moved
      // later.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  // Text is left over when all 16 bytes were filled first, as with a ninth group.
  if (!s.empty()) return Fail(parse_error_at(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return Fail(parse_error(in, "address string too short"));
    const int n = 16 - i;
    // Moves the bytes written after the "::" to the end, then clears the gap. For "1::2", i is 4,
    // ellipsis 2 and n 12: bytes 2 and 3 go to 14 and 15, and bytes 2 to 13 become zero. Going
    // from the top down keeps overlapping bytes from being overwritten before they are moved.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // Eight groups are already there, as in "1:2:3:4:5:6:7::8", so the "::" would stand for
    // nothing.
    return Fail(parse_error(in, "the :: must expand to at least one field of zeros"));
  }
  return Addr::From16(ip).WithZone(zone);
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Takes the first byte as the highest, so the value does not depend on the machine's byte order.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::size_t mix(std::size_t h, std::uint64_t v) {
  // 64-bit finaliser (splitmix) folded into the running value.
  v += 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(h ^ (v ^ (v >> 31)));
}

}  // namespace

// ---- Addr ----

Addr Addr::From4(const std::array<std::uint8_t, 4>& b) noexcept {
  Addr a;
  a.ip_[10] = 0xFF;
  a.ip_[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a.ip_[12 + i] = b[i];
  a.family_ = 4;
  return a;
}

Addr Addr::From16(const std::array<std::uint8_t, 16>& b) noexcept {
  Addr a;
  a.ip_ = b;
  a.family_ = 6;
  return a;
}

Addr Addr::IPv4Unspecified() noexcept { return From4({0, 0, 0, 0}); }
Addr Addr::IPv6Unspecified() noexcept { return From16({}); }
Addr Addr::IPv6Loopback() noexcept {
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

Result<Addr> Addr::Parse(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': return parse_ipv4(s);
      case ':': return parse_ipv6(s);
      case '%':
        // A zone with no address in front of it.
        return Fail(parse_error(s, "missing IPv6 address"));
      default: break;
    }
  }
  return Fail(parse_error(s, "unable to parse IP"));
}

Addr Addr::MustParse(std::string_view s) {
  auto r = Parse(s);
  // Bad text throws, so this suits only addresses known to be valid, such as constants.
  if (!r) throw std::invalid_argument(r.error().text());
  return std::move(*r);
}

int Addr::BitLen() const noexcept {
  switch (family_) {
    case 4: return 32;
    case 6: return 128;
    default: return 0;
  }
}

bool Addr::Is4In6() const noexcept {
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip_[i] != 0) return false;
  }
  return ip_[10] == 0xFF && ip_[11] == 0xFF;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  // The bytes already have the IPv4 layout, so only the family changes. Building a new Addr leaves
  // any zone behind.
  Addr a;
  a.ip_ = ip_;
  a.family_ = 4;
  return a;
}

Addr Addr::WithZone(std::string_view zone) const {
  // Only IPv6 carries a zone; other addresses come back unchanged. An empty zone removes the one
  // that was set.
  if (family_ != 6) return *this;
  Addr a = *this;
  a.zone_.assign(zone);
  return a;
}

std::array<std::uint8_t, 4> Addr::As4() const {
  // Both forms keep the IPv4 bytes at 12 to 15. Any other address, an unset one included, throws.
  if (family_ == 4 || Is4In6()) return {ip_[12], ip_[13], ip_[14], ip_[15]};
  throw std::logic_error("As4 called on an address that is not IPv4");
}

bool Addr::IsLoopback() const noexcept {
  const Addr a = Unmap();
  if (a.family_ == 4) return a.ip_[12] == 127;
  if (a.family_ == 6) return a.ip_ == IPv6Loopback().ip_;
  return false;
}

bool Addr::IsLinkLocalUnicast() const noexcept {
  const Addr a = Unmap();
  if (a.family_ == 4) return a.ip_[12] == 169 && a.ip_[13] == 254;
  // The mask keeps the top two bits of the second byte, which covers fe80:: up to febf::.
  if (a.family_ == 6) return a.ip_[0] == 0xFE && (a.ip_[1] & 0xC0) == 0x80;
  return false;
}

bool Addr::IsMulticast() const noexcept {
  const Addr a = Unmap();
  // Matches a first octet from 224 to 239.
  if (a.family_ == 4) return (a.ip_[12] & 0xF0) == 0xE0;
  if (a.family_ == 6) return a.ip_[0] == 0xFF;
  return false;
}

bool Addr::IsPrivate() const noexcept {
  const Addr a = Unmap();
  if (a.family_ == 4) {
    // The mask on the second octet takes in 172.16 to 172.31, as 31 & 0xF0 is still 16.
    return a.ip_[12] == 10 || (a.ip_[12] == 172 && (a.ip_[13] & 0xF0) == 16) ||
           (a.ip_[12] == 192 && a.ip_[13] == 168);
  }
  // Ignoring the lowest bit accepts both 0xFC and 0xFD as the first byte.
  if (a.family_ == 6) return (a.ip_[0] & 0xFE) == 0xFC;
  return false;
}

// Unlike the checks above, this one does not unmap the address first.
bool Addr::IsUnspecified() const noexcept { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

namespace {

// The dotted quad of the last four bytes, written into out (16 bytes at
// least); returns its end. Every connection's event and log line writes
// addresses: this spares a format string's parse.
char* dotted_quad(const std::array<std::uint8_t, 16>& ip, char* out) {
  for (int i = 12; i < 16; ++i) {
    unsigned v = ip[static_cast<std::size_t>(i)];
    if (i > 12) *out++ = '.';
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    // The test is on the whole value, so 105 keeps its inner zero while 5 gets no leading one.
    if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
    *out++ = static_cast<char>('0' + v % 10);
  }
  return out;
}

}  // namespace

std::string Addr::String() const {
  if (family_ == 0) return "invalid IP";
  char quad[16];
  // The end pointer sets the length, as quad has no terminating zero.
  if (family_ == 4) return std::string(quad, dotted_quad(ip_, quad));

  std::string out;
  out.reserve(46 + zone_.size());
  if (Is4In6()) {
    out = "::ffff:";
    out.append(quad, dotted_quad(ip_, quad));
  } else {
    // The longest run of two or more zero groups (the first of equals) becomes "::".
    int best_start = -1, best_len = 0;
    for (int g = 0; g < 8;) {
      if (ip_[2 * g] == 0 && ip_[2 * g + 1] == 0) {
        int end = g;
        while (end < 8 && ip_[2 * end] == 0 && ip_[2 * end + 1] == 0) ++end;
        // The strict comparison keeps the first of equal runs: 1:0:0:2:0:0:3:4 becomes
        // 1::2:0:0:3:4. A single zero group is written as 0.
        if (end - g >= 2 && end - g > best_len) best_start = g, best_len = end - g;
        g = end;
      } else {
        ++g;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == best_start) {
        out += "::";
        // One less than the run, because the loop's own step adds the last group.
        g += best_len - 1;
        continue;
      }
      // No colon goes before the first group or right after "::", which brings its own. For
      // fe80::1 the run covers groups 1 to 6, and group 7 follows it directly.
      if (g > 0 && !(best_start >= 0 && g == best_start + best_len)) out.push_back(':');
      fmt::format_to(std::back_inserter(out), "{:x}", (ip_[2 * g] << 8) | ip_[2 * g + 1]);
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

int Addr::Compare(const Addr& o) const noexcept {
  // Width decides first, so unset addresses sort before IPv4 and IPv4 before IPv6, whatever the
  // bytes are.
  if (int a = BitLen(), b = o.BitLen(); a != b) return a < b ? -1 : 1;
  // The highest byte comes first in ip_, so comparing memory gives numeric order. The zone only
  // breaks ties.
  if (int c = std::memcmp(ip_.data(), o.ip_.data(), ip_.size()); c != 0) return c < 0 ? -1 : 1;
  if (int c = zone_.compare(o.zone_); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

std::size_t Addr::Hash() const noexcept {
  // Starting from the family gives an IPv4 address and its mapped IPv6 form different inputs, as
  // their bytes are the same.
  std::size_t h = family_;
  h = mix(h, load64(ip_.data()));
  h = mix(h, load64(ip_.data() + 8));
  if (!zone_.empty()) h = mix(h, std::hash<std::string_view>{}(zone_));
  return h;
}

// ---- AddrPort ----

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  // An unbracketed "::1:80" is cut into "::1" and "80" here; the bracket check further down then
  // refuses it.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New("not an ip:port"));
  std::string_view ip = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return Fail(Error::New("no IP"));
  if (port.empty()) return Fail(Error::New("no port"));
  bool bracketed = false;
  if (ip.front() == '[') {
    // The size check covers "[:80", where the address part is a lone '['.
    if (ip.size() < 2 || ip.back() != ']') return Fail(Error::New("missing ]"));
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }

  std::uint16_t p = 0;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 10);
  // Both checks are needed: a value above 65535 sets ec, while "80x" parses as 80 and only shows
  // by where ptr stopped.
  if (ec != std::errc() || ptr != port.data() + port.size()) {
    return Fail(Error::New(fmt::format("invalid port {} parsing {}", quote(port), quote(s))));
  }

  auto addr = Addr::Parse(ip);
  if (!addr) return Fail(addr.error());
  if (bracketed && addr->Is4()) {
    return Fail(
        Error::New(fmt::format("invalid ip:port {}, square brackets can only be used with IPv6 addresses", quote(s))));
  }
  if (!bracketed && addr->Is6()) {
    return Fail(
        Error::New(fmt::format("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets", quote(s))));
  }
  return AddrPort(std::move(*addr), p);
}

std::string AddrPort::String() const {
  if (!ip_.IsValid()) return "invalid AddrPort";
  return JoinHostPort(ip_.String(), port_);
}

std::size_t AddrPort::Hash() const noexcept { return mix(ip_.Hash(), port_); }

// ---- Prefix ----

Prefix::Prefix(netip::Addr ip, int bits) {
  // A bad address or length is not reported: the fields keep their defaults. Callers that need an
  // error check the range first, as Parse does.
  if (ip.IsValid() && bits >= 0 && bits <= ip.BitLen()) {
    ip_ = ip.WithZone({});
    bits_ = bits;
  }
}

Result<Prefix> Prefix::Parse(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Fail(Error::New(fmt::format("ParsePrefix({}): {}", quote(s), msg)));
  };
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = Addr::Parse(s.substr(0, slash));
  if (!ip) return fail(ip.error().text());
  // The constructor would drop the zone silently, so it is refused here.
  if (!ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  const std::string_view bits_text = s.substr(slash + 1);
  // Only plain decimal: no sign, no leading zeros.
  const bool well_formed =
      !bits_text.empty() && (bits_text.size() == 1 || (bits_text[0] >= '1' && bits_text[0] <= '9'));
  int bits = 0;
  // from_chars alone would take "-1" and "08", which well_formed rules out. A lone "-" passes
  // well_formed but fails here.
  const auto [ptr, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits, 10);
  if (!well_formed || ec != std::errc() || ptr != bits_text.data() + bits_text.size()) {
    return fail(fmt::format("bad bits after slash: {}", quote(bits_text)));
  }
  if (bits < 0 || bits > ip->BitLen()) {
    return fail("prefix length out of range");
  }
  return Prefix(std::move(*ip), bits);
}

bool Prefix::Contains(const netip::Addr& ip) const noexcept {
  if (!IsValid() || !ip.Zone().empty()) return false;
  if (ip.BitLen() != ip_.BitLen()) return false;
  const auto a = ip.As16();
  const auto b = ip_.As16();
  const int base = ip_.Is4() ? 96 : 0;  // IPv4 bytes sit at the end of the 16-byte form
  const int total = base + bits_;
  for (int bit = base; bit < total;) {
    const int byte = bit / 8;
    if (total - bit >= 8) {
      if (a[byte] != b[byte]) return false;
      bit += 8;
    } else {
      // Fewer than 8 bits are left, so only the top ones count. For an IPv4 /12, byte 12 is
      // compared whole, then 4 bits remain and the mask is 0xF0.
      const auto mask = static_cast<std::uint8_t>(0xFF << (8 - (total - bit)));
      return (a[byte] & mask) == (b[byte] & mask);
    }
  }
  // A length of 0 skips the loop, so the prefix holds every address of its family that has no
  // zone.
  return true;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto b = ip_.As16();
  const int base = ip_.Is4() ? 96 : 0;
  const int keep = base + bits_;
  for (int byte = 0; byte < 16; ++byte) {
    const int first_bit = byte * 8;
    if (first_bit >= keep) {
      if (byte >= base / 8) b[byte] = 0;
    } else if (first_bit + 8 > keep) {
      b[byte] &= static_cast<std::uint8_t>(0xFF << (first_bit + 8 - keep));
    }
  }
  if (ip_.Is4()) return Prefix(netip::Addr::From4({b[12], b[13], b[14], b[15]}), bits_);
  return Prefix(netip::Addr::From16(b), bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", ip_.String(), bits_);
}

std::size_t Prefix::Hash() const noexcept { return mix(ip_.Hash(), static_cast<std::uint64_t>(bits_ + 1)); }

}  // namespace drovane::netip
