// The key schedule, record protection and ClientHello encoding against the
// simple 1-RTT handshake trace and the resumed handshake trace of the TLS 1.3
// example handshakes (fixed randoms and X25519 keys), and record vectors
// computed with Python's cryptography package.

#include <gtest/gtest.h>

#include "platform/tls/client.h"

#include "platform/crypto/mlkem.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/key_share.h"
#include "platform/tls/record.h"

namespace platform::tls {
namespace {

// Skips spaces and newlines between byte pairs, but not inside one. Digits and letters of either
// case work; other characters are not checked for.
Bytes hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ' || s[i] == '\n') {
      ++i;
      continue;
    }
    // For "3c" the nibbles are 3 and 12, which gives 0x3c.
    out.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    i += 2;
  }
  return out;
}

// Fixing the private key makes the hello's key share and the shared secret reproducible.
const char kClientPrivate[] = "49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005";
// The same 32 bytes stand in the key_share entry of kServerHello.
const char kServerPublic[] = "c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f";
// A handshake message without its record header: type 1, a length of 0xc0 = 192, then the body,
// 196 bytes in all.
const char kClientHello[] =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000000b"
    "0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024001d0020"
    "99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b0003020304000d0020001e0403050306030203"
    "08040805080604010501060102010402050206020202002d00020101001c00024001";
const char kServerHello[] =
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e00330024001d0020c982"
    "8876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";

// Describes the first trace's hello for the encoder. Suites and extensions are listed in the order
// they appear in kClientHello, and since the tests compare whole messages, moving an entry breaks
// them.
ClientHello trace_hello() {
  ClientHello h;
  std::array<std::uint8_t, 32> random{};
  Bytes r = hex("cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7");
  std::copy(r.begin(), r.end(), random.begin());
  h.random = random;
  h.cipher_suites = {0x1301, 0x1303, 0x1302};
  h.extensions = {
      exts::ServerName("server"),
      exts::Raw(ext::kRenegotiationInfo, {0}),
      exts::SupportedGroups({0x1d, 0x17, 0x18, 0x19, 0x100, 0x101, 0x102, 0x103, 0x104}),
      exts::Empty(ext::kSessionTicket),
      exts::KeyShare(),
      exts::SupportedVersions({0x0304}),
      exts::SignatureAlgorithms({0x0403, 0x0503, 0x0603, 0x0203, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601,
                                 0x0201, 0x0402, 0x0502, 0x0602, 0x0202}),
      exts::PskModes({1}),
      exts::RecordSizeLimit(0x4001),
  };
  // Holds the private half; the public value reaches the encoder through ClientHelloFill.
  h.key_shares = {{0x1d, hex(kClientPrivate), {}}};
  return h;
}

// Follows the first trace from the private key to the handshake traffic keys. Each value feeds the
// next, so the first failing line shows where the chain went wrong.
TEST(TraceOneRtt, ClientHelloAndHandshakeSecrets) {
  ClientHello h = trace_hello();
  auto share = KeyShare::Make(0x1d, h.key_shares[0].private_key);
  ASSERT_TRUE(share) << share.error().text;
  ClientHelloFill fill;
  // Supplies the public value, which the hello description itself does not contain.
  fill.key_exchange = {share->Public()};
  Bytes ch = EncodeClientHello(h, *h.random, fill);
  EXPECT_EQ(ch, hex(kClientHello));

  auto shared = share->Shared(hex(kServerPublic));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"));

  KeySchedule ks(Hash::kSha256);
  // No PSK, so the early secret comes from an all-zero input of hash length.
  ks.Early({});
  EXPECT_EQ(ks.Secret(), hex("33ab8fdebe2bde2377d006321373a2e8941cd3ed2b2017eee1d84434338dfa86"));
  // KeySchedule computes this same value internally as the salt of its next step; here it is
  // checked from outside.
  EXPECT_EQ(ks.Derive("derived", HashOf(Hash::kSha256, {})),
            hex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
  ks.Handshake(*shared);
  EXPECT_EQ(ks.Secret(), hex("1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca"));

  // The handshake secrets cover both hellos, each with its 4-byte header, in the order they were
  // sent.
  Transcript t(Hash::kSha256);
  t.Add(ch);
  t.Add(hex(kServerHello));
  // The two directions use the same transcript hash and differ only in the label.
  Bytes c_hs = ks.Derive("c hs traffic", t.Current());
  Bytes s_hs = ks.Derive("s hs traffic", t.Current());
  EXPECT_EQ(c_hs, hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  EXPECT_EQ(s_hs, hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));

  // The server's secret protects what the client receives, and the client's what it sends.
  auto sk = DeriveTrafficKeys(CipherSuite::kAes128GcmSha256, s_hs);
  EXPECT_EQ(sk.key, hex("3fce516009c21727d0f2e4e86ee403bc"));
  EXPECT_EQ(sk.iv, hex("5d313eb2671276ee13000b30"));
  auto ck = DeriveTrafficKeys(CipherSuite::kAes128GcmSha256, c_hs);
  EXPECT_EQ(ck.key, hex("dbfaa693d1762c5b666af5d950258d01"));
  EXPECT_EQ(ck.iv, hex("5bd3c71b836e0b76bb73265f"));
  // The server's finished key, as HMAC key of its verify_data.
  EXPECT_EQ(HkdfExpandLabel(Hash::kSha256, s_hs, "finished", {}, 32),
            hex("008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8"));
}

// The resumed trace: the first connection's ticket (sent under its
// resumption master secret), then a hello that offers it with early_data and
// the padding that brings it to 512 bytes, the server's answer and its
// encrypted flight, and the client's Finished.
const char kFirstResumptionMaster[] = "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c";
// What the parser has to derive from the resumption master secret and the ticket's nonce.
const char kTicketPsk[] = "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3";
// The layout is a 4-byte header, lifetime, age_add, a nonce of two bytes with its length, the
// ticket length 0xb2 = 178, the ticket, and 10 bytes of extensions. That is 17 + 178 + 10 = 205
// bytes.
const char kFirstTicketMessage[] =
    "040000c90000001efad6aac502000000b22c035d829359ee5ff7af4ec900000000262a6494dc486d2c8a34cb33fa90bf1b0070ad3c498883"
    "c9367c09a2be785abc55cd226097a3a982117283f82a03a143efd3ff5dd36d64e861be7fd61d2827db279cce145077d454a3664d4e6da4d2"
    "9ee03725a6a4dafcd0fc67d2aea70529513e3da2677fa5906c5b3f7d8f92f228bda40dda721470f9fbf297b5aea617646fac5c03272e9707"
    "27c621a79141ef5f7de6505e5bfbc388e93343694093934ae4d3570008002a000400000400";
// The header length 0x1fc = 508 plus 4 makes 512 bytes. pre_shared_key comes last, and the binder
// fills the final 32 bytes.
const char kResumedHello[] =
    "010001fc03031bc3ceb6bbe39cff938355b5a50adb6db21b7a6af649d7b4bc419d7876487d95000006130113031302010001cd0000000b00"
    "09000006736572766572ff01000100000a00140012001d00170018001901000101010201030104003300260024001d0020e4ffb68ac05f8d"
    "96c99da26698346c6be16482badddafe051a66b4f18d668f0b002a0000002b0003020304000d0020001e0403050306030203080408050806"
    "04010501060102010402050206020202002d00020101001c0002400100150057000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000002900dd00b800b22c035d829359ee5ff7af4ec900000000262a6494dc486d2c8a34cb33fa90bf1b0070ad3c498883c936"
    "7c09a2be785abc55cd226097a3a982117283f82a03a143efd3ff5dd36d64e861be7fd61d2827db279cce145077d454a3664d4e6da4d29ee0"
    "3725a6a4dafcd0fc67d2aea70529513e3da2677fa5906c5b3f7d8f92f228bda40dda721470f9fbf297b5aea617646fac5c03272e970727c6"
    "21a79141ef5f7de6505e5bfbc388e93343694093934ae4d357fad6aacb0021203add4fb2d8fdf822a0ca3cf7678ef5e88dae990141c5924d"
    "57bb6fa31b9e5f9d";
// 96 bytes with the header. The first extension is pre_shared_key, by which the server accepts the
// ticket.
const char kResumedServerHello[] =
    "0200005c03033ccfd2dec890222763472ae8136777c9d7358777bb66e91ea5122495f559ea2d00130100003400290002000000330024001d"
    "0020121761ee42c333e1b9e77b60dd57c2053cd94512ab47f115e86eff50942cea31002b00020304";
// A whole encrypted record, 5-byte header included, unlike the bare messages above.
const char kResumedServerFlight[] =
    "1703030061dc48237b4b879f50d0d4d262ea8b4716eb40ddc1eb957e11126e8a7149c2d012d37a7115957e64ce30008b9e0323f2c05a9c1c"
    "77b4f37849a695ab255060a33fee770ca95cb8486bfd0843b87024865ca35cc41c4e515c64dcb1369f98635bc7a5";
// Also a whole record: 5 bytes of header and 0x35 = 53 of body, which are the 36-byte Finished
// message, its type byte and a 16-byte tag.
const char kResumedClientFinished[] =
    "170303003500f8b467d14cf22a4b3f0b6ae0d8e6cc8d08e0db3515ef5c2bdf1922eafbb70009964716d834fb70c3d2a56c5b1f5f6bdba6c3"
    "33cf";

// Wraps a message in a cleartext record header with version 3,3 and a big-endian length, so a body
// of 96 bytes starts 16 03 03 00 60.
Bytes record_of(ContentType type, ByteView body) {
  Bytes rec = {static_cast<std::uint8_t>(type), 3, 3, static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

// Parses the ticket for the tests that follow. The parser wants the body alone, so the 4-byte
// header is skipped. EXPECT is used because ASSERT cannot return from a function with a result; on
// failure an empty ticket is handed back.
SessionTicket first_ticket() {
  Bytes msg = hex(kFirstTicketMessage);
  auto t = ParseNewSessionTicket(ByteView(msg).subspan(4), CipherSuite::kAes128GcmSha256, hex(kFirstResumptionMaster));
  EXPECT_TRUE(t) << t.error().text;
  return t.value_or(SessionTicket{});
}

// Checks each parsed field against the message bytes, then feeds the parser damaged copies of the
// same body.
TEST(TraceResumed, TicketOfTheFirstConnection) {
  SessionTicket t = first_ticket();
  EXPECT_EQ(t.lifetime, 30u);
  EXPECT_EQ(t.age_add, 0xfad6aac5u);
  EXPECT_EQ(t.max_early_data, 0x400u);
  const Bytes msg = hex(kFirstTicketMessage);
  // 17 bytes precede the ticket: header 4, lifetime 4, age_add 4, nonce 3 and ticket length 2. The
  // 10 bytes after it are the extension block.
  EXPECT_EQ(t.ticket, Bytes(msg.begin() + 17, msg.end() - 10));
  EXPECT_EQ(t.psk, hex(kTicketPsk));

  // Cut short, a lifetime over seven days, a broken early_data extension.
  Bytes body(msg.begin() + 4, msg.end());
  const Bytes master = hex(kFirstResumptionMaster);
  // Without its last byte the extension block is shorter than its length field says.
  EXPECT_EQ(ParseNewSessionTicket(ByteView(body).first(body.size() - 1), CipherSuite::kAes128GcmSha256, master)
                .error()
                .alert,
            Alert::kDecodeError);
  Bytes long_life = body;
  // Turns the lifetime 0x0000001e into 0x0010001e, 1048606 seconds, where seven days are 604800.
  long_life[1] = 0x10;
  EXPECT_EQ(ParseNewSessionTicket(long_life, CipherSuite::kAes128GcmSha256, master).error().alert,
            Alert::kIllegalParameter);
  Bytes bad_early = body;
  bad_early[bad_early.size() - 5] = 3;  // early_data body of 3 bytes, one left over
  EXPECT_FALSE(ParseNewSessionTicket(bad_early, CipherSuite::kAes128GcmSha256, master));
}

// Turns the first trace's hello into the second's with a new random and key, no session_ticket,
// and early_data and padding added. The ticket itself is not set here, so a test can send this
// hello with or without one.
ClientHello resumed_hello() {
  ClientHello h = trace_hello();
  Bytes r = hex("1bc3ceb6bbe39cff938355b5a50adb6db21b7a6af649d7b4bc419d7876487d95");
  std::copy(r.begin(), r.end(), h.random->begin());
  std::erase_if(h.extensions, [](const Extension& e) { return e.type == ext::kSessionTicket; });
  // trace_hello includes a key share entry, so the search succeeds. The insertion may move the
  // elements, and at is not used after it.
  auto at = std::find_if(h.extensions.begin(), h.extensions.end(),
                         [](const Extension& e) { return e.fill == Extension::Fill::kKeyShare; });
  h.extensions.insert(at + 1, exts::Empty(ext::kEarlyData));
  // The last entry listed here; in the trace only pre_shared_key follows it.
  h.extensions.push_back(exts::Padding());
  // Counts the whole handshake message with its header, 508 + 4.
  h.pad_to = 512;
  h.key_shares = {{0x1d, hex("bff91188283846dd6a2134ef7180ca2b0b14fb10dce707b5098c0dddc813b2df"), {}}};
  return h;
}

// Plays the client through the resumed trace: hello, ServerHello, encrypted flight and final
// answer. The secrets are checked as soon as each message makes them available, and what the
// client sends is compared with the trace.
TEST(TraceResumed, HelloBinderAndResumedKeys) {
  ClientConfig cfg;
  cfg.hello = resumed_hello();
  cfg.resume = first_ticket();
  cfg.ticket_age_ms = 6;  // the obfuscated age on the wire is fad6aacb
  // Fails if it is ever asked, so reaching kConnected also shows that no certificate chain was
  // verified.
  cfg.verify = [](const std::vector<Bytes>&) -> Status { return Fail(Alert::kBadCertificate, "no chain expected"); };
  Client c(std::move(cfg));
  ASSERT_TRUE(c.Start());

  // The whole hello, binder included, in one record that says TLS 1.0.
  Bytes want = hex(kResumedHello);
  // The last two bytes are the length 0x0200 = 512.
  Bytes rec = {22, 3, 1, 2, 0};
  rec.insert(rec.end(), want.begin(), want.end());
  EXPECT_EQ(c.Output(), rec);
  EXPECT_EQ(Bytes(want.end() - 32, want.end()), hex("3add4fb2d8fdf822a0ca3cf7678ef5e88dae990141c5924d57bb6fa31b9e5f9d"));
  // Ready right after Start, because it depends only on the PSK and the client's own hello.
  EXPECT_EQ(c.secrets().client_early, hex("3fb86c4116d420112f6c8af653592a4ba95a2295ab84595fb50bf264ec76c9b0"));
  // Emptied so that the output looked at later holds only the client's second flight.
  c.Output().clear();

  Bytes sh = record_of(ContentType::kHandshake, hex(kResumedServerHello));
  auto step = c.HandleRecord(sh);
  ASSERT_TRUE(step) << step.error().text;
  EXPECT_TRUE(c.resumed());
  // These depend on the PSK as well as the X25519 secret, so they also confirm that the early
  // secret went into the chain.
  EXPECT_EQ(c.secrets().client_handshake, hex("2fafa9930dd3ef4fcbe90fbfbc9b4270aa64edf37c2fe320b8c7305c37890edd"));
  EXPECT_EQ(c.secrets().server_handshake, hex("fe994b0ea59a469c9649f0fcdd157b5209ac52a1a3206eafd59b038220289dfc"));
  auto shk = DeriveTrafficKeys(CipherSuite::kAes128GcmSha256, c.secrets().server_handshake);
  EXPECT_EQ(shk.key, hex("27c6bdc0a3dcea39a47326d79bc9e4ee"));
  EXPECT_EQ(shk.iv, hex("9569ecdd4d0536705e9ef725"));

  // EncryptedExtensions (early_data taken) and Finished in one record; no
  // certificates on a resumed connection.
  Bytes flight = hex(kResumedServerFlight);
  step = c.HandleRecord(flight);
  ASSERT_TRUE(step) << step.error().text;
  // A single record takes the client from waiting to connected; EncryptedExtensions and Finished
  // are both handled in this one call.
  EXPECT_EQ(step->event, Client::Event::kConnected);
  EXPECT_TRUE(c.early_data_accepted());
  // The application and exporter secrets cover the transcript up to the server's Finished, so they
  // can only be checked now.
  EXPECT_EQ(c.secrets().client_traffic, hex("2abdd1c1ee39e897546b21f4d9f73435b4e90e706692801a201f04b06947f8a4"));
  EXPECT_EQ(c.secrets().server_traffic, hex("cc2da8decbf1e66b097eb234df6c0b2b4dda1a643b9cbff61789a9aaec8dd6fe"));
  EXPECT_EQ(c.secrets().exporter, hex("3fda4ce92f6b50e964bfe60044d169317530793c9dbcce1162ae62b200af7999"));
  auto cak = DeriveTrafficKeys(CipherSuite::kAes128GcmSha256, c.secrets().client_traffic);
  EXPECT_EQ(cak.key, hex("3cf122f301c6358ca7989553250efd72"));
  EXPECT_EQ(cak.iv, hex("ab1aec26aa78b8fc1176b9ac"));
  auto sak = DeriveTrafficKeys(CipherSuite::kAes128GcmSha256, c.secrets().server_traffic);
  EXPECT_EQ(sak.key, hex("e857c690a34c5a9129d833619684f95e"));
  EXPECT_EQ(sak.iv, hex("0685d6b561aab9ef1013faf9"));

  // EndOfEarlyData under the early keys (the first record under them: no
  // early data went before it), then the trace's Finished record.
  Bytes& out = c.Output();
  const Bytes fin = hex(kResumedClientFinished);
  // EndOfEarlyData is a bare 4-byte header. With 22 bytes of overhead its record is 26 bytes, and
  // the 58-byte Finished record follows, 84 in all.
  ASSERT_EQ(out.size(), RecordCipher::Overhead() + 4 + fin.size());
  // Covers just the first record, so opening it leaves the Finished record behind it untouched.
  std::span<std::uint8_t> eoed(out.data(), RecordCipher::Overhead() + 4);
  RecordCipher early(CipherSuite::kAes128GcmSha256, hex("3fb86c4116d420112f6c8af653592a4ba95a2295ab84595fb50bf264ec76c9b0"));
  auto opened = early.Open(eoed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->type, ContentType::kHandshake);
  // Type 5 with a zero length: the message has no body.
  EXPECT_EQ(Bytes(opened->content.begin(), opened->content.end()), Bytes({5, 0, 0, 0}));
  // The encrypted bytes can be compared directly because the trace fixes the key, the nonce and
  // the contents.
  EXPECT_EQ(Bytes(out.end() - static_cast<long>(fin.size()), out.end()), fin);
}

TEST(TraceResumed, EarlyDataTakenOnAFullHandshakeFails) {
  // The same hello without a ticket: early_data is offered but has no keys,
  // and a server that takes it on a full handshake is refused.
  ClientConfig cfg;
  cfg.hello = resumed_hello();
  // No ticket is configured, so the hello still lists early_data but carries no pre_shared_key.
  Client c(std::move(cfg));
  ASSERT_TRUE(c.Start());
  // Without a PSK there is nothing to derive early keys from.
  EXPECT_TRUE(c.secrets().client_early.empty());
  // The trace's ServerHello without its pre_shared_key entry.
  Bytes sh = hex(kResumedServerHello);
  // The extensions begin at byte 44, after header 4, version 2, random 32, empty session id 1,
  // suite 2, compression 1 and the block length 2. The pre_shared_key entry takes the first six
  // bytes.
  sh.erase(sh.begin() + 44, sh.begin() + 50);
  // Both lengths must shrink with the message, or it would fail to parse: the handshake length
  // goes from 92 to 86 and the extension block, in the next line, from 52 to 46.
  sh[3] -= 6;
  sh[43] -= 6;
  Bytes shr = record_of(ContentType::kHandshake, sh);
  auto step = c.HandleRecord(shr);
  ASSERT_TRUE(step) << step.error().text;
  ASSERT_FALSE(c.resumed());
  // EncryptedExtensions holding one empty early_data entry, which is how a server says it takes
  // the early data.
  const Bytes ee = hex("080000060004002a0000");
  Bytes rec(RecordCipher::Overhead() + ee.size());
  // Seal expects the content already in place behind the record header.
  std::copy(ee.begin(), ee.end(), rec.begin() + kRecordHeaderLen);
  // A new cipher starts at sequence 0, which fits because this is the first record under the
  // server's handshake keys.
  RecordCipher(CipherSuite::kAes128GcmSha256, c.secrets().server_handshake).Seal(ContentType::kHandshake, rec, ee.size());
  step = c.HandleRecord(rec);
  ASSERT_FALSE(step);
  // The record opens and parses, so the alert is about what the server claimed and not about its
  // encoding.
  EXPECT_EQ(step.error().alert, Alert::kIllegalParameter);
}

// Changes the hash after a message was added, then replaces that message. The kept bytes allow the
// first step, so Settle must not have run before it.
TEST(TraceOneRtt, TranscriptRehashKeepsMessages) {
  Bytes ch = hex(kClientHello);
  Transcript t(Hash::kSha256);
  t.Add(ch);
  t.Rehash(Hash::kSha384);
  EXPECT_EQ(t.Current(), HashOf(Hash::kSha384, ch));
  // After a HelloRetryRequest the first hello is a message_hash of its digest.
  t.ReplaceWithMessageHash();
  // 48 is the SHA-384 digest length; the digest is taken under the new hash and not the one the
  // transcript began with.
  Bytes stand_in = {254, 0, 0, 48};
  Bytes d = HashOf(Hash::kSha384, ch);
  stand_in.insert(stand_in.end(), d.begin(), d.end());
  EXPECT_EQ(t.Current(), HashOf(Hash::kSha384, stand_in));
}

// One suite with the two records it should produce, as hex. secret_len is the suite's hash length,
// 48 for the SHA-384 suite and 32 for the others.
struct RecordCase {
  CipherSuite suite;
  std::size_t secret_len;
  const char* first;   // "hello", handshake, no padding, sequence 0
  const char* second;  // "world!", application data, 3 bytes padding, sequence 1
};

class RecordVectors : public ::testing::TestWithParam<RecordCase> {};

// Seals two records in turn, compares them with the vectors and opens them again. Two ciphers
// share one secret because each object keeps its own record count.
TEST_P(RecordVectors, SealAndOpenInPlace) {
  const auto& c = GetParam();
  Bytes secret(c.secret_len);
  // The secret is the byte sequence 00 01 02 and so on, easy to repeat in another implementation.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  RecordCipher seal(c.suite, secret);
  RecordCipher open(c.suite, secret);

  struct Item {
    std::string_view text;
    ContentType type;
    std::size_t padding;
    const char* want;
  } items[] = {{"hello", ContentType::kHandshake, 0, c.first}, {"world!", ContentType::kApplicationData, 3, c.second}};
  // The order is part of the vectors: the second record matches only if both ciphers have moved on
  // to sequence 1.
  for (const auto& it : items) {
    // Room for header, content, type byte, padding and tag. For "world!" with 3 bytes of padding
    // that is 22 + 3 + 6 = 31 bytes.
    Bytes rec(RecordCipher::Overhead(it.padding) + it.text.size());
    std::copy(it.text.begin(), it.text.end(), rec.begin() + kRecordHeaderLen);
    ASSERT_EQ(seal.Seal(it.type, rec, it.text.size(), it.padding), rec.size());
    // Compared before Open, which decrypts in the same buffer.
    EXPECT_EQ(rec, hex(it.want));
    auto opened = open.Open(rec);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->type, it.type);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opened->content.data()), opened->content.size()),
              it.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Suites, RecordVectors,
    ::testing::Values(
        RecordCase{CipherSuite::kAes128GcmSha256, 32, "17030300164d6d8b52c42092746d3f1dbf45acb00f5231903f3d7f",
                   "170303001a22924c73c9433e938ab0b2da238eb3ea5b084a7ca531255ad851"},
        RecordCase{CipherSuite::kAes256GcmSha384, 48, "1703030016205213507a1b3b1b3214724c43a8ba3ac59807b2aff5",
                   "170303001aea7e0b9ca06f1a29545c23359e841da6f83bce85492e020d753a"},
        RecordCase{CipherSuite::kChacha20Poly1305Sha256, 32, "1703030016dacb07926863d8211b0b924b1bd185ce86bd67b11153",
                   "170303001a7cda47b6e30dd4d38e0be317b8ba62e0bf0f2bb554a460b90043"}),
    [](const ::testing::TestParamInfo<RecordCase>& i) {
      // Gives each suite a readable test name; the names must differ from one another.
      switch (i.param.suite) {
        case CipherSuite::kAes128GcmSha256: return std::string("Aes128Gcm");
        case CipherSuite::kAes256GcmSha384: return std::string("Aes256Gcm");
        default: return std::string("Chacha20Poly1305");
      }
    });

// Each block opens its own damaged copy with a new cipher, so no sequence number carries over from
// one case to the next.
TEST(RecordOpen, RejectsTamperingReplayAndBadFraming) {
  Bytes secret(32, 7);
  RecordCipher seal(CipherSuite::kAes128GcmSha256, secret);
  // Seal writes the header and the trailer around the content, so of the fill only the four bytes
  // after the header count.
  Bytes rec(RecordCipher::Overhead() + 4, 'x');
  seal.Seal(ContentType::kApplicationData, rec, 4);

  {  // a flipped bit in the header (additional data) fails
    RecordCipher open(CipherSuite::kAes128GcmSha256, secret);
    Bytes bad = rec;
    // Byte 2 belongs to the version field. The expected alert is the MAC one, so a changed version
    // is caught by authentication and not by a framing check.
    bad[2] ^= 1;
    auto r = open.Open(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().alert, Alert::kBadRecordMac);
  }
  {  // the same record twice: the second is under sequence 1 and fails
    RecordCipher open(CipherSuite::kAes128GcmSha256, secret);
    Bytes copy = rec;
    ASSERT_TRUE(open.Open(copy));
    // The first Open worked on the buffer itself, so the sealed bytes are restored before the
    // repeat.
    copy = rec;
    EXPECT_FALSE(open.Open(copy));
  }
  {  // length field disagreeing with the bytes given, and a cleartext type
    RecordCipher open(CipherSuite::kAes128GcmSha256, secret);
    // The header still announces 21 bytes while only 20 follow.
    Bytes shorter(rec.begin(), rec.end() - 1);
    EXPECT_EQ(open.Open(shorter).error().alert, Alert::kDecodeError);
    Bytes plain = rec;
    // Protected records carry the outer type 23, so 22 is refused as an unexpected type and not as
    // a failed decryption.
    plain[0] = 22;
    EXPECT_EQ(open.Open(plain).error().alert, Alert::kUnexpectedMessage);
  }
  {  // all padding, no type
    RecordCipher s2(CipherSuite::kAes128GcmSha256, secret);
    RecordCipher o2(CipherSuite::kAes128GcmSha256, secret);
    Bytes zeros(RecordCipher::Overhead(2), 0);
    // Type 0 and two bytes of padding make the inner text three zero bytes. It authenticates, but
    // stripping the zeros leaves no type byte.
    s2.Seal(static_cast<ContentType>(0), zeros, 0, 2);
    EXPECT_EQ(o2.Open(zeros).error().alert, Alert::kUnexpectedMessage);
  }
}

// Vectors from an HKDF written in Python (hmac, hashlib).
TEST(KeyUpdateAndExporter, MatchIndependentVectors) {
  // The input secret is a repeated byte because only the derivation is under test.
  EXPECT_EQ(NextTrafficSecret(Hash::kSha256, Bytes(32, 1)),
            hex("22cff25ff3df5a42c557732456754d4f80372ad4d6071f71f4e24d001f66b073"));
  // 24 bytes is less than one hash block, so the cut at the end of the expansion is covered too.
  EXPECT_EQ(ExportKeyingMaterial(Hash::kSha256, Bytes(32, 1), "EXPERIMENTAL kalvento", AsBytes("ctx"), 24),
            hex("9835349f324cb2c8ffedfc91cfabce58d69034540ef78427"));
  // Uses SHA-384 and an empty context, which is hashed like any other.
  EXPECT_EQ(ExportKeyingMaterial(Hash::kSha384, Bytes(48, 2), "EXPERIMENTAL kalvento", {}, 24),
            hex("7d4d4c3ad22dca453a7b473e7d130ed50f9f2bb67184ac61"));
}

// Checks padding from both sides: a target above the natural size is met exactly, and one below it
// adds no padding data.
TEST(ClientHelloEncoding, PaddingFillsToTheTargetLength) {
  ClientHello h = trace_hello();
  h.extensions.push_back(exts::Padding());
  h.pad_to = 512;
  auto share = KeyShare::Make(0x1d, h.key_shares[0].private_key);
  ClientHelloFill fill{{share->Public()}, {}, {}};
  Bytes ch = EncodeClientHello(h, *h.random, fill);
  EXPECT_EQ(ch.size(), 512u);
  // The hello without padding data is 196 + 4 bytes of empty padding entry.
  h.pad_to = 100;
  // 100 is less than the hello needs, so nothing is cut and the padding entry just stays empty.
  EXPECT_EQ(EncodeClientHello(h, *h.random, fill).size(), 200u);
}

// Each side gets a newly made key pair, so the test checks that the two results agree and not a
// fixed value.
TEST(KeyShares, EveryGroupAgreesWithItself) {
  for (std::uint16_t g : {0x1d, 0x17, 0x18}) {
    auto a = KeyShare::Make(g);
    auto b = KeyShare::Make(g);
    ASSERT_TRUE(a && b);
    // Each side combines its own private key with the other's public value, and the results must
    // be equal.
    auto s1 = a->Shared(b->Public());
    auto s2 = b->Shared(a->Public());
    ASSERT_TRUE(s1 && s2) << g;
    EXPECT_EQ(*s1, *s2);
  }
  auto x = KeyShare::Make(0x1d);
  EXPECT_FALSE(x->Shared(Bytes(32, 0)));  // low-order point
  // In the next check the point has the right length and the right first byte, 4, for an
  // uncompressed point, so it is the coordinates that get it refused.
  auto p = KeyShare::Make(0x17);
  EXPECT_FALSE(p->Shared(Bytes(65, 4)));  // not on the curve
}

// The hybrid share against values computed with npm @noble/post-quantum and
// @noble/curves: ML-KEM-768 from seed 1, 4, 7, ... and X25519 from 32 bytes
// of 0x11; the server encapsulates with message 0x33.. and answers with
// X25519 key 0x22..; the secret is ML-KEM's followed by X25519's.
TEST(KeyShares, X25519MlKem768Hybrid) {
  // 64 bytes of ML-KEM seed followed by 32 bytes of X25519 private key.
  Bytes priv(96);
  // The cast wraps at 256, so index 84 gives 253 and index 85 gives 0.
  for (int i = 0; i < 64; ++i) priv[i] = static_cast<std::uint8_t>(i * 3 + 1);
  std::fill(priv.begin() + 64, priv.end(), 0x11);
  auto share = KeyShare::Make(0x11ec, priv);
  ASSERT_TRUE(share) << share.error().text;
  // The ML-KEM-768 key of 1184 bytes comes first, then 32 bytes of X25519.
  ASSERT_EQ(share->Public().size(), 1216u);
  // A digest stands for the 1216 bytes, which would be unwieldy as a literal.
  EXPECT_EQ(HashOf(Hash::kSha256, share->Public()),
            hex("ac98c393f937a5c2ef084797b00cf8faa1a193a56d3361987359c833a6883305"));

  // Encapsulation normally draws this at random; a fixed value makes the ciphertext and the secret
  // repeatable.
  std::array<std::uint8_t, 32> m;
  m.fill(0x33);
  // Only the first 1184 bytes are the ML-KEM key; the X25519 part must be left out.
  auto enc = platform::crypto::MlKem768Encapsulate(ByteView(share->Public()).first(1184), m);
  ASSERT_TRUE(enc);
  auto server_x = KeyShare::Make(0x1d, Bytes(32, 0x22));
  // The server's share has the same order as the client's: 1088 bytes of ciphertext, then 32 of
  // X25519, 1120 in all.
  Bytes server(enc->ciphertext.begin(), enc->ciphertext.end());
  server.insert(server.end(), server_x->Public().begin(), server_x->Public().end());
  auto shared = share->Shared(server);
  ASSERT_TRUE(shared);
  // 64 bytes, half from each algorithm, so a mistake in either one or in their order shows here.
  EXPECT_EQ(*shared, hex("2e5e6322cd772f4fb2afae995bc1b4899205df65ccef09d575ebbdc1776076869e004098efc091d4ec2663b4e9f5cfd4d7"
                         "064571690b4bea97ab146ab9f35056"));
  // A ciphertext of the wrong size is refused.
  EXPECT_FALSE(share->Shared(ByteView(server).first(1100)));
}

}  // namespace
}  // namespace platform::tls
