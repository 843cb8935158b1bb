/*
 * Performs both ends of the SOCKS4 and SOCKS4a connect handshake on an open connection. The server
 * reads a fixed 8-byte head, the user id and, for a marker address, a host name, then answers and
 * returns the destination as host:port text. The client builds its whole request before sending it
 * and then waits for the 8-byte reply. Neither end reads past the handshake, so the tunnelled
 * stream can start on the same connection right after it.
 */
#include "transport/socks4/socks4.h"

#include <array>
#include <vector>

#include "common/netip/hostport.h"
#include "common/netip/hosttext.h"
#include "common/netip/netip.h"
#include "transport/internal/io.h"

namespace drovane::transport::socks4 {

namespace {

const Error kVersionMismatch = Error::New("version code mismatched");
const Error kCommandNotSupported = Error::New("command not supported");
const Error kDataTooLong = Error::New("readUntilNull: data too long");
const Error kUserIdMismatch =
    Error::New("request rejected because the client program and identd report different user-ids");
const Error kNameTooLong = Error::New("socks4a: domain name longer than 255 bytes");
const Error kBadName = Error::New("socks4a: invalid domain name");
const Error kNeedIPv4 = Error::New("socks4: destination is not an IPv4 address");
const Error kFieldTooLong = Error::New("socks4: user id or name longer than 255 bytes");

// The terminator is tested before the size, so 256 bytes and a zero still pass and a 257th byte
// fails.
constexpr std::size_t kMaxField = 256;

// A field up to its zero byte, at most kMaxField bytes. One byte per read:
// what follows the terminator belongs to the caller.
Task<Result<std::string>> read_until_null(net::Conn& c) {
  std::string out;
  std::array<std::uint8_t, 1> b{};
  for (;;) {
    if (auto s = co_await ReadFull(c, b); !s) co_return Fail(s.error());
    if (b[0] == 0) co_return out;
    if (out.size() == kMaxField) co_return Fail(kDataTooLong);
    out.push_back(static_cast<char>(b[0]));
  }
}

bool is_socks4a_marker(const std::uint8_t* ip) noexcept { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }

}  // namespace

Task<Result<ServerRequest>> ServerHandshake(net::Conn& c, auth::AuthenticatorPtr authenticator) {
  std::array<std::uint8_t, 8> req{};
  if (auto s = co_await ReadFull(c, req); !s) co_return Fail(s.error());
  if (req[0] != 4) co_return Fail(kVersionMismatch);
  // A wrong version or command ends the handshake without a reply.
  if (req[1] != kCmdConnect) co_return Fail(kCommandNotSupported);
  ServerRequest out;
  out.command = req[1];
  auto user = co_await read_until_null(c);
  if (!user) co_return Fail(user.error());
  out.user = std::move(*user);
  std::string name;
  if (is_socks4a_marker(&req[4])) {
    auto n = co_await read_until_null(c);
    if (!n) co_return Fail(n.error());
    // The tunnel takes the destination as a SOCKS address, whose length
    // byte holds at most 255.
    if (n->size() > 255) co_return Fail(kNameTooLong);
    if (!netip::HostTextAllowed(*n)) {
      const std::array<std::uint8_t, 8> refused{0, kRejected, req[2], req[3], req[4], req[5], req[6], req[7]};
      (void)co_await WriteAll(c, refused);
      co_return Fail(kBadName);
    }
    name = std::move(*n);
  }
  // The port is big-endian: bytes 0x01 and 0xBB give 256 + 187 = 443.
  const std::uint16_t port = static_cast<std::uint16_t>(req[2] << 8 | req[3]);
  const std::string host = name.empty() ? netip::Addr::From4({req[4], req[5], req[6], req[7]}).String() : name;
  out.address = netip::JoinHostPort(host, port);

  Error err;
  std::uint8_t status = kGranted;
  // Without an authenticator every user id is accepted. The password is empty because the request
  // has no field for one.
  if (authenticator && !authenticator->Verify(out.user, "")) {
    status = kIdentdMismatch;
    err = kUserIdMismatch;
  }
  std::array<std::uint8_t, 8> reply{0, status, req[2], req[3], req[4], req[5], req[6], req[7]};
  auto w = co_await WriteAll(c, reply);
  // The refusal wins over a failed write, so the caller learns why the request was turned down
  // even if the reply never left.
  if (err) co_return Fail(err);
  if (!w) co_return Fail(w.error());
  co_return out;
}

Task<Status> ClientHandshake(net::Conn& c, std::string_view host, std::uint16_t port, std::string_view user,
                             bool socks4a) {
  std::vector<std::uint8_t> req{4, kCmdConnect, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  auto ip = netip::Addr::Parse(host);
  const bool by_name = !ip || !ip->Unmap().Is4();
  if (by_name && !socks4a) co_return Fail(kNeedIPv4);
  // Both checks run before anything is written, so a failure here leaves the connection untouched.
  if (user.size() > 255 || (by_name && host.size() > 255)) co_return Fail(kFieldTooLong);
  if (by_name) {
    req.insert(req.end(), {0, 0, 0, 1});
  } else {
    const auto v4 = ip->Unmap().As4();
    req.insert(req.end(), v4.begin(), v4.end());
  }
  req.insert(req.end(), user.begin(), user.end());
  req.push_back(0);
  if (by_name) {
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(0);
  }
  if (auto s = co_await WriteAll(c, req); !s) co_return s;
  std::array<std::uint8_t, 8> reply{};
  if (auto s = co_await ReadFull(c, reply); !s) co_return s;
  // Only the status byte decides; the other seven are read to clear them from the stream and then
  // ignored.
  if (reply[1] != kGranted) co_return Fail(Errorf("SOCKS4 request rejected: {}", reply[1]));
  co_return Status{};
}

}  // namespace drovane::transport::socks4
