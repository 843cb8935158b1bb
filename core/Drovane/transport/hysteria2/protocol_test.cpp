/*
 * Checks the Hysteria2 messages against bytes written out by hand, then reads them back, and does
 * the same for Salamander packets. Expected bytes are built with Hex, B and Cat. The stream
 * readers are coroutines, so Over feeds them from memory and Sync runs them to their end on a
 * private io_context. Malformed and boundary inputs follow the good ones in each group.
 */
#include "transport/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/task.h"
#include "transport/hysteria2/salamander.h"

namespace drovane::transport::hysteria2 {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Two digits make one byte; an odd last digit is ignored.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

ReadFullFunc Over(std::shared_ptr<Bytes> data) {
  // The offset is shared because a ReadFullFunc is copied when passed by value: each copy must go
  // on where the last read stopped.
  auto at = std::make_shared<std::size_t>(0);
  return [data, at](std::span<std::uint8_t> p) -> Task<Status> {
    const std::size_t n = std::min(data->size() - *at, p.size());
    std::copy_n(data->begin() + static_cast<std::ptrdiff_t>(*at), n, p.begin());
    *at += n;
    if (n == p.size()) co_return Status{};
    // As a full read would, it tells an end before the first byte from one in the middle of the
    // span.
    co_return Fail(n == 0 ? kEOF : kUnexpectedEOF);
  };
}

template <class T>
T Sync(Task<T> t) {
  // io.run() returns once the task has finished and no work is left, so the result is there for
  // f.get(). The lambda may borrow t since it runs within this call.
  boost::asio::io_context io;
  auto f = kalvento::testing::Go(io.get_executor(), [&]() -> Task<T> { co_return co_await std::move(t); });
  io.run();
  return f.get();
}

// Compares names exactly, unlike the reader in the code under test, so it also pins the lower-case
// spelling that is sent.
const std::string* Find(const http3::Fields& f, std::string_view n) {
  for (const auto& x : f)
    if (x.name == n) return &x.value;
  return nullptr;
}

TEST(Hysteria2Protocol, AuthRequestAndResponse) {
  const auto r = AuthRequestToHTTP({"user:pw", 12500000, "abc"});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.authority, "hysteria");
  EXPECT_EQ(r.path, "/auth");
  ASSERT_TRUE(Find(r.headers, "hysteria-auth"));
  EXPECT_EQ(*Find(r.headers, "hysteria-auth"), "user:pw");
  EXPECT_EQ(*Find(r.headers, "hysteria-cc-rx"), "12500000");
  EXPECT_EQ(*Find(r.headers, "hysteria-padding"), "abc");
  auto back = AuthRequestFromHTTP(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Auth, "user:pw");
  EXPECT_EQ(back->Rx, 12500000u);

  // Not an authentication: the masquerade's.
  for (auto [m, host, path] : {std::tuple{"GET", "hysteria", "/auth"}, {"POST", "example.com", "/auth"},
                              {"POST", "hysteria", "/"}}) {
    // Each case starts from the accepted request and differs from it in one of method, host and
    // path, so each check is tried alone.
    http3::Request o = r;
    o.method = m, o.authority = host, o.path = path;
    EXPECT_FALSE(AuthRequestFromHTTP(o)) << m << host << path;
  }

  // The rate is sent as "auto" here, in place of the 0.
  auto ok = AuthResponseFromHTTP(AuthResponseToHTTP({true, 0, true, "p"}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->UDPEnabled);
  EXPECT_TRUE(ok->RxAuto);
  const auto resp = AuthResponseToHTTP({false, 1000, false, "p"});
  EXPECT_EQ(resp.status, 233);
  EXPECT_EQ(*Find(resp.headers, "hysteria-udp"), "false");
  EXPECT_EQ(*Find(resp.headers, "hysteria-cc-rx"), "1000");
  EXPECT_EQ(AuthResponseFromHTTP(resp)->Rx, 1000u);
  http3::Response no{404, {}};
  ASSERT_FALSE(AuthResponseFromHTTP(no));
  EXPECT_EQ(AuthResponseFromHTTP(no).error().text(), "auth failed (status 404)");
}

TEST(Hysteria2Protocol, TCPRequestAndResponseBytes) {
  const Bytes req = TCPRequestBytes("example.com:80", "xy");
  // 44 01 is 0x401 as a two-byte varint, 0e the 14 bytes of the address and 02 the length of the
  // padding.
  EXPECT_EQ(req, Cat({Hex("4401"), Hex("0e"), B("example.com:80"), Hex("02"), B("xy")}));
  // After the frame type the server reads the address back.
  auto rest = std::make_shared<Bytes>(req.begin() + 2, req.end());
  auto addr = Sync(ReadTCPRequest(Over(rest)));
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, "example.com:80");

  const Bytes resp = TCPResponseBytes(true, "Connected", "");
  // Status 0, a length of 9, the message, and a zero length for the empty padding.
  EXPECT_EQ(resp, Cat({Hex("00"), Hex("09"), B("Connected"), Hex("00")}));
  auto back = Sync(ReadTCPResponse(Over(std::make_shared<Bytes>(TCPResponseBytes(false, "dial failed", "pp")))));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->OK);
  EXPECT_EQ(back->Message, "dial failed");

  // Bounds: an empty or over-long address, over-long padding.
  const std::string big(kMaxAddressLength + 1, 'a');
  // In order: an address length of 0, one of 0x801 = 2049, one past the bound, and a good address
  // followed by a padding length of 0x1001 = 4097.
  for (const Bytes& bad : {Cat({Hex("00")}), Cat({Hex("4801"), B(big)}),
                           Cat({Hex("01"), B("a"), Hex("5001")})}) {
    auto r = Sync(ReadTCPRequest(Over(std::make_shared<Bytes>(bad))));
    EXPECT_FALSE(r);
  }
  // The bounds themselves are allowed: 48 00 is 2048 and 50 00 is 4096.
  auto longest = Sync(ReadTCPRequest(Over(std::make_shared<Bytes>(
      Cat({Hex("4800"), B(std::string(kMaxAddressLength, 'a')), Hex("5000"), B(std::string(kMaxPaddingLength, 'p'))})))));
  EXPECT_TRUE(longest);
}

TEST(Hysteria2Protocol, UDPMessageBytesAndFragments) {
  UDPMessage m;
  m.SessionID = 0x01020304;
  m.PacketID = 0x0506;
  m.Addr = "1.2.3.4:53";
  m.Data = B("hi");
  const Bytes wire = m.Serialize();
  // Four bytes of session ID, two of packet ID, fragment 00 of 01, then 0a for the 10 bytes of
  // address.
  EXPECT_EQ(wire, Cat({Hex("01020304050600010a"), B("1.2.3.4:53"), B("hi")}));
  EXPECT_EQ(wire.size(), m.HeaderSize() + 2);
  auto back = ParseUDPMessage(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Addr, "1.2.3.4:53");
  EXPECT_EQ(back->Data, B("hi"));

  // Malformed: no payload, empty address, fragment ID past the count, cut short.
  EXPECT_FALSE(ParseUDPMessage(Cat({Hex("01020304050600010a"), B("1.2.3.4:53")})));
  EXPECT_FALSE(ParseUDPMessage(Cat({Hex("010203040506000100"), B("x")})));
  // Fragment ID 2 with a count of 2: IDs start at 0, so 1 is the highest allowed.
  EXPECT_FALSE(ParseUDPMessage(Cat({Hex("01020304050602020a"), B("1.2.3.4:53x")})));
  EXPECT_FALSE(ParseUDPMessage(Hex("0102030405")));

  m.Data.assign(3000, 0);
  // The bytes repeat every 256, which does not divide the piece size of 1178, so pieces joined in
  // the wrong order would not compare equal.
  for (std::size_t i = 0; i < m.Data.size(); ++i) m.Data[i] = static_cast<std::uint8_t>(i);
  // The header takes 19 bytes, leaving 1178 for data in each piece; 3000 bytes need three.
  const auto frags = FragUDPMessage(m, 1197);
  ASSERT_EQ(frags.size(), 3u);
  for (const auto& f : frags) EXPECT_LE(f.Serialize().size(), 1197u);
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[2]));  // a duplicate changes nothing
  // Three fragments have been fed by now but only two distinct ones. Had the duplicate been
  // counted, the message would wrongly count as complete here.
  EXPECT_FALSE(d.Feed(frags[0]));
  auto whole = d.Feed(frags[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Data, m.Data);
  EXPECT_EQ(whole->FragCount, 1);

  // Another packet ID discards the partial one.
  EXPECT_FALSE(d.Feed(frags[0]));
  UDPMessage other = frags[1];
  other.PacketID = 7;
  EXPECT_FALSE(d.Feed(other));
  // Returning to the first packet ID discards the partial message in turn, so this fragment and
  // the next make only two of three.
  EXPECT_FALSE(d.Feed(frags[1]));
  EXPECT_FALSE(d.Feed(frags[2]));  // frags[0] was dropped
  // No room for payload: nothing to send.
  EXPECT_TRUE(FragUDPMessage(m, m.HeaderSize()).empty());
}

TEST(Hysteria2Salamander, VectorAndRoundTrip) {
  // Key and packet from python3: hashlib.blake2b(pw + salt, digest_size=32).
  auto s = SalamanderObfuscator::New("secret-pw");
  ASSERT_TRUE(s);
  const Bytes salt = Hex("0102030405060708");
  Bytes pkt = Hex("40010203");
  // Makes the packet 40 bytes, longer than the 32-byte key, so the vector also covers the bytes
  // past the key's length.
  for (int i = 0; i < 36; ++i) pkt.push_back(static_cast<std::uint8_t>(i));
  Bytes out(pkt.size() + 8);
  ASSERT_EQ((*s)->ObfuscateWithSalt(salt, pkt, out), out.size());
  EXPECT_EQ(out, Hex("0102030405060708eb248bc469d5e1de55b560285ae7848024a3107710288aada2c35d77cd7d8c43b73897d849f5c1fe"));
  Bytes plain(out.size());
  ASSERT_EQ((*s)->Deobfuscate(out, plain), pkt.size());
  plain.resize(pkt.size());
  EXPECT_EQ(plain, pkt);

  Bytes rnd(pkt.size() + 8), rnd2(pkt.size() + 8);
  ASSERT_EQ((*s)->Obfuscate(pkt, rnd), rnd.size());
  ASSERT_EQ((*s)->Obfuscate(pkt, rnd2), rnd.size());
  EXPECT_NE(rnd, rnd2);  // a fresh salt each time
  EXPECT_EQ((*s)->Deobfuscate(Hex("0102030405060708"), plain), 0u);  // no more than a salt
  EXPECT_FALSE(SalamanderObfuscator::New("abc"));
}

}  // namespace
}  // namespace drovane::transport::hysteria2
