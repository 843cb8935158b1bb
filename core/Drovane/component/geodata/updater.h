#pragma once

// Keeps the four geo databases current: downloads one from its URL, skips
// it when the content is unchanged, checks the new content in a temporary
// file and renames it into place, then makes the readers pick it up (the
// MaxMind DB readers are reloaded, the matcher caches cleared). On demand
// per kind, for every database in use, and periodically. Blocking, except
// RegisterGeoUpdaterWithCancel: never call the others from an io thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace drovane::constant {
class Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;
}  // namespace drovane::constant

namespace drovane::geodata {

// kind ("MMDB", "ASN", "GEOIP", "GEOSITE"), updating, skipped, error.
using GeoUpdateStatusHook = std::function<void(std::string_view kind, bool updating, bool skipped, const Error& err)>;
void SetGeoUpdateStatusHook(GeoUpdateStatusHook hook);

// Each download enters the engine tunnel (null: dialled directly).
Status UpdateMMDB(const constant::TunnelPtr& tunnel);
Status UpdateASN(const constant::TunnelPtr& tunnel);
Status UpdateGeoIp(const constant::TunnelPtr& tunnel);
Status UpdateGeoSite(const constant::TunnelPtr& tunnel);
// One of the four by kind text; "unknown geodata kind: %s" otherwise.
Status UpdateGeoData(std::string_view kind, const constant::TunnelPtr& tunnel);

// The databases in use, one after the other; the first error is the
// result. "GEO database is updating, skip" when one such update is running
// already.
Status UpdateGeoDatabases(const constant::TunnelPtr& tunnel);

// Stops the periodic task of the previous call and starts a new one, whose
// downloads enter tunnel.
void RegisterGeoUpdaterWithCancel(constant::TunnelPtr tunnel);
// Stops the periodic task, if any (the end of the process, tests).
void StopGeoUpdater();

void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int hours);
int GeoUpdateInterval();

// The modification time of the first of the GeoIP, MMDB, ASN and GeoSite
// files that exists.
Result<std::chrono::system_clock::time_point> getUpdateTime();

namespace detail {
// The periodic task's period in place of the interval in hours; zero gives
// the hours back. For tests.
void SetGeoUpdatePeriodForTest(std::chrono::milliseconds period);
}  // namespace detail

}  // namespace drovane::geodata
