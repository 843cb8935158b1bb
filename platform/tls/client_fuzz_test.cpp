// Mutation fuzzing of the client's record layer and handshake parsers
// against a scripted server: a server flight built here with the same
// primitives (so that damage inside encrypted messages reaches the parsers
// behind the record protection), damaged message by message or as raw
// records, fed to the client. Nothing may crash; a flight left whole must
// connect.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "platform/tls/client.h"
#include "platform/tls/wire.h"
#include "testing/fuzz.h"

namespace platform::tls {
namespace {

struct Identity {
  EVP_PKEY* key = nullptr;
  Bytes der;
  Identity() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_sign(x, key, EVP_sha256());
    unsigned char* p = nullptr;
    int len = i2d_X509(x, &p);
    der.assign(p, p + len);
    OPENSSL_free(p);
    X509_free(x);
  }
  ~Identity() { EVP_PKEY_free(key); }
};

const Identity& identity() {
  static const Identity id;
  return id;
}

const Bytes kClientKey(32, 0x31);
const Bytes kServerKey(32, 0x52);

ClientConfig fuzz_config() {
  ClientConfig cfg;
  cfg.hello = DefaultClientHello("fuzz.test", {"h2"}, {0x1d});
  cfg.hello.key_shares[0].private_key = kClientKey;
  cfg.hello.random = std::array<std::uint8_t, 32>{};
  cfg.verify = [](const std::vector<Bytes>&) -> Status { return {}; };
  return cfg;
}

// data compressed with a certificate compression algorithm (1 zlib, 2
// brotli, 3 zstd).
Bytes compress_with(std::uint16_t algorithm, ByteView data) {
  Bytes out(data.size() + 1024);
  std::size_t n = out.size();
  if (algorithm == 1) {
    uLongf z = static_cast<uLongf>(n);
    compress(out.data(), &z, data.data(), static_cast<uLong>(data.size()));
    n = z;
  } else if (algorithm == 2) {
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(), data.data(),
                          &n, out.data());
  } else {
    n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  }
  out.resize(n);
  return out;
}

// The server's flight for the client's hello, with message `damage` (0 SH,
// 1 EE, 2 Certificate, 3 CertificateVerify, 4 Finished, -1 none) passed
// through mutate before it is hashed and sealed. With compress the
// certificate goes as a CompressedCertificate of that algorithm.
template <class F>
Bytes server_flight(ByteView ch, int damage, F&& mutate, std::uint16_t compress = 0) {
  auto share = KeyShare::Make(0x1d, kServerKey);
  // The client's X25519 share: the hello is ours, so its key is known.
  auto client_share = KeyShare::Make(0x1d, kClientKey);
  auto shared = share->Shared(client_share->Public());

  auto message = [&](int index, std::uint8_t type, Bytes body) {
    if (index == damage) {
      std::string s(body.begin(), body.end());
      mutate(s);
      body.assign(s.begin(), s.end());
    }
    return HandshakeMessage(type, body);
  };
  Bytes sh_body;
  {
    Writer w(sh_body);
    w.U16(0x0303);
    w.Raw(Bytes(32, 0x77));
    // The session ID echo: the hello's, at offset 38 of the message.
    const std::uint8_t sid_len = ch[38];
    auto sid = w.Open(1);
    w.Raw(ch.subspan(39, sid_len));
    w.Close(sid);
    w.U16(0x1301);
    w.U8(0);
    auto exts = w.Open(2);
    w.U16(ext::kKeyShare);
    auto ks = w.Open(2);
    w.U16(0x1d);
    auto ke = w.Open(2);
    w.Raw(share->Public());
    w.Close(ke);
    w.Close(ks);
    w.U16(ext::kSupportedVersions);
    w.U16(2);
    w.U16(0x0304);
    w.Close(exts);
  }
  Bytes sh = message(0, 2, sh_body);
  Bytes wire = {22, 3, 3, static_cast<std::uint8_t>(sh.size() >> 8), static_cast<std::uint8_t>(sh.size())};
  wire.insert(wire.end(), sh.begin(), sh.end());

  Transcript t(Hash::kSha256);
  t.Add(ch);
  t.Add(sh);
  KeySchedule ks(Hash::kSha256);
  ks.Early({});
  ks.Handshake(*shared);
  Bytes s_hs = ks.Derive("s hs traffic", t.Current());
  RecordCipher seal(CipherSuite::kAes128GcmSha256, s_hs);
  Bytes flight;
  auto add = [&](const Bytes& m) {
    t.Add(m);
    flight.insert(flight.end(), m.begin(), m.end());
  };
  add(message(1, 8, {0, 9, 0, 16, 0, 5, 0, 3, 2, 'h', '2'}));
  Bytes cert;
  {
    Writer w(cert);
    w.U8(0);
    auto list = w.Open(3);
    auto one = w.Open(3);
    w.Raw(identity().der);
    w.Close(one);
    w.U16(0);
    w.Close(list);
  }
  if (compress) {
    Bytes packed = compress_with(compress, cert);
    Bytes body;
    Writer w(body);
    w.U16(compress);
    w.U24(static_cast<std::uint32_t>(cert.size()));
    auto c = w.Open(3);
    w.Raw(packed);
    w.Close(c);
    add(message(2, 25, body));
  } else {
    add(message(2, 11, cert));
  }
  {
    const std::string_view label = "TLS 1.3, server CertificateVerify";
    Bytes th = t.Current();
    Bytes content(64 + label.size() + 1 + th.size(), 0x20);
    std::memcpy(content.data() + 64, label.data(), label.size());
    content[64 + label.size()] = 0;
    std::memcpy(content.data() + 65 + label.size(), th.data(), th.size());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, identity().key);
    std::size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, content.data(), content.size());
    Bytes sig(len);
    EVP_DigestSign(md, sig.data(), &len, content.data(), content.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    Bytes cv;
    Writer w(cv);
    w.U16(0x0403);
    auto s = w.Open(2);
    w.Raw(sig);
    w.Close(s);
    add(message(3, 15, cv));
  }
  add(message(4, 20, FinishedVerifyData(Hash::kSha256, s_hs, t.Current())));
  // Sealed in records of at most 700 bytes, so that messages span records.
  for (std::size_t off = 0; off < flight.size(); off += 700) {
    std::size_t n = std::min<std::size_t>(700, flight.size() - off);
    Bytes rec(RecordCipher::Overhead() + n);
    std::copy(flight.begin() + static_cast<long>(off), flight.begin() + static_cast<long>(off + n),
              rec.begin() + kRecordHeaderLen);
    seal.Seal(ContentType::kHandshake, rec, n);
    wire.insert(wire.end(), rec.begin(), rec.end());
  }
  return wire;
}

// Feeds the wire to the client record by record; true when it connected.
bool feed(Client& c, Bytes wire) {
  std::size_t off = 0;
  while (off + kRecordHeaderLen <= wire.size()) {
    std::size_t len = kRecordHeaderLen + ((std::size_t{wire[off + 3]} << 8) | wire[off + 4]);
    if (off + len > wire.size()) break;
    auto step = c.HandleRecord(std::span<std::uint8_t>(wire.data() + off, len));
    off += len;
    if (!step) return false;
    if (step->event == Client::Event::kConnected) return true;
  }
  return c.Connected();
}

TEST(ClientFuzz, WholeFlightConnects) {
  Client c(fuzz_config());
  ASSERT_TRUE(c.Start());
  Bytes ch(c.Output().begin() + kRecordHeaderLen, c.Output().end());
  c.Output().clear();
  EXPECT_TRUE(feed(c, server_flight(ch, -1, [](std::string&) {})));
  EXPECT_EQ(c.alpn(), "h2");
  // The client's Finished went out.
  EXPECT_FALSE(c.Output().empty());
}

ClientConfig compressing_config() {
  ClientConfig cfg = fuzz_config();
  cfg.hello.extensions.insert(cfg.hello.extensions.begin(), exts::Raw(ext::kCompressCertificate, {6, 0, 1, 0, 2, 0, 3}));
  return cfg;
}

TEST(ClientFuzz, CompressedCertificateInflates) {
  for (std::uint16_t algorithm : {1, 2, 3}) {
    Client c(compressing_config());
    ASSERT_TRUE(c.Start());
    Bytes ch(c.Output().begin() + kRecordHeaderLen, c.Output().end());
    EXPECT_TRUE(feed(c, server_flight(ch, -1, [](std::string&) {}, algorithm))) << algorithm;
    EXPECT_EQ(c.certificate_compression(), algorithm);
    ASSERT_EQ(c.peer_chain().size(), 1u);
    EXPECT_EQ(c.peer_chain()[0], identity().der);
  }
  struct Bad {
    const char* what;
    bool offer;
    std::uint16_t algorithm;
    void (*mutate)(std::string&);
    Alert alert;
  } cases[] = {
      {"not offered", false, 2, [](std::string&) {}, Alert::kUnexpectedMessage},
      {"length one short", true, 2, [](std::string& s) { s[4] = static_cast<char>(s[4] - 1); }, Alert::kBadCertificate},
      {"length one long", true, 3, [](std::string& s) { s[4] = static_cast<char>(s[4] + 1); }, Alert::kBadCertificate},
      {"unknown algorithm", true, 1, [](std::string& s) { s[1] = 9; }, Alert::kUnexpectedMessage},
      {"over a megabyte", true, 1, [](std::string& s) { s[2] = 0x20; }, Alert::kBadCertificate},
      {"garbage", true, 1, [](std::string& s) { s[9] = static_cast<char>(s[9] ^ 0x55); }, Alert::kBadCertificate},
  };
  for (const auto& b : cases) {
    Client c(b.offer ? compressing_config() : fuzz_config());
    ASSERT_TRUE(c.Start());
    Bytes ch(c.Output().begin() + kRecordHeaderLen, c.Output().end());
    Bytes wire = server_flight(ch, 2, b.mutate, b.algorithm);
    std::optional<TlsError> err;
    std::size_t off = 0;
    while (!err && off + kRecordHeaderLen <= wire.size()) {
      std::size_t len = kRecordHeaderLen + ((std::size_t{wire[off + 3]} << 8) | wire[off + 4]);
      auto step = c.HandleRecord(std::span<std::uint8_t>(wire.data() + off, len));
      off += len;
      if (!step) err = step.error();
    }
    ASSERT_TRUE(err) << b.what;
    EXPECT_EQ(err->alert, b.alert) << b.what << ": " << err->text;
  }
}

// The handshake messages of the client's second flight, opened with its
// handshake key (the CCS record skipped).
std::vector<Bytes> client_flight(Client& c) {
  std::vector<Bytes> out;
  Bytes wire = c.Output();
  RecordCipher open(c.suite(), c.secrets().client_handshake);
  Bytes msgs;
  for (std::size_t off = 0; off + kRecordHeaderLen <= wire.size();) {
    const std::size_t len = kRecordHeaderLen + ((std::size_t{wire[off + 3]} << 8) | wire[off + 4]);
    std::span<std::uint8_t> rec(wire.data() + off, len);
    off += len;
    if (rec[0] != 23) continue;
    auto got = open.Open(rec);
    if (!got) break;
    msgs.insert(msgs.end(), got->content.begin(), got->content.end());
  }
  for (std::size_t at = 0; at + 4 <= msgs.size();) {
    const std::size_t n = 4 + ((std::size_t{msgs[at + 1]} << 16) | (std::size_t{msgs[at + 2]} << 8) | msgs[at + 3]);
    out.emplace_back(msgs.begin() + static_cast<long>(at), msgs.begin() + static_cast<long>(at + n));
    at += n;
  }
  return out;
}

// A server that agrees to application settings (ALPS) for the protocol
// agreed on gets ours in an EncryptedExtensions before our Finished; one
// that sends them for a protocol we did not list them for is refused.
TEST(ClientFuzz, ApplicationSettingsAnsweredInOurEncryptedExtensions) {
  struct Case {
    const char* name;
    std::uint16_t offered;  // the hello's ALPS code point
    std::string ee;         // the server's EncryptedExtensions body
    bool connects;
  } cases[] = {
      {"ALPS for h2", 17513, std::string("\0\x0f\0\x10\0\x05\0\x03\x02h2\x44\x69\0\x02\xab\xcd", 17), true},
      {"new code point", 17613, std::string("\0\x0d\0\x10\0\x05\0\x03\x02h2\x44\xcd\0\0", 15), true},
      {"ALPS without ALPN", 17513, std::string("\0\x04\x44\x69\0\0", 6), false},
      {"code point not offered", 17613, std::string("\0\x0d\0\x10\0\x05\0\x03\x02h2\x44\x69\0\0", 15), false},
  };
  for (const auto& k : cases) {
    ClientConfig cfg = fuzz_config();
    cfg.hello.extensions.insert(cfg.hello.extensions.begin(), exts::Raw(k.offered, {0, 3, 2, 'h', '2'}));
    cfg.hello.application_settings = {{"h2", {0, 4, 0, 0x60, 0, 0}}};
    Client c(std::move(cfg));
    ASSERT_TRUE(c.Start());
    Bytes ch(c.Output().begin() + kRecordHeaderLen, c.Output().end());
    c.Output().clear();
    const std::string ee = k.ee;
    const bool connected = feed(c, server_flight(ch, 1, [&](std::string& s) { s = ee; }));
    ASSERT_EQ(connected, k.connects) << k.name;
    if (!connected) continue;
    EXPECT_TRUE(c.application_settings()) << k.name;
    auto flight = client_flight(c);
    ASSERT_EQ(flight.size(), 2u) << k.name;
    // EncryptedExtensions with our settings under the server's code point.
    const std::uint8_t cp_hi = static_cast<std::uint8_t>(k.offered >> 8), cp_lo = static_cast<std::uint8_t>(k.offered);
    EXPECT_EQ(flight[0], Bytes({8, 0, 0, 12, 0, 10, cp_hi, cp_lo, 0, 6, 0, 4, 0, 0x60, 0, 0})) << k.name;
    EXPECT_EQ(flight[1][0], kFinishedType) << k.name;
  }
}

TEST(ClientFuzz, DamagedMessagesAndRecordsNeverCrash) {
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(25));
  const std::size_t iterations = kalvento::testing::FuzzIterations(3000);
  std::size_t connected = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    // Every fourth flight sends its certificate compressed, so the
    // inflaters meet damaged input too.
    const std::uint16_t compress = i % 4 == 3 ? static_cast<std::uint16_t>(1 + (i / 4) % 3) : 0;
    Client c(compress ? compressing_config() : fuzz_config());
    ASSERT_TRUE(c.Start());
    Bytes ch(c.Output().begin() + kRecordHeaderLen, c.Output().end());
    c.Output().clear();
    Bytes wire;
    if (i % 3 == 2) {
      // Raw damage to the records themselves.
      wire = server_flight(ch, -1, [](std::string&) {}, compress);
      std::string s(wire.begin(), wire.end());
      kalvento::testing::Mutate(s, rng);
      wire.assign(s.begin(), s.end());
    } else {
      wire = server_flight(
          ch, static_cast<int>(rng() % 5), [&](std::string& s) { kalvento::testing::Mutate(s, rng); }, compress);
    }
    if (feed(c, wire)) ++connected;
  }
  // Nearly every damaged flight is refused.
  EXPECT_LT(connected, iterations / 20);
}

}  // namespace
}  // namespace platform::tls
