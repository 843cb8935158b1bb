/*
 * Establishes what a program file is by its SHA-256 digest and by its owner and mode. DigestFile
 * and DigestCache::digest open a path, insist on a regular file and pass the descriptor to
 * DigestDescriptor; the cache first looks for an earlier result in a map guarded by its mutex.
 * OwnClientDigests applies either of them to the running process, and the identity record
 * functions carry such digests to and from JSON. Failures come back as none or false.
 */
#include "platform/macos/code_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <fstream>
#include <memory>
#include <vector>

namespace kalvento::macos {

std::string LowerHex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // The high four bits come first: the byte 0xa5 gives 'a' (10) and then '5'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// nettle's SHA-256 (the processor's SHA instructions where it has them):
// libcrypto's, the set-uid launcher's one use of it, cost each start the
// loading of that library and a first digest its provider's set-up, about a
// millisecond each.
std::optional<std::string> DigestDescriptor(int fd, std::chrono::steady_clock::time_point deadline) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  // Reads the size of a core's own cache, into memory nobody clears first:
  // the hash reads each one back while it is still there.
  constexpr size_t kChunk = 128 << 10;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
  // The offset is counted here because pread does not move the descriptor's own position.
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kChunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    sha256_update(&ctx, static_cast<size_t>(n), buffer.get());
    offset += n;
    // Looked at after each chunk, so an overrun lasts about one read and its hashing. Data that
    // finishes late is refused too, even if the file ends there. The default of max() skips
    // reading the clock.
    if (deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
  }
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return LowerHex(digest, sizeof digest);
}

std::optional<std::string> DigestFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The check is made on the open descriptor, so it concerns the very file that is hashed, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out = DigestDescriptor(fd);
  ::close(fd);
  return out;
}

// Mixes the inode with the seconds of the modification and change times. The other fields are left
// to the key's equality, so files that differ in those alone share a hash but not an entry.
size_t DigestCache::KeyHash::operator()(const Key& k) const noexcept {
  size_t h = std::hash<uint64_t>{}(std::get<1>(k));
  h ^= std::hash<uint64_t>{}(static_cast<uint64_t>(std::get<3>(k))) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}(static_cast<uint64_t>(std::get<5>(k))) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::optional<std::string> DigestCache::digest(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                st.st_ctim.tv_nsec};
  {
    // The lock is released before hashing, so a large file does not hold up other callers. Two
    // threads may then hash the same file at once, and each stores its result under the same key.
    const std::lock_guard lock(mutex_);
    if (const auto it = digests_.find(key); it != digests_.end()) {
      ::close(fd);
      return it->second;
    }
  }
  std::optional<std::string> d = DigestDescriptor(fd);
  // A file written while it was read keeps its old key out of the cache.
  struct stat after {};
  const bool steady = ::fstat(fd, &after) == 0 && after.st_size == st.st_size &&
                      after.st_mtim.tv_sec == st.st_mtim.tv_sec && after.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
                      after.st_ctim.tv_sec == st.st_ctim.tv_sec && after.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  ::close(fd);
  if (d && steady) {
    const std::lock_guard lock(mutex_);
    // Bounds the map to 64 entries by emptying it whole; the cost is hashing those files again.
    if (digests_.size() >= 64) digests_.clear();
    digests_[key] = *d;
  }
  return d;
}

bool RootOwned(const struct stat& st, bool directory) {
  // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
  // refused.
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
  return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

bool RootOwnedPath(const std::string& path, bool directory) {
  struct stat st {};
  // lstat describes a final symbolic link itself, which is neither a directory nor a regular file
  // and so fails.
  return ::lstat(path.c_str(), &st) == 0 && RootOwned(st, directory);
}

bool RootOwnedWithMode(const std::string& path, mode_t mode) {
  struct stat st {};
  // The mask takes in the set-uid, set-gid and sticky bits, so 04755 does not match a mode of
  // 0755.
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == mode && S_ISREG(st.st_mode);
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular file check
  // below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= limit) {
    // One byte more than allowed, to catch a file that grew after fstat: with a limit of 4096,
    // reading 4097 bytes means it is too large.
    std::string text(limit + 1, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (!failed && got <= limit) {
      text.resize(got);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

namespace {

// The path of the first mapping of the app library in /proc/self/maps.
std::optional<std::string> MappedAppLibrary() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    // The fields before the path hold no slash, so the first one starts it, and spaces inside the
    // path survive.
    const std::string path = line.substr(slash);
    if (std::filesystem::path(path).filename() == kAppLibraryName) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ClientDigests> OwnClientDigests(DigestCache* cache) {
  const auto hash = [cache](const std::filesystem::path& p) { return cache ? cache->digest(p) : DigestFile(p); };
  const std::optional<std::string> library = MappedAppLibrary();
  if (!library) return std::nullopt;
  // Opening this link reaches the executable that is running, even if another file has since taken
  // its path.
  std::optional<std::string> exe = hash("/proc/self/exe");
  std::optional<std::string> lib = hash(*library);
  if (!exe || !lib) return std::nullopt;
  return ClientDigests{std::move(*exe), std::move(*lib)};
}

}  // namespace kalvento::macos

#include <nlohmann/json.hpp>

namespace kalvento::macos {

namespace {

std::optional<std::string> Digest64(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (!IsLowerHex(text, 64)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<IdentityRecord> ParseIdentityRecord(std::string_view text) {
  if (text.size() > kIdentityRecordLimit) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  IdentityRecord r;
  const auto uid = doc.find("uid");
  if (uid == doc.end() || !uid->is_number_integer()) return std::nullopt;
  // An unsigned value is compared as uint64_t first, because one above the int64_t range would
  // change its value in the signed conversion. So 4294967295 is accepted, while 4294967296 and -1
  // are refused.
  if (uid->is_number_unsigned() ? uid->get<uint64_t>() > UINT32_MAX
                                : uid->get<int64_t>() < 0 || uid->get<int64_t>() > int64_t{UINT32_MAX})
    return std::nullopt;
  r.uid = static_cast<uint32_t>(uid->get<int64_t>());
  const auto client = doc.find("clientSHA256");
  if (client == doc.end() || !client->is_object()) return std::nullopt;
  auto exe = Digest64(*client, "executable");
  auto lib = Digest64(*client, "library");
  auto core = Digest64(doc, "coreSHA256");
  if (!exe || !lib || !core) return std::nullopt;
  r.client = {std::move(*exe), std::move(*lib)};
  r.core = std::move(*core);
  return r;
}

std::string IdentityRecordText(const IdentityRecord& record) {
  // The ordered type writes keys as they were inserted, so uid comes first instead of in
  // alphabetical order.
  nlohmann::ordered_json doc;
  doc["uid"] = record.uid;
  doc["clientSHA256"] = {{"executable", record.client.executable}, {"library", record.client.library}};
  doc["coreSHA256"] = record.core;
  return doc.dump();
}

}  // namespace kalvento::macos
