#pragma once

// Making sure the geodata files exist and are usable before a rule needs
// them: a missing file is downloaded, an existing one validated once per
// process. Downloads need a 2xx answer, land in a temporary file that is
// synced, validated and only then renamed over the data file, so a bad
// download never replaces a file. Blocking: call from the configuration
// thread or the blocking pool, never from an io thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/utils/hash.h"

namespace drovane::constant {
class Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;
}  // namespace drovane::constant

namespace drovane::geodata {

// Process-wide settings, set by the configuration.
void SetGeodataMode(bool on) noexcept;
bool GeodataMode() noexcept;
void SetGeoIpUrl(std::string url);
void SetMmdbUrl(std::string url);
void SetASNUrl(std::string url);
void SetGeoSiteUrl(std::string url);
std::string GeoIpUrl();
std::string MmdbUrl();
std::string ASNUrl();
std::string GeoSiteUrl();

// Set by the first init call of each kind, never cleared: which databases
// the updater refreshes.
bool GeoIpEnable();
bool GeoSiteEnable();
bool ASNEnable();

// A missing or invalid file is downloaded through tunnel (null: dialled
// directly).
Status InitGeoSite(const constant::TunnelPtr& tunnel);
// The GeoIP data file in geodata mode, the MMDB country database otherwise.
Status InitGeoIP(const constant::TunnelPtr& tunnel);
Status InitASN(const constant::TunnelPtr& tunnel);

// Validation of a GeoIP or GeoSite data file by its current name: its "cn"
// entry loads and builds into a matcher. "not support name" for other names.
Status Verify(std::string_view fileName);

// Checks a file written to a temporary path before it replaces the data file.
using FileCheck = std::function<Status(const std::string& path)>;

// The file checks of the four kinds: the "cn" entry loads with the standard
// loader and builds into a matcher; the MaxMind DB opens.
Status CheckGeoIPFile(const std::string& path);
Status CheckGeoSiteFile(const std::string& path);
Status CheckMmdbFile(const std::string& path);

// Bytes downloaded for a data file and their MD5; no bytes and the held
// digest when the server confirmed the held content unchanged.
struct Fetched {
  std::vector<std::uint8_t> bytes;
  utils::HashType hash;
  std::string_view Text() const noexcept { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// The cap on a data file download: far above any published file, and a
// body beyond it fails rather than filling memory.
inline constexpr std::int64_t kMaxGeoDataBytes = std::int64_t{512} << 20;

// GET url with the HTTP vehicle of the providers for the file at path,
// through the engine tunnel (null: dialled directly): no header of its own,
// the engine's rules choose the road, 90 s for the whole exchange
// (body included). held is the digest of the present file: with ETag
// support on and an ETag stored for url with that digest the request is
// conditional and a 304 gives no bytes and held. A status other than 2xx,
// a body cut short or larger than maxBytes is an error.
Result<Fetched> FetchBytes(const constant::TunnelPtr& tunnel, const std::string& url, const std::string& path = "",
                           utils::HashType held = {},
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(90),
                           std::int64_t maxBytes = kMaxGeoDataBytes);

// Writes bytes to a temporary file beside path (mode 0644), syncs it, runs
// check on it and renames it over path; on any failure the temporary file
// is removed and path is untouched.
Status InstallFile(const std::string& path, std::string_view bytes, const FileCheck& check);

// FetchBytes, then InstallFile.
Status downloadToPath(const constant::TunnelPtr& tunnel, const std::string& url, const std::string& path,
                      const FileCheck& check);

namespace detail {
// Clears the verified marks, as at start-up. For tests.
void ResetInitState();
}  // namespace detail

}  // namespace drovane::geodata
