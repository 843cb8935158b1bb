// Packet protection against the worked examples of RFC 9001 appendix A,
// packet number coding against RFC 9000 appendix A, frames and ACK ranges.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/quic/ack_ranges.h"
#include "platform/quic/buffers.h"
#include "platform/quic/crypto.h"
#include "platform/quic/frames.h"
#include "platform/quic/packet.h"
#include "platform/quic/transport_params.h"

namespace platform::quic {
namespace {

Bytes Hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

const Bytes kDcid = Hex("8394c8f03e515708");

ByteView AsView(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(QuicKeys, InitialSecretsAndKeysMatchTheWorkedExample) {
  InitialSecrets s = DeriveInitialSecrets(kDcid);
  EXPECT_EQ(s.client, Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(s.server, Hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
  KeyMaterial c = DeriveKeys(Aead::kAes128Gcm, s.client);
  EXPECT_EQ(c.key, Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(c.iv, Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(c.hp, Hex("9f50449e04a0e810283a1e9933adedd2"));
  KeyMaterial v = DeriveKeys(Aead::kAes128Gcm, s.server);
  EXPECT_EQ(v.key, Hex("cf3a5331653c364c88f0f379b6067e37"));
  EXPECT_EQ(v.iv, Hex("0ac1493ca1905853b0bba03e"));
  EXPECT_EQ(v.hp, Hex("c206b8d9b9f0f37644430b490eeaa314"));
}

TEST(QuicKeys, ClientInitialHeaderMaskMatchesTheWorkedExample) {
  DirectionKeys k = DirectionKeys::FromSecret(Aead::kAes128Gcm, DeriveInitialSecrets(kDcid).client);
  Bytes sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  std::uint8_t mask[5];
  k.header.Mask(sample.data(), mask);
  EXPECT_EQ(Bytes(mask, mask + 5), Hex("437b9aec36"));
}

// The server's Initial of RFC 9001 A.3, built from its plaintext and opened
// from its bytes.
const char kServerPayload[] =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e00330024"
    "001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";
const char kServerPacket[] =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c"
    "3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f5889"
    "1850abbdca3d20398c276456cbc42158407dd074ee";

TEST(QuicPacket, ServerInitialIsSealedAndOpenedAsInTheWorkedExample) {
  DirectionKeys k = DirectionKeys::FromSecret(Aead::kAes128Gcm, DeriveInitialSecrets(kDcid).server);
  const Bytes payload = Hex(kServerPayload);
  const Bytes scid = Hex("f067a5502a4262b5");
  std::uint8_t buf[256];
  std::size_t hl = WriteLongHeader(buf, PacketType::kInitial, ConnectionId{}, ConnectionId(scid), {}, 1, 2, payload.size());
  EXPECT_EQ(Bytes(buf, buf + hl), Hex("c1000000010008f067a5502a4262b50040750001"));
  std::memcpy(buf + hl, payload.data(), payload.size());
  Protect(buf, hl, 2, payload.size(), 1, k.packet, k.header);
  EXPECT_EQ(Bytes(buf, buf + hl + payload.size() + kAeadTagLen), Hex(kServerPacket));

  Bytes wire = Hex(kServerPacket);
  auto h = ParseHeader(wire, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kInitial);
  EXPECT_EQ(h->scid, ConnectionId(scid));
  EXPECT_EQ(h->packet_len, wire.size());
  auto u = RemoveHeaderProtection(wire.data(), h->packet_len, *h, k.header);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pn_len, 2u);
  const std::uint64_t pn = DecodePacketNumber(-1, u->truncated_pn, u->pn_len);
  EXPECT_EQ(pn, 1u);
  auto n = OpenPayload(wire.data(), h->packet_len, *h, *u, pn, k.packet);
  ASSERT_TRUE(n);
  const std::size_t at = h->pn_offset + u->pn_len;
  EXPECT_EQ(Bytes(wire.begin() + at, wire.begin() + at + *n), payload);

  // One flipped ciphertext bit fails the tag.
  Bytes bad = Hex(kServerPacket);
  bad[40] ^= 1;
  auto hb = ParseHeader(bad, 0);
  auto ub = RemoveHeaderProtection(bad.data(), hb->packet_len, *hb, k.header);
  EXPECT_FALSE(OpenPayload(bad.data(), hb->packet_len, *hb, *ub, 1, k.packet));
}

// Runs sealed from elsewhere give the bytes of the payload sealed in
// place: the worked example with its payload in pieces, one at the start,
// one in the middle and one at the end, for each suite, and with more runs
// than the writer keeps (the rest copied).
TEST(QuicPacket, RunsSealedFromTheirSourcesMatchThePayloadSealedInPlace) {
  const Bytes payload = Hex(kServerPayload);
  const Bytes scid = Hex("f067a5502a4262b5");
  for (Aead a : {Aead::kAes128Gcm, Aead::kAes256Gcm, Aead::kChacha20Poly1305}) {
    for (std::size_t pieces : {1u, 3u, 7u, 40u}) {
      DirectionKeys k = DirectionKeys::FromSecret(a, Bytes(SecretLen(a), 0x33));
      std::uint8_t in_place[256], deferred[256];
      const std::size_t hl =
          WriteLongHeader(in_place, PacketType::kInitial, ConnectionId{}, ConnectionId(scid), {}, 1, 2, payload.size());
      std::memcpy(deferred, in_place, hl);
      std::memcpy(in_place + hl, payload.data(), payload.size());
      Protect(in_place, hl, 2, payload.size(), 1, k.packet, k.header);

      // Odd pieces from the source, even ones written in place; the bytes
      // left where the deferred ones go are garbage until sealed.
      FrameWriter w(deferred + hl, payload.size());
      std::memset(deferred + hl, 0xee, payload.size());
      const std::size_t step = payload.size() / pieces;
      for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t lo = i * step, hi = i + 1 == pieces ? payload.size() : lo + step;
        const ByteView part(payload.data() + lo, hi - lo);
        if (i % 2 == 0 || pieces == 1) w.Deferred(part);
        else w.Raw(part);
      }
      ASSERT_EQ(w.size(), payload.size());
      Protect(deferred, hl, 2, payload.size(), 1, k.packet, k.header, w.deferred());
      EXPECT_EQ(Bytes(deferred, deferred + hl + payload.size() + kAeadTagLen),
                Bytes(in_place, in_place + hl + payload.size() + kAeadTagLen))
          << static_cast<int>(a) << " in " << pieces;
    }
  }
}

// The send ring across wraps and growth: what is read back is what went in
// at each offset, in at most two runs.
TEST(QuicSendRing, RunsReadBackAcrossWrapsAndGrowth) {
  SendRing r;
  std::uint64_t next = 0;  // the stream offset of the next byte appended
  auto byte_at = [](std::uint64_t o) { return static_cast<std::uint8_t>(o * 7 + (o >> 8)); };
  auto append = [&](std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = byte_at(next + i);
    r.Append(b);
    next += n;
  };
  auto check = [&] {
    ASSERT_EQ(r.end(), next);
    std::uint64_t o = r.base();
    const ByteView first = r.Run(o, r.size());
    const ByteView second = r.Run(o + first.size(), r.size() - first.size());
    ASSERT_EQ(first.size() + second.size(), r.size());
    for (ByteView v : {first, second})
      for (std::uint8_t b : v) ASSERT_EQ(b, byte_at(o++));
  };
  append(40);
  check();
  r.DropTo(30);
  append(50);  // wraps in the 64 bytes it grew to
  check();
  EXPECT_EQ(r.Run(r.base(), 100).size(), 34u);
  append(1000);  // grows with a wrapped run inside
  check();
  for (int i = 0; i < 200; ++i) {
    r.DropTo(r.base() + 37 * (i % 5));
    append(29 * (i % 7));
    check();
  }
  EXPECT_TRUE(r.Run(r.end(), 10).empty());
  r.DropTo(r.end());
  EXPECT_EQ(r.size(), 0u);
  r.Rebase(next + 100);
  next += 100;
  append(5);
  check();
  EXPECT_EQ(r.base(), next - 5);
}

// The send buffer with chunks handed over among copied bytes, against
// the stream's bytes: every offset reads back what went in there, across
// chunk edges and the ring's wraps; a chunk goes back once, only when all
// of its bytes are dropped; held() counts each chunk's whole block; a
// rebase gives back every chunk; with none left the ring alone serves again.
// A stream's receive queue as the connection uses it: pieces put out of
// order, overlapping and again, the front dropped as the reader catches
// up; the queue empties and refills its kept storage many times over,
// compacts, and is rebased past bytes never stored. Every byte in front of
// the first gap reads back as put, and the end is the highest byte put.
TEST(QuicByteQueue, BytesReadBackAsPutWhileItsStorageIsReused) {
  auto byte_at = [](std::uint64_t o) { return static_cast<std::uint8_t>((o * 2654435761u) >> 13); };
  std::mt19937 rng(7);
  ByteQueue q;
  IntervalSet have;  // what was put, from q.base()
  std::uint64_t highest = 0;
  auto put = [&](std::uint64_t lo, std::uint64_t hi) {
    lo = std::max(lo, q.base());
    if (lo >= hi) return;
    Bytes x(hi - lo);
    for (std::uint64_t o = lo; o < hi; ++o) x[o - lo] = byte_at(o);
    q.Put(lo, x);
    have.Add(lo, hi);
    highest = std::max(highest, hi);
  };
  struct Phase {
    const char* name;
    std::size_t window, piece;
    int steps;
    bool rebase_after;
  };
  const Phase phases[] = {{"packets in a small window", 20'000, 1'200, 400, false},
                          {"packets in a window past the compaction threshold", 400'000, 1'350, 900, true},
                          {"large pieces", 3'000'000, 90'000, 120, true},
                          {"single bytes", 600, 1, 3'000, false}};
  for (const auto& ph : phases) {
    SCOPED_TRACE(ph.name);
    // Pieces leave in order, within the window; some arrive late (after
    // later ones) and some twice.
    std::uint64_t next = highest;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> late;
    for (int step = 0; step < ph.steps; ++step) {
      for (int k = 0; k < 8; ++k) {
        const std::uint64_t len = 1 + rng() % ph.piece;
        if (next + len <= q.base() + ph.window) {
          if (rng() % 4 == 0) late.emplace_back(next, next + len);
          else put(next, next + len);
          if (rng() % 8 == 0) put(next - std::min<std::uint64_t>(next, rng() % ph.piece), next + len);
          next += len;
        }
        if (!late.empty() && rng() % 3 == 0) {
          const std::size_t i = rng() % late.size();
          put(late[i].first, late[i].second);
          late.erase(late.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (late.size() > 16) {
        for (auto [lo, hi] : late) put(lo, hi);
        late.clear();
      }
      ASSERT_EQ(q.end(), std::max(highest, q.base()));
      const std::uint64_t ready = have.ContiguousFrom(q.base());
      std::uint64_t o = q.base();
      while (o < ready && *q.At(o) == byte_at(o)) ++o;
      ASSERT_EQ(o, ready) << "a byte differs of " << ready - q.base() << " ready";
      // The reader takes all that is ready, or a part of it.
      const std::uint64_t to = rng() % 3 ? ready : q.base() + (ready - q.base()) / 2;
      q.DropTo(to);
      have.Remove(0, to);
      ASSERT_EQ(q.base(), to);
    }
    for (auto [lo, hi] : late) put(lo, hi);
    if (ph.rebase_after) {
      const std::uint64_t past = highest + 5'000;
      q.Rebase(past);
      have.Clear();
      highest = past;
      ASSERT_EQ(q.size(), 0u);
    }
  }
}

TEST(QuicSendBuffer, ChunksAmongCopiedBytesReadBackInOrderAndGoBackOnceDropped) {
  SendBuffer b;
  std::uint64_t next = 0;
  auto byte_at = [](std::uint64_t o) { return static_cast<std::uint8_t>(o * 13 + (o >> 9)); };
  struct Given {
    std::uint64_t end;  // the stream offset after its last byte
    std::size_t n;
    int back = 0;  // times given back
  };
  std::vector<Given> given;
  constexpr std::size_t kBlock = 4096;
  auto fill = [&](std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = byte_at(next + i);
  };
  auto append = [&](std::size_t n) {
    Bytes x(n);
    fill(x.data(), n);
    b.Append(x);
    next += n;
  };
  auto in_place = [&](std::size_t n) {
    auto [first, second] = b.Reserve(n + 3);  // 3 more reserved than filled
    Bytes x(n);
    fill(x.data(), n);
    const std::size_t a = std::min(n, first.size());
    std::memcpy(first.data(), x.data(), a);
    std::memcpy(second.data(), x.data() + a, n - a);
    b.Commit(n);
    next += n;
  };
  auto chunk = [&](std::size_t n) {
    auto data = std::make_unique<std::uint8_t[]>(kBlock);
    fill(data.get(), n);
    const std::size_t i = given.size();
    given.push_back({next + n, n});
    b.AppendChunk(HeldChunk(std::move(data), n, kBlock, [&, i](std::unique_ptr<std::uint8_t[]> d) {
      ++given[i].back;
      EXPECT_LE(given[i].end, b.base()) << "chunk " << i << " given back with bytes still held";
      std::memset(d.get(), 0xee, kBlock);  // a later read of it shows
    }));
    next += n;
  };
  auto check = [&] {
    ASSERT_EQ(b.end(), next);
    // What is still held counts each unreturned chunk's block whole.
    std::size_t slack = 0;
    for (auto& g : given) {
      ASSERT_EQ(g.back, g.end <= b.base() ? 1 : 0);
      if (!g.back) slack += kBlock - g.n;
    }
    ASSERT_EQ(b.held(), b.size() + slack);
    for (std::uint64_t o = b.base(); o < b.end();) {
      const ByteView run = b.Run(o, 1500);
      ASSERT_FALSE(run.empty()) << o;
      for (std::uint8_t x : run) ASSERT_EQ(x, byte_at(o++)) << "offset " << o - 1;
    }
    EXPECT_TRUE(b.Run(b.end(), 10).empty());
  };

  // Copied bytes, then chunks around ring bytes that wrap.
  append(40);
  chunk(1000);
  check();
  append(30);
  in_place(20);  // joins the ring's piece before it
  chunk(4096);   // a full block
  chunk(1);
  append(100);
  check();
  const std::uint64_t mid = given[0].end - 1;  // one byte of the first chunk left
  b.DropTo(mid);
  check();
  EXPECT_EQ(given[0].back, 0);
  EXPECT_EQ(b.held(), b.size() + (kBlock - 1000) + (kBlock - 1));
  b.DropTo(mid + 1);
  EXPECT_EQ(given[0].back, 1);
  EXPECT_EQ(b.held(), b.size() + (kBlock - 1));
  check();

  // Random runs of the three kinds with drops anywhere, the front often
  // inside a chunk.
  std::uint64_t seed = 99;
  auto rnd = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    switch (rnd(5)) {
      case 0: append(1 + rnd(300)); break;
      case 1: in_place(1 + rnd(300)); break;
      case 2: chunk(1 + rnd(kBlock)); break;
      default: b.DropTo(b.base() + rnd(b.size() + 1)); break;
    }
    if (step % 7 == 0) check();
  }
  check();

  // A reset stream's bytes: every chunk goes back, and copied bytes go on after it.
  const std::size_t before = given.size();
  chunk(500);
  b.Rebase(next + 7);
  next += 7;
  for (auto& g : given) EXPECT_EQ(g.back, 1);
  EXPECT_EQ(b.held(), 0u);
  ASSERT_GT(given.size(), before);
  append(50);
  check();
  EXPECT_EQ(b.base(), next - 50);
  // With no chunk left the ring serves alone: after all is dropped, new
  // bytes (wrapping in the ring) read back as before.
  b.DropTo(b.end());
  EXPECT_EQ(b.chunks(), 0u);
  for (int i = 0; i < 20; ++i) {
    append(37 + i);
    b.DropTo(b.base() + 20);
    check();
  }
}

// The sent-packet queue against a map doing the same: numbers rising with
// gaps, erases from the front, the middle and by range, clears, growth.
TEST(QuicPacketQueue, BehavesAsAnOrderedMapOfRisingNumbers) {
  PacketQueue<std::uint64_t> q;
  std::map<std::uint64_t, std::uint64_t> model;
  std::uint64_t seed = 12345, next = 0;
  auto rnd = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % n;
  };
  auto same = [&] {
    ASSERT_EQ(q.size(), model.size());
    auto m = model.begin();
    for (auto it = q.begin(); it != q.end(); ++it, ++m) {
      ASSERT_NE(m, model.end());
      ASSERT_EQ(it->first, m->first);
      ASSERT_EQ(it->second, m->second);
    }
    ASSERT_EQ(m, model.end());
  };
  for (int step = 0; step < 4000; ++step) {
    const std::uint64_t op = rnd(100);
    if (op < 55) {
      next += 1 + (rnd(4) == 0 ? rnd(5) : 0);  // now and then numbers not kept
      q.emplace(next, next * 3);
      model.emplace(next, next * 3);
    } else if (op < 90 && !model.empty()) {
      // A range as an ACK names it, erased the way the connection does.
      const std::uint64_t lo = model.begin()->first + rnd(next - model.begin()->first + 1);
      const std::uint64_t hi = lo + rnd(6);
      for (auto it = q.lower_bound(lo); it != q.end() && it->first <= hi;) it = q.erase(it);
      for (auto it = model.lower_bound(lo); it != model.end() && it->first <= hi;) it = model.erase(it);
    } else if (op < 98 && !model.empty()) {
      for (int k = 0; k < 3 && !model.empty(); ++k) {
        q.erase(q.begin());
        model.erase(model.begin());
      }
    } else {
      q.clear();
      model.clear();
    }
    same();
    if (HasFatalFailure()) return;
  }
}

// Offset ranges against a bitmap doing the same: adds and removes that
// touch, overlap, split and empty the set, so it passes between one range
// and many in both directions.
TEST(QuicIntervalSet, BehavesAsASetOfOffsets) {
  constexpr std::uint64_t kSpan = 48;
  IntervalSet s;
  std::vector<bool> model(kSpan + 1, false);
  std::uint64_t seed = 777;
  auto rnd = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % n;
  };
  auto same = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (std::uint64_t i = 0; i < kSpan; ++i)
      if (model[i] && (i == 0 || !model[i - 1])) {
        std::uint64_t j = i;
        while (model[j]) ++j;
        runs.emplace_back(i, j);
      }
    ASSERT_EQ(s.Count(), runs.size());
    ASSERT_EQ(s.Empty(), runs.empty());
    ASSERT_EQ(s.Lone(), runs.size() == 1);  // back in place once the gaps close
    if (!runs.empty()) {
      ASSERT_EQ(s.First(), runs.front());
    }
    for (std::uint64_t at = 0; at <= kSpan; ++at) {
      std::uint64_t end = at;
      while (model[end]) ++end;
      ASSERT_EQ(s.ContiguousFrom(at), end) << at;
      for (std::uint64_t hi = at + 1; hi <= kSpan; ++hi) ASSERT_EQ(s.Covers(at, hi), end >= hi) << at << " " << hi;
    }
  };
  // Runs of a few steps from empty, most of their time at one or two
  // ranges, and a few long ones.
  for (int run = 0; run < 800; ++run) {
    s.Clear();
    std::fill(model.begin(), model.end(), false);
    const int steps = run % 100 == 0 ? 400 : 1 + static_cast<int>(rnd(10));
    for (int step = 0; step < steps; ++step) {
      const bool add = rnd(100) < 55;
      const std::uint64_t lo = rnd(kSpan), hi = std::min(kSpan, lo + rnd(add ? 16 : 10));
      if (add) {
        s.Add(lo, hi);
      } else {
        s.Remove(lo, hi);
      }
      for (std::uint64_t i = lo; i < hi; ++i) model[i] = add;
      same();
      if (HasFatalFailure()) return;
    }
  }
}

TEST(QuicPacket, ChaChaShortHeaderAndKeyUpdateMatchTheWorkedExample) {
  const Bytes secret = Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  KeyMaterial m = DeriveKeys(Aead::kChacha20Poly1305, secret);
  EXPECT_EQ(m.key, Hex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"));
  EXPECT_EQ(m.iv, Hex("e0459b3474bdd0e44a41c144"));
  EXPECT_EQ(m.hp, Hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
  EXPECT_EQ(NextSecret(Aead::kChacha20Poly1305, secret),
            Hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));

  DirectionKeys k = DirectionKeys::FromSecret(Aead::kChacha20Poly1305, secret);
  const std::uint64_t pn = 654360564;
  std::uint8_t buf[64];
  std::size_t hl = WriteShortHeader(buf, ConnectionId{}, false, pn, 3);
  EXPECT_EQ(Bytes(buf, buf + hl), Hex("4200bff4"));
  buf[hl] = 0x01;  // PING
  Protect(buf, hl, 3, 1, pn, k.packet, k.header);
  EXPECT_EQ(Bytes(buf, buf + hl + 1 + kAeadTagLen), Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));

  Bytes wire = Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  auto h = ParseHeader(wire, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kOneRtt);
  auto u = RemoveHeaderProtection(wire.data(), wire.size(), *h, k.header);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->key_phase());
  const std::uint64_t full = DecodePacketNumber(654360563, u->truncated_pn, u->pn_len);
  EXPECT_EQ(full, pn);
  auto n = OpenPayload(wire.data(), wire.size(), *h, *u, full, k.packet);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(wire[4], 0x01);
}

// OpenSSL's one-shot AES-GCM, as an independent reference: the ciphertext
// and tag of payload under key and the nonce of packet number pn.
Bytes ReferenceSeal(Aead a, ByteView key, ByteView iv, std::uint64_t pn, ByteView header, ByteView payload) {
  Bytes nonce(iv.begin(), iv.end());
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(payload.size() + kAeadTagLen);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, a == Aead::kAes128Gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr,
                               key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1 &&
            EVP_EncryptUpdate(c, out.data(), &n, payload.data(), static_cast<int>(payload.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kAeadTagLen, out.data() + payload.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  EXPECT_TRUE(ok);
  return out;
}

// AES-GCM sealing against the reference for lengths around the AES block
// and the wide kernels' strides (up to a full datagram), payloads whole and
// in pieces from elsewhere whose cuts fall inside blocks, and packet
// numbers that reach the nonce's high bytes; each sealed packet opens, and
// fails to open with one bit flipped in its header, its ciphertext or its
// tag, or under another packet number.
TEST(QuicPacket, AesGcmMatchesAReferenceAtEveryLengthAndCut) {
  struct Case {
    std::size_t len;
    std::size_t cut;  // 0: sealed in place; else pieces of this size, every other one from elsewhere
  };
  const Case cases[] = {{1, 0},    {15, 0},   {16, 0},    {17, 0},    {31, 0},   {48, 0},   {95, 0},
                        {96, 0},   {97, 0},   {255, 0},   {256, 0},   {257, 0},  {511, 0},  {768, 0},
                        {1162, 0}, {1418, 0}, {1452, 0},  {17, 1},    {97, 7},   {300, 13}, {1418, 100},
                        {1418, 5}, {1452, 767}, {1200, 16}, {1200, 48}};
  std::uint64_t pn = 0;
  for (Aead a : {Aead::kAes128Gcm, Aead::kAes256Gcm}) {
    const Bytes key(a == Aead::kAes128Gcm ? 16 : 32, 0), iv = Hex("0ac1493ca1905853b0bba03e");
    Bytes k = key;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x91 + 7 * i);
    PacketAead aead(a, k, iv);
    for (const Case& c : cases) {
      pn = pn * 2654435761u + 0x9e37 + c.len;  // low and high nonce bytes both move
      SCOPED_TRACE(testing::Message() << "aead " << static_cast<int>(a) << " len " << c.len << " cut " << c.cut
                                      << " pn " << pn);
      Bytes header(1 + c.len % 40, 0);
      for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(0x40 + i);
      Bytes plain(c.len);
      for (std::size_t i = 0; i < c.len; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + c.len);
      const Bytes want = ReferenceSeal(a, k, iv, pn, header, plain);

      Bytes buf(c.len + kAeadTagLen, 0xee);
      std::vector<SealSpan> spans;
      for (std::size_t at = 0, i = 0; at < c.len; at += c.cut ? c.cut : c.len, ++i) {
        const std::size_t n = std::min(c.cut ? c.cut : c.len, c.len - at);
        if (c.cut && i % 2 == 1) spans.push_back({at, plain.data() + at, n});
        else std::memcpy(buf.data() + at, plain.data() + at, n);
      }
      aead.Seal(pn, header, buf.data(), c.len, spans);
      ASSERT_EQ(buf, want);

      Bytes opened = buf;
      ASSERT_TRUE(aead.Open(pn, header, opened.data(), opened.size()));
      EXPECT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(c.len)), plain);
      for (int where = 0; where < 3; ++where) {
        Bytes h = header, b = buf;
        if (where == 0) h[h.size() / 2] ^= 0x10;
        if (where == 1) b[c.len / 2] ^= 0x01;
        if (where == 2) b[c.len + kAeadTagLen - 1] ^= 0x80;
        EXPECT_FALSE(aead.Open(pn, h, b.data(), b.size())) << "flipped in part " << where;
      }
      Bytes other = buf;
      EXPECT_FALSE(aead.Open(pn + 1, header, other.data(), other.size()));
    }
    // Shorter than a tag never opens.
    std::uint8_t tiny[kAeadTagLen - 1] = {};
    EXPECT_FALSE(aead.Open(1, {}, tiny, sizeof tiny));
  }
}

TEST(QuicPacket, AesAndChaChaRoundTripWithEverySuite) {
  for (Aead a : {Aead::kAes128Gcm, Aead::kAes256Gcm, Aead::kChacha20Poly1305}) {
    Bytes secret(SecretLen(a), 0x5a);
    DirectionKeys k = DirectionKeys::FromSecret(a, secret);
    const Bytes cid = Hex("0102030405060708");
    std::uint8_t buf[kMaxDatagram];
    const std::size_t hl = WriteShortHeader(buf, ConnectionId(cid), true, 77, 1);
    const std::size_t plen = MinPayload(1);
    std::memset(buf + hl, 0x01, plen);
    Protect(buf, hl, 1, plen, 77, k.packet, k.header);
    auto h = ParseHeader(ByteView(buf, hl + plen + kAeadTagLen), cid.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->dcid, ConnectionId(cid));
    auto u = RemoveHeaderProtection(buf, h->packet_len, *h, k.header);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->key_phase());
    EXPECT_EQ(DecodePacketNumber(70, u->truncated_pn, u->pn_len), 77u);
    EXPECT_TRUE(OpenPayload(buf, h->packet_len, *h, *u, 77, k.packet));
  }
}

TEST(QuicPacket, PacketNumbersEncodeAndDecodeAsInTheAppendix) {
  // RFC 9000 A.2 and A.3.
  EXPECT_EQ(PacketNumberLen(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLen(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(PacketNumberLen(0, -1), 1u);
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  // Whatever the receiver has seen near the sender's acknowledged number,
  // the truncated number decodes to the full one.
  struct Case {
    std::int64_t largest;
    std::uint64_t pn;
  };
  for (Case c : {Case{-1, 0}, Case{0, 1}, Case{1000, 1200}, Case{0xffff, 0x10000}, Case{0x1234567, 0x1234600},
                 Case{300, 260}, Case{0xfffffe, 0x1000003}, Case{1u << 30, (1u << 30) + 40000}}) {
    const std::size_t len = PacketNumberLen(c.pn, std::min<std::int64_t>(c.largest, static_cast<std::int64_t>(c.pn) - 1));
    const std::uint64_t truncated = c.pn & ((std::uint64_t{1} << (8 * len)) - 1);
    EXPECT_EQ(DecodePacketNumber(c.largest, truncated, len), c.pn) << c.largest << " " << c.pn;
  }
}

TEST(QuicFrames, EveryFrameWrittenReadsBack) {
  std::uint8_t buf[512];
  FrameWriter w(buf, sizeof buf);
  w.Ping();
  w.Padding(3);
  ASSERT_TRUE(w.Ack({{90, 100}, {50, 60}, {0, 10}}, 25, 100));
  w.ResetStream(4, 7, 1000);
  w.StopSending(8, 9);
  w.CryptoHeader(70000, 3);
  w.Raw(Hex("aabbcc"));
  w.StreamHeader(1, 0, 2, true);
  w.Raw(Hex("0102"));
  w.StreamHeader(5, 1 << 20, 1, false);
  w.Raw(Hex("03"));
  w.TypeValue(FrameType::kMaxData, 1 << 24);
  w.TypeIdValue(FrameType::kMaxStreamData, 3, 99);
  w.TypeValue(FrameType::kMaxStreamsBidi, 100);
  const std::uint8_t pd[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  w.PathFrame(FrameType::kPathChallenge, pd);
  w.Close(true, 0x1234, 0, AsView("bye"));
  w.Close(false, 0xa, 0x08, AsView("bad"));
  w.HandshakeDone();
  w.Datagram(AsView("dg1"), true);
  w.ImmediateAck();
  const AckFrequencyFrame asked{.sequence = 7, .threshold = 1 << 20, .max_delay_us = 25'000, .reordering = 3};
  const std::size_t before = w.size();
  w.AckFrequency(asked);
  EXPECT_EQ(w.size() - before, FrameWriter::AckFrequencyLen(asked));
  w.Datagram(AsView("last"), false);

  Reader r(ByteView(buf, w.size()));
  std::vector<Frame> got;
  while (!r.Empty()) {
    Frame f;
    ASSERT_TRUE(ParseFrame(r, f));
    got.push_back(f);
  }
  ASSERT_EQ(got.size(), 19u);
  EXPECT_EQ(got[0].type, FrameType::kPing);
  EXPECT_EQ(got[1].type, FrameType::kPadding);
  EXPECT_EQ(got[2].ack.ranges, (std::vector<PacketRange>{{90, 100}, {50, 60}, {0, 10}}));
  EXPECT_EQ(got[2].ack.delay, 25u);
  EXPECT_EQ(got[3].stream_id, 4u);
  EXPECT_EQ(got[3].value, 7u);
  EXPECT_EQ(got[3].final_size, 1000u);
  EXPECT_EQ(got[4].type, FrameType::kStopSending);
  EXPECT_EQ(got[5].offset, 70000u);
  EXPECT_EQ(Bytes(got[5].data.begin(), got[5].data.end()), Hex("aabbcc"));
  EXPECT_TRUE(got[6].fin);
  EXPECT_EQ(got[6].offset, 0u);
  EXPECT_EQ(got[7].offset, 1u << 20);
  EXPECT_FALSE(got[7].fin);
  EXPECT_EQ(got[8].value, 1u << 24);
  EXPECT_EQ(got[9].stream_id, 3u);
  EXPECT_EQ(got[10].value, 100u);
  EXPECT_EQ(got[11].path_data[7], 8);
  EXPECT_EQ(got[12].type, FrameType::kApplicationClose);
  EXPECT_EQ(got[12].value, 0x1234u);
  EXPECT_EQ(std::string(got[12].data.begin(), got[12].data.end()), "bye");
  EXPECT_EQ(got[13].frame_type, 0x08u);
  EXPECT_EQ(got[14].type, FrameType::kHandshakeDone);
  EXPECT_EQ(got[15].type, FrameType::kDatagram);
  EXPECT_EQ(std::string(got[15].data.begin(), got[15].data.end()), "dg1");
  EXPECT_EQ(got[16].type, FrameType::kImmediateAck);
  EXPECT_EQ(got[17].type, FrameType::kAckFrequency);
  EXPECT_EQ(got[17].ack_frequency.sequence, 7u);
  EXPECT_EQ(got[17].ack_frequency.threshold, 1u << 20);
  EXPECT_EQ(got[17].ack_frequency.max_delay_us, 25'000u);
  EXPECT_EQ(got[17].ack_frequency.reordering, 3u);
  EXPECT_EQ(std::string(got[18].data.begin(), got[18].data.end()), "last");
}

TEST(QuicFrames, MalformedFramesAreEncodingErrors) {
  for (const char* hex : {
           "02",                  // ACK cut short
           "020a000105",          // ACK: first range 5 within largest 10, then a gap that is missing
           "0205000006",          // ACK: first range larger than the largest
           "02030001000500",      // ACK: second range below zero
           "0600",                // CRYPTO without length
           "060005aabb",          // CRYPTO data shorter than its length
           "0f0000",              // STREAM with LEN but no length
           "1b0102",              // PATH_RESPONSE cut short
           "12d000000000000001",  // MAX_STREAMS beyond 2^60
           "18020115" "00",       // NEW_CONNECTION_ID with a 21-byte ID
           "1c00",                // CONNECTION_CLOSE without frame type
           "40af",                // ACK_FREQUENCY without its fields
           "40af01",              // ACK_FREQUENCY: sequence only
           "40af0102",            // ACK_FREQUENCY: no delay or reordering threshold
           "40af01024064",        // ACK_FREQUENCY: no reordering threshold
           "40af010240",          // ACK_FREQUENCY: a delay cut in its varint
           "21",                  // unknown type
       }) {
    Bytes b = Hex(hex);
    Reader r(b);
    Frame f;
    Status s = ParseFrame(r, f);
    ASSERT_FALSE(s) << hex;
    EXPECT_EQ(s.error().code, static_cast<std::uint64_t>(TransportError::kFrameEncodingError)) << hex;
  }
}

// min_ack_delay: read back as sent, absent when not sent, and refused when
// malformed, repeated or above max_ack_delay (in either order).
TEST(QuicTransportParams, MinAckDelayIsReadBackOrRefused) {
  TransportParams p;
  p.initial_scid = ConnectionId(Hex("0102"));
  EXPECT_FALSE(DecodeTransportParams(EncodeTransportParams(p), false)->min_ack_delay_us);
  p.min_ack_delay_us = 1000;
  auto back = DecodeTransportParams(EncodeTransportParams(p), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->min_ack_delay_us, 1000u);
  // At max_ack_delay itself it is allowed.
  p.min_ack_delay_us = 25'000;
  EXPECT_TRUE(DecodeTransportParams(EncodeTransportParams(p), false));

  struct Case {
    const char* what;
    const char* hex;  // parameters in wire form
  };
  for (const Case& c : {
           Case{"above the default max_ack_delay", "c0000000ff04de1b04" "80006979"},  // 27,001 us
           Case{"above a max_ack_delay sent before it", "0b0105" "c0000000ff04de1b02" "5389"},  // 5 ms, 5,001 us
           Case{"above a max_ack_delay sent after it", "c0000000ff04de1b02" "5389" "0b0105"},
           Case{"repeated", "c0000000ff04de1b0103" "c0000000ff04de1b0103"},
           Case{"not a whole varint", "c0000000ff04de1b0140"},
           Case{"bytes after the varint", "c0000000ff04de1b020300"},
       }) {
    SCOPED_TRACE(c.what);
    auto r = DecodeTransportParams(Hex(c.hex), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, static_cast<std::uint64_t>(TransportError::kTransportParameterError));
  }
  // 5,000 us under a max_ack_delay of 5 ms: allowed.
  auto at = DecodeTransportParams(Hex("0b0105" "c0000000ff04de1b02" "5388"), false);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->min_ack_delay_us, 5000u);
  EXPECT_EQ(at->max_ack_delay_ms, 5u);
}

// The peer's delay field is any varint: scaled, it neither wraps nor turns
// negative.
TEST(QuicFrames, AnAckDelayIsScaledWithoutWrapping) {
  struct Case {
    std::uint64_t field, exponent;
    std::int64_t ns;
  };
  constexpr std::int64_t kMaxNs = (std::int64_t{1} << 40) * 1000;
  const Case cases[] = {
      {0, 3, 0},
      {125, 3, 1'000'000},                     // 1 ms at the default exponent
      {1, 20, (std::int64_t{1} << 20) * 1000},  // the largest exponent
      {(std::uint64_t{1} << 62) - 1, 3, kMaxNs},
      {(std::uint64_t{1} << 62) - 1, 20, kMaxNs},
      {(std::uint64_t{1} << 62) - 1, 0, kMaxNs},
      {std::uint64_t{1} << 37, 3, kMaxNs},
      {(std::uint64_t{1} << 37) - 1, 3, kMaxNs - 8000},
  };
  for (const Case& c : cases) EXPECT_EQ(AckDelayOf(c.field, c.exponent), c.ns) << c.field << " << " << c.exponent;
}

TEST(QuicFrames, AnAckTooLongForItsRoomKeepsTheLargestRanges) {
  std::vector<PacketRange> ranges;
  for (std::uint64_t i = 0; i < 300; ++i) ranges.push_back({1000000 - i * 10 - 2, 1000000 - i * 10});
  std::uint8_t buf[64];
  FrameWriter w(buf, sizeof buf);
  ASSERT_TRUE(w.Ack(ranges, 0, 40));
  EXPECT_LE(w.size(), 40u);
  Reader r(ByteView(buf, w.size()));
  Frame f;
  ASSERT_TRUE(ParseFrame(r, f));
  ASSERT_GT(f.ack.ranges.size(), 1u);
  for (std::size_t i = 0; i < f.ack.ranges.size(); ++i) EXPECT_EQ(f.ack.ranges[i], ranges[i]);

  // A peer's ACK with more ranges than we keep is read whole, the lowest dropped.
  std::vector<std::uint8_t> big(8192);
  FrameWriter wb(big.data(), big.size());
  ASSERT_TRUE(wb.Ack(ranges, 0, big.size()));
  Reader rb(ByteView(big.data(), wb.size()));
  ASSERT_TRUE(ParseFrame(rb, f));
  EXPECT_TRUE(rb.Empty());
  EXPECT_EQ(f.ack.ranges.size(), kMaxAckRanges);
}

TEST(QuicAckRanges, NumbersMergeIntoRangesLargestFirst) {
  RangeSet s(4);
  for (std::uint64_t n : {5, 7, 6, 1, 2, 10, 20}) EXPECT_TRUE(s.Add(n));
  EXPECT_FALSE(s.Add(6));
  EXPECT_EQ(s.ranges(), (std::vector<PacketRange>{{20, 20}, {10, 10}, {5, 7}, {1, 2}}));
  EXPECT_TRUE(s.Contains(6));
  EXPECT_FALSE(s.Contains(8));
  s.AddRange(8, 9);  // joins 5..7 and 10
  EXPECT_EQ(s.ranges(), (std::vector<PacketRange>{{20, 20}, {5, 10}, {1, 2}}));
  s.Add(30);
  s.Add(40);  // past four ranges the smallest goes
  EXPECT_EQ(s.ranges(), (std::vector<PacketRange>{{40, 40}, {30, 30}, {20, 20}, {5, 10}}));
  s.RemoveBelow(7);
  EXPECT_EQ(s.Smallest(), 7u);
  s.RemoveBelow(25);
  EXPECT_EQ(s.ranges(), (std::vector<PacketRange>{{40, 40}, {30, 30}}));
}

}  // namespace
}  // namespace platform::quic
