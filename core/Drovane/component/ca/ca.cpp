#include "component/ca/ca.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "component/ca/ossl.h"

namespace drovane::ca {

namespace {

// The built-in bundle of public roots (PEM). Empty in this system: the
// operating system's store is the source of public roots.
constexpr std::string_view kEmbeddedBundle = "";

std::optional<std::string_view> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Read when the process starts.
std::atomic<bool> g_disable_system{ParseEnvSwitch(Env("DISABLE_SYSTEM_CA"))};
std::atomic<bool> g_disable_embed{ParseEnvSwitch(Env("DISABLE_EMBED_CA"))};

// Where Linux distributions keep their trusted roots.
constexpr const char* kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) at = s.size();
    if (at > start) out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CertPoolPtr LoadSystemRoots() {
  auto pool = CertPool::New();
  bool found = false;
  std::vector<std::string> files;
  if (auto f = Env("SSL_CERT_FILE")) {
    files.emplace_back(*f);
  } else {
    for (auto* f : kCertFiles) files.emplace_back(f);
  }
  for (auto& f : files) {
    auto data = detail::ReadWholeFile(f);
    if (!data) continue;
    found = true;
    pool->AppendCertsFromPEM(*data);
    break;
  }
  std::vector<std::string> dirs;
  if (auto d = Env("SSL_CERT_DIR")) {
    dirs = Split(*d, ':');
  } else {
    for (auto* d : kCertDirs) dirs.emplace_back(d);
  }
  for (auto& dir : dirs) {
    DIR* dp = ::opendir(dir.c_str());
    if (dp == nullptr) continue;
    std::vector<std::string> names;
    while (auto* e = ::readdir(dp)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(std::move(name));
    }
    ::closedir(dp);
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
      auto path = dir + "/" + name;
      if (!IsRegularFile(path)) continue;
      auto data = detail::ReadWholeFile(path);
      if (!data) continue;
      if (pool->AppendCertsFromPEM(*data)) found = true;
    }
  }
  if (!found || pool->Size() == 0) return nullptr;
  return pool;
}

// The system roots, read once per process; copies go out.
const CertPoolPtr& SystemRoots() {
  static const CertPoolPtr roots = LoadSystemRoots();
  return roots;
}

CertPoolPtr BuildPool() {
  CertPoolPtr pool;
  if (!DisableSystemCA()) pool = SystemCertPool();
  if (!pool) pool = CertPool::New();
  if (!DisableEmbedCA()) pool->AppendCertsFromPEM(kEmbeddedBundle);
  return pool;
}

std::shared_mutex g_mu;
CertPoolPtr g_pool;  // guarded by g_mu

}  // namespace

bool ParseEnvSwitch(std::optional<std::string_view> v) noexcept {
  if (!v) return false;
  return *v == "1" || *v == "t" || *v == "T" || *v == "TRUE" || *v == "true" || *v == "True";
}

bool DisableSystemCA() noexcept { return g_disable_system.load(std::memory_order_relaxed); }
bool DisableEmbedCA() noexcept { return g_disable_embed.load(std::memory_order_relaxed); }

namespace detail {
void SetSwitches(bool disable_system, bool disable_embed) noexcept {
  g_disable_system.store(disable_system);
  g_disable_embed.store(disable_embed);
}
}  // namespace detail

CertPoolPtr SystemCertPool() {
  const auto& roots = SystemRoots();
  if (!roots) return nullptr;
  return roots->Clone();
}

CertPoolPtr BuiltinCertPool() {
  static const CertPoolPtr pool = [] {
    auto p = CertPool::New();
    if (!p->AppendCertsFromPEM(kEmbeddedBundle)) return CertPoolPtr{};
    return p;
  }();
  return pool;
}

CertPoolPtr GetCertPool() {
  std::unique_lock lk(g_mu);
  if (!g_pool) g_pool = BuildPool();
  return g_pool;
}

Status AddCertificate(std::string_view certificate) {
  std::unique_lock lk(g_mu);
  if (certificate.empty()) return Fail(Error::New("certificate is empty"));
  if (!g_pool) g_pool = BuildPool();
  if (g_pool->AppendCertsFromPEM(certificate)) return {};
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(certificate.data()), certificate.size());
  if (!g_pool->AddCertDER(bytes)) return Fail(Error::New("add certificate failed"));
  return {};
}

void ResetCertificate() {
  // Built when first asked for: an apply whose document has no TLS never
  // copies the system's roots, and a core that never dials TLS never holds
  // them.
  std::unique_lock lk(g_mu);
  g_pool.reset();
}

}  // namespace drovane::ca
