/*
 * Loads single entries, a country's ranges or a site list, out of the GeoIP and GeoSite files. A
 * registry maps names to creators; GetGeoDataLoader makes a new implementation from it, and Loader
 * passes the current file names on to that. The standard implementation decodes the whole file at
 * each call. The memconservative one scans for the wanted entry with Decode, caches it, and turns
 * to a full decode when the scan cannot follow the format. Callers see the same results from both,
 * but only the standard one accepts bytes.
 */
#include "component/geodata/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/utils/file.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace drovane::geodata {

// Decode reports with these values and Unmarshal decides by them: this one ends the search, while
// the four below lead to the full decode.
const Error kErrCodeNotFound = Error::Sentinel("code not found");
const Error kErrFailedToReadBytes = Error::Sentinel("failed to read bytes");
const Error kErrFailedToReadExpectedLenBytes = Error::Sentinel("failed to read expected length of bytes");
const Error kErrInvalidGeodataFile = Error::Sentinel("invalid geodata file");
const Error kErrInvalidGeodataVarIntLength = Error::Sentinel("invalid geodata varint length");

namespace {

// Folds A to Z alone, independent of the locale, so "CN" equals "cn"; other bytes have to match
// exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Folds the same letters as equalFoldAscii, so codes that are equal there also give the same cache
// key.
std::string lowerAscii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// mu guards both the creators and the selected name.
struct Registry {
  std::mutex mu;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, LoaderCreator, std::less<>> creators;
  std::string loaderName = "memconservative";
};

Registry& registry();

// Keeps nothing between calls. The decoded list is local to each call, which is why the matching
// entry can be moved out of it.
class StandardLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(Bytes data, std::string_view country) override {
    auto list = router::DecodeGeoIPList(data);
    if (!list) return Fail(list.error());
    for (auto& e : *list) {
      // The first entry with the code wins; a later duplicate is not merged.
      if (equalFoldAscii(e.country_code, country)) return std::move(e.cidr);
    }
    return Fail(Errorf("country {} not found", country));
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view file, std::string_view country) override {
    auto data = ReadAsset(file);
    if (!data) return Fail(Errorf("failed to open file: {}, base error: {}", file, data.error().text()));
    // The bytes are a view into data, which therefore has to live until the decode is done.
    return LoadIPByBytes(AsBytes(*data), country);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(Bytes data, std::string_view list) override {
    auto sites = router::DecodeGeoSiteList(data);
    if (!sites) return Fail(sites.error());
    for (auto& e : *sites) {
      if (equalFoldAscii(e.country_code, list)) return std::move(e.domain);
    }
    return Fail(Errorf("list {} not found", list));
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override {
    auto data = ReadAsset(file);
    if (!data) return Fail(Errorf("failed to open file: {}, base error: {}", file, data.error().text()));
    return LoadSiteByBytes(AsBytes(*data), list);
  }
};

// Failures to open the file and a missing code are left out, since decoding the whole file would
// not help with either.
bool isScanFormatError(const Error& e) {
  return e.is(kErrFailedToReadBytes) || e.is(kErrFailedToReadExpectedLenBytes) || e.is(kErrInvalidGeodataFile) ||
         e.is(kErrInvalidGeodataVarIntLength);
}

// One cache per entry kind: GeoIP (country ranges) or GeoSite (domain lists).
template <typename Entry>
class EntryCache {
 public:
  // words: "country code" / "geoip" or "list" / "geosite".
  EntryCache(const char* notFoundWord, const char* fileWord) : notFound_(notFoundWord), fileWord_(fileWord) {}

  bool Has(const std::string& key) const { return entries_.contains(key); }
  // The pointer goes into the map's node. It survives later insertions and rehashing, and ends
  // with the cache.
  const Entry* Get(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void Set(std::string key, Entry e) { entries_.insert_or_assign(std::move(key), std::move(e)); }

  // Tries the cache, then a scan for the one entry, then a decode of the whole file. Each success
  // stores the entry and returns a pointer to the stored one, so a repeated request does not read
  // the file.
  template <typename DecodeOne, typename DecodeAll>
  Result<const Entry*> Unmarshal(std::string_view file, std::string_view code, DecodeOne decodeOne, DecodeAll decodeAll) {
    const std::string path = constant::Path().GetAssetLocation(file);
    // The code is lowered with the rest: "CN" in "/data/geoip.dat" becomes "/data/geoip.dat:cn",
    // the same key as for "cn".
    const std::string key = lowerAscii(path + ":" + std::string(code));
    if (const Entry* e = Get(key)) return e;
    auto raw = Decode(path, code);
    if (raw) {
      auto e = decodeOne(AsBytes(*raw));
      // An entry that was found but does not decode is final; the fallback is for files the scan
      // could not walk.
      if (!e) return Fail(e.error());
      Set(key, std::move(*e));
      // e has been moved from, so the stored entry is looked up for its address.
      return Get(key);
    }
    if (raw.error().is(kErrCodeNotFound)) return Fail(notFoundError(file, code));
    if (!isScanFormatError(raw.error())) return Fail(raw.error());
    log::Warnln("failed to decode {} file: {}{}", fileWord_, file, ", fallback to the original ReadFile method");
    auto data = ReadFile(path);
    if (!data) return Fail(data.error());
    auto list = decodeAll(AsBytes(*data));
    if (!list) return Fail(list.error());
    for (auto& e : *list) {
      if (equalFoldAscii(e.country_code, code)) {
        // Only the wanted entry is kept; the rest of the list is freed on return.
        Set(key, std::move(e));
        return Get(key);
      }
    }
    return Fail(notFoundError(file, code));
  }

 private:
  // Gives, for example, "list ads not found in GeoSite.dat".
  Error notFoundError(std::string_view file, std::string_view code) const {
    return Errorf("{} {}{}{}", notFound_, code, " not found in ", file);
  }
  std::unordered_map<std::string, Entry> entries_;
  // Kept as bare pointers, so the words passed in must outlive the cache; string literals do.
  const char* notFound_;
  const char* fileWord_;
};

// The scan works on a file, so the two calls that take bytes fail. The caches belong to this
// object and start empty with each new loader.
class MemConservativeLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(Bytes, std::string_view) override {
    return Fail(Error::New("memConservative do not support LoadIPByBytes"));
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view file, std::string_view country) override {
    auto e = geoipcache_.Unmarshal(file, country, router::DecodeGeoIP, router::DecodeGeoIPList);
    if (!e) return Fail(Errorf("failed to decode geodata file: {}, base error: {}", file, e.error().text()));
    // Copies the ranges, so the caller may change them while the cached entry stays whole.
    return (*e)->cidr;
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(Bytes, std::string_view) override {
    return Fail(Error::New("memConservative do not support LoadSiteByBytes"));
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override {
    auto e = geositecache_.Unmarshal(file, list, router::DecodeGeoSite, router::DecodeGeoSiteList);
    if (!e) return Fail(Errorf("failed to decode geodata file: {}, base error: {}", file, e.error().text()));
    return (*e)->domain;
  }

 private:
  EntryCache<router::GeoIP> geoipcache_{"country code", "geoip"};
  EntryCache<router::GeoSite> geositecache_{"list", "geosite"};
};

// Built on first use, so registrations made during static initialisation work in whatever order
// they run. It is never freed.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->creators["standard"] = [] { return std::make_unique<StandardLoader>(); };
    reg->creators["memconservative"] = [] { return std::make_unique<MemConservativeLoader>(); };
    return reg;
  }();
  return *r;
}

// A read-only descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n bytes or reports why not (0 bytes at the end: kEOF).
Error readFull(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kErrFailedToReadBytes;
    }
    // End of file. The tests below tell nothing read from partly read.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // With n = 10, no bytes give kEOF and 4 bytes give the expected-length error. n = 0 succeeds
  // without reading, as an empty code needs.
  if (got == 0 && n > 0) return kEOF;
  if (got < n) return kErrFailedToReadExpectedLenBytes;
  return {};
}

}  // namespace

// The file name is asked for at each call, so a loader follows a change of the recorded name.
Result<std::vector<router::CIDR>> Loader::LoadGeoIP(std::string_view country) {
  return impl_->LoadIPByPath(constant::GeoIPDatabaseName(), country);
}

Result<std::vector<router::Domain>> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(constant::GeoSiteDatabaseName(), list);
}

// A creator registered under an existing name replaces the earlier one, the built-in ones
// included.
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.creators.insert_or_assign(std::move(name), std::move(creator));
}

Result<Loader> GetGeoDataLoader(std::string_view name) {
  LoaderCreator creator;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.creators.find(name);
    if (it == r.creators.end()) return Fail(Errorf("unable to locate GeoData loader {}", name));
    // Copied so that it runs after the lock is released; a creator that uses the registry itself
    // would otherwise block on mu.
    creator = it->second;
  }
  return Loader(creator());
}

// "memc" is short for "memconservative". Other names are stored unchecked, and an unknown one
// fails later in GetGeoDataLoader.
void SetLoader(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.loaderName = name == "memc" ? "memconservative" : std::string(name);
}

std::string LoaderName() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.loaderName;
}

Result<std::string> ReadFile(const std::string& path) {
  auto read = utils::ReadWholeFile(path);
  if (read) return std::move(*read);
  // A file that is not there fails at its stat, which reads as the open here.
  const auto& fault = read.error();
  const char* op = std::string_view(fault.op) == "read" ? "read" : "open";
  return Fail(Error::FromErrno(fault.err, fmt::format("{} {}: {}", op, path, std::strerror(fault.err))));
}

Result<std::string> ReadAsset(std::string_view file) { return ReadFile(constant::Path().GetAssetLocation(file)); }

// Walks the list reading only tags, lengths and codes, and seeks past the bodies that do not
// match, so no more than one entry is in memory. The result is the entry's content without its
// outer tag and length, which is the form that decoding a single entry takes.
Result<std::string> Decode(const std::string& path, std::string_view code) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Errorf("failed to open file: {}, base error: {}", path, std::strerror(errno)));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return Fail(kErrFailedToReadBytes);
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  // States: 1 entry tag, 2 entry length, 3 code tag, 4 code length, 5 code, 6 entry.
  int state = 1;
  std::uint64_t entryLen = 0, codeLen = 0, varintLen = 0;
  std::string varintBuf;
  // Number of bytes the current state needs; each state sets it for the next one.
  std::size_t want = 1;
  std::string buf;
  for (;;) {
    // A length beyond what the file still holds is a short read, found
    // before anything is allocated for it.
    const off_t here = ::lseek(f.fd, 0, SEEK_CUR);
    if (here < 0) return Fail(kErrFailedToReadBytes);
    // A seek may land beyond the end of the file; zero is used then, as the unsigned subtraction
    // would wrap.
    const std::uint64_t remaining = fileSize > std::uint64_t(here) ? fileSize - std::uint64_t(here) : 0;
    if (want > remaining) {
      // Nothing left means the list has ended without the code, as with an empty file. With 120
      // bytes left and 300 wanted, the entry is cut short.
      if (remaining == 0) return Fail(kErrCodeNotFound);
      return Fail(kErrFailedToReadExpectedLenBytes);
    }
    buf.resize(want);
    if (Error e = readFull(f.fd, buf.data(), want)) {
      if (e.is(kEOF)) return Fail(kErrCodeNotFound);
      return Fail(e);
    }
    switch (state) {
      case 1:
      case 3:
        // 0x0A is the protobuf tag for field 1 with a length-delimited value, (1 << 3) | 2. The
        // list's entries and the code within an entry both begin with it.
        if (static_cast<unsigned char>(buf[0]) != 0x0A) return Fail(kErrInvalidGeodataFile);
        want = 1;
        ++state;
        break;
      case 2:
      case 4: {
        varintBuf.push_back(buf[0]);
        // A set high bit says that another byte follows. A 64-bit varint has at most ten bytes, so
        // a tenth one that still continues is refused.
        if (static_cast<unsigned char>(buf[0]) > 127) {
          if (varintBuf.size() >= 10) return Fail(kErrInvalidGeodataVarIntLength);
          want = 1;
          break;
        }
        // The bytes AC 02, for example, give 44 + (2 << 7) = 300.
        auto v = router::DecodeVarint(AsBytes(varintBuf));
        if (!v) return Fail(kErrInvalidGeodataVarIntLength);
        if (state == 2) {
          entryLen = v->first;
          want = 1;
        } else {
          codeLen = v->first;
          // Needed for the seeks in state 5, and has to be taken before the buffer is cleared
          // below.
          varintLen = varintBuf.size();
          // The code with its tag and length lies inside the entry.
          if (codeLen + varintLen + 1 > entryLen) return Fail(kErrInvalidGeodataFile);
          want = static_cast<std::size_t>(codeLen);
        }
        varintBuf.clear();
        ++state;
        break;
      }
      case 5:
        if (equalFoldAscii(buf, code)) {
          // Goes back to the first byte of the entry's content, where entryLen starts counting.
          // With a code of 2 bytes and a length of 1 byte that is 1 + 1 + 2 = 4 bytes.
          const auto back = static_cast<off_t>(1 + varintLen + codeLen);
          if (::lseek(f.fd, -back, SEEK_CUR) < 0) return Fail(kErrFailedToReadBytes);
          // Tested before the length is narrowed to size_t; the top of the loop then compares it
          // with what is left.
          if (entryLen > fileSize) return Fail(kErrFailedToReadExpectedLenBytes);
          want = static_cast<std::size_t>(entryLen);
          state = 6;
        } else {
          // The part of the entry after the code. With entryLen 10, codeLen 2 and varintLen 1,
          // this skips 10 - 2 - 1 - 1 = 6 bytes to the next entry's tag.
          const auto skip = static_cast<off_t>(entryLen - codeLen - varintLen - 1);
          if (::lseek(f.fd, skip, SEEK_CUR) < 0) return Fail(kErrFailedToReadBytes);
          want = 1;
          state = 1;
        }
        break;
      case 6:
        return buf;
    }
  }
}

}  // namespace drovane::geodata
