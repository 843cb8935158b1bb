#include "component/tls/fingerprint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include "common/netip/netip.h"
#include "log/log.h"

namespace drovane::tls {

namespace {

namespace pt = platform::tls;

struct TableEntry {
  std::string_view name;
  std::string_view client;
  std::string_view version;
};

constexpr TableEntry kFingerprints[] = {
    {"chrome", "Chrome", "133"},         {"firefox", "Firefox", "120"},
    {"safari", "Safari", "16.0"},        {"ios", "iOS", "14"},
    {"android", "Android", "11"},        {"edge", "Edge", "85"},
    {"360", "360Browser", "7.5"},        {"qq", "QQBrowser", "11.1"},
    {"chrome120", "Chrome", "120"},      {"firefox120", "Firefox", "120"},
    {"safari16", "Safari", "16.0"},      {"chrome_psk", "Chrome", "100_PSK"},
    {"chrome_psk_shuffle", "Chrome", "106"}, {"chrome_padding_psk_shuffle", "Chrome", "114_PSK"},
    {"chrome_pq", "Chrome", "115_PQ"},   {"chrome_pq_psk", "Chrome", "115_PQ_PSK"},
    {"randomized", "Randomized", "0"},
};

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

ClientHelloID identity_of(const TableEntry& e) {
  ClientHelloID id{std::string(e.client), std::string(e.version), std::nullopt};
  // The randomised recipe draws its seed once, at start-up.
  static const std::uint64_t seed = random_u64();
  if (e.name == "randomized") id.Seed = seed;
  return id;
}

// chrome 6, safari 3, ios 2, firefox 1; chosen once.
const TableEntry& random_pick() {
  static const TableEntry* pick = [] {
    constexpr std::pair<std::string_view, unsigned> weights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    unsigned r = static_cast<unsigned>(random_u64() % 12);
    std::string_view name = "chrome";
    for (const auto& [n, w] : weights) {
      if (r < w) {
        name = n;
        break;
      }
      r -= w;
    }
    const TableEntry* found = &kFingerprints[0];
    for (const auto& e : kFingerprints)
      if (e.name == name) found = &e;
    log::Debugln("initial random HelloID:{}", found->name);
    return found;
  }();
  return *pick;
}

// ---- recipes ----

std::string sni_of(const Config& cfg) {
  std::string name = cfg.ServerName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || netip::Addr::Parse(name)) return {};
  return name;
}

pt::Bytes random_bytes(std::size_t n) {
  pt::Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// An ECH extension that looks like a real outer one (X25519, HKDF-SHA256,
// AES-128-GCM) but carries random bytes, as browsers send without a config.
pt::Extension ech_grease(std::size_t payload_len) {
  pt::Bytes d = {0, 0, 1, 0, 1};  // outer, kdf 1, aead 1
  d.push_back(random_bytes(1)[0]);  // config id
  d.push_back(0);
  d.push_back(32);
  auto enc = random_bytes(32);
  d.insert(d.end(), enc.begin(), enc.end());
  d.push_back(static_cast<std::uint8_t>(payload_len >> 8));
  d.push_back(static_cast<std::uint8_t>(payload_len));
  auto payload = random_bytes(payload_len);
  d.insert(d.end(), payload.begin(), payload.end());
  return pt::exts::Raw(0xfe0d, std::move(d));
}

// Firefox's hello, as Debian's firefox-esr sends it (testdata/): no GREASE,
// the hybrid X25519MLKEM768 share before X25519 and P-256, delegated
// credentials, three certificate compressions, record_size_limit, and the
// encrypted-hello GREASE last.
pt::ClientHello firefox120(const Config& cfg) {
  pt::ClientHello h;
  h.session_id = random_bytes(32);
  h.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                     0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  if (auto sni = sni_of(cfg); !sni.empty()) h.extensions.push_back(pt::exts::ServerName(sni));
  h.extensions.push_back(pt::exts::Empty(pt::ext::kExtendedMasterSecret));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kRenegotiationInfo, {0}));
  h.extensions.push_back(pt::exts::SupportedGroups({0x11ec, 0x1d, 0x17, 0x18, 0x19, 0x100, 0x101}));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kEcPointFormats, {1, 0}));
  h.extensions.push_back(pt::exts::Empty(pt::ext::kSessionTicket));
  h.extensions.push_back(pt::exts::Alpn({"h2", "http/1.1"}));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kStatusRequest, {1, 0, 0, 0, 0}));
  h.extensions.push_back(pt::exts::Raw(34, {0, 8, 4, 3, 5, 3, 6, 3, 2, 3}));  // delegated_credentials
  h.extensions.push_back(pt::exts::Empty(pt::ext::kSignedCertificateTimestamp));
  h.extensions.push_back(pt::exts::KeyShare());
  h.extensions.push_back(pt::exts::SupportedVersions({0x0304, 0x0303}));
  h.extensions.push_back(pt::exts::SignatureAlgorithms(
      {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}));
  h.extensions.push_back(pt::exts::PskModes({1}));
  h.extensions.push_back(pt::exts::RecordSizeLimit(0x4001));
  // zlib, brotli, zstd
  h.extensions.push_back(pt::exts::Raw(pt::ext::kCompressCertificate, {6, 0, 1, 0, 2, 0, 3}));
  h.extensions.push_back(ech_grease(0xef));
  h.key_shares = {{0x11ec, {}, {}}, {0x1d, {}, {}}, {0x17, {}, {}}};
  return h;
}

// Fresh GREASE values for one hello: suite, group, first and last extension
// (never the same two), and the version.
struct GreaseSet {
  std::uint16_t suite, group, ext_first, ext_last, version;
};

GreaseSet fresh_grease() {
  auto r = random_bytes(4);
  auto g = [&](int i) { return pt::Grease(r[static_cast<std::size_t>(i)] & 15); };
  GreaseSet s{g(0), g(1), g(2), g(3), g(1)};
  if (s.ext_first == s.ext_last) s.ext_last = static_cast<std::uint16_t>(s.ext_last ^ 0x1010);
  return s;
}

// A uniform shuffle from OpenSSL's generator.
void shuffle_fresh(std::vector<pt::Extension>& v) {
  for (std::size_t i = v.size(); i > 1; --i) {
    std::uint32_t r;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    std::swap(v[i - 1], v[r % i]);
  }
}

// Chromium's hello across versions. GREASE in suites, groups, versions, key
// shares and two extensions; from 106 the extensions between the GREASE ones
// come in a fresh order on every connection; a hello under 512 bytes is padded
// to 512 (BoringSSL's rule) until the encrypted-hello GREASE made it longer.
struct ChromiumShape {
  bool shuffle = true;
  bool ech_grease = false;
  bool padding = false;
  bool hybrid = false;             // X25519MLKEM768 group and share
  std::uint16_t alps = 0;          // application_settings code point, 0: none
  bool old_versions = false;       // TLS 1.1 and 1.0 still offered
  bool compress_certificate = true;
  bool triple_des = false;         // the last TLS 1.2 suite of older builds
  bool sha1_signatures = false;    // rsa_pkcs1_sha1 last
};

pt::ClientHello chromium(const Config& cfg, const ChromiumShape& k) {
  const GreaseSet g = fresh_grease();
  pt::ClientHello h;
  h.session_id = random_bytes(32);
  h.cipher_suites = {g.suite, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  if (k.triple_des) h.cipher_suites.push_back(0x000a);
  std::vector<pt::Extension> middle;
  if (auto sni = sni_of(cfg); !sni.empty()) middle.push_back(pt::exts::ServerName(sni));
  middle.push_back(pt::exts::Empty(pt::ext::kExtendedMasterSecret));
  middle.push_back(pt::exts::Raw(pt::ext::kRenegotiationInfo, {0}));
  if (k.hybrid) {
    middle.push_back(pt::exts::SupportedGroups({g.group, 0x11ec, 0x1d, 0x17, 0x18}));
  } else {
    middle.push_back(pt::exts::SupportedGroups({g.group, 0x1d, 0x17, 0x18}));
  }
  middle.push_back(pt::exts::Raw(pt::ext::kEcPointFormats, {1, 0}));
  middle.push_back(pt::exts::Empty(pt::ext::kSessionTicket));
  middle.push_back(pt::exts::Alpn({"h2", "http/1.1"}));
  middle.push_back(pt::exts::Raw(pt::ext::kStatusRequest, {1, 0, 0, 0, 0}));
  std::vector<std::uint16_t> schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  if (k.sha1_signatures) schemes.push_back(0x0201);
  middle.push_back(pt::exts::SignatureAlgorithms(schemes));
  middle.push_back(pt::exts::Empty(pt::ext::kSignedCertificateTimestamp));
  middle.push_back(pt::exts::KeyShare());
  middle.push_back(pt::exts::PskModes({1}));
  if (k.old_versions) {
    middle.push_back(pt::exts::SupportedVersions({g.version, 0x0304, 0x0303, 0x0302, 0x0301}));
  } else {
    middle.push_back(pt::exts::SupportedVersions({g.version, 0x0304, 0x0303}));
  }
  if (k.compress_certificate) middle.push_back(pt::exts::Raw(pt::ext::kCompressCertificate, {2, 0, 2}));  // brotli
  if (k.alps) middle.push_back(pt::exts::Raw(k.alps, {0, 3, 2, 'h', '2'}));
  if (k.ech_grease) middle.push_back(ech_grease(32 * (4 + (random_bytes(1)[0] & 3))));
  if (k.shuffle) shuffle_fresh(middle);
  h.extensions.push_back(pt::exts::Empty(g.ext_first));
  for (auto& e : middle) h.extensions.push_back(std::move(e));
  h.extensions.push_back(pt::exts::Raw(g.ext_last, {0}));
  if (k.padding) {
    h.extensions.push_back(pt::exts::Padding());
    h.pad_to = 512;
  }
  h.key_shares = {{g.group, {}, {0}}, {0x1d, {}, {}}};
  if (k.hybrid) h.key_shares.insert(h.key_shares.begin() + 1, {0x11ec, {}, {}});
  return h;
}

pt::ClientHello chrome(const Config& cfg, bool v133) {
  ChromiumShape k;
  k.ech_grease = true;
  k.hybrid = v133;
  k.alps = v133 ? 17613 : 17513;
  return chromium(cfg, k);
}

// Apple's hellos (Safari 16 on macOS, Safari on iOS 14): GREASE like
// Chromium's but in a fixed order, CBC and 3DES suites kept, P-521 offered,
// rsa_pss_rsae_sha384 listed twice as those builds do, versions down to
// TLS 1.0, zlib certificate compression from Safari 16, padded to 512.
pt::ClientHello apple(const Config& cfg, bool ios14) {
  const GreaseSet g = fresh_grease();
  pt::ClientHello h;
  h.session_id = random_bytes(32);
  if (ios14) {
    h.cipher_suites = {g.suite, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc024, 0xc023,
                       0xc00a,  0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f,
                       0xc008,  0xc012, 0x000a};
  } else {
    h.cipher_suites = {g.suite, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                       0xc009,  0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  }
  h.extensions.push_back(pt::exts::Empty(g.ext_first));
  if (auto sni = sni_of(cfg); !sni.empty()) h.extensions.push_back(pt::exts::ServerName(sni));
  h.extensions.push_back(pt::exts::Empty(pt::ext::kExtendedMasterSecret));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kRenegotiationInfo, {0}));
  h.extensions.push_back(pt::exts::SupportedGroups({g.group, 0x1d, 0x17, 0x18, 0x19}));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kEcPointFormats, {1, 0}));
  h.extensions.push_back(pt::exts::Alpn({"h2", "http/1.1"}));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kStatusRequest, {1, 0, 0, 0, 0}));
  h.extensions.push_back(pt::exts::SignatureAlgorithms(
      {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}));
  h.extensions.push_back(pt::exts::Empty(pt::ext::kSignedCertificateTimestamp));
  h.extensions.push_back(pt::exts::KeyShare());
  h.extensions.push_back(pt::exts::PskModes({1}));
  h.extensions.push_back(pt::exts::SupportedVersions({g.version, 0x0304, 0x0303, 0x0302, 0x0301}));
  if (!ios14) h.extensions.push_back(pt::exts::Raw(pt::ext::kCompressCertificate, {2, 0, 1}));  // zlib
  h.extensions.push_back(pt::exts::Raw(g.ext_last, {0}));
  h.extensions.push_back(pt::exts::Padding());
  h.pad_to = 512;
  h.key_shares = {{g.group, {}, {0}}, {0x1d, {}, {}}};
  return h;
}

// OkHttp on Android 11 (Conscrypt): no GREASE, the three TLS 1.3 suites then
// ECDHE and plain RSA ones, X25519 first, versions 1.3 and 1.2.
pt::ClientHello android11(const Config& cfg) {
  pt::ClientHello h;
  h.session_id = random_bytes(32);
  h.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  if (auto sni = sni_of(cfg); !sni.empty()) h.extensions.push_back(pt::exts::ServerName(sni));
  h.extensions.push_back(pt::exts::Empty(pt::ext::kExtendedMasterSecret));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kRenegotiationInfo, {0}));
  h.extensions.push_back(pt::exts::SupportedGroups({0x1d, 0x17, 0x18}));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kEcPointFormats, {1, 0}));
  h.extensions.push_back(pt::exts::Empty(pt::ext::kSessionTicket));
  h.extensions.push_back(pt::exts::Alpn({"h2", "http/1.1"}));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kStatusRequest, {1, 0, 0, 0, 0}));
  h.extensions.push_back(
      pt::exts::SignatureAlgorithms({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}));
  h.extensions.push_back(pt::exts::KeyShare());
  h.extensions.push_back(pt::exts::PskModes({1}));
  h.extensions.push_back(pt::exts::SupportedVersions({0x0304, 0x0303}));
  h.extensions.push_back(pt::exts::Padding());
  h.pad_to = 512;
  h.key_shares = {{0x1d, {}, {}}};
  return h;
}

// The randomised hello: its shape (which suites, schemes, groups and
// extensions, and their order) follows from the seed alone, so every
// connection of a process sends the same shape; randoms, keys and GREASE
// values are fresh each time.
pt::ClientHello randomized(const Config& cfg, std::uint64_t seed, const RandomizedWeights& w) {
  std::mt19937_64 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; };
  const bool grease = chance(w.Grease);
  const bool tls13 = chance(w.TLSVersMax_Set_VersionTLS13);
  const GreaseSet g = fresh_grease();
  pt::ClientHello h;
  h.session_id = random_bytes(32);

  std::vector<std::uint16_t> v13 = {0x1301, 0x1302, 0x1303};
  std::vector<std::uint16_t> v12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::shuffle(v13.begin(), v13.end(), rng);
  std::shuffle(v12.begin(), v12.end(), rng);
  if (chance(w.CipherSuites_Remove_RandomCiphers)) {
    // Drop up to half the TLS 1.2 suites, never all.
    const std::size_t drop = std::uniform_int_distribution<std::size_t>(1, v12.size() / 2)(rng);
    v12.resize(v12.size() - drop);
  }
  if (grease) h.cipher_suites.push_back(g.suite);
  if (tls13) h.cipher_suites.insert(h.cipher_suites.end(), v13.begin(), v13.end());
  h.cipher_suites.insert(h.cipher_suites.end(), v12.begin(), v12.end());

  std::vector<std::uint16_t> schemes = {0x0403, 0x0401, 0x0503, 0x0501, 0x0601};
  const bool pss256 = chance(w.SigAndHashAlgos_Append_PSSWithSHA256);
  const bool pss384 = chance(w.SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512);
  // TLS 1.3 signs with RSA only through PSS: one PSS scheme at least.
  if (pss256 || !pss384) schemes.push_back(0x0804);
  if (pss384) schemes.insert(schemes.end(), {0x0805, 0x0806});
  if (chance(w.SigAndHashAlgos_Append_ECDSAWithP521AndSHA512)) schemes.push_back(0x0603);
  if (chance(w.SigAndHashAlgos_Append_ECDSAWithSHA1)) schemes.push_back(0x0203);

  // X25519 leads unless P-256 is to be the first share; P-521 now and then.
  const bool p256_first = chance(w.FirstKeyShare_Set_CurveP256);
  std::vector<std::uint16_t> groups;
  if (grease) groups.push_back(g.group);
  if (p256_first) {
    groups.insert(groups.end(), {0x17, 0x1d, 0x18});
  } else {
    groups.insert(groups.end(), {0x1d, 0x17, 0x18});
  }
  if (chance(w.CurveIDs_Append_CurveP521)) groups.push_back(0x19);

  std::vector<pt::Extension> exts;
  if (auto sni = sni_of(cfg); !sni.empty()) exts.push_back(pt::exts::ServerName(sni));
  exts.push_back(pt::exts::SupportedGroups(groups));
  exts.push_back(pt::exts::Raw(pt::ext::kEcPointFormats, {1, 0}));
  exts.push_back(pt::exts::SignatureAlgorithms(schemes));
  exts.push_back(pt::exts::Empty(pt::ext::kSessionTicket));
  const bool alpn = chance(w.Extensions_Append_ALPN);
  if (alpn) exts.push_back(pt::exts::Alpn({"h2", "http/1.1"}));
  if (alpn && chance(w.Extensions_Append_ALPS)) exts.push_back(pt::exts::Raw(17513, {0, 3, 2, 'h', '2'}));
  if (chance(w.Extensions_Append_Status)) exts.push_back(pt::exts::Raw(pt::ext::kStatusRequest, {1, 0, 0, 0, 0}));
  if (chance(w.Extensions_Append_SCT)) exts.push_back(pt::exts::Empty(pt::ext::kSignedCertificateTimestamp));
  if (chance(w.Extensions_Append_Reneg)) exts.push_back(pt::exts::Raw(pt::ext::kRenegotiationInfo, {0}));
  if (chance(w.Extensions_Append_EMS)) exts.push_back(pt::exts::Empty(pt::ext::kExtendedMasterSecret));
  if (tls13) {
    exts.push_back(pt::exts::KeyShare());
    exts.push_back(pt::exts::PskModes({1}));
    std::vector<std::uint16_t> versions;
    if (grease) versions.push_back(g.version);
    versions.insert(versions.end(), {0x0304, 0x0303});
    exts.push_back(pt::exts::SupportedVersions(versions));
  }
  std::shuffle(exts.begin(), exts.end(), rng);
  if (grease) {
    h.extensions.push_back(pt::exts::Empty(g.ext_first));
    for (auto& e : exts) h.extensions.push_back(std::move(e));
    h.extensions.push_back(pt::exts::Raw(g.ext_last, {0}));
  } else {
    h.extensions = std::move(exts);
  }
  if (chance(w.Extensions_Append_Padding)) {
    h.extensions.push_back(pt::exts::Padding());
    h.pad_to = 512;
  }
  if (grease) h.key_shares.push_back({g.group, {}, {0}});
  h.key_shares.push_back({p256_first ? std::uint16_t{0x17} : std::uint16_t{0x1d}, {}, {}});
  return h;
}

// The recipe behind each identity.
struct Recipe {
  std::string_view client;
  std::string_view version;
  pt::ClientHello (*make)(const Config&);
};

ChromiumShape chromium_shape(bool shuffle, bool padding, std::uint16_t alps, bool hybrid = false) {
  ChromiumShape k;
  k.shuffle = shuffle;
  k.padding = padding;
  k.alps = alps;
  k.hybrid = hybrid;
  return k;
}

const Recipe kRecipes[] = {
    {"Chrome", "133", [](const Config& c) { return chrome(c, true); }},
    {"Chrome", "120", [](const Config& c) { return chrome(c, false); }},
    // 100: the fixed order before shuffling; a ticket, when there is one,
    // goes out as pre_shared_key (the engine places it last).
    {"Chrome", "100_PSK", [](const Config& c) { return chromium(c, chromium_shape(false, true, 17513)); }},
    {"Chrome", "106", [](const Config& c) { return chromium(c, chromium_shape(true, true, 17513)); }},
    {"Chrome", "114_PSK", [](const Config& c) { return chromium(c, chromium_shape(true, true, 17513)); }},
    // The 115 post-quantum builds sent the draft Kyber hybrid; servers now
    // know only its successor, which takes its place here.
    {"Chrome", "115_PQ", [](const Config& c) { return chromium(c, chromium_shape(true, false, 17513, true)); }},
    {"Chrome", "115_PQ_PSK", [](const Config& c) { return chromium(c, chromium_shape(true, false, 17513, true)); }},
    {"Firefox", "120", firefox120},
    {"Safari", "16.0", [](const Config& c) { return apple(c, false); }},
    {"iOS", "14", [](const Config& c) { return apple(c, true); }},
    {"Android", "11", android11},
    // Edge 85 is Chromium 85: fixed order, TLS 1.0 to 1.3 offered, no ALPS.
    {"Edge", "85",
     [](const Config& c) {
       auto k = chromium_shape(false, true, 0);
       k.old_versions = true;
       return chromium(c, k);
     }},
    // 360Browser 7.5 rides an older Chromium still: no certificate
    // compression, 3DES and rsa_pkcs1_sha1 kept.
    {"360Browser", "7.5",
     [](const Config& c) {
       auto k = chromium_shape(false, true, 0);
       k.old_versions = true;
       k.compress_certificate = false;
       k.triple_des = true;
       k.sha1_signatures = true;
       return chromium(c, k);
     }},
    // QQBrowser 11.1 is a Chromium of the ALPS era, before shuffling.
    {"QQBrowser", "11.1", [](const Config& c) { return chromium(c, chromium_shape(false, true, 17513)); }},
};

}  // namespace

std::optional<ClientHelloID> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return std::nullopt;
  if (name == "random") {
    const auto& e = random_pick();
    log::Debugln("use initial random HelloID:{}", e.client);
    return identity_of(e);
  }
  for (const auto& e : kFingerprints) {
    if (e.name == name) {
      log::Debugln("use specified fingerprint:{}", e.client);
      return identity_of(e);
    }
  }
  log::Warnln("wrong clientFingerprint:{}", name);
  return std::nullopt;
}

Result<platform::tls::ClientHello> FingerprintHello(const ClientHelloID& id, const Config& cfg) {
  if (id.Client == "Randomized") return randomized(cfg, id.Seed.value_or(0), RandomizedDefaults());
  for (const auto& r : kRecipes)
    if (id.Client == r.client && id.Version == r.version) return r.make(cfg);
  return Fail(Error::New(fmt::format("tls: no ClientHello recipe for {}", id.Str())));
}

const RandomizedWeights& RandomizedDefaults() {
  // The process-wide copy: TLS 1.3 always the maximum, P-256 never the first share.
  static const RandomizedWeights w = [] {
    RandomizedWeights c;
    c.TLSVersMax_Set_VersionTLS13 = 1.0;
    c.FirstKeyShare_Set_CurveP256 = 0.0;
    return c;
  }();
  return w;
}

Result<platform::tls::ClientHello> RandomizedHello(std::uint64_t seed, const RandomizedWeights& w, const Config& cfg) {
  return randomized(cfg, seed, w);
}

void ForceALPN(platform::tls::ClientHello& hello, const std::vector<std::string>& protocols) {
  for (auto& e : hello.extensions) {
    if (e.type == pt::ext::kAlpn) {
      e = pt::exts::Alpn(protocols);
      return;
    }
  }
  // Before the entries that must stay last (padding, pre_shared_key).
  auto at = std::find_if(hello.extensions.begin(), hello.extensions.end(), [](const pt::Extension& e) {
    return e.fill == pt::Extension::Fill::kPadding || e.fill == pt::Extension::Fill::kPreSharedKey;
  });
  hello.extensions.insert(at, pt::exts::Alpn(protocols));
}

}  // namespace drovane::tls
