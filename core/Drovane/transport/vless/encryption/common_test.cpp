#include "transport/vless/encryption/common.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/testutil.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "transport/internal/io.h"

namespace drovane::transport::vless::encryption {
namespace {

using kalvento::testing::MakeTcpPair;
using kalvento::testing::RunOn;
using net::testing::ScriptConn;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes Seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// AEADs made while it lives go through the library's generic layer.
struct Generic {
  explicit Generic(bool on) { detail::aeadThroughGenericLayer = on; }
  ~Generic() { detail::aeadThroughGenericLayer = false; }
};

std::span<const std::uint8_t> Text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Bytes ReadAll(const Executor& ex, net::Conn& c, std::size_t n) {
  Bytes got(n);
  RunOn(ex, [&]() -> Task<void> {
    auto st = co_await ReadFull(c, got);
    EXPECT_TRUE(st) << st.error().text();
  });
  return got;
}

// Keys from `b3sum --derive-key`.
TEST(VlessEncryptionRecords, KeysAreBlake3DeriveKey) {
  // printf 'united-key-material-0123456789ab' | b3sum --derive-key "context bytes"
  const Bytes key = Hex("f6da5d4ceecafe41ed95a10b199c632121a76b7bf197266ac9aa2253298a98a9");
  for (bool aes : {true, false}) {
    auto derived = NewAEAD(Text("context bytes"), Text("united-key-material-0123456789ab"), aes);
    AEAD direct(std::span<const std::uint8_t, 32>(key.data(), 32), aes);
    const Bytes msg = Seq(100);
    Bytes a(116), b(116);
    derived->Seal(a.data(), nullptr, msg, Text("ad"));
    direct.Seal(b.data(), nullptr, msg, Text("ad"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(derived->Nonce[11], 1);
    // Opened by the other, with the counter nonce 1 and the same data.
    Bytes back(100);
    AEAD opener(std::span<const std::uint8_t, 32>(key.data(), 32), aes);
    EXPECT_TRUE(opener.Open(back.data(), nullptr, a, Text("ad")));
    EXPECT_EQ(back, msg);
    a[3] ^= 1;
    AEAD again(std::span<const std::uint8_t, 32>(key.data(), 32), aes);
    EXPECT_FALSE(again.Open(back.data(), nullptr, a, Text("ad")));
  }
  // printf 'hop' | b3sum --derive-key VLESS, then
  // openssl enc -aes-256-ctr -K <key> -iv 000102...0f over 16 zero bytes.
  auto ctr = NewCTR(Text("hop"), Seq(16));
  Bytes ks(16, 0);
  ctr->XORKeyStream(std::span(ks).first(5));
  ctr->XORKeyStream(std::span(ks).subspan(5));
  EXPECT_EQ(ks, Hex("6c17e9da8be7a083365512e117d81343"));
}

// The implementation's own functions and the library's generic layer seal
// the same bytes, each opens the other's, and both refuse any changed byte;
// the published ChaCha20-Poly1305 example pins the tag.
TEST(VlessEncryptionRecords, SealAndOpenAgreeWithTheGenericLayer) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const Bytes nonce = Hex("070000004041424344454647");
  const std::string_view lines =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  {
    AEAD a(key, false);
    Bytes out(lines.size() + kTagLen);
    a.Seal(out.data(), nonce.data(), Text(lines), Hex("50515253c0c1c2c3c4c5c6c7"));
    EXPECT_EQ(Bytes(out.end() - kTagLen, out.end()), Hex("1ae10b594f09e26a7e902ecbd0600691"));
  }
  const Bytes header = Hex("1703032010");
  for (bool aes : {true, false}) {
    for (std::size_t size : {0, 1, 15, 16, 17, 8191, 8192}) {
      for (bool with_ad : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (aes ? "aes" : "chacha") << " size " << size << " ad " << with_ad);
        const Bytes msg = Seq(size, 3);
        const auto ad = with_ad ? std::span<const std::uint8_t>(header) : std::span<const std::uint8_t>();
        // Two records from one context each way: the first out of place,
        // the second in place with the counter at 2.
        std::array<Bytes, 2> first, second;
        for (bool generic : {false, true}) {
          Generic g(generic);
          AEAD a(key, aes);
          first[generic].resize(size + kTagLen);
          a.Seal(first[generic].data(), nullptr, msg, ad);
          second[generic] = msg;
          second[generic].resize(size + kTagLen);
          a.Seal(second[generic].data(), nullptr, std::span<const std::uint8_t>(second[generic].data(), size), ad);
        }
        EXPECT_EQ(first[0], first[1]);
        EXPECT_EQ(second[0], second[1]);
        EXPECT_NE(first[0], second[0]);
        for (bool generic : {false, true}) {
          Generic g(generic);
          const bool other = !generic;
          AEAD a(key, aes);
          Bytes back(size);
          ASSERT_TRUE(a.Open(back.data(), nullptr, first[other], ad));
          EXPECT_EQ(back, msg);
          Bytes inplace = second[other];
          ASSERT_TRUE(a.Open(inplace.data(), nullptr, inplace, ad));
          EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + size), msg);
          // A byte changed in the body or the tag, or in the additional data.
          for (std::size_t at : {std::size_t{0}, size, size + kTagLen - 1}) {
            if (at >= size + kTagLen || (at == 0 && size == 0)) continue;
            Bytes bad = first[other];
            bad[at] ^= 0x40;
            AEAD b(key, aes);
            EXPECT_FALSE(b.Open(back.data(), nullptr, bad, ad)) << "byte " << at;
          }
          Bytes other_ad = header;
          other_ad[4] ^= 1;
          AEAD b(key, aes);
          EXPECT_FALSE(b.Open(back.data(), nullptr, first[other], other_ad));
        }
      }
    }
  }
}

// The composed ChaCha20-Poly1305 feeds its MAC the additional data, the
// padding and the lengths in as few pieces as it can: every length of
// either around a 16-byte boundary gives the generic layer's bytes, opens
// in place and out of place, and additional data that differs only by a
// trailing zero (the same padded block) is told apart by its length; a
// refused record is not decrypted in place.
TEST(VlessEncryptionRecords, ChaChaTagsOverEveryPadding) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(5 * i + 1);
  const Bytes ad_bytes = Seq(100, 0x41);
  for (std::size_t ad_len : {0, 1, 5, 15, 16, 17, 31, 32, 33, 100}) {
    for (std::size_t size : {0, 1, 15, 16, 17, 63, 8191, 8192}) {
      SCOPED_TRACE(::testing::Message() << "ad " << ad_len << " size " << size);
      const Bytes msg = Seq(size, static_cast<std::uint8_t>(ad_len));
      const auto ad = std::span<const std::uint8_t>(ad_bytes).first(ad_len);
      std::array<Bytes, 2> sealed;
      for (bool generic : {false, true}) {
        Generic g(generic);
        AEAD a(key, false);
        a.Nonce[11] = static_cast<std::uint8_t>(size);
        sealed[generic].resize(size + kTagLen);
        a.Seal(sealed[generic].data(), nullptr, msg, ad);
      }
      ASSERT_EQ(sealed[0], sealed[1]);
      auto opener = [&] {
        auto o = std::make_unique<AEAD>(key, false);
        o->Nonce[11] = static_cast<std::uint8_t>(size);
        return o;
      };
      Bytes back(size);
      EXPECT_TRUE(opener()->Open(back.data(), nullptr, sealed[1], ad));
      EXPECT_EQ(back, msg);
      Bytes inplace = sealed[1];
      EXPECT_TRUE(opener()->Open(inplace.data(), nullptr, inplace, ad));
      EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + size), msg);
      Bytes longer(ad.begin(), ad.end());
      longer.push_back(0);
      EXPECT_FALSE(opener()->Open(back.data(), nullptr, sealed[1], longer));
      Bytes bad = sealed[1];
      bad.back() ^= 0x01;
      EXPECT_FALSE(opener()->Open(back.data(), nullptr, bad, ad));
      // Refused in place, the record is left as it came: nothing is
      // decrypted before its tag is proven.
      Bytes bad_inplace = bad;
      EXPECT_FALSE(opener()->Open(bad_inplace.data(), nullptr, bad_inplace, ad));
      EXPECT_EQ(bad_inplace, bad);
    }
  }
}

// ChaCha20-Poly1305 makes its Poly1305 keys for a batch of coming nonces:
// a long run of records, one crossing a carry of the counter, a refused
// record asked for again and nonces given out of order all give the
// generic layer's bytes.
TEST(VlessEncryptionRecords, ChaChaRecordsAcrossKeyBatches) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 9);
  const Bytes header = Hex("1703032010");
  constexpr int kRecords = 40;
  std::array<std::vector<Bytes>, 2> sealed;
  std::vector<std::array<std::uint8_t, 12>> nonces;
  for (bool generic : {false, true}) {
    Generic g(generic);
    AEAD a(key, false);
    a.Nonce = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xf0};
    for (int i = 0; i < kRecords; ++i) {
      const Bytes msg = Seq(100 + 37 * i, static_cast<std::uint8_t>(i));
      Bytes out(msg.size() + kTagLen);
      a.Seal(out.data(), nullptr, msg, header);
      sealed[generic].push_back(out);
      if (!generic) nonces.push_back(a.Nonce);
    }
  }
  ASSERT_EQ(sealed[0].size(), sealed[1].size());
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(sealed[0][i], sealed[1][i]) << "record " << i;
  EXPECT_EQ(nonces.back()[9], 1);  // the run crossed a carry of two bytes

  AEAD r(key, false);
  r.Nonce = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xf0};
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(i);
    const Bytes want = Seq(100 + 37 * i, static_cast<std::uint8_t>(i));
    Bytes back(want.size());
    if (i % 7 == 3) {
      // Refused, the counter put back, then the true record.
      const auto nonce = r.Nonce;
      Bytes bad = sealed[0][i];
      bad[i] ^= 1;
      EXPECT_FALSE(r.Open(back.data(), nullptr, bad, header));
      r.Nonce = nonce;
    }
    ASSERT_TRUE(r.Open(back.data(), nullptr, sealed[0][i], header));
    EXPECT_EQ(back, want);
  }
  // Nonces given by the caller, out of order; a record under another
  // record's nonce is refused.
  for (int i : {33, 2, 17, 16, 39, 0}) {
    SCOPED_TRACE(i);
    AEAD o(key, false);
    Bytes back(sealed[0][i].size() - kTagLen);
    EXPECT_TRUE(o.Open(back.data(), nonces[i].data(), sealed[0][i], header));
    EXPECT_EQ(back, Seq(back.size(), static_cast<std::uint8_t>(i)));
    EXPECT_FALSE(o.Open(back.data(), nonces[(i + 1) % kRecords].data(), sealed[0][i], header));
  }
}

TEST(VlessEncryptionRecords, NonceCounterAndHeaders) {
  std::array<std::uint8_t, 12> n{};
  IncreaseNonce(n);
  EXPECT_EQ(n[11], 1);
  n.fill(0);
  n[11] = 0xff;
  IncreaseNonce(n);
  EXPECT_EQ(n[10], 1);
  EXPECT_EQ(n[11], 0);
  n.fill(0xff);
  IncreaseNonce(n);
  EXPECT_EQ(n, (std::array<std::uint8_t, 12>{}));

  struct Case {
    std::array<std::uint8_t, 5> h;
    std::string error;
    std::size_t len;
  };
  const Case cases[] = {
      {{0x17, 3, 3, 0x00, 0x10}, "invalid header: [23 3 3 0 16]", 0},
      {{0x17, 3, 3, 0x00, 0x05}, "invalid header: [23 3 3 0 5]", 0},
      {{0x17, 3, 3, 0x00, 0x11}, "", 17},
      {{0x17, 3, 3, 0x42, 0x68}, "", 17000},
      {{0x17, 3, 3, 0x42, 0x69}, "invalid header: [23 3 3 66 105]", 0},
      {{0x16, 3, 3, 0x00, 0x20}, "invalid header: [22 3 3 0 32]", 0},
  };
  for (const auto& c : cases) {
    auto r = DecodeHeader(c.h);
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    if (r) {
      EXPECT_EQ(*r, c.len);
    }
  }
}

// Two record layers facing each other with the same keys.
struct Pair {
  std::shared_ptr<CommonConn> a, b;
};
void Key(CommonConn& c, bool aes, std::string_view out_ctx, std::string_view in_ctx) {
  c.UnitedKey.fill(0x42);
  c.Aead = NewAEAD(Text(out_ctx), c.UnitedKey, aes);
  c.PeerAead = NewAEAD(Text(in_ctx), c.UnitedKey, aes);
}

TEST(VlessEncryptionRecords, WritesCutIntoRecords) {
  IoPool pool(1);
  auto ex = pool.at(0);
  auto script = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto c = NewCommonConn(script, true);
  Key(*c, true, "a", "b");
  const Bytes data = Seq(20000);
  auto r = RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await c->Write(data); });
  EXPECT_EQ(r.n, 20000u);
  const Bytes wire = script->Written();
  std::vector<std::size_t> bodies;
  for (std::size_t off = 0; off < wire.size();) {
    auto l = DecodeHeader(std::span<const std::uint8_t, 5>(wire.data() + off, 5));
    ASSERT_TRUE(l);
    bodies.push_back(*l);
    off += 5 + *l;
  }
  EXPECT_EQ(bodies, (std::vector<std::size_t>{8208, 8208, 3632}));
  // An empty write sends nothing.
  auto e = RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await c->Write({}); });
  EXPECT_EQ(e.n, 0u);
  EXPECT_EQ(script->Written().size(), wire.size());

  // Read back, 10 bytes at a time from a record of 100: the stream is read
  // once for it.
  auto rd = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto w = NewCommonConn(rd, true);
  Key(*w, true, "b", "a");
  (void)RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await w->Write(Seq(100)); });
  auto reader_wire = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{rd->Written()});
  auto rc = NewCommonConn(reader_wire, true);
  Key(*rc, true, "a", "b");
  Bytes got;
  RunOn(ex, [&]() -> Task<void> {
    std::uint8_t buf[10];
    for (int i = 0; i < 10; ++i) {
      auto r = co_await rc->Read(buf);
      EXPECT_EQ(r.n, 10u);
      got.insert(got.end(), buf, buf + r.n);
    }
  });
  EXPECT_EQ(got, Seq(100));
  EXPECT_EQ(reader_wire->rooms.size(), 1u);
}

// A stream that hands its bytes out one at a time: every read of the
// record layer is cut at every possible place.
TEST(VlessEncryptionRecords, ByteByByteAndCancelSafe) {
  IoPool pool(1);
  auto ex = pool.at(0);
  auto out = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto w = NewCommonConn(out, false);
  Key(*w, false, "x", "y");
  w->PreWrite = Seq(7, 200);
  const Bytes msg = Seq(9000, 3);
  (void)RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await w->Write(msg); });
  // The hello in front of the first record, in its write.
  ASSERT_EQ(out->writes.size(), 2u);
  EXPECT_EQ(out->writes[0].size(), 7u + 5 + 8192 + 16);
  Bytes wire = out->Written();
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 7), Seq(7, 200));
  wire.erase(wire.begin(), wire.begin() + 7);
  auto in = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{wire}, 1);
  auto r = NewCommonConn(in, false);
  Key(*r, false, "y", "x");
  EXPECT_EQ(ReadAll(ex, *r, msg.size()), msg);
}

TEST(VlessEncryptionRecords, ReKeyWhenTheCounterWraps) {
  for (bool aes : {true, false}) {
    SCOPED_TRACE(aes ? "aes" : "chacha");
    IoPool pool(1);
    auto ex = pool.at(0);
    auto tcp = MakeTcpPair(ex);
    auto a = NewCommonConn(tcp.client, aes);
    auto b = NewCommonConn(tcp.server, aes);
    Key(*a, aes, "a", "b");
    Key(*b, aes, "b", "a");
    // 2^96 - 1 records sent already: the next is sealed with the zero nonce.
    a->Aead->Nonce.fill(0xff);
    b->PeerAead->Nonce.fill(0xff);
    const AEAD* before = a->Aead.get();
    const AEAD* peer_before = b->PeerAead.get();
    RunOn(ex, [&]() -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        const Bytes m = Seq(50, static_cast<std::uint8_t>(i));
        EXPECT_FALSE((co_await a->Write(m)).err);
        Bytes got(50);
        auto r = co_await b->Read(got);
        EXPECT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(got, m);
      }
    });
    // Both ends switched to an AEAD derived from the wrapped record.
    EXPECT_NE(a->Aead.get(), before);
    EXPECT_NE(b->PeerAead.get(), peer_before);
    EXPECT_EQ(a->Aead->Nonce[11], 2);
  }
}

TEST(VlessEncryptionRecords, XorConnMasksHeadersOnly) {
  IoPool pool(1);
  auto ex = pool.at(0);
  auto out = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  const Bytes key(96, 5);
  const Bytes iv = Seq(16);
  auto x = std::make_shared<XorConn>(out, NewCTR(key, iv), nullptr, 16, 0);
  auto c = NewCommonConn(x, true);
  Key(*c, true, "a", "b");
  c->PreWrite = Bytes(16, 0xEE);
  // The clear form: the same records through a stream that changes nothing.
  auto clear_out = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto clear = NewCommonConn(clear_out, true);
  Key(*clear, true, "a", "b");
  clear->PreWrite = Bytes(16, 0xEE);
  const Bytes msg = Seq(20000);
  RunOn(ex, [&]() -> Task<void> {
    co_await c->Write(std::span(msg).first(300));
    co_await c->Write(std::span(msg).subspan(300));
    co_await clear->Write(std::span(msg).first(300));
    co_await clear->Write(std::span(msg).subspan(300));
  });
  const Bytes masked = out->Written(), plain = clear_out->Written();
  ASSERT_EQ(masked.size(), plain.size());
  // The keystream, header bytes only, in order.
  auto ks = NewCTR(key, iv);
  std::size_t off = 16, headers = 0;
  EXPECT_TRUE(std::equal(masked.begin(), masked.begin() + 16, plain.begin()));
  while (off < plain.size()) {
    Bytes h(plain.begin() + off, plain.begin() + off + 5);
    Bytes k(5, 0);
    ks->XORKeyStream(k);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(masked[off + i], h[i] ^ k[i]);
    for (int i = 0; i < 3; ++i) EXPECT_NE(masked[off + i], plain[off + i]) << "header byte left as 17 03 03";
    const std::size_t l = std::size_t{h[3]} << 8 | h[4];
    EXPECT_TRUE(std::equal(masked.begin() + off + 5, masked.begin() + off + 5 + l, plain.begin() + off + 5));
    off += 5 + l;
    ++headers;
  }
  EXPECT_EQ(headers, 4u);

  // And back: the reader's XorConn unmasks, the records open.
  auto in = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{Bytes(masked.begin() + 16, masked.end())}, 777);
  auto rx = std::make_shared<XorConn>(in, NewCTR(key, Seq(16, 9)), NewCTR(key, iv), 0, 0);
  auto r = NewCommonConn(rx, true);
  Key(*r, true, "b", "a");
  EXPECT_EQ(ReadAll(ex, *r, msg.size()), msg);
}

// Records already buffered open in one read; what follows them and does
// not authenticate (Vision's raw stream after its direct switch, here made
// to look like a record) stays for the next read or for TakeRawInput.
TEST(VlessEncryptionRecords, BufferedRecordsOpenInOneRead) {
  IoPool pool(1);
  auto ex = pool.at(0);
  auto out = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto w = NewCommonConn(out, true);
  Key(*w, true, "a", "b");
  RunOn(ex, [&]() -> Task<void> {
    for (std::size_t n : {100, 200, 300}) (void)co_await w->Write(Seq(n, static_cast<std::uint8_t>(n)));
  });
  const Bytes records = out->Written();
  Bytes raw{0x17, 0x03, 0x03, 0x00, 0x20};
  raw.resize(5 + 32, 0xAB);
  Bytes expect = Seq(100, 100);
  for (std::size_t n : {200, 300}) {
    const Bytes s = Seq(n, static_cast<std::uint8_t>(n));
    expect.insert(expect.end(), s.begin(), s.end());
  }

  struct Case {
    const char* name;
    bool tamper_second;
  };
  for (const Case& tc : {Case{"raw bytes behind", false}, Case{"second record tampered", true}}) {
    SCOPED_TRACE(tc.name);
    Bytes wire = records;
    if (tc.tamper_second) wire[5 + 116 + 5 + 10] ^= 1;
    else wire.insert(wire.end(), raw.begin(), raw.end());
    auto in = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{wire});
    auto r = NewCommonConn(in, true);
    Key(*r, true, "b", "a");
    Bytes got(4096);
    auto first = RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await r->Read(got); });
    EXPECT_FALSE(first.err);
    if (!tc.tamper_second) {
      ASSERT_EQ(first.n, 600u);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + 600), expect);
      EXPECT_EQ(in->rooms.size(), 1u);
      Bytes rest(64);
      auto n = r->TakeRawInput(rest);
      ASSERT_TRUE(n);
      EXPECT_EQ(Bytes(rest.begin(), rest.begin() + *n), raw);
      continue;
    }
    // The good record comes out; the tampered one fails on the next read.
    ASSERT_EQ(first.n, 100u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 100), Seq(100, 100));
    auto second = RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await r->Read(got); });
    EXPECT_EQ(second.n, 0u);
    EXPECT_EQ(second.err.text(), "cipher: message authentication failed");
  }
}

// A busy stream of full records is read to records' ends once it has filled
// a read, so no record's front is left to be moved; streams handed out in
// pieces or with short records still read back whole, in spans of any size.
TEST(VlessEncryptionRecords, BusyStreamsReadToRecordEnds) {
  IoPool pool(1);
  auto ex = pool.at(0);
  auto wireOf = [&](const std::vector<std::size_t>& sizes, Bytes& plain) {
    auto out = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
    auto w = NewCommonConn(out, false);
    Key(*w, false, "a", "b");
    RunOn(ex, [&]() -> Task<void> {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        const Bytes b = Seq(sizes[i], static_cast<std::uint8_t>(i));
        plain.insert(plain.end(), b.begin(), b.end());
        (void)co_await w->Write(b);
      }
    });
    return out->Written();
  };
  const std::vector<std::size_t> full(40, 8192);
  std::vector<std::size_t> mixed;
  for (int i = 0; i < 30; ++i) mixed.push_back(i % 3 == 0 ? 100 + i : 8192);
  struct Case {
    const char* name;
    const std::vector<std::size_t>& sizes;
    std::size_t piece, span;
  };
  const Case cases[] = {
      {"full records at once, 32 KiB reads", full, SIZE_MAX, 32768},
      {"full records at once, 5,000-byte reads", full, SIZE_MAX, 5000},
      {"full records in 3,000-byte pieces", full, 3000, 32768},
      {"short records among full ones", mixed, SIZE_MAX, 32768},
      {"short records in 7,777-byte pieces, 9,000-byte reads", mixed, 7777, 9000},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes plain;
    const Bytes wire = wireOf(tc.sizes, plain);
    auto in = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{wire}, tc.piece);
    auto r = NewCommonConn(in, false);
    Key(*r, false, "b", "a");
    Bytes got;
    RunOn(ex, [&]() -> Task<void> {
      Bytes b(tc.span);
      while (got.size() < plain.size()) {
        auto res = co_await r->Read(b);
        got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(res.n));
        if (res.err) break;
      }
    });
    EXPECT_EQ(got, plain);
    if (&tc.sizes != &full || tc.piece != SIZE_MAX) continue;
    // After the first read (32 KiB, ending inside the fourth record) every
    // read ends where a record ends.
    constexpr std::size_t kRecord = 5 + 8192 + 16;
    ASSERT_GE(in->rooms.size(), 3u);
    std::size_t at = in->rooms[0];
    EXPECT_EQ(at, 32768u);
    for (std::size_t i = 1; i < in->rooms.size() && at < wire.size(); ++i) {
      at += std::min(in->rooms[i], wire.size() - at);
      EXPECT_EQ(at % kRecord, 0u) << "read " << i;
    }
  }
}

TEST(VlessEncryptionRecords, RefusedHeaderAndTamperedBody) {
  IoPool pool(1);
  auto ex = pool.at(0);
  auto in = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{Bytes{0x17, 3, 3, 0, 0x10}});
  auto r = NewCommonConn(in, true);
  Key(*r, true, "b", "a");
  auto res = RunOn(ex, [&]() -> Task<net::IoResult> {
    std::uint8_t b[64];
    co_return co_await r->Read(b);
  });
  EXPECT_EQ(res.err.text(), "invalid header: [23 3 3 0 16]");

  auto out = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  auto w = NewCommonConn(out, true);
  Key(*w, true, "a", "b");
  (void)RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await w->Write(Seq(40)); });
  Bytes wire = out->Written();
  wire[20] ^= 0x80;
  auto bad = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{wire});
  auto rb = NewCommonConn(bad, true);
  Key(*rb, true, "b", "a");
  res = RunOn(ex, [&]() -> Task<net::IoResult> {
    std::uint8_t b[64];
    co_return co_await rb->Read(b);
  });
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.n, 0u);
}

}  // namespace
}  // namespace drovane::transport::vless::encryption
