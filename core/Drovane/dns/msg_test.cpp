/*
 * Checks the DNS message codec by packing messages, unpacking the bytes and comparing whole Msg
 * values, with hand-written wire bytes where a round trip alone could hide a mistake made the same
 * way in both directions. everyKind builds the shared sample, which one test round-trips as it is
 * and the fuzz test damages after packing. The compression tests count offsets by hand from the
 * 12-byte header, so they depend on the exact length of the names they use. The rest cover name
 * limits, escapes, the extended response code, the client subnet option and the text and SVCB
 * helpers.
 */
#include "dns/msg.h"

#include <random>

#include <gtest/gtest.h>

#include "testing/fuzz.h"

namespace drovane::dns {
namespace {

// Takes two hex digits per byte, so "c00c" becomes the bytes C0 0C. A last odd digit is dropped,
// and std::stoi throws on a pair that does not start with a number.
std::string hexToBytes(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

RR rrA(std::string name, std::string ip, std::uint32_t ttl) {
  RR rr;
  rr.Name = std::move(name);
  rr.Type = TypeA;
  rr.Ttl = ttl;
  rr.Addr = netip::Addr::MustParse(ip);
  return rr;
}

// A message with one record of every kind the codec decodes.
Msg everyKind() {
  Msg m;
  m.Id = 0xBEEF;
  m.Response = true;
  m.RecursionDesired = true;
  m.RecursionAvailable = true;
  m.Question = {{"www.Example.com.", TypeHTTPS, ClassINET}};
  m.Answer.push_back(rrA("www.Example.com.", "192.0.2.1", 300));
  RR aaaa;
  aaaa.Name = "www.Example.com.";
  aaaa.Type = TypeAAAA;
  aaaa.Ttl = 60;
  aaaa.Addr = netip::Addr::MustParse("2001:db8::1");
  m.Answer.push_back(aaaa);
  RR cname;
  cname.Name = "alias.example.com.";
  cname.Type = TypeCNAME;
  cname.Ttl = 10;
  cname.Target = "www.Example.com.";
  m.Answer.push_back(cname);
  RR mx;
  mx.Name = "example.com.";
  mx.Type = TypeMX;
  mx.Pref = 10;
  mx.Target = "mail.example.com.";
  m.Answer.push_back(mx);
  RR srv;
  srv.Name = "_sip._tcp.example.com.";
  srv.Type = TypeSRV;
  srv.Pref = 1;
  srv.Weight = 2;
  srv.Port = 5060;
  srv.Target = "sip.example.com.";
  m.Answer.push_back(srv);
  RR txt;
  txt.Name = "example.com.";
  txt.Type = TypeTXT;
  // The explicit length 3 keeps the leading zero byte, at which a plain C string would end. The
  // empty middle string must survive as an entry of its own.
  txt.Txt = {"v=spf1 -all", "", std::string("\x00\xff\"", 3)};
  m.Answer.push_back(txt);
  RR https;
  https.Name = "www.Example.com.";
  https.Type = TypeHTTPS;
  https.Ttl = 120;
  https.Pref = 1;
  https.Target = ".";
  https.Params = {{SVCBKeyALPN, std::string("\x02h2\x02h3", 6)},
                  {SVCBKeyIPv4Hint, std::string("\xC0\x00\x02\x01", 4)},
                  {SVCBKeyECH, "ech-bytes"}};
  m.Answer.push_back(https);
  // Starts as a copy of the HTTPS record, so owner name, TTL 120 and Pref 1 carry over and only
  // type, target and parameters differ.
  RR svcb = https;
  svcb.Type = TypeSVCB;
  svcb.Target = "svc.example.com.";
  const auto v6 = netip::Addr::MustParse("2001:db8::2").As16();
  svcb.Params = {{SVCBKeyIPv6Hint, std::string(v6.begin(), v6.end())}};
  m.Answer.push_back(svcb);
  RR soa;
  soa.Name = "example.com.";
  soa.Type = TypeSOA;
  soa.Ttl = 900;
  soa.Target = "ns1.example.com.";
  soa.Mbox = "hostmaster.example.com.";
  soa.Serial = 2024010101;
  soa.Refresh = 7200;
  soa.Retry = 3600;
  soa.Expire = 1209600;
  soa.Minttl = 300;
  m.Ns.push_back(soa);
  RR ns;
  ns.Name = "example.com.";
  ns.Type = TypeNS;
  ns.Target = "ns1.example.com.";
  m.Ns.push_back(ns);
  RR unknown;
  unknown.Name = "example.com.";
  unknown.Type = 257;  // CAA, kept as raw data
  unknown.Raw = std::string("\x00\x05issueca.example", 16);
  m.Extra.push_back(unknown);
  RR opt;
  opt.Name = ".";
  opt.Type = TypeOPT;
  // An OPT record reuses the class field for the sender's UDP payload size, here 1232 bytes.
  opt.Class = 1232;
  EDNS0Subnet ecs;
  ecs.Family = 1;
  ecs.SourceNetmask = 24;
  ecs.Address = netip::Addr::MustParse("198.51.100.0");
  opt.Options = {ecs.Pack(), {10, "cookie12"}};
  m.Extra.push_back(opt);
  return m;
}

TEST(Msg, EveryRecordKindRoundTripsWithAndWithoutCompression) {
  const Msg m = everyKind();
  for (bool compress : {true, false}) {
    auto wire = m.Pack(compress);
    ASSERT_TRUE(wire) << wire.error().text();
    auto back = Msg::Unpack(*wire);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m) << "compress=" << compress << "\n" << back->String();
  }
  // Names such as example.com. recur across the records, so a packer that never wrote a pointer
  // would pass the loop above and fail here.
  auto small = m.Pack(true), big = m.Pack(false);
  EXPECT_LT(small->size(), big->size());
}

TEST(Msg, CompressionPointsOnlyAtEarlierNamesAndLeavesSvcbTargetsWhole) {
  Msg m;
  m.Question = {{"a.example.", TypeA, ClassINET}};
  m.Answer = {rrA("a.example.", "192.0.2.1", 1)};
  auto wire = m.Pack();
  ASSERT_TRUE(wire);
  // Header, question (11 + 4), then the answer's name is a pointer to 12.
  EXPECT_EQ(wire->substr(12 + 15, 2), std::string("\xC0\x0C", 2));

  // With no question the owner name starts at offset 12 and takes 13 bytes (1 + 3 + 1 + 7 + 1).
  // The search below starts at 25, since from 0 it would find the owner name itself and prove
  // nothing about the target.
  Msg s;
  RR https;
  https.Name = "svc.example.";
  https.Type = TypeHTTPS;
  https.Pref = 1;
  https.Target = "svc.example.";
  s.Answer = {https};
  auto sw = s.Pack();
  ASSERT_TRUE(sw);
  // The target is written out in full (RFC 9460 forbids compressing it).
  EXPECT_NE(sw->find(std::string("\x03svc\x07" "example\x00", 13), 12 + 13), std::string::npos);
}

TEST(Msg, ReadsCompressedNamesAndRefusesForwardOrLoopingPointers) {
  // id 1, response, 1 question, 1 answer; the answer's name points at the question's.
  const std::string wire = hexToBytes(
      "0001818000010001000000000161076578616d706c650000010001"
      "c00c000100010000003c0004c0000201");
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->Answer.size(), 1u);
  // The answer's name is only the pointer c00c, so it must be read from offset 12. The TTL bytes
  // 0000003c are 60, and c0000201 is 192.0.2.1.
  EXPECT_EQ(m->Answer[0].Name, "a.example.");
  EXPECT_EQ(m->Answer[0].Addr.String(), "192.0.2.1");
  EXPECT_EQ(m->Answer[0].Ttl, 60u);

  // In the pointer rows the name starts at offset 12: c00c points at itself and c010 at offset 16,
  // further on. The label row announces 5 bytes with one present, and 40 sets the top bits to 01,
  // neither a label nor a pointer. The last two rows give an A record a length of 3, and a length
  // of 9 with four bytes left.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"self pointer", "000100000001000000000000c00c00010001"},
      {"forward pointer", "000100000001000000000000c0100001000100"},
      {"short header", "00010000"},
      {"label past end", "0001000000010000000000000561"},
      {"bad label type", "000100000001000000000000400001"},
      {"A of 3 bytes", "00010000000000010000000000000100010000003c0003c00002"},
      {"rdata past end", "00010000000000010000000000000100010000003c0009c0000201"},
  };
  for (const auto& [what, hexText] : broken) EXPECT_FALSE(Msg::Unpack(hexToBytes(hexText))) << what;
}

TEST(Msg, NamesKeepCaseAndEscapes) {
  Msg m;
  // \. is a dot inside the label and \032 is the byte with decimal value 32, a space, so the first
  // label is 11 bytes (0x0b) on the wire. The expected literal is split after \x07 because the E
  // of Example would otherwise be read as another hex digit.
  m.Question = {{"We\\.ird\\032Name.Example.", TypeTXT, ClassINET}};
  auto wire = m.Pack();
  ASSERT_TRUE(wire);
  EXPECT_NE(wire->find(std::string("\x0bWe.ird Name\x07" "Example", 20)), std::string::npos);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Question[0].Name, "We\\.ird\\032Name.Example.");

  // The first name has an empty label in the middle, the second a label one byte above the limit
  // of 63.
  for (const std::string& bad : {std::string("a..b."), std::string(64, 'x')}) {
    Msg q;
    q.Question = {{bad, TypeA, ClassINET}};
    EXPECT_FALSE(q.Pack()) << bad;
  }
  std::string longName;
  // Each "abcd." costs 5 bytes on the wire, so 60 of them with the closing zero make 301. The
  // labels are short, so only the limit on the whole name can refuse it.
  for (int i = 0; i < 60; ++i) longName += "abcd.";
  Msg q;
  q.Question = {{longName, TypeA, ClassINET}};
  EXPECT_FALSE(q.Pack());
}

// Names that share a suffix with one written before point at it, and only
// at the very same labels: a label holding a zero byte is not two labels,
// and a hash shared by two suffixes (many names, past the inline table)
// still points each name at its own.
TEST(Msg, CompressionPointsAtTheSameLabelsOnly) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // the answers' names after the question's
    std::size_t pointers;            // pointers the answers' names end in
  };
  // The question puts "a" at offset 12 and "example" at 14. So b.example. is written as its own
  // label and then C0 0E, while the escaped zero byte makes one 9-byte label that matches nothing.
  // A.EXAMPLE. gets no pointer, as pointing at the lower-case name would lose its spelling.
  const std::vector<Case> cases = {
      {"the same name", {"a.example."}, 1},
      {"a shared parent", {"b.example.", "c.example."}, 2},
      {"a zero byte inside a label", {"a\\000example."}, 0},
      {"a longer label ending alike", {"xa.example."}, 1},
      {"case differs", {"A.EXAMPLE."}, 0},
  };
  for (const auto& c : cases) {
    Msg m;
    m.Question = {{"a.example.", TypeA, ClassINET}};
    for (const auto& n : c.names) m.Answer.push_back(rrA(n, "192.0.2.1", 1));
    auto wire = m.Pack();
    ASSERT_TRUE(wire) << c.what;
    auto back = Msg::Unpack(*wire);
    ASSERT_TRUE(back) << c.what << ": " << back.error().text();
    EXPECT_EQ(*back, m) << c.what;
    // Each answer is its name, then 14 bytes of type, class, TTL, length and address.
    std::size_t at = 12 + 15, pointers = 0;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // Steps from label to label by their length bytes until a pointer (both top bits set) or the
      // closing zero. A zero byte inside a label is jumped over with its label and does not end
      // the name early.
      while ((static_cast<std::uint8_t>((*wire)[at]) & 0xC0) != 0xC0 && (*wire)[at] != 0)
        at += 1 + static_cast<std::uint8_t>((*wire)[at]);
      if ((static_cast<std::uint8_t>((*wire)[at]) & 0xC0) == 0xC0) {
        ++pointers;
        at += 2;
      } else {
        at += 1;
      }
      at += 14;
    }
    EXPECT_EQ(pointers, c.pointers) << c.what;
  }

  // 300 names of three labels under one parent: each repeated name is one pointer.
  Msg many;
  for (int i = 0; i < 300; ++i) many.Answer.push_back(rrA("h" + std::to_string(i) + ".zone.example.", "192.0.2.1", 1));
  // The same names come back with another address, so a name pointed at the wrong entry shows up
  // as a difference in the decoded message.
  for (int i = 0; i < 300; ++i) many.Answer.push_back(rrA("h" + std::to_string(i) + ".zone.example.", "192.0.2.2", 1));
  auto wire = many.Pack();
  ASSERT_TRUE(wire);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, many);
  // Uncompressed, h100.zone.example. takes 19 bytes. Compressed, its first use takes 5 + 2 and its
  // second 2, which saves 12 + 17 = 29 for the pair, well above the 18 per pair asked for below.
  auto plain = many.Pack(false);
  ASSERT_TRUE(plain);
  // The second 300 are 2 bytes of name each; the first 300 point at the shared parent.
  EXPECT_LT(wire->size(), plain->size() - 300 * 18);
}

TEST(Msg, NameBoundsAreTheWireFormats) {
  const std::string label63(63, 'x');
  // Four labels of 63 and one of 61: 4 * 64 + 62 + 1 = 319 bytes; three of
  // 63 and one of 61: 3 * 64 + 62 + 1 = 255, the most a name may take.
  const std::string at255 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y') + ".";
  // One byte more in the last label gives 3 * 64 + 63 + 1 = 256. Each label is still within 63, so
  // the total alone decides.
  const std::string at256 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'y') + ".";
  // The faults are empty labels, a backslash with nothing after it and \256, which does not fit in
  // a byte, while \255 is the highest escape allowed.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {label63 + ".", true},       {std::string(64, 'x') + ".", false}, {at255, true},
      {at256, false},              {".", true},                          {"", true},
      {"a..", false},              {".a.", false},                       {"a\\", false},
      {"a\\256.", false},          {"a\\255.", true},                    {std::string(300, 'x') + "\\", false},
  };
  for (const auto& c : cases) {
    Msg m;
    m.Question = {{c.name, TypeA, ClassINET}};
    auto wire = m.Pack();
    EXPECT_EQ(wire.has_value(), c.ok) << c.name.size() << " " << c.name.substr(0, 20);
    if (!wire || !c.ok) continue;
    auto back = Msg::Unpack(*wire);
    ASSERT_TRUE(back);
    // The empty name and "." both pack as the root, and the decoder spells the root as ".".
    EXPECT_EQ(back->Question[0].Name, c.name.empty() ? "." : c.name);
  }
  // The order of the faults: an escape fault inside a label too long is
  // named as the escape.
  Msg m;
  m.Question = {{std::string(70, 'x') + "\\", TypeA, ClassINET}};
  auto wire = m.Pack();
  ASSERT_FALSE(wire);
  EXPECT_NE(wire.error().text().find("bad escape"), std::string::npos) << wire.error().text();
}

TEST(Msg, ExtendedRcodeTravelsInTheOptRecord) {
  Msg m;
  // The header has room for four bits of the code, and the OPT record's TTL carries the upper
  // eight in its top byte. 16 is binary 1 0000, so the header holds 0 and the top byte 1, as the
  // last check expects.
  m.Rcode = 16;  // BADVERS/BADSIG
  RR opt;
  opt.Name = ".";
  opt.Type = TypeOPT;
  opt.Class = 4096;
  m.Extra = {opt};
  auto wire = m.Pack();
  ASSERT_TRUE(wire);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rcode, 16);
  EXPECT_EQ(back->Extra[0].Ttl >> 24, 1u);
}

TEST(Msg, ClientSubnetIsCutToItsPrefix) {
  // data is two bytes of family, the source prefix length, the scope, then only as many address
  // bytes as the prefix needs. For /20 that is three bytes, with the third cut from 0x64 to 0x60;
  // for /36 it is five, the last cut from 0xff to 0xf0; for /0 there are none.
  struct Case {
    std::string addr;
    int family, bits;
    std::string data;
  } cases[] = {
      {"198.51.100.77", 1, 24, std::string("\x00\x01\x18\x00\xc6\x33\x64", 7)},
      {"198.51.100.77", 1, 20, std::string("\x00\x01\x14\x00\xc6\x33\x60", 7)},
      {"198.51.100.77", 1, 0, std::string("\x00\x01\x00\x00", 4)},
      {"2001:db8::1", 2, 128, std::string("\x00\x02\x80\x00", 4) + hexToBytes("20010db8000000000000000000000001")},
      {"2001:db8:ffff::", 2, 36, std::string("\x00\x02\x24\x00\x20\x01\x0d\xb8\xf0", 9)},
  };
  for (const auto& c : cases) {
    EDNS0Subnet e;
    e.Family = static_cast<std::uint16_t>(c.family);
    e.SourceNetmask = static_cast<std::uint8_t>(c.bits);
    e.Address = netip::Addr::MustParse(c.addr);
    auto o = e.Pack();
    EXPECT_EQ(o.Code, EDNS0SUBNET);
    EXPECT_EQ(o.Data, c.data) << c.addr << "/" << c.bits;
    auto back = EDNS0Subnet::Unpack(o.Data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->SourceNetmask, c.bits);
  }
  // 0x21 asks for 33 bits of an IPv4 address, which has 32; the next line uses a family that is
  // neither 1 nor 2.
  EXPECT_FALSE(EDNS0Subnet::Unpack(std::string("\x00\x01\x21\x00", 4)));
  EXPECT_FALSE(EDNS0Subnet::Unpack(std::string("\x00\x03\x00\x00", 4)));
}

TEST(Msg, TypeAndRcodeNames) {
  EXPECT_EQ(TypeString(TypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeString(TypeAAAA), "AAAA");
  EXPECT_EQ(TypeString(65280), "TYPE65280");
  EXPECT_TRUE(KnownType(65));
  EXPECT_FALSE(KnownType(65280));
  EXPECT_EQ(RcodeString(RcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeString(RcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  EXPECT_EQ(Fqdn("a.b."), "a.b.");
  // The last dot is escaped and so belongs to the label, which is why another is added.
  EXPECT_EQ(Fqdn("a\\."), "a\\..");
}

TEST(Msg, SvcbParameterHelpers) {
  EXPECT_EQ(SVCBAlpn(std::string("\x02h2\x02h3", 6)), (std::vector<std::string>{"h2", "h3"}));
  // The length byte announces 5 bytes with two left, and the result is then empty, not a partial
  // list.
  EXPECT_TRUE(SVCBAlpn(std::string("\x05h2", 3)).empty());
  auto hints = SVCBHints(std::string("\x0a\x00\x00\x01\x0a\x00\x00\x02", 8), false);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[1].String(), "10.0.0.2");
  // Three bytes are not a whole number of 4-byte IPv4 addresses.
  EXPECT_TRUE(SVCBHints("abc", false).empty());
}

// Random damage to valid messages: unpacking never crashes, and whatever
// unpacks packs again into bytes that unpack to the same message.
TEST(Msg, FuzzedMessagesUnpackSafelyAndRoundTrip) {
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(18));
  std::vector<std::string> seeds;
  for (bool compress : {true, false}) seeds.push_back(*everyKind().Pack(compress));
  Msg q;
  q.SetQuestion("fuzz.example.", TypeA);
  seeds.push_back(*q.Pack());
  const auto n = kalvento::testing::FuzzIterations(20000);
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Damages a fresh copy each round, so changes do not pile up and the three seeds take turns.
    std::string b = seeds[i % seeds.size()];
    kalvento::testing::Mutate(b, rng);
    auto m = Msg::Unpack(b);
    if (!m) continue;
    ++parsed;
    (void)m->String();
    auto again = m->Pack();
    if (!again) continue;  // a decoded name may be one a zone file cannot write back
    auto m2 = Msg::Unpack(*again);
    ASSERT_TRUE(m2) << "repacked message does not unpack: " << m2.error().text();
    // Compares messages and not bytes, since the damaged input may have been compressed
    // differently from what Pack writes.
    ASSERT_EQ(*m2, *m);
  }
  // Keeps the loop from passing with nearly all inputs refused: with 20000 rounds more than 400
  // must parse.
  EXPECT_GT(parsed, n / 50);
}

}  // namespace
}  // namespace drovane::dns
