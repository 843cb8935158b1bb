#include "component/resolver/system_hosts.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "common/atomic/snapshot.h"
#include "common/netip/netip.h"

namespace drovane::resolver {

namespace {

struct Entry {
  std::vector<std::string> addrs;
  std::string canonicalName;
};

using Table = std::map<std::string, Entry, std::less<>>;

// Lookups read the published table without the lock while it is fresh; the
// lock is taken only to read the file again (every io thread asks for every
// name the DNS server answers).
struct Cache {
  std::mutex mu;
  Table byName;
  std::chrono::steady_clock::time_point expire{};
  // A copy of byName while it is not empty and fresh until freshUntil
  // (steady clock ticks); cleared whenever the lock's state is reset.
  atomic::Snapshot<const Table> published;
  std::atomic<std::chrono::steady_clock::rep> freshUntil{0};
  std::string path;  // what byName was read from
  std::string want = "/etc/hosts";
  timespec mtime{};
  off_t size = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

constexpr auto kCacheMaxAge = std::chrono::seconds(5);
constexpr std::size_t kLineBuffer = 65536;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// A name with a dot gets the trailing dot; one without stays as it is.
std::string absDomainName(std::string s) {
  if (s.find('.') != std::string::npos && s.back() != '.') s.push_back('.');
  return s;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\n')) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void readHosts(Cache& c) {
  const auto now = std::chrono::steady_clock::now();
  if (now < c.expire && c.path == c.want && !c.byName.empty()) return;
  struct stat st {};
  const bool statted = ::stat(c.want.c_str(), &st) == 0;
  if (statted && c.path == c.want && sameTime(st.st_mtim, c.mtime) && st.st_size == c.size) {
    c.expire = now + kCacheMaxAge;
    return;
  }
  std::map<std::string, Entry, std::less<>> table;
  if (FILE* f = std::fopen(c.want.c_str(), "re")) {
    std::string buf(kLineBuffer, '\0');
    std::string pending;  // a line cut by the end of the buffer
    bool stop = false;
    auto handle = [&](std::string_view line) {
      if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
      auto f = fields(line);
      if (f.size() < 2) return;
      auto ip = netip::Addr::Parse(f[0]);
      if (!ip) return;
      const std::string addr = ip->String();
      const std::string canonical = absDomainName(lower(f[1]));
      for (std::size_t i = 1; i < f.size(); ++i) {
        auto key = absDomainName(lower(f[i]));
        auto it = table.find(key);
        if (it != table.end()) {
          it->second.addrs.push_back(addr);
        } else {
          table.emplace(std::move(key), Entry{{addr}, canonical});
        }
      }
    };
    while (!stop) {
      const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n == 0) break;
      std::string_view chunk(buf.data(), n);
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          pending.append(chunk);
          break;
        }
        pending.append(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        if (pending.size() > kLineBuffer) {
          stop = true;
          break;
        }
        handle(pending);
        pending.clear();
      }
      if (pending.size() > kLineBuffer) stop = true;
    }
    if (!stop && !pending.empty()) handle(pending);
    std::fclose(f);
  } else if (errno != ENOENT && errno != EACCES) {
    return;  // keep the old table; the next lookup tries again
  }
  c.byName = std::move(table);
  c.path = c.want;
  c.mtime = statted ? st.st_mtim : timespec{};
  c.size = statted ? st.st_size : 0;
  c.expire = now + kCacheMaxAge;
}

// Publishes the table read under the lock for lock-free lookups.
void publish(Cache& c, bool changed) {
  if (c.byName.empty() || c.path != c.want) {
    c.freshUntil.store(0, std::memory_order_relaxed);
    c.published.store(nullptr);
    return;
  }
  if (changed || !c.published.read()) c.published.store(std::make_shared<const Table>(c.byName));
  c.freshUntil.store(c.expire.time_since_epoch().count(), std::memory_order_release);
}

const Entry* find(const Table& t, std::string_view host) {
  // The key is made on the stack: every name the DNS server answers is
  // looked up here.
  char buf[256];
  if (host.size() >= sizeof buf) {
    auto it = t.find(absDomainName(lower(host)));
    return it == t.end() ? nullptr : &it->second;
  }
  std::size_t n = 0;
  for (const char ch : host) buf[n++] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  if (host.find('.') != std::string_view::npos && host.back() != '.') buf[n++] = '.';
  auto it = t.find(std::string_view(buf, n));
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace

std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host) {
  auto& c = cache();
  if (host.empty()) return {};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now < c.freshUntil.load(std::memory_order_acquire)) {
    if (auto t = c.published.read()) {
      const Entry* e = find(*t, host);
      if (!e) return {};
      return {e->addrs, e->canonicalName};
    }
  }
  std::lock_guard lk(c.mu);
  const auto before = c.mtime;
  const auto beforeSize = c.size;
  const std::string beforePath = c.path;
  readHosts(c);
  publish(c, !sameTime(before, c.mtime) || beforeSize != c.size || beforePath != c.path);
  if (c.byName.empty()) return {};
  const Entry* e = find(c.byName, host);
  if (!e) return {};
  return {e->addrs, e->canonicalName};
}

void SetSystemHostsPath(std::string path) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.want = std::move(path);
  c.byName.clear();
  c.path.clear();
  c.expire = {};
  publish(c, true);
}

}  // namespace drovane::resolver
