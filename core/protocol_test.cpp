#include "protocol.h"

#include <random>

#include <gtest/gtest.h>

#include "testing/fuzz.h"

namespace kalvento::core {
namespace {

std::string Header(std::uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return h;
}

std::vector<FrameReader::Item> FeedAll(FrameReader& r, std::string_view bytes, std::size_t chunk) {
  std::vector<FrameReader::Item> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) r.Feed(bytes.substr(i, chunk), out);
  return out;
}

TEST(FrameReader, LengthBounds) {
  struct Case {
    std::uint32_t n;
    bool ok;
  };
  for (Case c : {Case{1, true}, Case{kMaxFrameLength, true}, Case{0, false}, Case{kMaxFrameLength + 1, false},
                 Case{0xffffffffu, false}}) {
    SCOPED_TRACE(c.n);
    FrameReader r;
    std::vector<FrameReader::Item> out;
    r.Feed(Header(c.n), out);
    if (!c.ok) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].err.text(), "invalid core frame length: " + std::to_string(c.n));
      continue;
    }
    EXPECT_TRUE(out.empty());
    r.Feed(std::string(c.n, 'x'), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].err);
    EXPECT_EQ(out[0].payload.size(), c.n);
  }
}

TEST(FrameReader, BadHeadersAreSkippedAndLaterFramesRead) {
  // A zero header, then a header too large whose bytes follow, then a frame.
  std::string stream = Header(0) + Header(kMaxFrameLength + 1) + std::string(kMaxFrameLength + 1, 'j') +
                       EncodeFrame(R"({"id":"1"})");
  for (std::size_t chunk : {std::size_t(1) << 20, std::size_t(65536), std::size_t(7)}) {
    FrameReader r;
    auto out = FeedAll(r, stream, chunk);
    ASSERT_EQ(out.size(), 3u) << chunk;
    EXPECT_EQ(out[0].err.text(), "invalid core frame length: 0");
    EXPECT_EQ(out[1].err.text(), "invalid core frame length: 16777217");
    EXPECT_FALSE(out[2].err);
    EXPECT_EQ(out[2].payload, R"({"id":"1"})");
    EXPECT_TRUE(r.End().is(drovane::kEOF));
  }
}

TEST(FrameReader, EndOfStream) {
  struct Case {
    std::string bytes;
    bool clean;
  };
  const Case cases[] = {
      {"", true},                            // nothing at all
      {EncodeFrame("{}"), true},             // at a boundary
      {Header(5), true},                     // a header and none of its payload
      {Header(5).substr(0, 3), false},       // inside a header
      {Header(5) + "ab", false},             // inside a payload
      {Header(kMaxFrameLength + 1) + "a", false},  // inside skipped bytes
  };
  for (const auto& c : cases) {
    FrameReader r;
    std::vector<FrameReader::Item> out;
    r.Feed(c.bytes, out);
    EXPECT_EQ(r.End().is(drovane::kEOF), c.clean) << c.bytes.size();
    if (!c.clean) {
      EXPECT_TRUE(r.End().is(drovane::kUnexpectedEOF));
    }
  }
}

TEST(Records, ActionDecoding) {
  auto a = DecodeAction(R"({"id":"7","method":"getTraffic","data":true,"extra":1})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->id, "7");
  EXPECT_EQ(a->method, "getTraffic");
  EXPECT_EQ(a->data, Json(true));
  auto empty = DecodeAction("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.is_null());
  EXPECT_TRUE(empty->method.empty());

  for (std::string bad : {"[1]", "\"text\"", "{\"id\":1}", "{\"method\":[]}", "{\"id\":\"1\"", "", "nul"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeAction(bad));
  }
  // The error never repeats what the payload held.
  auto secret = DecodeAction(R"({"id":"1","method":"setupConfig","data":"password: hunter2)");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text().find("hunter2"), std::string::npos) << secret.error().text();
}

TEST(Records, EnvelopesKeepTheirKeyOrder) {
  EXPECT_EQ(Encode(ActionResult{"3", "getIsInit", true, 0}), R"({"id":"3","method":"getIsInit","data":true,"code":0})");
  EXPECT_EQ(Encode(Event(kMessageDelay, DelayJSON("https://t", "n1", -1))),
            R"({"id":"","method":"message","data":{"type":"delay","data":{"url":"https://t","name":"n1","value":-1}},"code":0})");
  EXPECT_EQ(GeoUpdateStatusJSON("MMDB", true, false, "").dump(), R"({"type":"MMDB","updating":true})");
  EXPECT_EQ(GeoUpdateStatusJSON("ASN", false, true, "boom").dump(),
            R"({"type":"ASN","updating":false,"skipped":true,"error":"boom"})");
  // Invalid UTF-8 from the kernel is replaced, not a fault.
  EXPECT_NO_THROW(Encode(ActionResult{"1", "m", std::string("\xff\xfe"), 0}));
  auto back = DecodeActionResult(Encode(ActionResult{"9", "crash", "internal panic: x", -1}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, -1);
  EXPECT_EQ(back->data, Json("internal panic: x"));
}

// The document Encode used to build and dump; the written text must be the same.
std::string DumpOfDocument(const ActionResult& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["method"] = r.method;
  j["data"] = r.data;
  j["code"] = r.code;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Encode and the event frame written in place give the bytes of the
// document's dump, for odd texts (quotes, control bytes, UTF-8, invalid
// UTF-8) as well.
TEST(Records, WrittenTextIsTheDocumentsDump) {
  const std::vector<Json> datas = {
      nullptr,
      Json(true),
      Json("p\"q\\r\n\x01\x7f"),
      Json(std::string("caf\xc3\xa9 \xff\xfe bad")),
      Json::parse(R"({"b":1,"a":[1,"x",{"k":null}],"c":-3.5})"),
      Json::object(),
      Json::array(),
  };
  for (const auto& d : datas) {
    SCOPED_TRACE(d.dump(-1, ' ', true, Json::error_handler_t::replace));
    for (const ActionResult& r : {ActionResult{"7\"x", "getConfig", d, -1}, ActionResult{"", "message", d, 0}})
      EXPECT_EQ(Encode(r), DumpOfDocument(r));
    for (std::string_view type : {kMessageRequest, kMessageLog}) {
      std::string frame;
      BeginEventFrame(frame, type);
      frame += d.dump(-1, ' ', false, Json::error_handler_t::replace);
      EndEventFrame(frame);
      EXPECT_EQ(frame, EncodeFrame(DumpOfDocument(Event(type, d))));
    }
  }
}

TEST(Records, OutgoingBound) {
  EXPECT_TRUE(CheckOutgoing(1));
  EXPECT_TRUE(CheckOutgoing(kMaxFrameLength));
  EXPECT_FALSE(CheckOutgoing(kMaxFrameLength + 1));
  EXPECT_FALSE(CheckOutgoing(0));
  EXPECT_EQ(EncodeFrame("abc"), std::string("\x03\x00\x00\x00" "abc", 7));
}

TEST(Records, ReplyBound) {
  EXPECT_TRUE(CheckOutgoingReply(kMaxFrameLength + 1));
  EXPECT_TRUE(CheckOutgoingReply(kMaxReplyLength));
  EXPECT_FALSE(CheckOutgoingReply(kMaxReplyLength + 1));
  EXPECT_FALSE(CheckOutgoingReply(0));
}

// A reply longer than a frame: its parts fit the frame limit, end on whole
// characters, read back as parts (and a whole reply never does), and join
// to the payload; a joiner refuses parts out of turn and reads on.
TEST(Records, ALongReplyIsCutIntoPartsThatJoinToIt) {
  std::string text;
  // Quotes and backslashes double when escaped; the rest are characters of
  // two, three and four bytes, and a control byte (six when escaped).
  while (text.size() < (9u << 20)) text += "\"\\\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\x01";
  const std::string payload = Encode(ActionResult{"12", "getProxies", Json{{"t", text}}, 0});
  const auto cuts = CutReply(payload, "12", "getProxies");
  ASSERT_GE(cuts.size(), 2u);  // 9 MiB of text escaped twice are over 16 MiB
  ASSERT_LE(cuts.size(), kMaxReplyParts);
  EXPECT_EQ(cuts.back(), payload.size());
  ReplyJoiner joiner;
  std::optional<std::string> joined;
  for (std::size_t i = 0, from = 0; i < cuts.size(); from = cuts[i++]) {
    const std::string frame = EncodeReplyPart("12", "getProxies", std::string_view(payload).substr(from, cuts[i] - from), i, cuts.size());
    ASSERT_LE(frame.size() - 4, kMaxFrameLength);
    std::vector<FrameReader::Item> items;
    FrameReader reader;
    reader.Feed(frame, items);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(IsReplyPart(items[0].payload));
    auto part = DecodeReplyPart(items[0].payload);  // the parser refuses a cut character
    ASSERT_TRUE(part) << part.error().text();
    EXPECT_EQ(part->index, i);
    auto got = joiner.Add(std::move(*part));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->has_value(), i + 1 == cuts.size());
    if (*got) joined = std::move(**got);
  }
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined == payload);
  // A whole reply whose data ends like a part's is no part.
  EXPECT_FALSE(IsReplyPart(Encode(ActionResult{"1", "getConfig", Json{{"parts", 3}}, 0})));
  EXPECT_FALSE(IsReplyPart(R"({"parts":})"));
  // Out of turn: a first part missing, a part skipped, one part alone.
  for (const auto& sequence : std::vector<std::vector<ReplyPart>>{
           {{"1", "m", "x", 1, 2}},
           {{"1", "m", "x", 0, 3}, {"1", "m", "y", 2, 3}},
           {{"1", "m", "x", 0, 1}},
           {{"1", "m", "x", 0, 2}, {"2", "m", "y", 1, 2}},
       }) {
    bool failed = false;
    for (const ReplyPart& p : sequence) failed = failed || !joiner.Add(p);
    EXPECT_TRUE(failed);
  }
  auto again = joiner.Add({"5", "m", "{", 0, 2});
  ASSERT_TRUE(again && !*again);
  again = joiner.Add({"5", "m", "}", 1, 2});
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, "{}");
}

TEST(Records, PayloadSummaryShowsLengthAndShortPrefix) {
  const std::string payload = R"({"id":"1","method":"x","data":"password=hunter2"})";
  const std::string s = PayloadSummary(payload);
  EXPECT_NE(s.find("length " + std::to_string(payload.size())), std::string::npos) << s;
  EXPECT_EQ(s.find("hunter2"), std::string::npos) << s;
  EXPECT_EQ(PayloadSummary("a\"\n"), "length 3, starts \"a\\\"\\x0a\"");
}

// A whole-buffer reading of the same rules, to compare the incremental
// reader with.
std::vector<FrameReader::Item> Reference(std::string_view b, bool& clean) {
  std::vector<FrameReader::Item> out;
  std::size_t pos = 0;
  clean = true;
  while (pos < b.size()) {
    if (b.size() - pos < 4) {
      clean = false;
      break;
    }
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(b[pos + i]);
    pos += 4;
    const bool bad = n == 0 || n > kMaxFrameLength;
    if (bad) out.push_back({{}, InvalidFrameLength(n)});
    if (b.size() - pos < n) {
      clean = pos == b.size();
      break;
    }
    if (!bad) out.push_back({std::string(b.substr(pos, n)), {}});
    pos += n;
  }
  return out;
}

TEST(FrameFuzz, ReaderMatchesWholeBufferReadingOfDamagedStreams) {
  std::mt19937_64 rng(testing::FuzzSeed(0xC0DE));
  std::string valid;
  for (const char* m : {"initVantor", "getProxies", "setupConfig", "getTraffic"})
    valid += EncodeFrame(EncodeAction(Action{"1", m, Json("{\"home-dir\":\"/tmp\"}")}));
  const std::size_t iterations = testing::FuzzIterations(3000);
  for (std::size_t it = 0; it < iterations; ++it) {
    std::string b = valid;
    testing::Mutate(b, rng);
    bool clean = false;
    auto want = Reference(b, clean);
    FrameReader r;
    auto got = FeedAll(r, b, 1 + rng() % 97);
    ASSERT_EQ(got.size(), want.size()) << "iteration " << it;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].err.text(), want[i].err.text()) << "iteration " << it;
      ASSERT_EQ(got[i].payload, want[i].payload) << "iteration " << it;
      if (!got[i].err) {
        // The decoder either reads the payload or says why not; it never throws.
        auto a = DecodeAction(got[i].payload);
        if (a) {
          ASSERT_EQ(DecodeAction(EncodeAction(*a))->method, a->method);
        }
      }
    }
    ASSERT_EQ(r.End().is(drovane::kEOF), clean) << "iteration " << it;
  }
}

TEST(FrameFuzz, DecoderRefusesDamagedRequestsWithoutRepeatingThem) {
  std::mt19937_64 rng(testing::FuzzSeed(0xD0C));
  const std::string valid =
      R"({"id":"42","method":"setupConfig","data":"{\"selected-map\":{\"g\":\"p\"},\"test-url\":\"https://secretpass@x\"}"})";
  const std::size_t iterations = testing::FuzzIterations(5000);
  std::size_t refused = 0;
  for (std::size_t it = 0; it < iterations; ++it) {
    std::string b = valid;
    testing::Mutate(b, rng);
    drovane::Result<Action> a = drovane::Fail(drovane::kEOF);
    ASSERT_NO_THROW(a = DecodeAction(b)) << "iteration " << it;
    if (a) {
      ASSERT_NO_THROW((void)EncodeAction(*a));
      continue;
    }
    ++refused;
    ASSERT_FALSE(a.error().text().empty());
    ASSERT_EQ(a.error().text().find("secretpass"), std::string::npos) << a.error().text();
  }
  EXPECT_GT(refused, iterations / 4);
}

}  // namespace
}  // namespace kalvento::core
