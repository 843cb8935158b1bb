// The REALITY hello: the sealed session ID against an independent
// computation (python3's cryptography package), the post-quantum switch,
// and the sealing step's refusals.

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "platform/tls/client.h"
#include "testing/peer.h"

namespace drovane::tls {
namespace {

namespace pt = platform::tls;

// Two digits a byte, so the text can go to bytes.fromhex and be compared with what Python's hex()
// prints.
std::string hex(pt::ByteView b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The session ID as the python3 cryptography package computes it from the
// sealed hello, the client's X25519 private key and the server's public key.
std::string python_session_id(const pt::Bytes& hello, pt::ByteView client_x25519, pt::ByteView server_pub,
                              std::int64_t unix_time, pt::ByteView short_id) {
  // The script uses single quotes only, because the shell command wraps it in double quotes. Its
  // plaintext is 3 fixed bytes, the low 5 bytes of the time and the short ID padded to 8, 16 in
  // all; AES-GCM adds a 16-byte tag, which fills the 32-byte session ID. The hello passed in is
  // already sealed, so the script zeroes bytes 39 to 70 itself.
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "msg, priv, pub, t, sid = [bytes.fromhex(a) for a in sys.argv[1:4]] + [int(sys.argv[4]), "
      "bytes.fromhex(sys.argv[5])]\n"
      "aad = msg[:39] + bytes(32) + msg[71:]\n"
      "rnd = msg[6:38]\n"
      "shared = X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))\n"
      "key = HKDF(algorithm=hashes.SHA256(), length=32, salt=rnd[:20], info=b'REALITY').derive(shared)\n"
      "plain = bytes([1, 8, 2]) + t.to_bytes(8, 'big')[3:] + sid.ljust(8, b'\\0')\n"
      "print(AESGCM(key).encrypt(rnd[20:], plain, aad).hex())\n";
  // The quotes around the short ID keep an empty one as an argument; without them sys.argv[5]
  // would not exist.
  const std::string cmd = fmt::format("python3 -c \"{}\" {} {} {} {} '{}'", script, hex(hello), hex(client_x25519),
                                      hex(server_pub), unix_time, hex(short_id));
  std::string out;
  // Only standard output is captured. If python3 fails to run or the script throws, out stays
  // empty and the caller's comparison fails.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// drop_plain makes sense only together with pq, since otherwise no key share would be left to seal
// with.
struct SealCase {
  const char* name;
  bool pq;               // keep the hybrid share
  bool drop_plain;       // only the hybrid share left: its X25519 half is used
  const char* short_id;  // hex, as configured
};

class RealitySealTest : public ::testing::TestWithParam<SealCase> {};

TEST_P(RealitySealTest, SessionIDMatchesAnIndependentComputation) {
  REQUIRE_PROGRAMS("python3");
  const auto& c = GetParam();
  RealityConfig cfg;
  std::array<std::uint8_t, 32> server_priv{};
  for (int i = 0; i < 32; ++i) server_priv[i] = static_cast<std::uint8_t>(0x40 + i);
  auto server = pt::KeyShare::Make(0x1d, server_priv);
  ASSERT_TRUE(server);
  std::copy(server->Public().begin(), server->Public().end(), cfg.PublicKey.begin());
  pt::Bytes sid;
  // Takes two hex digits at a time: "a1b2c3d4" gives 4 bytes, and an empty string gives none. sid
  // keeps this short length because the script does its own padding.
  for (const char* p = c.short_id; p[0] && p[1]; p += 2)
    sid.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  std::copy(sid.begin(), sid.end(), cfg.ShortID.begin());
  cfg.SupportX25519MLKEM768 = c.pq;

  auto hello = RealityHello(*GetFingerprint("chrome"), "reality.test", cfg);
  ASSERT_TRUE(hello) << hello.error().text();
  // Fixed keys, so the script can redo the exchange.
  const pt::Bytes x25519_key(32, 0x31);
  // The first 64 bytes are the ML-KEM part and the last 32 the X25519 private key, which is why
  // the check below takes the bytes from offset 64.
  pt::Bytes hybrid_key(64, 0x55);
  hybrid_key.insert(hybrid_key.end(), 32, 0x37);
  // Without the plain share, sealing has only the X25519 half of the hybrid one to work with.
  if (c.drop_plain) std::erase_if(hello->key_shares, [](const pt::KeyShareSpec& k) { return k.group == 0x1d; });
  bool has_hybrid = false;
  for (auto& k : hello->key_shares) {
    if (k.group == 0x1d) k.private_key = x25519_key;
    // The comma puts both assignments under the if.
    if (k.group == 0x11ec) k.private_key = hybrid_key, has_hybrid = true;
  }
  // Makes sure the fingerprint really offers the hybrid share when the case relies on it, and not
  // otherwise.
  ASSERT_EQ(has_hybrid, c.pq);
  const std::int64_t now = 1765000000;
  std::array<std::uint8_t, 32> auth{};
  pt::ClientConfig pc;
  pc.hello = std::move(*hello);
  // Runs while the client builds its hello, and changes the bytes in place. It captures cfg, now
  // and auth by reference, so they have to outlive the Start call below.
  pc.seal_hello = [&](pt::Bytes& m, const std::vector<pt::KeyShare>& shares) -> pt::Status {
    if (auto err = SealRealitySessionID(m, shares, cfg, now, &auth))
      return pt::Fail(pt::Alert::kInternalError, std::string(err.text()));
    return {};
  };
  pt::Client client(std::move(pc));
  ASSERT_TRUE(client.Start());
  // Skips the 5-byte record header, so that offsets count from the handshake header: the session
  // ID length is then at 38 and the ID at 39.
  const pt::Bytes msg(client.Output().begin() + 5, client.Output().end());
  ASSERT_EQ(msg[38], 32);
  // When both shares are present the plain X25519 key is expected, the same preference the server
  // has when it opens the ID.
  const pt::ByteView used = c.drop_plain ? pt::ByteView(hybrid_key).subspan(64) : pt::ByteView(x25519_key);
  EXPECT_EQ(hex(pt::ByteView(msg).subspan(39, 32)), python_session_id(msg, used, cfg.PublicKey, now, sid)) << c.name;
}

// Covers short IDs of 8, 4 and 0 bytes, and each choice of share: plain alone, plain beside the
// hybrid, hybrid alone. The names become part of the test names, where gtest allows only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, RealitySealTest,
                         ::testing::Values(SealCase{"X25519FullShortID", false, false, "0123456789abcdef"},
                                           SealCase{"X25519BesideHybridFourByteID", true, false, "a1b2c3d4"},
                                           SealCase{"HybridHalfEmptyID", true, true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<std::uint16_t> groups_of(const pt::ClientHello& h) {
  std::vector<std::uint16_t> out;
  const auto* e = h.Find(pt::ext::kSupportedGroups);
  // The extension data starts with a 2-byte list length, so the groups begin at 2: 00 04 11 ec 00
  // 1d gives 0x11ec and 0x1d. If the extension is missing, e is null and the list stays empty.
  for (std::size_t i = 2; e && i + 1 < e->data.size(); i += 2)
    out.push_back(static_cast<std::uint16_t>(e->data[i] << 8 | e->data[i + 1]));
  return out;
}

TEST(RealityHelloTest, PostQuantumSwitchKeepsOrDropsTheHybrid) {
  for (bool pq : {false, true}) {
    RealityConfig cfg;
    cfg.SupportX25519MLKEM768 = pq;
    auto h = RealityHello(*GetFingerprint("chrome"), "reality.test", cfg);
    ASSERT_TRUE(h);
    const auto groups = groups_of(*h);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), 0x11ec), pq ? 1 : 0) << pq;
    // X25519 has to stay whichever way the switch is set, or the client would have nothing to seal
    // with when the hybrid is off.
    EXPECT_EQ(std::count(groups.begin(), groups.end(), 0x1d), 1) << pq;
    const auto hybrid_shares = std::count_if(h->key_shares.begin(), h->key_shares.end(),
                                             [](const pt::KeyShareSpec& k) { return k.group == 0x11ec; });
    EXPECT_EQ(hybrid_shares, pq ? 1 : 0) << pq;
    // The session ID starts as 32 zero bytes: sealing fills the place later, and the hello is
    // authenticated with it zeroed.
    EXPECT_EQ(h->session_id, pt::Bytes(32, 0));
    // The ClientHello on the wire carries no hybrid share either.
    pt::ClientConfig pc;
    pc.hello = *h;
    pt::Client client(std::move(pc));
    ASSERT_TRUE(client.Start());
    const pt::Bytes& out = client.Output();
    const pt::Bytes group = {0x11, 0xec, 0x04, 0xc0};  // the hybrid share's group and length
    // Looks through the finished bytes, so a share that reached the wire in spite of the spec
    // would be found too.
    EXPECT_EQ(std::search(out.begin(), out.end(), group.begin(), group.end()) != out.end(), pq) << pq;
  }
}

TEST(RealityHelloTest, SealingRefusesWhatItCannotSeal) {
  RealityConfig cfg;
  cfg.PublicKey.fill(9);
  std::array<std::uint8_t, 32> auth{};
  // Group 0x17 is P-256, so the list holds a share but no X25519 key, and sealing has to say so.
  auto p256 = pt::KeyShare::Make(0x17);
  ASSERT_TRUE(p256);
  std::vector<pt::KeyShare> shares;
  shares.push_back(std::move(*p256));
  // A hello of 200 bytes with a 32-byte session ID at its place.
  pt::Bytes msg(200, 0);
  msg[38] = 32;
  EXPECT_EQ(SealRealitySessionID(msg, shares, cfg, 1, &auth).text(), "nil ecdheKey");
  // A session ID length other than 32 has to be refused as well; here it is enough that some error
  // comes back.
  msg[38] = 16;
  EXPECT_NE(SealRealitySessionID(msg, shares, cfg, 1, &auth).text(), "");
  // A low-order server key makes X25519 fail.
  auto x = pt::KeyShare::Make(0x1d);
  ASSERT_TRUE(x);
  std::vector<pt::KeyShare> xs;
  xs.push_back(std::move(*x));
  // Puts the valid length back and uses a real X25519 share, so that the server key is the only
  // thing left to fail on.
  msg[38] = 32;
  cfg.PublicKey.fill(0);
  EXPECT_TRUE(SealRealitySessionID(msg, xs, cfg, 1, &auth));
}

}  // namespace
}  // namespace drovane::tls
