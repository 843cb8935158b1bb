/*
 * Converts SOCKS5 addresses between wire bytes, text and IP values, runs both sides of the
 * handshake over a stream and frames UDP datagrams. The wire form is the common currency: text and
 * socket addresses are turned into it, and the handshakes and the datagram functions copy it as it
 * stands. Stream reads ask for exactly the bytes that the fields so far announce, so data that
 * follows a handshake stays in the stream for the caller. Reply codes travel as error values from
 * one lazily built table, which lets the code be found again in a wrapped error.
 */
#include "transport/socks5/socks5.h"

#include <array>
#include <charconv>
#include <mutex>

#include "common/netip/hostport.h"
#include "common/netip/hosttext.h"
#include "transport/internal/io.h"

namespace drovane::transport::socks5 {

namespace {

const Error kSocksVersionError = Error::New("SOCKS version error");
const Error kAuthFailed = Error::New("auth failed");
const Error kRejectedUserPass = Error::New("rejected username/password");
const Error kNeedAuth = Error::New("SOCKS need auth");
const Error kInsufficientLength = Error::New("insufficient length of packet");
const Error kReservedNotZero = Error::New("reserved fields should be zero");
const Error kFragmented = Error::New("discarding fragmented payload");
const Error kBadUDPHeader = Error::New("failed to read UDP header");
const Error kAddressInvalid = Error::New("address is invalid");

// Network order, high byte first: 01 bb gives 443.
std::uint16_t load_port(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The length of the address at the front of b from its type (and length
// byte); 0 when the type is unknown or the bytes are too few to tell.
std::size_t socks_addr_len(std::span<const std::uint8_t> b) noexcept {
  if (b.empty()) return 0;
  // The fixed sizes count the type byte, the IP and two port bytes: 1 + 4 + 2 = 7 and 1 + 16 + 2 =
  // 19.
  switch (b[0]) {
    case kAtypIPv4:
      return 7;
    case kAtypIPv6:
      return 19;
    case kAtypDomainName:
      // The 4 stands for type, length and the two port bytes, so "abc" gives 7. The result may run
      // past b: a length byte of 9 tells 13 however few bytes follow, so callers have to compare
      // it with what they hold.
      return b.size() < 2 ? 0 : std::size_t{b[1]} + 4;
    default:
      return 0;
  }
}

}  // namespace

std::size_t AddrLen(std::span<const std::uint8_t> b) noexcept { return socks_addr_len(b); }

// Each branch checks the size before it indexes, so a truncated address gives ":" rather than a
// read past the view. Bytes after the address are ignored.
std::string AddrString(std::span<const std::uint8_t> a) {
  if (a.empty()) return {};
  std::string host;
  std::uint16_t port = 0;
  switch (a[0]) {
    case kAtypIPv4:
      if (a.size() < 7) return ":";
      host = netip::Addr::From4({a[1], a[2], a[3], a[4]}).String();
      port = load_port(&a[5]);
      break;
    case kAtypIPv6: {
      if (a.size() < 19) return ":";
      std::array<std::uint8_t, 16> ip{};
      std::copy_n(a.begin() + 1, 16, ip.begin());
      host = netip::Addr::From16(ip).String();
      port = load_port(&a[17]);
      break;
    }
    case kAtypDomainName:
      if (a.size() < 2 || a.size() < std::size_t{a[1]} + 4) return ":";
      host.assign(reinterpret_cast<const char*>(&a[2]), a[1]);
      // The port follows the name: for "abc" it starts at index 2 + 3 = 5.
      port = load_port(&a[2 + a[1]]);
      break;
    default:
      return ":";
  }
  return netip::JoinHostPort(host, port);
}

std::string Addr::String() const { return AddrString(b_); }

// Asks for the exact size as well as the type, because an Addr can be built from arbitrary bytes
// and the indexing below depends on it.
std::optional<netip::AddrPort> Addr::UDPAddr() const {
  if (b_.size() == 7 && b_[0] == kAtypIPv4)
    return netip::AddrPort(netip::Addr::From4({b_[1], b_[2], b_[3], b_[4]}), load_port(&b_[5]));
  if (b_.size() == 19 && b_[0] == kAtypIPv6) {
    std::array<std::uint8_t, 16> ip{};
    std::copy_n(b_.begin() + 1, 16, ip.begin());
    return netip::AddrPort(netip::Addr::From16(ip), load_port(&b_[17]));
  }
  return std::nullopt;
}

namespace {

// One error value per reply code, made on first use.
struct ReplyErrors {
  std::once_flag once;
  std::array<Error, 256> errors;
  // The once flag lets several threads arrive at the first use together. The array is not written
  // again afterwards, so references into it stay good and can be read without a lock.
  const std::array<Error, 256>& get() {
    std::call_once(once, [this] {
      for (int i = 0; i < 256; ++i) errors[i] = Error::Sentinel(fmt::format("SOCKS error: {}", i));
    });
    return errors;
  }
};
ReplyErrors reply_errors;

}  // namespace

// The table has 256 entries, one for each value of the byte, so the index cannot go out of range.
const Error& ReplyError(std::uint8_t code) { return reply_errors.get()[code]; }

// Looks the error up by identity with is(), not by its text: a wrapped ReplyError is found, while
// another error that merely reads "SOCKS error: 3" is not.
std::optional<std::uint8_t> ReplyCode(const Error& e) {
  if (!e) return std::nullopt;
  const auto& all = reply_errors.get();
  for (int i = 0; i < 256; ++i)
    if (e.is(all[i])) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

Addr AddrFromStdAddrPort(const netip::Addr& ip, std::uint16_t port) {
  std::vector<std::uint8_t> b;
  if (ip.Is4()) {
    const auto v4 = ip.As4();
    b = {kAtypIPv4, v4[0], v4[1], v4[2], v4[3]};
  } else {
    const auto v6 = ip.As16();
    b.push_back(kAtypIPv6);
    b.insert(b.end(), v6.begin(), v6.end());
  }
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return Addr(b);
}

// Tries the host as an IP first and falls back to a name, so an IP literal does not end up as type
// 3 unless it carries a zone. An empty Addr is the one failure signal.
Addr ParseAddr(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return {};
  const auto parsed = netip::ParsePort(hp->port);
  if (!parsed) return {};
  const std::uint16_t port = *parsed;
  // Type 4 has no field for a zone, so a host with one goes on to the name form.
  if (auto ip = netip::Addr::Parse(hp->host); ip && ip->Zone().empty()) {
    const auto a = ip->Unmap();
    return AddrFromStdAddrPort(a.Is4() ? a : *ip, static_cast<std::uint16_t>(port));
  }
  // The length travels in one byte; 256 would wrap to 0 in the cast below.
  if (hp->host.size() > 255) return {};
  std::vector<std::uint8_t> b;
  b.reserve(hp->host.size() + 4);
  b.push_back(kAtypDomainName);
  b.push_back(static_cast<std::uint8_t>(hp->host.size()));
  b.insert(b.end(), hp->host.begin(), hp->host.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return Addr(b);
}

Addr ParseAddrToSocksAddr(const net::AddrPtr& addr) {
  if (!addr) return {};
  const auto network = addr->Network();
  if (network == "tcp" || network == "udp") {
    // An address without a valid IP and port is not an error here; it goes through its text
    // instead.
    if (auto ap = addr->AddrPort(); ap && ap->IsValid()) {
      // A socket may report an IPv4 peer or local address in mapped form; unmapping gives the
      // 7-byte type 1 address for it.
      const auto ip = ap->Addr().Unmap();
      return AddrFromStdAddrPort(ip.Is4() ? ip : ap->Addr().WithZone(""), ap->Port());
    }
  }
  return ParseAddr(addr->String());
}

// Reads the type first, then just as much as that type calls for, so no byte after the address is
// taken from the stream. The result is a view into buf and lasts until the caller writes there
// again.
Task<Result<std::span<std::uint8_t>>> ReadAddr(net::Conn& c, std::span<std::uint8_t> buf) {
  // Checked once up front: with 1 + 1 + 255 + 2 = 259 bytes, whatever length byte arrives fits
  // without another check.
  if (buf.size() < kMaxAddrLen) co_return Fail(kShortBuffer);
  if (auto s = co_await ReadFull(c, buf.first(1)); !s) co_return Fail(s.error());
  std::size_t n = 0;
  switch (buf[0]) {
    case kAtypIPv4:
      n = 7;
      break;
    case kAtypIPv6:
      n = 19;
      break;
    case kAtypDomainName:
      if (auto s = co_await ReadFull(c, buf.subspan(1, 1)); !s) co_return Fail(s.error());
      // For a length byte of 3, n is 7; two bytes are already in place, so five remain, the name
      // and the port.
      n = std::size_t{buf[1]} + 4;
      if (auto s = co_await ReadFull(c, buf.subspan(2, n - 2)); !s) co_return Fail(s.error());
      co_return buf.first(n);
    default:
      // The length of an unknown type cannot be told, so its bytes stay unread. ServerHandshake
      // recognises code 8 and answers with it.
      co_return Fail(ReplyError(8));
  }
  if (auto s = co_await ReadFull(c, buf.subspan(1, n - 1)); !s) co_return Fail(s.error());
  co_return buf.first(n);
}

Task<Result<Addr>> ReadAddr0(net::Conn& c) {
  std::array<std::uint8_t, kMaxAddrLen> buf{};
  auto a = co_await ReadAddr(c, buf);
  if (!a) co_return Fail(a.error());
  // Copies the bytes, as buf ends with this coroutine.
  co_return Addr(*a);
}

// Runs in lockstep: method offer, optional password exchange, then the request, each sent after
// the previous answer was read. c, target and user are held by reference or pointer, so they have
// to live until the task is done.
Task<Result<Addr>> ClientHandshake(net::Conn& c, const Addr& target, std::uint8_t command, const User* user) {
  // Offers a single method, 2 with credentials and 0 without.
  std::array<std::uint8_t, 3> hello{5, 1, static_cast<std::uint8_t>(user ? 2 : 0)};
  if (auto s = co_await WriteAll(c, hello); !s) co_return Fail(s.error());
  std::array<std::uint8_t, 2> choice{};
  if (auto s = co_await ReadFull(c, choice); !s) co_return Fail(s.error());
  if (choice[0] != 5) co_return Fail(kSocksVersionError);
  // The server's choice decides, not the offer: method 2 without credentials fails, and method 0
  // skips the password even when one was offered.
  if (choice[1] == 2) {
    if (!user) co_return Fail(kAuthFailed);
    // Their lengths travel in one byte each.
    if (user->username.size() > 255 || user->password.size() > 255) co_return Fail(kAuthFailed);
    // Sub-negotiation version, then each text behind its length: "alice" and "secret" make 3 + 5 +
    // 6 = 14 bytes.
    std::vector<std::uint8_t> req;
    req.reserve(3 + user->username.size() + user->password.size());
    req.push_back(1);
    req.push_back(static_cast<std::uint8_t>(user->username.size()));
    req.insert(req.end(), user->username.begin(), user->username.end());
    req.push_back(static_cast<std::uint8_t>(user->password.size()));
    req.insert(req.end(), user->password.begin(), user->password.end());
    if (auto s = co_await WriteAll(c, req); !s) co_return Fail(s.error());
    std::array<std::uint8_t, 2> status{};
    if (auto s = co_await ReadFull(c, status); !s) co_return Fail(s.error());
    if (status[1] != 0) co_return Fail(kRejectedUserPass);
  } else if (choice[1] != 0) {
    co_return Fail(kNeedAuth);
  }
  std::vector<std::uint8_t> req{5, command, 0};
  req.insert(req.end(), target.Bytes().begin(), target.Bytes().end());
  if (auto s = co_await WriteAll(c, req); !s) co_return Fail(s.error());
  std::array<std::uint8_t, 3> reply{};
  if (auto s = co_await ReadFull(c, reply); !s) co_return Fail(s.error());
  // A refusal still carries a bound address, which nobody needs.
  if (reply[1] != 0) co_return Fail(ReplyError(reply[1]));
  // The bound address has to be read even by callers that ignore it, so that the stream then
  // stands at the first byte of the relayed data.
  co_return co_await ReadAddr0(c);
}

namespace {

// A refusal of a request: the code and an unset IPv4 bound address.
Task<void> refuseRequest(net::Conn& c, std::uint8_t code) {
  // The outcome of the write is dropped, since the request fails either way.
  const std::array<std::uint8_t, 10> reply{5, code, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  (void)co_await WriteAll(c, reply);
}

// The user name and password sub-negotiation, after the password method
// was chosen: the user name once verified. A coroutine of its own, so that
// the handshake's frame, which every connection allocates, stays small.
Task<Result<std::string>> serverAuth(net::Conn& c, const auth::AuthenticatorPtr& au, std::span<std::uint8_t> buf) {
  // Static storage keeps the answer out of the coroutine frame and valid while a write is pending.
  static constexpr std::array<std::uint8_t, 2> kAuthRefused{1, 1};
  if (auto s = co_await ReadFull(c, buf.first(2)); !s) co_return Fail(s.error());
  const std::size_t ulen = buf[1];
  if (ulen == 0) {
    (void)co_await WriteAll(c, kAuthRefused);
    co_return Fail(kAuthFailed);
  }
  // Fetches the name and the password's length byte in one read: for a 5-byte name, buf[0] to
  // buf[4] hold the name and buf[5] the length. This overwrites the two bytes read before, so ulen
  // was saved first. At most 256 bytes are needed.
  if (auto s = co_await ReadFull(c, buf.first(ulen + 1)); !s) co_return Fail(s.error());
  // Copied out now, because the password is read into the same buffer.
  std::string user(reinterpret_cast<const char*>(buf.data()), ulen);
  const std::size_t plen = buf[ulen];
  if (plen == 0) {
    (void)co_await WriteAll(c, kAuthRefused);
    co_return Fail(kAuthFailed);
  }
  if (auto s = co_await ReadFull(c, buf.first(plen)); !s) co_return Fail(s.error());
  std::string pass(reinterpret_cast<const char*>(buf.data()), plen);
  // An empty name or password was turned away above, so the authenticator is not asked about
  // either.
  if (!au->Verify(user, pass)) {
    (void)co_await WriteAll(c, kAuthRefused);
    co_return Fail(kAuthFailed);
  }
  static constexpr std::array<std::uint8_t, 2> kAuthOk{1, 0};
  if (auto s = co_await WriteAll(c, kAuthOk); !s) co_return Fail(s.error());
  co_return user;
}

// The greeting, its answer and, when the password method is chosen, the
// sub-negotiation: the user name (empty without one).
Task<Result<std::string>> serverGreeting(net::Conn& c, const auth::AuthenticatorPtr& authenticator,
                                         std::span<std::uint8_t> buf) {
  if (auto s = co_await ReadFull(c, buf.first(2)); !s) co_return Fail(s.error());
  const std::size_t nmethods = buf[1];
  // The method list overwrites the two greeting bytes; the count has been saved by then.
  if (auto s = co_await ReadFull(c, buf.first(nmethods)); !s) co_return Fail(s.error());
  auth::AuthenticatorPtr au = authenticator;
  // Without an authenticator, a client offering nothing but the password method is still served,
  // with whatever non-empty credentials it sends. One offering both 0 and 2 gets no
  // authentication. When an authenticator is given, the offered list plays no part in the choice.
  if (!au && nmethods == 1 && buf[0] == 2) au = auth::AlwaysValid();

  static constexpr std::array<std::uint8_t, 2> kChoosePassword{5, 2};
  static constexpr std::array<std::uint8_t, 2> kChooseNone{5, 0};
  const auto& choice = au ? kChoosePassword : kChooseNone;
  if (auto s = co_await WriteAll(c, choice); !s) co_return Fail(s.error());
  if (!au) co_return std::string();
  co_return co_await serverAuth(c, au, buf);
}

}  // namespace

// On success the reply has already been sent when this returns, so the caller cannot report a
// later connection failure through a SOCKS reply code. Closing the connection after a failure is
// left to the caller.
Task<Result<ServerRequest>> ServerHandshake(net::Conn& c, auth::AuthenticatorPtr authenticator) {
  ServerRequest out;
  // Room for the longest request address, and later for the reply: three
  // bytes and the bound address.
  std::array<std::uint8_t, 3 + kMaxAddrLen> buf{};
  // The steps apart and few awaits here: each keeps room of its own in the
  // frame, which every connection allocates.
  auto user = co_await serverGreeting(c, authenticator, buf);
  if (!user) co_return Fail(user.error());
  out.user = std::move(*user);

  if (auto s = co_await ReadFull(c, std::span(buf).first(3)); !s) co_return Fail(s.error());
  // Saved before ReadAddr, which fills the same buffer from its start.
  out.command = buf[1];
  Error failed;
  // The code a refused request is answered with; 0: closed unanswered.
  std::uint8_t refusal = 0;
  std::size_t reply_len = 0;
  auto target = co_await ReadAddr(c, buf);
  if (!target) {
    // An address type we do not know: the rest cannot be read, but the
    // client learns why before the close.
    failed = target.error();
    // A stream error carries no reply code, so refusal stays 0 and the client gets no answer.
    if (ReplyCode(failed) == 8) refusal = 8;
  } else {
    // A copy, because target is a view into buf and the reply is written over it.
    out.target = Addr(*target);
    const bool named = (*target)[0] == kAtypDomainName;
    const std::string_view name =
        named ? std::string_view(reinterpret_cast<const char*>(target->data() + 2), (*target)[1]) : std::string_view();
    Addr local;
    // A name that is empty or holds bytes no host name has.
    if (named && (name.empty() || !netip::HostTextAllowed(name))) {
      refusal = 1;
    } else if (out.command != kCmdConnect && out.command != kCmdUDPAssociate) {
      refusal = 7;
    } else if (local = ParseAddrToSocksAddr(c.LocalAddr()); local.empty()) {
      refusal = 1;
    } else {
      // The reply is built in the request's buffer, which is read no more.
      const auto bound = local.Bytes();
      buf[0] = 5;
      buf[1] = 0;
      buf[2] = 0;
      std::copy(bound.begin(), bound.end(), buf.begin() + 3);
      // 10 bytes for an IPv4 bound address, 22 for IPv6.
      reply_len = 3 + bound.size();
    }
    if (refusal != 0) failed = ReplyError(refusal);
  }
  if (failed) {
    if (refusal != 0) co_await refuseRequest(c, refusal);
    co_return Fail(failed);
  }
  if (auto s = co_await WriteAll(c, std::span(buf).first(reply_len)); !s) co_return Fail(s.error());
  co_return out;
}

// The results are views into packet, which the caller must keep alive while using them. Failure is
// reported in err rather than by a Result, so the payload can still be handed back with it.
UDPPacket DecodeUDPPacket(std::span<const std::uint8_t> packet) {
  UDPPacket out;
  // Three header bytes plus two of the address, the least from which a name's length can be told.
  if (packet.size() < 5) {
    out.err = kInsufficientLength;
    return out;
  }
  if (packet[0] != 0 || packet[1] != 0) {
    out.err = kReservedNotZero;
    return out;
  }
  if (packet[2] != 0) {
    out.err = kFragmented;
    return out;
  }
  const auto rest = packet.subspan(3);
  const std::size_t n = socks_addr_len(rest);
  // An address that ends exactly at the end of the datagram is fine and leaves an empty payload.
  if (n == 0 || n > rest.size()) {
    out.err = kBadUDPHeader;
    // When the address cannot be read, the payload is all that follows the first three bytes and
    // target stays empty.
    out.payload = rest;
    return out;
  }
  out.target = rest.first(n);
  out.payload = rest.subspan(n);
  return out;
}

Result<std::vector<std::uint8_t>> EncodeUDPPacket(const Addr& target, std::span<const std::uint8_t> payload) {
  if (target.empty()) return Fail(kAddressInvalid);
  std::vector<std::uint8_t> out;
  // One allocation: abc:53 with "hi" takes 3 + 7 + 2 = 12 bytes.
  out.reserve(3 + target.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), target.Bytes().begin(), target.Bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Status PrependUDPHeader(buf::Buffer& b, const Addr& target) {
  if (target.empty()) return Fail(kAddressInvalid);
  // Checked before the buffer is touched, so a refusal leaves it as it was.
  if (b.FrontHeadroom() < 3 + target.size()) return Fail(kShortBuffer);
  auto h = b.ExtendHeader(3 + target.size());
  // Two reserved bytes and the fragment number, the three values DecodeUDPPacket insists on.
  h[0] = h[1] = h[2] = 0;
  std::copy(target.Bytes().begin(), target.Bytes().end(), h.begin() + 3);
  return {};
}

}  // namespace drovane::transport::socks5
