#pragma once

// Finds the program that owns the local end of a TCP connection or UDP flow,
// for the process rules. On Linux the socket comes from a sock_diag netlink
// query and its owner from a scan of /proc; every call is blocking work, so
// io threads use FindProcessNameAsync, which runs it on the blocking pool.

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/netip/netip.h"

namespace drovane::constant {
struct Metadata;
}

namespace drovane::process {

extern const Error kErrInvalidNetwork;        // "invalid network"
extern const Error kErrNotFound;              // "process not found"
extern const Error kErrPlatformNotSupport;    // "not support on this platform"
extern const Error kErrInvalidFindProcessMode;  // "invalid find process mode"

// When the routing engine looks the process up.
enum class FindProcessMode : std::int32_t {
  Strict = 0,  // only when a rule asks for it, at most once per connection
  Always = 1,  // for every connection before rule matching
  Off = 2,     // never
};

// "always" for 1, "off" for 2, "strict" for any other value.
std::string_view String(FindProcessMode m) noexcept;
inline std::string_view MarshalText(FindProcessMode m) noexcept { return String(m); }
// Case-insensitive "strict", "always" or "off"; anything else (also with
// surrounding blanks) gives kErrInvalidFindProcessMode and leaves m as it was.
[[nodiscard]] Error Set(FindProcessMode& m, std::string_view text);
[[nodiscard]] inline Error UnmarshalText(FindProcessMode& m, std::span<const std::uint8_t> text) {
  return Set(m, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// What a lookup found: the user id that owns the socket and the executable
// path of a process that holds it.
struct ProcessInfo {
  std::uint32_t uid = 0;
  std::string path;
};

// Looks up the socket bound to the source address and port for the network
// "tcp" or "udp" (anything else: kErrInvalidNetwork). An exact match of
// address and port wins; for UDP a socket of the same family bound to the
// wildcard address on that port is taken when nothing matches exactly. No
// match: kErrNotFound. Blocking; safe to call from several threads at once.
Result<ProcessInfo> FindProcessName(std::string_view network, const netip::Addr& ip, std::uint16_t port);

// FindProcessName on the blocking pool, resuming on the caller's executor.
Task<Result<ProcessInfo>> FindProcessNameAsync(std::string network, netip::Addr ip, std::uint16_t port);

// The executable path of a process; the system error when it cannot be read.
Result<std::string> getExecPathFromPID(std::uint32_t pid);

// A 32-bit number from 4 bytes in the machine's byte order (netlink's).
inline std::uint32_t readNativeUint32(std::span<const std::uint8_t, 4> b) noexcept {
  std::uint32_t v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

// Maps a connection to the name of the package that opened it. No platform
// here has one; a resolver may be installed (an empty function removes it).
using PackageNameResolver = std::function<Result<std::string>(const constant::Metadata&)>;
void SetPackageNameResolver(PackageNameResolver resolver);
// The installed resolver's answer, or kErrPlatformNotSupport without one.
Result<std::string> FindPackageName(const constant::Metadata& m);

// Records a lookup in the connection's record: Process is the path's last
// element, ProcessPath the path, Uid the user id; then Process becomes the
// package name when FindPackageName finds one.
void FillMetadata(constant::Metadata& m, const ProcessInfo& info);

}  // namespace drovane::process

template <>
struct fmt::formatter<drovane::process::FindProcessMode> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(drovane::process::FindProcessMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(drovane::process::String(m), ctx);
  }
};
