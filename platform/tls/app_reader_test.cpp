#include "platform/tls/app_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/tls/key_schedule.h"

namespace platform::tls {
namespace {

std::string Text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes Message(std::uint8_t type, Bytes body) {
  Bytes m = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The sending side: records sealed as the peer seals them, following its
// own key updates.
class Sender {
 public:
  Sender(CipherSuite suite, Bytes secret)
      : suite_(suite), secret_(std::move(secret)), cipher_(std::make_unique<RecordCipher>(suite_, secret_)) {}

  Bytes Record(ContentType type, std::span<const std::uint8_t> content, std::size_t padding = 0) {
    Bytes rec(RecordCipher::Overhead(padding) + content.size());
    std::copy(content.begin(), content.end(), rec.begin() + kRecordHeaderLen);
    cipher_->Seal(type, rec, content.size(), padding);
    return rec;
  }
  Bytes Data(std::string_view s, std::size_t padding = 0) {
    return Record(ContentType::kApplicationData, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, padding);
  }
  // Moves to the next keys, as after sending a KeyUpdate.
  void NextKeys() {
    secret_ = NextTrafficSecret(SuiteHash(suite_), secret_);
    cipher_ = std::make_unique<RecordCipher>(suite_, secret_);
  }

 private:
  CipherSuite suite_;
  Bytes secret_;
  std::unique_ptr<RecordCipher> cipher_;
};

class ApplicationReaderTest : public ::testing::TestWithParam<CipherSuite> {
 protected:
  Bytes Secret() const { return Bytes(HashLen(SuiteHash(GetParam())), 0x5a); }
  Sender sender_{GetParam(), Secret()};
  ApplicationReader reader_{GetParam(), Secret()};
};

// Data opens into the caller's buffer when it has room for the record's
// content, in place otherwise; padding and the inner type are stripped;
// tickets are dropped between records of data.
TEST_P(ApplicationReaderTest, DataIntoTheCallersBufferOrInPlaceTicketsDropped) {
  Bytes out(64, 0xee);
  auto rec = sender_.Data("first record", 5);
  auto step = reader_.HandleRecord(rec, out);
  ASSERT_TRUE(step) << step.error().text;
  EXPECT_EQ(step->event, ApplicationReader::Event::kData);
  EXPECT_EQ(step->data.data(), out.data());
  EXPECT_EQ(Text(step->data), "first record");

  auto ticket = Message(4, Bytes(40, 1));
  rec = sender_.Record(ContentType::kHandshake, ticket);
  step = reader_.HandleRecord(rec, out);
  ASSERT_TRUE(step) << step.error().text;
  EXPECT_EQ(step->event, ApplicationReader::Event::kNone);

  // Room for the content but not for its padding: in place.
  rec = sender_.Data("second", 30);
  step = reader_.HandleRecord(rec, std::span(out).first(10));
  ASSERT_TRUE(step) << step.error().text;
  EXPECT_EQ(step->data.data(), rec.data() + kRecordHeaderLen);
  EXPECT_EQ(Text(step->data), "second");
  EXPECT_EQ(reader_.generation(), 0u);
}

// A buffer sized to a record's content alone (no byte for the inner type)
// still takes it: a layer that reads a frame's exact rest gets the record
// that ends the frame there, not opened in place and copied. Not a byte is
// written past the buffer; one byte shorter, or padding past the type,
// opens in place; a record that fails to open fails the same way.
TEST_P(ApplicationReaderTest, ABufferOfTheContentAloneTakesTheRecord) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t padding, room;
    bool into_buffer;
  } cases[] = {
      {"room for the content alone", "exactly this", 0, 12, true},
      {"room for the content and its type", "exactly this", 0, 13, true},
      {"one byte short", "exactly this", 0, 11, false},
      {"one byte of padding, room for the content and type", "padded", 1, 7, true},
      {"one byte of padding, room for the content alone", "padded", 1, 6, false},
      {"a full record, room for its content alone", std::string(kMaxPlaintext, 'f'), 0, kMaxPlaintext, true},
      {"a single byte", "x", 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.room + 8, 0xee);
    auto rec = sender_.Data(c.text, c.padding);
    auto step = reader_.HandleRecord(rec, std::span(out).first(c.room));
    ASSERT_TRUE(step) << step.error().text;
    EXPECT_EQ(step->event, ApplicationReader::Event::kData);
    EXPECT_EQ(Text(step->data), c.text);
    EXPECT_EQ(step->data.data() == out.data(), c.into_buffer);
    for (std::size_t i = c.room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xee) << i;
  }
  // A record altered on the way fails even when its last byte opens apart.
  auto rec = sender_.Data("exactly this");
  rec[kRecordHeaderLen + 3] ^= 1;
  Bytes out(12);
  auto step = reader_.HandleRecord(rec, out);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().alert, Alert::kBadRecordMac);
}

// A record opened apart: its first bytes into the head, the rest into the
// other buffer, which may lack the byte of the inner type; padding is
// stripped across both, content shorter than the head stays in the head,
// and not a byte is written past either buffer. A record altered on the
// way fails, and a ticket is taken whole with nothing reported. A look at
// the first bytes beforehand changes nothing.
TEST_P(ApplicationReaderTest, ARecordOpensApartIntoAHeadAndTheRest) {
  struct Case {
    const char* name;
    std::size_t content, padding, room;
  } cases[] = {
      {"a full record, room for the rest alone", kMaxPlaintext, 0, kMaxPlaintext - 7},
      {"a full record, room for the rest and its type", kMaxPlaintext, 0, kMaxPlaintext - 6},
      {"a header and one byte", 8, 0, 1},
      {"the header alone", 7, 0, 0},
      {"shorter than the header", 3, 0, 0},
      {"shorter than the header, padded", 3, 9, 5},
      {"padding reaching into the rest's room", 20, 4, 17},
      {"padding past a header alone", 7, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.content, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    Bytes head(7 + 4, 0xee), rest(c.room + 4, 0xee);
    auto rec = sender_.Data(text, c.padding);
    // A look first, which the record's opening does not see.
    Bytes look(7);
    const std::size_t looked = reader_.Peek(rec, look);
    EXPECT_EQ(looked, std::min<std::size_t>(7, c.content + 1 + c.padding));
    EXPECT_EQ(Text(std::span(look).first(std::min(looked, c.content))), text.substr(0, std::min(looked, c.content)));
    auto step = reader_.HandleRecordApart(rec, std::span(head).first(7), std::span(rest).first(c.room));
    ASSERT_TRUE(step) << step.error().text;
    EXPECT_EQ(step->event, ApplicationReader::Event::kData);
    ASSERT_EQ(step->head, std::min<std::size_t>(7, c.content));
    ASSERT_EQ(step->rest, c.content - step->head);
    EXPECT_EQ(Text(std::span(head).first(step->head)) + Text(std::span(rest).first(step->rest)), text);
    for (std::size_t i = 7; i < head.size(); ++i) ASSERT_EQ(head[i], 0xee) << i;
    for (std::size_t i = c.room; i < rest.size(); ++i) ASSERT_EQ(rest[i], 0xee) << i;
  }
  auto ticket = sender_.Record(ContentType::kHandshake, Message(4, Bytes(40, 1)));
  Bytes head(7), rest(64);
  auto step = reader_.HandleRecordApart(ticket, head, rest);
  ASSERT_TRUE(step) << step.error().text;
  EXPECT_EQ(step->event, ApplicationReader::Event::kNone);
  EXPECT_EQ(step->head + step->rest, 0u);
  auto rec = sender_.Data("header and data");
  rec[kRecordHeaderLen + 9] ^= 1;
  step = reader_.HandleRecordApart(rec, head, rest);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().alert, Alert::kBadRecordMac);
}

// A key update, even one split over two records, moves reading to the next
// secret; one that asks for ours is reported once.
TEST_P(ApplicationReaderTest, KeyUpdateAcrossRecordsMovesToTheNextKeys) {
  for (std::uint8_t requested : {1, 0}) {
    SCOPED_TRACE(requested);
    const auto update = Message(24, {requested});
    auto head = sender_.Record(ContentType::kHandshake, std::span(update).first(2));
    auto tail = sender_.Record(ContentType::kHandshake, std::span(update).subspan(2));
    ASSERT_TRUE(reader_.HandleRecord(head));
    EXPECT_FALSE(reader_.TakeUpdateRequest());
    ASSERT_TRUE(reader_.HandleRecord(tail));
    EXPECT_EQ(reader_.TakeUpdateRequest(), requested == 1);
    EXPECT_FALSE(reader_.TakeUpdateRequest());
    sender_.NextKeys();
    auto rec = sender_.Data("after the update");
    auto step = reader_.HandleRecord(rec);
    ASSERT_TRUE(step) << step.error().text;
    EXPECT_EQ(Text(step->data), "after the update");
  }
  EXPECT_EQ(reader_.generation(), 2u);
}

TEST_P(ApplicationReaderTest, CloseNotifyEndsReading) {
  const Bytes close = {1, 0};
  auto rec = sender_.Record(ContentType::kAlert, close);
  auto step = reader_.HandleRecord(rec);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->event, ApplicationReader::Event::kClosed);
  rec = sender_.Data("late");
  EXPECT_FALSE(reader_.HandleRecord(rec));
}

// Each of these ends the connection: every record after it fails too.
TEST_P(ApplicationReaderTest, FaultsEndReading) {
  struct Case {
    const char* name;
    std::function<Bytes(Sender&)> records;  // the last one fails
    Alert alert;
    bool remote;
  } cases[] = {
      {"alert from the peer",
       [](Sender& s) { return s.Record(ContentType::kAlert, Bytes{2, 40}); }, Alert::kHandshakeFailure, true},
      {"altered ciphertext",
       [](Sender& s) {
         auto r = s.Data("payload");
         r[kRecordHeaderLen + 2] ^= 0x01;
         return r;
       },
       Alert::kBadRecordMac, false},
      {"unprotected record", [](Sender&) { return Bytes{22, 3, 3, 0, 2, 1, 0}; }, Alert::kUnexpectedMessage, false},
      {"certificate request",
       [](Sender& s) { return s.Record(ContentType::kHandshake, Message(13, Bytes(10, 0))); },
       Alert::kUnexpectedMessage, false},
      {"malformed key update",
       [](Sender& s) { return s.Record(ContentType::kHandshake, Message(24, {2})); }, Alert::kDecodeError, false},
      {"data behind a key update in its record",
       [](Sender& s) {
         auto m = Message(24, {0});
         m.push_back(4);
         return s.Record(ContentType::kHandshake, m);
       },
       Alert::kUnexpectedMessage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sender sender(GetParam(), Secret());
    ApplicationReader reader(GetParam(), Secret());
    auto ok = sender.Data("before");
    ASSERT_TRUE(reader.HandleRecord(ok));
    auto bad = c.records(sender);
    auto step = reader.HandleRecord(bad);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().alert, c.alert);
    EXPECT_EQ(step.error().remote, c.remote);
    auto after = sender.Data("after");
    EXPECT_FALSE(reader.HandleRecord(after));
  }
}

// Data may not cut into a handshake message that a record left unfinished.
TEST_P(ApplicationReaderTest, DataInsideAHandshakeMessageFails) {
  const auto ticket = Message(4, Bytes(20, 3));
  auto head = sender_.Record(ContentType::kHandshake, std::span(ticket).first(8));
  ASSERT_TRUE(reader_.HandleRecord(head));
  auto data = sender_.Data("cut in");
  auto step = reader_.HandleRecord(data);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().alert, Alert::kUnexpectedMessage);
}

INSTANTIATE_TEST_SUITE_P(Suites, ApplicationReaderTest,
                         ::testing::Values(CipherSuite::kAes128GcmSha256, CipherSuite::kAes256GcmSha384,
                                           CipherSuite::kChacha20Poly1305Sha256),
                         [](const ::testing::TestParamInfo<CipherSuite>& i) {
                           switch (i.param) {
                             case CipherSuite::kAes128GcmSha256: return std::string("Aes128Gcm");
                             case CipherSuite::kAes256GcmSha384: return std::string("Aes256Gcm");
                             default: return std::string("Chacha20Poly1305");
                           }
                         });

}  // namespace
}  // namespace platform::tls
