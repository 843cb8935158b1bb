#include "component/tls/fingerprint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>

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

pt::ClientHello firefox120(const Config& cfg) {
  pt::ClientHello h;
  h.session_id = random_bytes(32);
  h.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                     0xc030, 0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  if (auto sni = sni_of(cfg); !sni.empty()) h.extensions.push_back(pt::exts::ServerName(sni));
  h.extensions.push_back(pt::exts::Empty(pt::ext::kExtendedMasterSecret));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kRenegotiationInfo, {0}));
  h.extensions.push_back(pt::exts::SupportedGroups({0x1d, 0x17, 0x18, 0x19, 0x100, 0x101}));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kEcPointFormats, {1, 0}));
  h.extensions.push_back(pt::exts::Empty(pt::ext::kSessionTicket));
  h.extensions.push_back(pt::exts::Alpn({"h2", "http/1.1"}));
  h.extensions.push_back(pt::exts::Raw(pt::ext::kStatusRequest, {1, 0, 0, 0, 0}));
  h.extensions.push_back(pt::exts::Raw(34, {0, 8, 4, 3, 5, 3, 6, 3, 2, 3}));  // delegated_credentials
  h.extensions.push_back(pt::exts::KeyShare());
  h.extensions.push_back(pt::exts::SupportedVersions({0x0304, 0x0303}));
  h.extensions.push_back(pt::exts::SignatureAlgorithms(
      {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}));
  h.extensions.push_back(pt::exts::PskModes({1}));
  h.extensions.push_back(pt::exts::RecordSizeLimit(0x4001));
  h.extensions.push_back(ech_grease(0xef));
  h.key_shares = {{0x1d, {}, {}}, {0x17, {}, {}}};
  return h;
}

// Chrome 120 and 133: GREASE in suites, groups, versions, key shares and
// two extensions; the extensions between the GREASE ones in a fresh order
// on every connection. 133 adds the X25519MLKEM768 group and share and the
// newer application_settings code point.
pt::ClientHello chrome(const Config& cfg, bool v133) {
  auto grease = random_bytes(4);
  auto g = [&](int i) { return pt::Grease(grease[static_cast<std::size_t>(i)] & 15); };
  std::uint16_t g_ext1 = g(2), g_ext2 = g(3);
  if (g_ext1 == g_ext2) g_ext2 = static_cast<std::uint16_t>(g_ext2 ^ 0x1010);
  pt::ClientHello h;
  h.session_id = random_bytes(32);
  h.cipher_suites = {g(0),   0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::vector<pt::Extension> middle;
  if (auto sni = sni_of(cfg); !sni.empty()) middle.push_back(pt::exts::ServerName(sni));
  middle.push_back(pt::exts::Empty(pt::ext::kExtendedMasterSecret));
  middle.push_back(pt::exts::Raw(pt::ext::kRenegotiationInfo, {0}));
  if (v133) {
    middle.push_back(pt::exts::SupportedGroups({g(1), 0x11ec, 0x1d, 0x17, 0x18}));
  } else {
    middle.push_back(pt::exts::SupportedGroups({g(1), 0x1d, 0x17, 0x18}));
  }
  middle.push_back(pt::exts::Raw(pt::ext::kEcPointFormats, {1, 0}));
  middle.push_back(pt::exts::Empty(pt::ext::kSessionTicket));
  middle.push_back(pt::exts::Alpn({"h2", "http/1.1"}));
  middle.push_back(pt::exts::Raw(pt::ext::kStatusRequest, {1, 0, 0, 0, 0}));
  middle.push_back(pt::exts::SignatureAlgorithms({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}));
  middle.push_back(pt::exts::Empty(pt::ext::kSignedCertificateTimestamp));
  middle.push_back(pt::exts::KeyShare());
  middle.push_back(pt::exts::PskModes({1}));
  middle.push_back(pt::exts::SupportedVersions({g(1), 0x0304, 0x0303}));
  middle.push_back(pt::exts::Raw(pt::ext::kCompressCertificate, {2, 0, 2}));
  middle.push_back(pt::exts::Raw(v133 ? 17613 : 17513, {0, 3, 2, 'h', '2'}));  // application_settings
  middle.push_back(ech_grease(32 * (4 + (random_bytes(1)[0] & 3))));
  // A uniform shuffle from OpenSSL's generator.
  for (std::size_t i = middle.size(); i > 1; --i) {
    std::uint32_t r;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    std::swap(middle[i - 1], middle[r % i]);
  }
  h.extensions.push_back(pt::exts::Empty(g_ext1));
  for (auto& e : middle) h.extensions.push_back(std::move(e));
  h.extensions.push_back(pt::exts::Raw(g_ext2, {0}));
  h.key_shares = {{g(1), {}, {0}}, {0x1d, {}, {}}};
  if (v133) h.key_shares.insert(h.key_shares.begin() + 1, {0x11ec, {}, {}});
  return h;
}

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
  if (id.Client == "Firefox" && id.Version == "120") return firefox120(cfg);
  if (id.Client == "Chrome" && id.Version == "120") return chrome(cfg, false);
  if (id.Client == "Chrome" && id.Version == "133") return chrome(cfg, true);
  return Fail(Error::New(fmt::format("tls: no ClientHello recipe for {} yet", id.Str())));
}

}  // namespace drovane::tls
