/*
 * Tests the range set at three levels: merging and lookup through IpCidrSet, the immutable set and
 * its builder, and the binary form. Small helpers build merged sets from text and render ranges or
 * prefixes back to text, so expectations read as addresses. Two tests use generated data: one
 * compares lookups with a plain scan of the prefixes, the other feeds mutated bytes to the reader
 * and checks the order of whatever it accepts.
 */
#include "component/cidr/ipcidr_set.h"
#include "testing/fuzz.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::cidr {
namespace {

using netip::Addr;
using netip::Prefix;

Addr A(std::string_view s) { return Addr::MustParse(s); }

std::vector<std::string> RangeTexts(const IpCidrSet& s) {
  std::vector<std::string> out;
  for (const auto& r : s.Ranges()) out.push_back(r.String());
  return out;
}

std::vector<std::string> PrefixTexts(const IpCidrSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const Prefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

// Uses EXPECT, so a bad prefix is named in the failure and the rest of the set is still built.
IpCidrSet Merged(const std::vector<std::string>& prefixes) {
  IpCidrSet s;
  for (const auto& p : prefixes) EXPECT_TRUE(s.AddIpCidrForString(p)) << p;
  EXPECT_TRUE(s.Merge());
  return s;
}

TEST(IpCidrSet, MergeTable) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.0/9", "10.128.0.0/9"}, {"10.0.0.0-10.255.255.255"}},
      {{"10.0.0.5/8"}, {"10.0.0.0-10.255.255.255"}},
      {{"10.0.0.0/24", "10.0.0.0/8"}, {"10.0.0.0-10.255.255.255"}},             // same start, longer wins
      {{"10.1.0.0/16", "10.0.0.0/8", "10.200.0.0/16"}, {"10.0.0.0-10.255.255.255"}},  // contained dropped
      {{"1.0.0.0/24", "1.0.1.0/24", "1.0.3.0/24"}, {"1.0.0.0-1.0.1.255", "1.0.3.0-1.0.3.255"}},
      {{"0.0.0.0/0", "1.2.3.4/32"}, {"0.0.0.0-255.255.255.255"}},
      {{"255.255.255.255/32", "255.255.255.254/32"}, {"255.255.255.254-255.255.255.255"}},
      // The last IPv4 address and :: are never adjacent.
      {{"::/128", "255.255.255.255/32"}, {"255.255.255.255-255.255.255.255", "::-::"}},
      {{"::/0", "2001:db8::/32"}, {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {{"2001:db8::/33", "2001:db8:8000::/33"}, {"2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}},
      // IPv4-mapped prefixes are IPv6 and stay apart from IPv4.
      {{"::ffff:1.2.3.0/120", "1.2.3.0/24"}, {"1.2.3.0-1.2.3.255", "::ffff:1.2.3.0-::ffff:1.2.3.255"}},
      {{"9.0.0.0/8", "8.0.0.0/8", "2001:db8::/32", "7.0.0.0/8"}, {"7.0.0.0-9.255.255.255", "2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}},
  };
  for (const auto& c : cases) {
    auto s = Merged(c.in);
    EXPECT_EQ(RangeTexts(s), c.ranges) << c.in.front();
  }
}

TEST(IpCidrSet, ForeachGivesCoveringPrefixes) {
  EXPECT_EQ(PrefixTexts(Merged({"10.0.0.0/9", "10.128.0.0/9"})), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(PrefixTexts(Merged({"0.0.0.0/0"})), std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(PrefixTexts(Merged({"::/0"})), std::vector<std::string>{"::/0"});
  EXPECT_EQ(PrefixTexts(Merged({"1.2.3.4/32", "::1/128"})), (std::vector<std::string>{"1.2.3.4/32", "::1/128"}));
  EXPECT_EQ(PrefixTexts(Merged({"1.0.0.0/24", "1.0.1.0/24", "1.0.2.0/24"})),
            (std::vector<std::string>{"1.0.0.0/23", "1.0.2.0/24"}));

  // A range that starts and ends off any boundary.
  IPRange r(A("10.0.0.1"), A("10.0.0.6"));
  std::vector<std::string> got;
  for (const auto& p : r.Prefixes()) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
  EXPECT_EQ(IPRange(A("0.0.0.0"), A("255.255.255.254")).Prefixes().size(), 32u);
  // The mirror case: blocks double from ::1/128 and ::2/127 up to 8000::/1. It also ends on the
  // highest IPv6 address, where stepping past the end would wrap to zero.
  EXPECT_EQ(IPRange(A("::1"), A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")).Prefixes().size(), 128u);

  int calls = 0;
  // The callback gives false on its first call (1 < 1), so the second range must not be visited
  // either.
  Merged({"1.0.0.0/24", "3.0.0.0/24"}).Foreach([&](const Prefix&) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

TEST(IpCidrSet, IsContainTable) {
  auto s = Merged({"1.2.3.0/24", "10.0.0.0/8", "2001:db8::/32", "255.255.255.255/32", "::/128"});
  struct Case {
    Addr ip;
    bool in;
  };
  const std::vector<Case> cases = {
      {A("1.2.3.4"), true},
      {A("1.2.3.0"), true},
      {A("1.2.3.255"), true},
      {A("1.2.2.255"), false},
      {A("1.2.4.0"), false},
      {A("::ffff:1.2.3.4"), false},  // mapped is IPv6
      {Addr(), false},
      {A("10.255.255.255"), true},
      {A("11.0.0.0"), false},
      {A("0.0.0.0"), false},
      {A("255.255.255.255"), true},
      {A("::"), true},
      {A("::1"), false},
      {A("2001:db8::1"), true},
      {A("2001:db8::1%eth0"), true},  // zone dropped
      {A("2001:db9::"), false},
      {A("ffff::"), false},
  };
  // The set has ranges, so MatchIp and IsContain must agree on every row.
  for (const auto& c : cases) {
    EXPECT_EQ(s.IsContain(c.ip), c.in) << c.ip.String();
    EXPECT_EQ(s.MatchIp(c.ip), c.in) << c.ip.String();
  }
  EXPECT_TRUE(s.IsContainForString("1.2.3.9"));
  EXPECT_FALSE(s.IsContainForString("not an address"));
  // Only a bare address is accepted; a prefix is not one, even when the set holds exactly that
  // block.
  EXPECT_FALSE(s.IsContainForString("1.2.3.0/24"));
}

TEST(IpCidrSet, ZeroAndFullLengths) {
  auto v4all = Merged({"0.0.0.0/0"});
  EXPECT_TRUE(v4all.IsContain(A("0.0.0.0")));
  EXPECT_TRUE(v4all.IsContain(A("255.255.255.255")));
  EXPECT_FALSE(v4all.IsContain(A("::")));
  EXPECT_FALSE(v4all.IsContain(A("::ffff:0.0.0.0")));
  auto v6all = Merged({"::/0"});
  EXPECT_TRUE(v6all.IsContain(A("::")));
  EXPECT_TRUE(v6all.IsContain(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_TRUE(v6all.IsContain(A("::ffff:1.2.3.4")));
  EXPECT_FALSE(v6all.IsContain(A("1.2.3.4")));
  auto hosts = Merged({"192.0.2.1/32", "2001:db8::1/128"});
  EXPECT_TRUE(hosts.IsContain(A("192.0.2.1")));
  EXPECT_FALSE(hosts.IsContain(A("192.0.2.2")));
  EXPECT_FALSE(hosts.IsContain(A("192.0.2.0")));
  EXPECT_TRUE(hosts.IsContain(A("2001:db8::1")));
  EXPECT_FALSE(hosts.IsContain(A("2001:db8::2")));
  auto mapped = Merged({"::ffff:0:0/96"});
  EXPECT_TRUE(mapped.IsContain(A("::ffff:8.8.8.8")));
  EXPECT_FALSE(mapped.IsContain(A("8.8.8.8")));
}

// Merging nothing is a success, and a null set pointer behaves like an empty set in the free
// functions.
TEST(IpCidrSet, EmptyAndAbsent) {
  IpCidrSet s;
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_FALSE(s.MatchIp(A("1.2.3.4")));
  EXPECT_TRUE(s.Merge());
  EXPECT_TRUE(IsEmpty(nullptr));
  EXPECT_FALSE(MatchIp(nullptr, A("1.2.3.4")));
  EXPECT_TRUE(s.ToIPSet().Empty());
}

TEST(IpCidrSet, AddErrors) {
  IpCidrSet s;
  auto bare = s.AddIpCidrForString("10.0.0.1");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "ParsePrefix(\"10.0.0.1\"): no '/'");
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.0/33"));
  EXPECT_FALSE(s.AddIpCidrForString("::/129"));
  EXPECT_FALSE(s.AddIpCidrForString("fe80::1%eth0/64"));
  EXPECT_FALSE(s.AddIpCidrForString("example.com/8"));
  auto invalid = s.AddIpCidr(Prefix());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "not valid ipcidr range: invalid Prefix");
  // None of the refused inputs above may have left a range behind.
  EXPECT_TRUE(s.IsEmpty());
  // Host bits in the text are no error: the prefix is widened to its whole block.
  EXPECT_TRUE(s.AddIpCidrForString("10.0.0.1/8"));
  ASSERT_TRUE(s.Merge());
  EXPECT_EQ(RangeTexts(s), std::vector<std::string>{"10.0.0.0-10.255.255.255"});
}

TEST(IpCidrSet, ToIPSetHasTheSameRanges) {
  auto s = Merged({"10.0.0.0/8", "2001:db8::/32"});
  const IPSet set = s.ToIPSet();
  EXPECT_EQ(set.Ranges(), s.Ranges());
  EXPECT_TRUE(set.Contains(A("10.1.2.3")));
  EXPECT_FALSE(set.Contains(A("11.1.2.3")));
  ASSERT_EQ(set.Prefixes().size(), 2u);
  // Prefixes come in range order, so the IPv6 one follows the IPv4 one.
  EXPECT_EQ(set.Prefixes()[1].String(), "2001:db8::/32");
}

TEST(IPSetBuilder, MergesAndRefusesInvalid) {
  IPSetBuilder b;
  b.AddPrefix(Prefix::Parse("10.0.0.0/8").value());
  b.Add(A("11.0.0.0"));
  b.AddRange(IPRange(A("11.0.0.1"), A("11.0.0.9")));
  auto set = b.Build();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Ranges().size(), 1u);
  EXPECT_EQ(set->Ranges()[0].String(), "10.0.0.0-11.0.0.9");

  IPSetBuilder bad;
  // AddRange takes the reversed range without complaint; the error shows up in Build, with the
  // ends printed as given.
  bad.AddRange(IPRange(A("1.0.0.9"), A("1.0.0.1")));
  auto r = bad.Build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid IP range: 1.0.0.9-1.0.0.1");
  IPSetBuilder mixed;
  mixed.AddRange(IPRange(A("1.0.0.1"), A("::1")));
  EXPECT_FALSE(mixed.Build());
  IPSetBuilder unset;
  unset.Add(Addr());
  EXPECT_FALSE(unset.Build());
}

// A set differs from the list of its prefixes nowhere near their edges.
TEST(IpCidrSet, AgreesWithPrefixListAtEdges) {
  // A fixed seed makes each run use the same prefixes, so a failure can be repeated.
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 20; ++round) {
    std::vector<Prefix> prefixes;
    IpCidrSet s;
    for (int i = 0; i < 40; ++i) {
      const bool v4 = rng() % 2 == 0;
      std::array<std::uint8_t, 16> b{};
      for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4);  // small values: overlaps happen
      Addr a = v4 ? Addr::From4({b[0], b[1], b[2], b[3]}) : Addr::From16(b);
      // IPv4 lengths run from 20 to 32 and IPv6 lengths from 100 to 128, so blocks stay small and
      // leave gaps between them.
      const int bits = v4 ? 20 + static_cast<int>(rng() % 13) : 100 + static_cast<int>(rng() % 29);
      Prefix p = Prefix(a, bits).Masked();
      prefixes.push_back(p);
      ASSERT_TRUE(s.AddIpCidr(p));
    }
    ASSERT_TRUE(s.Merge());
    std::vector<Addr> probes;
    for (const auto& p : s.Ranges()) {
      for (const auto& k : {p.FromKey(), p.ToKey()}) {
        // Probes one below, at and one above each end, where an off-by-one in merging or lookup
        // would show.
        for (int d = -1; d <= 1; ++d) {
          AddrKey q = k;
          // The cast turns -1 into the highest 128-bit value, so the sum wraps as a subtraction.
          q.value += static_cast<unsigned __int128>(static_cast<__int128>(d));
          if (q.value <= q.Max()) probes.push_back(q.ToAddr());
        }
      }
    }
    for (const auto& ip : probes) {
      bool want = false;
      // The expected answer comes from a scan of the original prefixes, which shares no code with
      // the merged ranges.
      for (const auto& p : prefixes) want = want || p.Contains(ip);
      ASSERT_EQ(s.IsContain(ip), want) << ip.String();
    }
    // Merged ranges never touch.
    for (std::size_t i = 1; i < s.Ranges().size(); ++i) {
      const auto& a = s.Ranges()[i - 1].ToKey();
      const auto& b = s.Ranges()[i].FromKey();
      // At least one free address must lie between two ranges of one family; otherwise they should
      // have been joined.
      EXPECT_TRUE(a.family < b.family || b.value > a.value + 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Binary form.

std::string Bin(const IpCidrSet& s) {
  std::ostringstream out;
  EXPECT_TRUE(s.WriteBin(out));
  return out.str();
}

Result<std::shared_ptr<IpCidrSet>> Read(const std::string& b) {
  std::istringstream in(b);
  return ReadIpCidrSet(in);
}

// Builds the bytes by hand instead of through WriteBin, so tests can make files the writer would
// not: unsorted, reversed or with a wrong count. A negative count stands for the real number of
// ranges, which is why a stored count of -1 has to be spelled out as bytes elsewhere.
std::string Raw(const std::vector<std::pair<std::string, std::string>>& ranges, std::int64_t count = -1) {
  std::string b(1, '\x01');
  std::uint64_t n = count < 0 ? ranges.size() : static_cast<std::uint64_t>(count);
  // Big-endian, highest byte first, as the reader expects.
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  for (const auto& [f, t] : ranges) {
    for (const auto& a : {f, t}) {
      const auto bytes = A(a).As16();
      b.append(reinterpret_cast<const char*>(bytes.data()), 16);
    }
  }
  return b;
}

TEST(IpCidrSetBin, RoundTrip) {
  auto s = Merged({"1.2.3.0/24", "10.0.0.0/8", "2001:db8::/32", "::1/128", "0.0.0.0/32"});
  const std::string bin = Bin(s);
  // Nothing here joins, so five ranges make 1 + 8 + 160 = 169 bytes.
  ASSERT_EQ(bin.size(), 1 + 8 + 32 * s.Ranges().size());
  auto r = Read(bin);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->Ranges(), s.Ranges());
  EXPECT_TRUE((*r)->IsContain(A("10.9.9.9")));
  EXPECT_FALSE((*r)->IsContain(A("::ffff:10.9.9.9")));
  EXPECT_EQ(Bin(**r), bin);
  // IPv4 is written in mapped form.
  EXPECT_EQ(bin.substr(9, 16), std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\0\0\0\0", 16));
}

TEST(IpCidrSetBin, MappedValuesComeBackAsIPv4WhenBothEndsAre) {
  auto r = Read(Raw({{"::ffff:1.2.3.0", "::ffff:1.2.3.255"}}));
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->IsContain(A("1.2.3.4")));
  EXPECT_FALSE((*r)->IsContain(A("::ffff:1.2.3.4")));
  // ::/80 ends at ::ffff:255.255.255.255: it stays one IPv6 range.
  auto wide = Merged({"::/80"});
  auto back = Read(Bin(wide));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->Ranges(), wide.Ranges());
  EXPECT_TRUE((*back)->IsContain(A("::1")));
  EXPECT_FALSE((*back)->IsContain(A("1.2.3.4")));
}

TEST(IpCidrSetBin, UnsortedInputIsMerged) {
  auto r = Read(Raw({{"10.128.0.0", "10.255.255.255"}, {"2001:db8::", "2001:db8::ff"}, {"10.0.0.0", "10.127.255.255"}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(RangeTexts(**r), (std::vector<std::string>{"10.0.0.0-10.255.255.255", "2001:db8::-2001:db8::ff"}));
  EXPECT_TRUE((*r)->IsContain(A("10.100.0.1")));
}

TEST(IpCidrSetBin, Refusals) {
  const std::string one = Raw({{"1.0.0.0", "1.0.0.255"}});
  // Differs from the good file in its first byte alone, so the version has to be what is refused.
  std::string v2 = one;
  v2[0] = 2;
  struct Case {
    std::string name;
    std::string bytes;
    Error want;
  };
  // The end-of-file rows depend on where the input stops. With a count of 3 and no range bytes the
  // first read finds nothing, hence kEOF. With a count of 100000 and one range, the first piece
  // asks for 65536 bytes and gets 32, hence kUnexpectedEOF. Cutting at 4 bytes leaves 3 of the
  // count's 8, and cutting at 20 leaves 11 of the range's 32.
  const std::vector<Case> cases = {
      {"empty", "", kEOF},
      {"version 2", v2, kErrVersionInvalid},
      {"count 0", Raw({}, 0), kErrLengthInvalid},
      {"count -1", std::string("\x01", 1) + std::string(8, '\xff'), kErrLengthInvalid},
      {"huge count", Raw({}, std::int64_t{1} << 62), kErrLengthInvalid},
      {"count beyond input", Raw({{"1.0.0.0", "1.0.0.255"}}, 100000), kUnexpectedEOF},
      {"no ranges", Raw({}, 3), kEOF},
      {"cut in count", one.substr(0, 4), kUnexpectedEOF},
      {"cut in range", one.substr(0, 20), kUnexpectedEOF},
      {"reversed range", Raw({{"1.0.0.255", "1.0.0.0"}}), kErrLengthInvalid},
      {"reversed IPv6 range", Raw({{"2001:db8::ff", "2001:db8::"}}), kErrLengthInvalid},
      // One mapped end: both stay IPv6, and this one runs backwards.
      {"reversed across the mapped block", Raw({{"2001:db8::", "::ffff:1.0.0.0"}}), kErrLengthInvalid},
  };
  for (const auto& c : cases) {
    auto r = Read(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.want)) << c.name << ": " << r.error().text();
  }
  EXPECT_EQ(Read(v2).error().text(), "version is invalid");
  EXPECT_EQ(Read(Raw({}, 0)).error().text(), "length is invalid");
}

// A mutated file may be refused or accepted, but an accepted one has to yield ranges in strict
// order, each ending before the next begins, because lookups depend on it.
TEST(IpCidrSetFuzz, MutatedFilesNeverBreakTheReader) {
  const std::size_t iterations = kalvento::testing::FuzzIterations(3000);
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(5));
  IpCidrSet s;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(s.AddIpCidrForString(fmt::format("{}.{}.0.0/16", rng() % 256, rng() % 256)));
    ASSERT_TRUE(s.AddIpCidrForString(fmt::format("2001:db8:{:x}::/48", rng() % 65536)));
  }
  ASSERT_TRUE(s.Merge());
  const std::string valid = Bin(s);
  std::size_t accepted = 0;
  for (std::size_t it = 0; it < iterations; ++it) {
    // Starts from the valid file each time, so mutations do not pile up from one pass to the next.
    std::string b = valid;
    kalvento::testing::Mutate(b, rng);
    auto r = Read(b);
    if (!r) continue;
    ++accepted;
    const auto& rr = (*r)->Ranges();
    for (std::size_t i = 1; i < rr.size(); ++i) ASSERT_TRUE(rr[i - 1].ToKey() < rr[i].FromKey());
    // The answers are ignored, as a mutated set has no known contents; the lookups only have to
    // complete.
    for (const char* ip : {"1.2.3.4", "2001:db8::1", "::", "255.255.255.255"}) (void)(*r)->IsContain(A(ip));
  }
  // If every mutation were refused, the order check above would never have run.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace drovane::cidr
