/*
 * Checks the byte layouts and read errors of the handshake messages, then the packing, splitting
 * and reassembly of UDP messages. The handshake read tests take encoded bytes, sometimes altered
 * by hand, wrap them in an in-memory reader and run the asynchronous parser to its end on a
 * private io_context. The UDP tests need no event loop: they build a message, split it and feed
 * the pieces to a fresh defragger in chosen orders. Payloads live in locals that outlive the
 * messages made from them.
 */
#include "transport/hysteria/core/protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "transport/hysteria/core/frag.h"
#include "testing/task.h"

namespace drovane::transport::hysteria::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A reader over fixed bytes with io.ReadFull's end errors.
ReadFullFunc Over(std::shared_ptr<Bytes> data) {
  // The position is shared by copies of the returned function, so a parser that copies its reader
  // still goes on where the last read stopped.
  auto at = std::make_shared<std::size_t>(0);
  return [data, at](std::span<std::uint8_t> p) -> Task<Status> {
    const std::size_t left = data->size() - *at;
    const std::size_t n = std::min(left, p.size());
    std::copy_n(data->begin() + static_cast<std::ptrdiff_t>(*at), n, p.begin());
    *at += n;
    // Tested before the end errors, so asking for zero bytes succeeds even at the end of the data.
    // With 10 bytes left and 12 asked, 10 are copied and the result is kUnexpectedEOF; with none
    // left it is kEOF.
    if (n == p.size()) co_return Status{};
    co_return Fail(n == 0 ? kEOF : kUnexpectedEOF);
  };
}

template <class T>
T Sync(Task<T> t) {
  boost::asio::io_context io;
  auto f = kalvento::testing::Go(io.get_executor(), [&]() -> Task<T> { co_return co_await std::move(t); });
  // Must come before f.get(): no other thread runs io, so the result is produced during this call.
  // The lambda's reference to t holds because t is still in this frame.
  io.run();
  return f.get();
}

TEST(HysteriaProtocol, ClientHelloAndRequestLayouts) {
  const Bytes hello = ClientHelloBytes(0x0102030405060708, 9, {});
  // 1 byte, two 8-byte big-endian numbers and a 2-byte auth length make 19, so the numbers end at
  // indexes 8 and 16.
  ASSERT_EQ(hello.size(), 19u);
  EXPECT_EQ(hello[0], 3);
  EXPECT_EQ(hello[1], 1);
  EXPECT_EQ(hello[8], 8);
  EXPECT_EQ(hello[16], 9);
  EXPECT_EQ(hello[17], 0);
  EXPECT_EQ(hello[18], 0);
  const Bytes auth{'p', 'w'};
  EXPECT_EQ(ClientHelloBytes(1, 2, auth).size(), 21u);

  EXPECT_EQ(ClientRequestBytes(true, "", 0), (Bytes{1, 0, 0, 0, 0}));
  // 1 flag byte, 2 length bytes, 11 host bytes and 2 port bytes make 16; 443 is 0x01bb, high byte
  // first.
  const Bytes tcp = ClientRequestBytes(false, "example.com", 443);
  Bytes want{0, 0, 0x0b};
  for (char c : std::string("example.com")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x01);
  want.push_back(0xbb);
  EXPECT_EQ(tcp, want);
  EXPECT_EQ(tcp.size(), 16u);
}

TEST(HysteriaProtocol, ServerHelloReads) {
  ServerHello h{true, 100, 200, "hi"};
  auto ok = Sync(ReadServerHello(Over(std::make_shared<Bytes>(ServerHelloBytes(h)))));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->OK);
  EXPECT_EQ(ok->SendBPS, 100u);
  EXPECT_EQ(ok->RecvBPS, 200u);
  EXPECT_EQ(ok->Message, "hi");

  // Any first byte but 1 is a rejection; an empty message reads nothing more.
  for (std::uint8_t first : {0, 2}) {
    Bytes b = ServerHelloBytes({true, 1, 1, ""});
    b[0] = first;
    auto r = Sync(ReadServerHello(Over(std::make_shared<Bytes>(b))));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->OK);
    EXPECT_EQ(r->Message, "");
  }

  // Cut short: the reader's end errors.
  Bytes cut = ServerHelloBytes({false, 1, 1, "denied"});
  // With 2 bytes gone from the end, the data stops partway through a read, which gives
  // kUnexpectedEOF. The empty input further down fails on its first read instead and gives kEOF.
  cut.resize(cut.size() - 2);
  auto r = Sync(ReadServerHello(Over(std::make_shared<Bytes>(cut))));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kUnexpectedEOF));
  auto empty = Sync(ReadServerHello(Over(std::make_shared<Bytes>())));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(kEOF));
}

TEST(HysteriaProtocol, ServerResponseReads) {
  auto r = Sync(ReadServerResponse(Over(std::make_shared<Bytes>(ServerResponseBytes({true, 0xdeadbeef, ""})))));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->UDPSessionID, 0xdeadbeefu);
  // 7 fixed bytes plus the 2 of the message.
  EXPECT_EQ(ServerResponseBytes({false, 0, "no"}).size(), 9u);
  auto no = Sync(ReadServerResponse(Over(std::make_shared<Bytes>(ServerResponseBytes({false, 0, "no"})))));
  ASSERT_TRUE(no);
  EXPECT_FALSE(no->OK);
  EXPECT_EQ(no->Message, "no");
}

// Leaves the message id and the fragment fields at their defaults. Tests rely on this: an
// untouched message has a FragCount of 1, so the defragger passes it whole.
udpMessage Msg(std::string host, std::span<const std::uint8_t> data) {
  udpMessage m;
  m.SessionID = 7;
  m.Host = std::move(host);
  m.Port = 53;
  m.Data = data;
  return m;
}

TEST(HysteriaUdpMessage, PackUnpackAndBadLengths) {
  const Bytes payload{1, 2, 3};
  udpMessage m = Msg("1.2.3.4", payload);
  m.MsgID = 9;
  const Bytes packed = m.Pack();
  ASSERT_EQ(packed.size(), 14u + 7 + 3);
  auto u = Unpack(packed);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->SessionID, 7u);
  EXPECT_EQ(u->Host, "1.2.3.4");
  EXPECT_EQ(u->Port, 53);
  EXPECT_EQ(u->MsgID, 9);
  EXPECT_EQ(u->FragCount, 1);
  EXPECT_EQ(Bytes(u->Data.begin(), u->Data.end()), payload);

  Bytes longer = packed;
  longer.push_back(0);  // one byte more than the length says
  EXPECT_EQ(Unpack(longer).error().text(), "invalid data length");
  Bytes shorter = packed;
  shorter.pop_back();
  EXPECT_EQ(Unpack(shorter).error().text(), "invalid data length");
  Bytes in_host(packed.begin(), packed.begin() + 8);  // cut inside the host
  // Unpack reports a cut host as plain kEOF, unlike the stream readers, which mark a partial read
  // as kUnexpectedEOF.
  EXPECT_TRUE(Unpack(in_host).error().is(kEOF));
}

TEST(HysteriaFrag, SplitsToTheLimit) {
  Bytes payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  udpMessage m = Msg("127.0.0.1", payload);  // 9-byte host
  m.MsgID = 42;
  // The header is 14 fixed bytes plus the 9 of the host, 23 in all, which leaves 1200 - 23 = 1177
  // per fragment. The last one carries 3000 - 2 * 1177 = 646.
  auto frags = fragUDPMessage(m, 1200);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  EXPECT_EQ((*frags)[0].Data.size(), 1177u);
  EXPECT_EQ((*frags)[1].Data.size(), 1177u);
  EXPECT_EQ((*frags)[2].Data.size(), 646u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*frags)[i].FragID, i);
    EXPECT_EQ((*frags)[i].FragCount, 3);
    EXPECT_EQ((*frags)[i].MsgID, 42);
    EXPECT_LE((*frags)[i].Size(), 1200u);
  }

  // Exactly at the limit stays whole; one byte over gives two.
  udpMessage fit = Msg("h", std::span(payload).first(100));
  // 15 header bytes and 100 of data make a size of 115. At a limit of 114 only 99 data bytes fit,
  // so a second fragment carries the last one.
  EXPECT_EQ(fragUDPMessage(fit, fit.Size())->size(), 1u);
  EXPECT_EQ(fragUDPMessage(fit, fit.Size() - 1)->size(), 2u);

  // No room for payload, or more than 255 fragments: errors, not a crash or wrap.
  EXPECT_FALSE(fragUDPMessage(fit, fit.HeaderSize()));
  // A limit below the 15-byte header is its own case: an unchecked unsigned subtraction would wrap
  // to a huge room.
  EXPECT_FALSE(fragUDPMessage(fit, 3));
  Bytes big(300);
  udpMessage many = Msg("h", big);
  // 300 bytes at 1 per fragment would need 300 fragments, more than 255; at 2 per fragment, 150
  // are enough.
  EXPECT_FALSE(fragUDPMessage(many, many.HeaderSize() + 1));
  EXPECT_EQ(fragUDPMessage(many, many.HeaderSize() + 2)->size(), 150u);
}

TEST(HysteriaFrag, Reassembles) {
  Bytes payload(3000);
  // The factor makes the three fragments start with different bytes, 0, 47 and 94, so joining them
  // in the wrong order fails the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  udpMessage m = Msg("127.0.0.1", payload);
  m.MsgID = 5;
  auto frags = *fragUDPMessage(m, 1200);

  defragger d;
  // Unfragmented messages pass; a fragment id past its count is dropped.
  EXPECT_TRUE(d.Feed(Msg("x", payload)));
  udpMessage bad = frags[0];
  bad.FragID = 3;
  EXPECT_FALSE(d.Feed(bad));

  // Last, first, first again, then the middle: order must not matter, and the repeat must not
  // count as the missing third piece.
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[0]));
  EXPECT_FALSE(d.Feed(frags[0]));  // duplicate
  auto whole = d.Feed(frags[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Bytes(whole->Data.begin(), whole->Data.end()), payload);
  EXPECT_EQ(whole->FragCount, 1);
  EXPECT_EQ(whole->FragID, 0);
  EXPECT_EQ(whole->MsgID, 5);
  EXPECT_EQ(whole->Host, "127.0.0.1");
  EXPECT_FALSE(d.Feed(frags[1]));  // a late copy of a finished message

  // A new MsgID discards the message in progress; its late fragments start anew.
  defragger e;
  udpMessage other = m;
  other.MsgID = 6;
  auto others = *fragUDPMessage(other, 1200);
  // The table goes from MsgID 5 to 6, back to 5, then to 6 again, and each change forgets what was
  // held. Both messages send all three fragments, yet after its last restart each has only
  // fragments 1 and 2, so neither completes.
  EXPECT_FALSE(e.Feed(frags[0]));
  EXPECT_FALSE(e.Feed(others[0]));
  EXPECT_FALSE(e.Feed(frags[1]));
  EXPECT_FALSE(e.Feed(frags[2]));
  EXPECT_FALSE(e.Feed(others[1]));
  EXPECT_FALSE(e.Feed(others[2]));  // the MsgID 6 table was discarded by the old fragments

  // MsgID 0 before any table: dropped.
  defragger z;
  udpMessage zero = frags[0];
  zero.MsgID = 0;
  EXPECT_FALSE(z.Feed(zero));
}

}  // namespace
}  // namespace drovane::transport::hysteria::core
