#pragma once

// Code identity on Linux, in place of code signatures: SHA-256 digests of
// executables and libraries, the ownership and modes of what is installed,
// and the files recording which build may use the privileged programs.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace kalvento::macos {

inline constexpr char kAppLibraryName[] = "libKalventoApp.so";
// The identity and manifest records are small; anything larger is refused.
inline constexpr size_t kIdentityRecordLimit = 4096;

// Two lower-case hexadecimal digits per byte, no separators.
std::string LowerHex(const unsigned char* bytes, size_t size);
// Exactly `digits` characters of [0-9a-f].
bool IsLowerHex(std::string_view text, size_t digits);

// SHA-256 of everything the descriptor reads from offset 0 (pread: its
// position is left alone); none when reading fails, or when it is not done
// by the deadline (a file of any size is no longer than its reader's time).
std::optional<std::string> DigestDescriptor(
    int fd, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// SHA-256 of the file at path (a final symbolic link is followed); none when
// it cannot be read.
std::optional<std::string> DigestFile(const std::filesystem::path& path);

// Digests remembered by (device, inode, size, modification and change
// times): a file that is rewritten changes at least its change time.
class DigestCache {
 public:
  std::optional<std::string> digest(const std::filesystem::path& path);

 private:
  using Key = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t, int64_t, int64_t>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  std::mutex mutex_;
  std::unordered_map<Key, std::string, KeyHash> digests_;
};

// Owned by root, neither group- nor other-writable, and a directory or a
// regular file as asked; a symbolic link never is.
bool RootOwned(const struct stat& st, bool directory);
bool RootOwnedPath(const std::string& path, bool directory);
// A root-owned regular file whose low twelve mode bits are exactly mode (a
// final symbolic link is not followed).
bool RootOwnedWithMode(const std::string& path, mode_t mode);

// Reads at most limit bytes of a regular file without following a final
// symbolic link; none when it cannot be read or is larger.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit = kIdentityRecordLimit);

// The host's digests: its executable and the app library it loaded.
struct ClientDigests {
  std::string executable;
  std::string library;
  bool operator==(const ClientDigests&) const = default;
};

// The digests of this process: /proc/self/exe and the libKalventoApp.so in
// its maps; none when either cannot be read.
std::optional<ClientDigests> OwnClientDigests(DigestCache* cache = nullptr);

}  // namespace kalvento::macos

namespace kalvento::macos {

// identity.json, written by the installation and read by the host's status
// and by the launcher: {"uid", "clientSHA256": {"executable", "library"},
// "coreSHA256"}. Every digest is 64 lower-case hexadecimal digits.
struct IdentityRecord {
  uint32_t uid = 0;
  ClientDigests client;
  std::string core;
};
// None unless the text is a JSON object holding all three with the right
// types and forms (other keys are ignored).
std::optional<IdentityRecord> ParseIdentityRecord(std::string_view text);
std::string IdentityRecordText(const IdentityRecord& record);

}  // namespace kalvento::macos
