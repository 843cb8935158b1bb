/*
 * Checks the SOCKS5 codec in three layers: address conversions and UDP framing as pure byte
 * tables, then the handshakes over loopback TCP pairs. Expected wire bytes are written as hex, cut
 * into string pieces along the fields. In the handshake tests the server side runs as a task on
 * the fixture's executor while the client side is run to completion, and the server's result is
 * awaited afterwards. One test plays both real sides against each other; the others script one
 * side by hand so that the exact bytes of the opposite side can be checked.
 */
#include "transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "common/utils/hex.h"

namespace drovane::transport::socks5 {
namespace {

using kalvento::testing::Bytes;
using kalvento::testing::Go;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;
using kalvento::testing::Text;

std::vector<std::uint8_t> unhex(std::string_view h) { return utils::HexDecode(h).value(); }

std::string hex(std::span<const std::uint8_t> b) { return utils::HexEncode(b); }

// Raw bytes in a string, NULs included, so that pieces of a request can be joined with +.
std::string unhex_text(std::string_view h) { return Text(unhex(h)); }

TEST(Socks5Addr, ParseAddrTable) {
  const std::string long_name(255, 'a');
  const struct {
    std::string text;
    std::string want;  // hex; empty for none
    std::string back;  // String() of the result
  } cases[] = {
      {"1.2.3.4:80", "01010203040050", "1.2.3.4:80"},
      {"[::1]:443", "04" + std::string(30, '0') + "01" "01bb", "[::1]:443"},
      {"[::ffff:10.0.0.1]:53", "010a0000010035", "10.0.0.1:53"},
      {"abc:53", "0303616263" "0035", "abc:53"},
      {long_name + ":1", "03ff" + hex(Bytes(long_name)) + "0001", long_name + ":1"},
      {std::string(256, 'a') + ":1", "", ""},
      {"abc:65536", "", ""},
      {"abc:-1", "", ""},
      {"abc:", "", ""},
      {"abc", "", ""},
      {"1.2.3.4:65535", "0101020304ffff", "1.2.3.4:65535"},
  };
  for (const auto& c : cases) {
    // Shortened, as two of the rows hold names of 255 and 256 bytes.
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto a = ParseAddr(c.text);
    EXPECT_EQ(hex(a.Bytes()), c.want);
    EXPECT_EQ(a.String(), c.back);
  }
}

TEST(Socks5Addr, StdAddrPortAndForms) {
  // Unlike ParseAddr, this conversion keeps a mapped address as type 4, hence 19 bytes.
  auto mapped = AddrFromStdAddrPort(netip::Addr::MustParse("::ffff:1.2.3.4"), 80);
  EXPECT_EQ(mapped.size(), 19u);
  EXPECT_EQ(mapped.Bytes()[0], kAtypIPv6);
  // An unset address also takes the type 4 form.
  EXPECT_EQ(AddrFromStdAddrPort(netip::Addr(), 1).Bytes().size(), 19u);
  EXPECT_EQ(AddrFromStdAddrPort(netip::Addr::MustParse("1.2.3.4"), 80), ParseAddr("1.2.3.4:80"));

  auto six = ParseAddr("[2001:db8::1]:8080");
  ASSERT_TRUE(six.UDPAddr());
  EXPECT_EQ(six.UDPAddr()->String(), "[2001:db8::1]:8080");
  // A name has no IP to give.
  EXPECT_FALSE(ParseAddr("abc:1").UDPAddr());
  EXPECT_FALSE(Addr().UDPAddr());
  EXPECT_EQ(Addr().String(), "");
  EXPECT_EQ(Addr(unhex("0900")).String(), ":");
  // A length byte that runs past the end has no text form.
  EXPECT_EQ(Addr(unhex("0309616263")).String(), ":");

  // Through a socket address the mapped form is unmapped: 01, 7f000001, then port 1080 as 0438.
  auto tcp = std::make_shared<netip::TCPAddr>(netip::Addr::MustParse("::ffff:127.0.0.1"), 1080);
  EXPECT_EQ(hex(ParseAddrToSocksAddr(tcp).Bytes()), "017f0000010438");
  EXPECT_TRUE(ParseAddrToSocksAddr(nullptr).empty());
}

TEST(Socks5Addr, ReplyErrorsKeepTheirCode) {
  EXPECT_EQ(ReplyError(7).text(), "SOCKS error: 7");
  EXPECT_TRUE(ReplyError(5).is(ReplyError(5)));
  EXPECT_FALSE(ReplyError(5).is(ReplyError(4)));
  // The code is found through the wrapping that Errorf adds, while the next check shows that equal
  // text alone is not enough.
  EXPECT_EQ(ReplyCode(Errorf("dial: {}", ReplyError(3))), std::optional<std::uint8_t>(3));
  EXPECT_EQ(ReplyCode(Error::New("SOCKS error: 3")), std::nullopt);
  EXPECT_EQ(ReplyCode(Error()), std::nullopt);
}

// The failing rows follow the order of the decoder's checks: size, reserved bytes, fragment
// number, address. In the row whose name runs past the end, the length byte 9 calls for 13 bytes
// where 5 are left. For the address failures the payload is what follows the three header bytes;
// for the earlier ones it is empty.
TEST(Socks5Udp, DecodeTable) {
  const struct {
    const char* name;
    std::string packet;
    std::string err;
    std::string target;
    std::string payload;
  } cases[] = {
      {"ipv4", "000000" "01010203040050" "6869", "", "1.2.3.4:80", "6869"},
      {"name", "000000" "0303616263" "0035" "ff", "", "abc:53", "ff"},
      {"ipv6 empty payload", "000000" "04" + std::string(30, '0') + "01" "01bb", "", "[::1]:443", ""},
      {"too short", "00000001", "insufficient length of packet", "", ""},
      {"reserved", "0100000101020304", "reserved fields should be zero", "", ""},
      {"fragment", "00000101010203040050", "discarding fragmented payload", "", ""},
      {"name runs past the end", "000000" "0309616263", "failed to read UDP header", "", "0309616263"},
      {"ipv4 cut", "000000010102", "failed to read UDP header", "", "010102"},
      {"unknown type", "000000" "0501020304", "failed to read UDP header", "", "0501020304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = unhex(c.packet);
    const auto p = DecodeUDPPacket(bytes);
    EXPECT_EQ(p.err ? p.err.text() : "", c.err);
    // A target that was not set prints as "", which doubles as the expected value of the failing
    // rows.
    EXPECT_EQ(AddrString(p.target), c.target);
    EXPECT_EQ(hex(p.payload), c.payload);
    // Views into the datagram itself, never copies.
    if (!p.payload.empty()) {
      EXPECT_TRUE(p.payload.data() >= bytes.data() && p.payload.data() < bytes.data() + bytes.size());
    }
  }
}

TEST(Socks5Udp, EncodeAndPrepend) {
  const auto target = ParseAddr("abc:53");
  auto e = EncodeUDPPacket(target, Bytes("hi"));
  ASSERT_TRUE(e);
  EXPECT_EQ(hex(*e), "000000" "0303616263" "0035" "6869");
  EXPECT_EQ(EncodeUDPPacket(Addr(), Bytes("x")).error().text(), "address is invalid");

  // Sixteen bytes in front are enough for the header of 3 + 7 = 10 bytes, and the four of the
  // second buffer are not. The result has to match EncodeUDPPacket byte for byte.
  auto b = buf::Buffer::New(64);
  b.Resize(16, 0);
  ASSERT_TRUE(b.WriteString("hi"));
  ASSERT_TRUE(PrependUDPHeader(b, target));
  EXPECT_EQ(hex(b.Bytes()), hex(*e));
  auto small = buf::Buffer::New(64);
  small.Resize(4, 0);
  EXPECT_TRUE(PrependUDPHeader(small, target).error().is(kShortBuffer));
}

// Everything the peer sends until it closes.
Task<std::string> ReadToEnd(net::Conn& c) {
  std::string out;
  std::uint8_t b[512];
  for (;;) {
    auto r = co_await c.Read(b);
    // Appended before the error is checked, so bytes that come with the end of the stream are
    // kept.
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) break;
  }
  co_return out;
}

class Socks5Handshake : public ::testing::Test {
 protected:
  // Declared before the executor, which is taken from it.
  IoPool pool{2};
  Executor ex = pool.at(0);
};

// Our client against our server: passwords, replies, and the bound address
// that is the server connection's own local address.
TEST_F(Socks5Handshake, ClientAndServerAgree) {
  // The two sides can fail differently. With a wrong password the server refuses and the client
  // reads that refusal; when the client has no credentials it gives up on the server's choice of
  // method, closes, and the server meets an EOF instead of the sub-negotiation.
  const struct {
    const char* name;
    bool client_user;
    bool server_auth;
    const char* pass;
    std::string client_err;
    std::string server_err;
    std::string user;
  } cases[] = {
      {"no auth", false, false, "", "", "", ""},
      {"password offered, any accepted", true, false, "whatever", "", "", "alice"},
      {"password checked", true, true, "secret", "", "", "alice"},
      {"wrong password", true, true, "nope", "rejected username/password", "auth failed", ""},
      {"server wants a password", false, true, "", "auth failed", "EOF", ""},
  };
  auto au = auth::NewAuthenticator({{"alice", "secret"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakeTcpPair(ex);
    auto server = Go(ex, [&]() -> Task<Result<ServerRequest>> {
      // Named first: g++ 12 and temporaries inside co_await (common/async/task.h).
      auth::AuthenticatorPtr use = c.server_auth ? au : nullptr;
      co_return co_await ServerHandshake(*pair.server, use);
    });
    auto client = RunOn(ex, [&]() -> Task<Result<Addr>> {
      // The handshake keeps just a pointer to this, so it lives in the coroutine's own frame until
      // the call is done.
      User u{"alice", c.pass};
      const auto target = ParseAddr("example.com:443");
      auto r = co_await ClientHandshake(*pair.client, target, kCmdConnect, c.client_user ? &u : nullptr);
      // The server waits for the request that never comes.
      if (!r) pair.client->Close();
      co_return r;
    });
    auto srv = kalvento::testing::Await(server);
    EXPECT_EQ(client ? "" : client.error().text(), c.client_err);
    EXPECT_EQ(srv ? "" : srv.error().text(), c.server_err);
    // Addresses and user are compared when both sides succeeded.
    if (srv && client) {
      EXPECT_EQ(srv->target.String(), "example.com:443");
      EXPECT_EQ(srv->command, kCmdConnect);
      EXPECT_EQ(srv->user, c.user);
      // What the client gets back is the server connection's local address, not the requested
      // target.
      EXPECT_EQ(client->String(), pair.server->LocalAddr()->String());
    }
    pair.client->Close();
    pair.server->Close();
  }
}

// The server's side of the exchange, byte for byte, from a scripted client.
TEST_F(Socks5Handshake, ServerBytes) {
  // The pieces of each script are the greeting, the user name, the password, and then the request
  // header and its address. The answers line up in the same way: method choice, password status,
  // reply.
  const struct {
    const char* name;
    std::string send;
    std::string answer;  // what the server writes, hex (the bound address excluded)
    std::string err;
  } cases[] = {
      // An authenticator makes the server choose 02 even when only 00 is offered.
      {"auth forced", "050100" "0105616c696365" "06736563726574" "050100" "01010203040050", "0502" "0100" "050000",
       ""},
      {"empty user name", "050100" "0100", "0502" "0101", "auth failed"},
      {"empty password", "050100" "0105616c69636500", "0502" "0101", "auth failed"},
      {"bind is refused with its code", "050100" "0105616c696365" "06736563726574" "050200" "01010203040050",
       "0502" "0100" "05070001000000000000", "SOCKS error: 7"},
      {"unknown address type", "050100" "0105616c696365" "06736563726574" "050100" "0901020304", "0502" "0100"
       "05080001000000000000", "SOCKS error: 8"},
      {"an empty name", "050100" "0105616c696365" "06736563726574" "050100" "03000050", "0502" "0100"
       "05010001000000000000", "SOCKS error: 1"},
  };
  auto au = auth::NewAuthenticator({{"alice", "secret"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakeTcpPair(ex);
    auto server = Go(ex, [&]() -> Task<Result<ServerRequest>> {
      auto r = co_await ServerHandshake(*pair.server, au);
      // ReadToEnd on the client side returns once this end is closed.
      pair.server->Close();
      co_return r;
    });
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      const auto req = unhex(c.send);
      // The whole script goes out in one write without waiting for answers; the server still takes
      // it apart, as it reads by exact counts.
      co_await pair.client->Write(req);
      co_return co_await ReadToEnd(*pair.client);
    });
    auto srv = kalvento::testing::Await(server);
    EXPECT_EQ(srv ? "" : srv.error().text(), c.err);
    const auto got_hex = hex(Bytes(got));
    // The prefix is compared first and the total length after it, so the bound address, whose port
    // changes from run to run, needs no fixed value.
    EXPECT_EQ(got_hex.substr(0, c.answer.size()), c.answer);
    // Seven bytes, two hex digits each.
    const std::size_t bound = srv ? 2 * 7 : 0;  // the bound IPv4 address follows a success
    EXPECT_EQ(got_hex.size(), c.answer.size() + bound);
    pair.client->Close();
  }
}

// The success reply carries the server connection's own local address,
// of either family, and the longest user name and password pass.
TEST_F(Socks5Handshake, ReplyBindsTheLocalAddressOfEitherFamily) {
  // 255 is the largest value the length bytes can carry, so this also fills the server's buffer to
  // the sub-negotiation's maximum of 256 bytes, the name plus the next length byte.
  const std::string name(255, 'u'), pass(255, 'p');
  auto au = auth::NewAuthenticator({{name, pass}});
  for (const char* host : {"127.0.0.1", "::1"}) {
    for (const bool with_password : {false, true}) {
      SCOPED_TRACE(std::string(host) + (with_password ? " with a password" : ""));
      auto pair = MakeTcpPair(ex, host);
      // Fatal, because the server coroutine dereferences it.
      ASSERT_TRUE(pair.server);
      auto server = Go(ex, [&]() -> Task<Result<ServerRequest>> {
        auth::AuthenticatorPtr use = with_password ? au : nullptr;
        co_return co_await ServerHandshake(*pair.server, use);
      });
      std::string request = with_password ? unhex_text("050102") : unhex_text("050100");
      // Version 01, then ff as the length in front of each 255-byte text.
      if (with_password) request += unhex_text("01ff") + name + unhex_text("ff") + pass;
      request += unhex_text("05010001010203040050");
      auto got = RunOn(ex, [&]() -> Task<std::string> {
        co_await pair.client->Write(Bytes(request));
        // The bound address takes 7 bytes for IPv4 and 19 for IPv6.
        const std::size_t bound = std::string_view(host).find(':') == std::string_view::npos ? 7 : 19;
        // Reads a counted number of bytes, as the server leaves the connection open after a
        // success. With a password over IPv4 that is 4 + 3 + 7 = 14: choice and status, reply
        // header, bound address.
        co_return co_await ReadN(pair.client, (with_password ? 4 : 2) + 3 + bound);
      });
      auto srv = kalvento::testing::Await(server);
      ASSERT_TRUE(srv) << srv.error().text();
      EXPECT_EQ(srv->target.String(), "1.2.3.4:80");
      EXPECT_EQ(srv->user, with_password ? name : "");
      const std::string head = with_password ? "0502" "0100" "050000" : "0500" "050000";
      const auto local = ParseAddrToSocksAddr(pair.server->LocalAddr());
      EXPECT_EQ(hex(Bytes(got)), head + hex(local.Bytes()));
      // Half the hex digits is the byte count of the head; the address text starts right after it.
      EXPECT_EQ(AddrString(std::span(Bytes(got)).subspan(head.size() / 2)), pair.server->LocalAddr()->String());
      pair.client->Close();
      pair.server->Close();
    }
  }
}

// A name with a byte no host name holds is refused before any success
// reply: what follows it in the request stays unread.
TEST_F(Socks5Handshake, NamesWithControlBytesAreRefused) {
  // The NUL row passes its length explicitly, since a plain literal would end at the NUL.
  const struct {
    const char* name;
    std::string host;
  } cases[] = {
      {"CR", "a\rb"}, {"LF", "a\nb"}, {"space", "a b"}, {"NUL", std::string("a\0b", 3)}, {"DEL", "a\x7f"},
      {"CRLF and a header", "x.test:80 HTTP/1.1\r\nProxy-Authorization: y\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakeTcpPair(ex);
    auto server = Go(ex, [&]() -> Task<Result<ServerRequest>> {
      auto r = co_await ServerHandshake(*pair.server, nullptr);
      pair.server->Close();
      co_return r;
    });
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      // Greeting and request in one message: 05 01 00 offers no authentication, the second 05 01
      // 00 is the CONNECT header, and the length byte is taken from the host.
      std::vector<std::uint8_t> req{5, 1, 0, 5, 1, 0, kAtypDomainName, static_cast<std::uint8_t>(c.host.size())};
      req.insert(req.end(), c.host.begin(), c.host.end());
      req.insert(req.end(), {0, 80});
      co_await pair.client->Write(req);
      co_return co_await ReadToEnd(*pair.client);
    });
    auto srv = kalvento::testing::Await(server);
    EXPECT_EQ(srv ? "" : srv.error().text(), "SOCKS error: 1");
    // The method choice, then a single refusal with code 1 and a zero IPv4 address; a success
    // reply sent before it would show up here.
    EXPECT_EQ(hex(Bytes(got)), "0500" "05010001000000000000");
    pair.client->Close();
  }
}

// A refusal in the reply fails the client with the reply's code.
TEST_F(Socks5Handshake, ClientChecksTheReplyCode) {
  // Each script holds all that the server would say, method choice and reply run together. The cut
  // row stops two bytes into a four-byte IP.
  const struct {
    const char* name;
    std::string reply;
    std::string err;
  } cases[] = {
      {"granted", "0500" "050000" "01010203040050", ""},
      {"connection refused", "0500" "050500" "01000000000000", "SOCKS error: 5"},
      {"host unreachable", "0500" "050400" "01000000000000", "SOCKS error: 4"},
      {"wrong version", "0400", "SOCKS version error"},
      {"no acceptable method", "05ff", "SOCKS need auth"},
      {"password without credentials", "0502", "auth failed"},
      {"cut bound address", "0500" "050000" "010102", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakeTcpPair(ex);
    // Writes its answers without reading what the client sends.
    auto server = Go(ex, [&]() -> Task<void> {
      const auto reply = unhex(c.reply);
      co_await pair.server->Write(reply);
      // Ends the stream after the script, so the cut row fails with an EOF instead of waiting for
      // more bytes.
      pair.server->CloseWrite();
    });
    auto r = RunOn(ex, [&]() -> Task<Result<Addr>> {
      const auto target = ParseAddr("1.2.3.4:80");
      co_return co_await ClientHandshake(*pair.client, target, kCmdConnect);
    });
    kalvento::testing::Await(server);
    EXPECT_EQ(r ? "" : r.error().text(), c.err);
    if (r) {
      // This is the bound address from the script, which happens to be equal to the target.
      EXPECT_EQ(r->String(), "1.2.3.4:80");
    }
    pair.client->Close();
    pair.server->Close();
  }
}

}  // namespace
}  // namespace drovane::transport::socks5
