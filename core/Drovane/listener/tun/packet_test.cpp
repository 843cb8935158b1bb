// The TUN packets: checksums of known packets, the header parse with its
// refusals, the headers we build, and where the segment coalescer merges
// and where it stops.

#include "listener/tun/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovane::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits a byte; an odd digit at the end is dropped, and stoi throws on a pair that does
// not start with a hex digit.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

netip::Addr Ip(std::string_view s) { return netip::Addr::MustParse(s); }

// A UDP datagram (checksum field zero) after a header built by BuildIpHeader.
Bytes Udp(const netip::Addr& src, const netip::Addr& dst, std::uint16_t sport, std::uint16_t dport,
          std::string_view payload) {
  const std::size_t l4len = 8 + payload.size();
  // Room for the longer IPv6 header is made first and trimmed once the real header length is
  // known. For "hello" over IPv4 that is 53 bytes, cut to 20 + 13 = 33.
  Bytes b(40 + l4len);
  const std::size_t hl = BuildIpHeader(b.data(), src, dst, kUDP, l4len);
  b.resize(hl + l4len);
  std::uint8_t* u = b.data() + hl;
  Put16(u, sport);
  Put16(u + 2, dport);
  Put16(u + 4, static_cast<std::uint16_t>(l4len));
  std::copy(payload.begin(), payload.end(), u + 8);
  return b;
}

// Checksums worked out apart from this code: the IPv4 header is the usual
// textbook one, the UDP sums were computed by hand over the pseudo-header.
TEST(TunPacket, ChecksumsOfKnownPackets) {
  // Bytes 10 and 11, the checksum field, are zero here. The ten words add up to 0x2479c, which
  // folds to 0x479e and complements to 0xb861.
  const Bytes ip4 = FromHex("450000730000400040110000c0a80001c0a800c7");
  EXPECT_EQ(Fold(Sum16(ip4)), 0xb861);
  Bytes with = ip4;
  Put16(with.data() + 10, 0xb861);
  // This is the check a receiver makes: with the checksum in place the words sum to 0xffff, whose
  // complement is 0.
  EXPECT_EQ(Fold(Sum16(with)), 0);

  struct Case {
    const char* what;
    const char* src;
    const char* dst;
    std::uint16_t sport, dport;
    const char* payload;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"udp over ipv4", "10.0.0.1", "10.0.0.2", 1234, 53, "hello", 0xa2f8},
      // Odd length: the last byte counts as the high half of a word.
      {"udp over ipv6", "fd00::1", "fd00::2", 5353, 53, "abc", 0x2c53},
  };
  for (const auto& c : cases) {
    const Bytes b = Udp(Ip(c.src), Ip(c.dst), c.sport, c.dport, c.payload);
    // ParsePacket takes a mutable pointer because its result hands out mutable ones; it does not
    // write to the packet itself.
    auto p = ParsePacket(const_cast<std::uint8_t*>(b.data()), b.size());
    ASSERT_TRUE(p) << c.what;
    // The pseudo-header's sum seeds the one over the datagram. In the IPv4 case it is 0x1421, the
    // UDP header adds 0x0514 and "hello" 0x143d1: 0x15d06 in all, folded to 0x5d07 and
    // complemented to 0xa2f8.
    const std::uint32_t pseudo = PseudoHeaderSum(p->src, p->dst, p->v4, kUDP, p->l4len);
    EXPECT_EQ(Fold(Sum16({p->l4, p->l4len}, pseudo)), c.want) << c.what;
  }
}

// The sum two bytes a step, big-endian, as the reference for ours.
std::uint32_t ReferenceSum16(const Bytes& d, std::size_t from, std::size_t len, std::uint32_t sum) {
  // The index runs over the whole buffer, so words are paired from the start offset and not from
  // even addresses. The 32-bit sum cannot overflow at the lengths used: 32,768 words of 0xffff
  // stay below 2^31.
  std::size_t i = from;
  for (; i + 1 < from + len; i += 2) sum += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
  if (i < from + len) sum += static_cast<std::uint32_t>(d[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

TEST(TunPacket, SumMatchesTheBytewiseOneAtEveryStartLengthAndRunningSum) {
  // The buffers exceed the largest start plus length, 8 + 65,536. The all-ones one makes every
  // full word 0xffff and so produces the most carries.
  Bytes random(70000), ones(70000, 0xff);
  std::uint32_t x = 1;
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  for (auto& b : random) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  for (const Bytes* d : {&random, &ones})
    for (std::size_t start = 0; start < 9; ++start)
      for (const std::size_t len : {0, 1, 2, 7, 8, 9, 15, 16, 17, 20, 40, 1459, 1460, 9000, 65535, 65536})
        for (const std::uint32_t sum : {0u, 1u, 0xffffu, 0x1fffeu}) {
          // Starts 0 to 8 try each alignment within an eight-byte word, and the lengths fall on
          // and beside multiples of 2, 8 and 16. The running sum 0x1fffe is unfolded on purpose:
          // even with length 0 it must come back as 0xffff.
          const std::span<const std::uint8_t> s(d->data() + start, len);
          ASSERT_EQ(Sum16(s, sum), ReferenceSum16(*d, start, len, sum))
              << "start " << start << " length " << len << " sum " << sum;
        }
}

TEST(TunPacket, BuiltHeaders) {
  // Only headers are written, so 40 bytes do for both families; the 64 payload bytes exist merely
  // as a length.
  Bytes b(40);
  ASSERT_EQ(BuildIpHeader(b.data(), Ip("192.0.2.1"), Ip("198.51.100.7"), kICMP, 64), 20u);
  EXPECT_EQ(b[0], 0x45);
  // The IPv4 length includes the header, 20 + 64; the IPv6 one further down is the plain 64.
  EXPECT_EQ(Get16(b.data() + 2), 84);
  EXPECT_EQ(Get16(b.data() + 6), 0x4000);  // DF, no fragment offset
  EXPECT_EQ(b[8], 64);
  EXPECT_EQ(b[9], kICMP);
  EXPECT_EQ(AddrAt(b.data() + 12, true), Ip("192.0.2.1"));
  EXPECT_EQ(AddrAt(b.data() + 16, true), Ip("198.51.100.7"));
  // Summing the header with its own checksum gives 0 when the checksum is right.
  EXPECT_EQ(Fold(Sum16({b.data(), 20})), 0);

  ASSERT_EQ(BuildIpHeader(b.data(), Ip("2001:db8::1"), Ip("2001:db8::2"), kICMP6, 64), 40u);
  EXPECT_EQ(b[0], 0x60);
  EXPECT_EQ(Get16(b.data() + 4), 64);
  EXPECT_EQ(b[6], kICMP6);
  EXPECT_EQ(b[7], 64);
  EXPECT_EQ(AddrAt(b.data() + 8, false), Ip("2001:db8::1"));
  EXPECT_EQ(AddrAt(b.data() + 24, false), Ip("2001:db8::2"));

  std::uint8_t le[2];
  PutLe16(le, 0x1234);
  EXPECT_EQ(le[0], 0x34);
  EXPECT_EQ(le[1], 0x12);
}

TEST(TunPacket, ParseTable) {
  const Bytes v4 = Udp(Ip("10.0.0.1"), Ip("10.0.0.2"), 1000, 53, "0123456789");  // 38 bytes
  const Bytes v6 = Udp(Ip("fd00::1"), Ip("fd00::2"), 1000, 53, "0123456789");    // 58 bytes
  // The later fields have defaults because a refused packet has nothing to compare: those cases
  // give a name, the bytes and false.
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
    bool v4 = true;
    std::uint8_t proto = 0;
    std::size_t l3 = 0, len = 0;
  };
  // The packet is taken by value, so a change in one case does not reach the packets the others
  // start from.
  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  // Lengths come from the headers, so padding after the packet must not show in len. In the IPv4
  // fragment word 0x4000 (DF) passes, while 0x2000 (more fragments) and an offset of 1 are
  // refused.
  std::vector<Case> cases = {
      {"ipv4 udp", v4, true, true, kUDP, 20, 38},
      {"ipv4 with padding after it", with(v4, [](Bytes& b) { b.resize(b.size() + 6); }), true, true, kUDP, 20, 38},
      {"ipv4 with options",
       with(v4,
            [](Bytes& b) {
              // Four option bytes make the header 24 long, so its length nibble becomes 6 and the
              // total 42. The header checksum is left stale, which ParsePacket does not look at.
              b.insert(b.begin() + 20, {1, 1, 1, 0});
              b[0] = 0x46;
              Put16(b.data() + 2, static_cast<std::uint16_t>(b.size()));
            }),
       true, true, kUDP, 24, 42},
      {"ipv4 tcp", with(v4, [](Bytes& b) { b[9] = kTCP; }), true, true, kTCP, 20, 38},
      {"ipv4 df only", with(v4, [](Bytes& b) { Put16(b.data() + 6, 0x4000); }), true, true, kUDP, 20, 38},
      {"ipv6 udp", v6, true, false, kUDP, 40, 58},
      {"ipv6 hop-by-hop not followed", with(v6, [](Bytes& b) { b[6] = 0; }), true, false, 0, 40, 58},
      {"ipv6 with padding after it", with(v6, [](Bytes& b) { b.resize(b.size() + 3); }), true, false, kUDP, 40, 58},
      {"empty", {}, false},
      {"shorter than an ipv4 header", Bytes(v4.begin(), v4.begin() + 19), false},
      {"ipv4 cut short of its length", Bytes(v4.begin(), v4.end() - 1), false},
      {"ipv4 header length below 20", with(v4, [](Bytes& b) { b[0] = 0x44; }), false},
      {"ipv4 header longer than the packet", with(v4, [](Bytes& b) { b[0] = 0x4f; }), false},
      {"ipv4 length below its header", with(v4, [](Bytes& b) { Put16(b.data() + 2, 19); }), false},
      {"ipv4 more fragments", with(v4, [](Bytes& b) { Put16(b.data() + 6, 0x2000); }), false},
      {"ipv4 fragment offset", with(v4, [](Bytes& b) { Put16(b.data() + 6, 0x0001); }), false},
      {"ipv6 shorter than its header", Bytes(v6.begin(), v6.begin() + 39), false},
      {"ipv6 payload past the end", with(v6, [](Bytes& b) { Put16(b.data() + 4, 19); }), false},
      {"version 5", with(v4, [](Bytes& b) { b[0] = 0x55; }), false},
      {"version 0", Bytes(40, 0), false},
  };
  for (auto& c : cases) {
    auto p = ParsePacket(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(p.has_value(), c.ok) << c.what;
    // A refusal ends the case here; the checks below would read an empty optional.
    if (!p) continue;
    EXPECT_EQ(p->v4, c.v4) << c.what;
    EXPECT_EQ(p->proto, c.proto) << c.what;
    EXPECT_EQ(p->l3, c.l3) << c.what;
    EXPECT_EQ(p->len, c.len) << c.what;
    EXPECT_EQ(p->l4len, c.len - c.l3) << c.what;
    // The parse copies nothing: its pointers must lie in the case's own buffer, at the fixed
    // offsets of the family.
    EXPECT_EQ(p->l4, c.bytes.data() + c.l3) << c.what;
    EXPECT_EQ(p->src, c.bytes.data() + (c.v4 ? 12 : 8)) << c.what;
    EXPECT_EQ(p->dst, c.bytes.data() + (c.v4 ? 16 : 24)) << c.what;
  }
}

// One TCP segment of a flow as read from a device with virtio-net headers:
// the header (checksum to be completed by the kernel), IP, TCP, payload.
struct Segment {
  // With 1,000 bytes of payload the default segment covers 1000 to 1999, so the one that follows
  // on has sequence number 2000.
  std::uint32_t seq = 1000;
  std::size_t payload = 1000;
  std::uint8_t flags = 0x10;  // ACK
  std::uint32_t ack = 7;
  std::uint16_t dport = 443;
  bool v4 = true;
  std::uint8_t vnet_flags = kVnetNeedsCsum;
  std::uint8_t vnet_gso = 0;
  // The payload byte, which lets a test see which segment each part of a merged run came from.
  std::uint8_t fill = 'a';
};

Bytes Build(const Segment& s) {
  const std::size_t l3 = s.v4 ? 20 : 40, l4len = 20 + s.payload;
  // The vector starts zeroed, and the TCP checksum stays zero: Mergeable, Append and Take do not
  // read the old value.
  Bytes b(kVnetHdr + l3 + l4len);
  b[0] = s.vnet_flags;
  b[1] = s.vnet_gso;
  std::uint8_t* ip = b.data() + kVnetHdr;
  BuildIpHeader(ip, s.v4 ? Ip("10.0.0.1") : Ip("fd00::1"), s.v4 ? Ip("10.0.0.2") : Ip("fd00::2"), kTCP, l4len);
  std::uint8_t* t = ip + l3;
  Put16(t, 40000);
  Put16(t + 2, s.dport);
  Put16(t + 4, static_cast<std::uint16_t>(s.seq >> 16));
  Put16(t + 6, static_cast<std::uint16_t>(s.seq));
  Put16(t + 8, static_cast<std::uint16_t>(s.ack >> 16));
  Put16(t + 10, static_cast<std::uint16_t>(s.ack));
  // The data offset counts 32-bit words in the high four bits: 5 is a 20-byte header without
  // options.
  t[12] = 5 << 4;
  t[13] = s.flags;
  // The window is the same in every segment, as Append refuses one that differs.
  Put16(t + 14, 512);
  for (std::size_t i = 0; i < s.payload; ++i) t[20 + i] = s.fill;
  return b;
}

// Dereferences the result unchecked, so it is for well-formed segments. The Parsed points into b,
// which must outlive it.
Parsed ParseSegment(Bytes& b) { return *ParsePacket(b.data() + kVnetHdr, b.size() - kVnetHdr); }

TEST(TunCoalescer, MergeableSegments) {
  struct Case {
    const char* what;
    Segment s;
    bool want;
  };
  // Each case changes one thing in a mergeable segment, so a refusal can be put down to that
  // change.
  auto seg = [](auto change) {
    Segment s;
    change(s);
    return s;
  };
  // Mergeable clears PSH and then wants exactly ACK: 0x18 becomes 0x10 and passes, while 0x12,
  // 0x11 and 0x30 keep another bit. Without payload the TCP header fills the whole segment, which
  // is refused too.
  const Case cases[] = {
      {"ack with payload", Segment{}, true},
      {"psh ack", seg([](Segment& s) { s.flags = 0x18; }), true},
      {"checksum checked by the kernel", seg([](Segment& s) { s.vnet_flags = kVnetDataValid; }), true},
      {"ipv6", seg([](Segment& s) { s.v4 = false; }), true},
      {"already offloaded", seg([](Segment& s) { s.vnet_gso = kVnetGsoTcp4; }), false},
      {"checksum not vouched for", seg([](Segment& s) { s.vnet_flags = 0; }), false},
      {"no payload", seg([](Segment& s) { s.payload = 0; }), false},
      {"syn", seg([](Segment& s) { s.flags = 0x12; }), false},
      {"fin", seg([](Segment& s) { s.flags = 0x11; }), false},
      {"urgent", seg([](Segment& s) { s.flags = 0x30; }), false},
  };
  for (const auto& c : cases) {
    Bytes b = Build(c.s);
    const Parsed p = ParseSegment(b);
    EXPECT_EQ(Coalescer::Mergeable(b.data(), p), c.want) << c.what;
  }
  // IPv4 options make the headers differ in length: never merged.
  Bytes b = Build(Segment{});
  b.insert(b.begin() + kVnetHdr + 20, {1, 1, 1, 0});
  b[kVnetHdr] = 0x46;
  // The total length leaves out the virtio-net header: 1,054 - 10 = 1,044. With nibble and length
  // consistent the packet still parses, so the refusal comes from the 24-byte header and not from
  // a broken packet.
  Put16(b.data() + kVnetHdr + 2, static_cast<std::uint16_t>(b.size() - kVnetHdr));
  EXPECT_FALSE(Coalescer::Mergeable(b.data(), ParseSegment(b)));
}

TEST(TunCoalescer, WhereARunStops) {
  // The first segment of each run is Segment{} (seq 1000, 1000 bytes); the
  // next ones are tried in order, and `appended` says how many joined.
  struct Case {
    const char* what;
    std::vector<Segment> next;
    int appended;
  };
  auto seg = [](std::uint32_t seq, auto change) {
    Segment s;
    s.seq = seq;
    change(s);
    return s;
  };
  auto same = [](Segment&) {};
  // After the first segment the run expects 2000, so both 2100 and a repeated 1000 are refused. In
  // the shorter and push cases the last segment has the right sequence number; it is refused
  // because the one before it closed the run.
  const Case cases[] = {
      {"contiguous full segments", {seg(2000, same), seg(3000, same)}, 2},
      {"a gap in the sequence", {seg(2100, same)}, 0},
      {"a repeated segment", {seg(1000, same)}, 0},
      {"a longer segment", {seg(2000, [](Segment& s) { s.payload = 1200; })}, 0},
      {"a shorter one ends the run", {seg(2000, [](Segment& s) { s.payload = 500; }), seg(2500, same)}, 1},
      {"a push ends the run", {seg(2000, [](Segment& s) { s.flags = 0x18; }), seg(3000, same)}, 1},
      {"another ack number", {seg(2000, [](Segment& s) { s.ack = 8; })}, 0},
      {"another connection", {seg(2000, [](Segment& s) { s.dport = 444; })}, 0},
      {"another family", {seg(2000, [](Segment& s) { s.v4 = false; })}, 0},
  };
  for (const auto& c : cases) {
    Coalescer co;
    Bytes first = Build(Segment{});
    // Start and Append copy the bytes into the coalescer, so the segment buffers may go away while
    // the run is held.
    co.Start(first.data(), ParseSegment(first), 0);
    int appended = 0;
    for (const auto& s : c.next) {
      Bytes b = Build(s);
      // Stops at the first refusal, so the count is the number of segments that joined without a
      // break.
      if (!co.Append(ParseSegment(b))) break;
      ++appended;
    }
    EXPECT_EQ(appended, c.appended) << c.what;
  }
}

TEST(TunCoalescer, RunIsBoundedBySixtyFourKiB) {
  // 40 bytes of headers and 1,460 per segment: 44 segments (64,280 bytes)
  // fit, then a last, shorter one of up to 1,255 bytes makes 65,535.
  for (const auto& [last, fits] : {std::pair<std::size_t, bool>{1255, true}, {1256, false}}) {
    SCOPED_TRACE(last);
    Coalescer co;
    Segment s;
    s.payload = 1460;
    Bytes first = Build(s);
    co.Start(first.data(), ParseSegment(first), 0);
    int appended = 0;
    // The 100 is just a bound: the loop ends when a full segment would make 64,280 + 1,460 =
    // 65,740 bytes.
    for (int i = 1; i < 100; ++i) {
      // Advanced before the attempt, so after the refused segment it already equals the number the
      // run expects. The tail below uses it as it is and can fail on its length alone.
      s.seq += 1460;
      Bytes b = Build(s);
      if (!co.Append(ParseSegment(b))) break;
      ++appended;
    }
    // The first segment went in through Start, so 43 appended ones make 44.
    EXPECT_EQ(appended, 43);
    s.payload = last;
    Bytes tail = Build(s);
    EXPECT_EQ(co.Append(ParseSegment(tail)), fits);
    std::uint64_t merged = 0;
    const auto out = co.Take(merged);
    EXPECT_EQ(out.size(), kVnetHdr + 40 + 44 * 1460u + (fits ? last : 0));
    // merged counts the first segment as well: 44 full ones, and the tail if it fitted.
    EXPECT_EQ(merged, fits ? 45u : 44u);
  }
}

TEST(TunCoalescer, HoldsOnlyItsOwnConnection) {
  Coalescer co;
  Bytes first = Build(Segment{});
  // An empty coalescer holds no connection, whatever its buffer contains.
  EXPECT_FALSE(co.Holds(ParseSegment(first)));
  EXPECT_FALSE(co.Append(ParseSegment(first)));  // nothing held to follow
  co.Start(first.data(), ParseSegment(first), 0);
  Segment later;
  // Far outside the run, so Append would refuse it; Holds compares addresses and ports and must
  // still say yes.
  later.seq = 9000;
  Bytes same_flow = Build(later);
  EXPECT_TRUE(co.Holds(ParseSegment(same_flow)));
  later.dport = 8443;
  Bytes other = Build(later);
  EXPECT_FALSE(co.Holds(ParseSegment(other)));
  // The family is compared before the addresses, which have different places and lengths in the
  // two headers.
  later.v4 = false;
  Bytes v6 = Build(later);
  EXPECT_FALSE(co.Holds(ParseSegment(v6)));
}

// What a merged run is written as: one offloaded segment whose virtio-net
// header, lengths and checksums let the kernel cut it up again.
TEST(TunCoalescer, TakeWritesOneOffloadedSegment) {
  for (const bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "ipv4" : "ipv6");
    const std::size_t l3 = v4 ? 20 : 40;
    Coalescer co;
    Segment s;
    s.v4 = v4;
    Bytes first = Build(s);
    co.Start(first.data(), ParseSegment(first), 0);
    // Together with the first segment's 'a' these make three runs of 1,000 bytes at sequence
    // numbers 1000, 2000 and 3000.
    for (std::uint8_t fill : {'b', 'c'}) {
      s.seq += 1000;
      s.fill = fill;
      Bytes b = Build(s);
      ASSERT_TRUE(co.Append(ParseSegment(b)));
    }
    std::uint64_t merged = 0;
    const auto out = co.Take(merged);
    EXPECT_EQ(merged, 3u);
    // One set of headers remains; the later segments add their payload alone.
    ASSERT_EQ(out.size(), kVnetHdr + l3 + 20 + 3000);
    const std::uint8_t* h = out.data();
    EXPECT_EQ(h[0], kVnetNeedsCsum);
    EXPECT_EQ(h[1], v4 ? kVnetGsoTcp4 : kVnetGsoTcp6);
    EXPECT_EQ(h[2] | h[3] << 8, static_cast<int>(l3 + 20));  // header length
    EXPECT_EQ(h[4] | h[5] << 8, 1000);                       // segment size
    EXPECT_EQ(h[6] | h[7] << 8, static_cast<int>(l3));       // checksum start
    EXPECT_EQ(h[8] | h[9] << 8, 16);                         // checksum offset
    const std::uint8_t* ip = h + kVnetHdr;
    if (v4) {
      EXPECT_EQ(Get16(ip + 2), 20 + 20 + 3000);
      EXPECT_EQ(Fold(Sum16({ip, 20})), 0);
    } else {
      // Without the fixed 40-byte header, unlike the IPv4 total above.
      EXPECT_EQ(Get16(ip + 4), 20 + 3000);
    }
    // The TCP checksum field holds the pseudo-header sum, uncomplemented.
    const std::uint8_t* src = ip + (v4 ? 12 : 8);
    const std::uint8_t* dst = ip + (v4 ? 16 : 24);
    // Fold returns the complement, so inverting it again gives back the plain sum. The length in
    // it is that of the whole merged segment, 3,020 bytes.
    EXPECT_EQ(Get16(ip + l3 + 16), static_cast<std::uint16_t>(~Fold(PseudoHeaderSum(src, dst, v4, kTCP, 20 + 3000))));
    const std::string payload(reinterpret_cast<const char*>(ip + l3 + 20), 3000);
    EXPECT_EQ(payload, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
    // Taken: the coalescer is empty again.
    EXPECT_TRUE(co.Take(merged).empty());
  }
}

TEST(TunCoalescer, LoneSegmentIsSplitOnlyForASmallerReceiver) {
  Coalescer co;
  Bytes first = Build(Segment{});
  co.Start(first.data(), ParseSegment(first), 0);
  std::uint64_t merged = 0;
  auto out = co.Take(merged);
  EXPECT_EQ(merged, 0u);
  // A run of one with no smaller wire size is not rewritten, so even its virtio-net header is
  // unchanged. The bytes are compared before the next Start, because out points into the
  // coalescer's buffer.
  EXPECT_EQ(Bytes(out.begin(), out.end()), first);  // written as it came

  // A receiver limit of 536 below the 1,000-byte payload makes even a lone segment an offloaded
  // one, to be cut into 536 and 464 bytes.
  co.Start(first.data(), ParseSegment(first), 536);
  out = co.Take(merged);
  // Still zero: a single segment marked for splitting was not merged with another.
  EXPECT_EQ(merged, 0u);
  // The size does not change, since the split is only described in the virtio-net header and not
  // carried out here.
  ASSERT_EQ(out.size(), first.size());
  EXPECT_EQ(out[1], kVnetGsoTcp4);
  EXPECT_EQ(out[4] | out[5] << 8, 536);
}

}  // namespace
}  // namespace drovane::tun
