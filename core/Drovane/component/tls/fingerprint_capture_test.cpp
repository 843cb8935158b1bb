// The chrome and firefox recipes against ClientHellos captured from
// Debian's chromium and firefox-esr (testdata/, with the commands that made
// them): suites, extension set and order (GREASE as one value; Chromium's
// shuffled middle as a set), groups, key share groups, signature
// algorithms, ALPN, versions and certificate compression.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "testing/build_path.h"
#include "component/tls/fingerprint.h"
#include "platform/tls/client.h"
#include "platform/tls/wire.h"

namespace drovane::tls {
namespace {

namespace pt = platform::tls;

struct CaptureShape {
  std::vector<std::uint16_t> suites, extensions, groups, key_shares, schemes, versions, compression;
  std::vector<std::string> alpn;
};

std::uint16_t capture_norm(std::uint16_t v) { return pt::IsGrease(v) ? 0x0a0a : v; }

std::vector<std::uint16_t> capture_u16s(pt::ByteView d, int prefix) {
  std::vector<std::uint16_t> out;
  pt::Reader r(d);
  pt::ByteView list;
  if (!r.Vec(prefix, list)) return out;
  for (std::size_t i = 0; i + 1 < list.size(); i += 2)
    out.push_back(capture_norm(static_cast<std::uint16_t>(list[i] << 8 | list[i + 1])));
  return out;
}

// The shape of one TLS record holding a ClientHello.
CaptureShape capture_shape(pt::ByteView rec) {
  CaptureShape s;
  pt::Reader r(rec.subspan(5 + 4));
  std::uint16_t version;
  pt::ByteView random, sid, suites, comp, exts;
  EXPECT_TRUE(r.U16(version) && r.Raw(32, random) && r.Vec(1, sid) && r.Vec(2, suites) && r.Vec(1, comp) &&
              r.Vec(2, exts));
  for (std::size_t i = 0; i + 1 < suites.size(); i += 2)
    s.suites.push_back(capture_norm(static_cast<std::uint16_t>(suites[i] << 8 | suites[i + 1])));
  pt::Reader e(exts);
  while (!e.Empty()) {
    std::uint16_t t;
    pt::ByteView d;
    if (!e.U16(t) || !e.Vec(2, d)) break;
    s.extensions.push_back(capture_norm(t));
    switch (t) {
      case pt::ext::kSupportedGroups:
        s.groups = capture_u16s(d, 2);
        break;
      case pt::ext::kSignatureAlgorithms:
        s.schemes = capture_u16s(d, 2);
        break;
      case pt::ext::kSupportedVersions:
        s.versions = capture_u16s(d, 1);
        break;
      case pt::ext::kCompressCertificate:
        s.compression = capture_u16s(d, 1);
        break;
      case pt::ext::kKeyShare: {
        pt::Reader k(d);
        pt::ByteView list;
        k.Vec(2, list);
        pt::Reader l(list);
        std::uint16_t g;
        pt::ByteView key;
        while (l.U16(g) && l.Vec(2, key)) s.key_shares.push_back(capture_norm(g));
        break;
      }
      case pt::ext::kAlpn: {
        pt::Reader a(d);
        pt::ByteView list, p;
        a.Vec(2, list);
        pt::Reader l(list);
        while (l.Vec(1, p)) s.alpn.emplace_back(p.begin(), p.end());
        break;
      }
      default:
        break;
    }
  }
  return s;
}

pt::Bytes capture_read(const std::string& name) {
  std::ifstream in(kalvento::testing::BuildPath(TLS_TESTDATA) + "/" + name, std::ios::binary);
  return pt::Bytes(std::istreambuf_iterator<char>(in), {});
}

CaptureShape capture_ours(const char* name) {
  Config cfg;
  cfg.ServerName = "localhost";
  auto hello = FingerprintHello(*GetFingerprint(name), cfg);
  EXPECT_TRUE(hello) << name;
  pt::ClientConfig c;
  c.hello = std::move(*hello);
  pt::Client client(std::move(c));
  EXPECT_TRUE(client.Start());
  return capture_shape(client.Output());
}

void capture_expect_same(const CaptureShape& ours, const CaptureShape& theirs, const char* name) {
  EXPECT_EQ(ours.suites, theirs.suites) << name;
  EXPECT_EQ(ours.groups, theirs.groups) << name;
  EXPECT_EQ(ours.key_shares, theirs.key_shares) << name;
  EXPECT_EQ(ours.schemes, theirs.schemes) << name;
  EXPECT_EQ(ours.versions, theirs.versions) << name;
  EXPECT_EQ(ours.compression, theirs.compression) << name;
  EXPECT_EQ(ours.alpn, theirs.alpn) << name;
}

TEST(FingerprintCaptures, FirefoxMatchesFirefoxEsr) {
  const auto rec = capture_read("firefox-esr-153.hello");
  ASSERT_GT(rec.size(), 5u);
  const auto theirs = capture_shape(rec);
  for (const char* name : {"firefox", "firefox120"}) {
    const auto ours = capture_ours(name);
    capture_expect_same(ours, theirs, name);
    // Firefox's order is fixed.
    EXPECT_EQ(ours.extensions, theirs.extensions) << name;
  }
}

TEST(FingerprintCaptures, ChromeMatchesChromium) {
  const auto rec = capture_read("chromium-156.hello");
  ASSERT_GT(rec.size(), 5u);
  auto theirs = capture_shape(rec);
  // What Chromium added after the recipe's version 133, left out: the trust
  // anchor IDs extension, and the ML-DSA signature schemes (with a GREASE
  // scheme before them), which our engine could not verify were a server to
  // choose one.
  std::erase(theirs.extensions, std::uint16_t{0xca34});
  EXPECT_EQ(theirs.schemes.front(), 0x0a0a);
  std::erase_if(theirs.schemes, [](std::uint16_t v) { return v == 0x0a0a || (v >= 0x0904 && v <= 0x0906); });
  const auto ours = capture_ours("chrome");
  capture_expect_same(ours, theirs, "chrome");
  // GREASE first and last; the middle is shuffled per connection, so it is
  // compared as a set.
  ASSERT_GE(ours.extensions.size(), 2u);
  EXPECT_EQ(ours.extensions.front(), 0x0a0a);
  EXPECT_EQ(ours.extensions.back(), 0x0a0a);
  EXPECT_EQ(theirs.extensions.front(), 0x0a0a);
  EXPECT_EQ(theirs.extensions.back(), 0x0a0a);
  auto a = ours.extensions, b = theirs.extensions;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace drovane::tls
