#pragma once

// Keeps the four geo databases current: downloads one from its URL, skips
// it when the content is unchanged, checks the new content in a temporary
// file and renames it into place, then makes the readers pick it up (the
// MaxMind DB readers are reloaded, the matcher caches cleared). On demand
// per kind, for every database in use, and periodically. Blocking, except
// RegisterGeoUpdaterWithCancel: never call the others from an io thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace drovane::geodata {

// kind ("MMDB", "ASN", "GEOIP", "GEOSITE"), updating, skipped, error.
using GeoUpdateStatusHook = std::function<void(std::string_view kind, bool updating, bool skipped, const Error& err)>;
void SetGeoUpdateStatusHook(GeoUpdateStatusHook hook);

Status UpdateMMDB();
Status UpdateASN();
Status UpdateGeoIp();
Status UpdateGeoSite();
// One of the four by kind text; "unknown geodata kind: %s" otherwise.
Status UpdateGeoData(std::string_view kind);

// The databases in use, one after the other; the first error is the
// result. "GEO database is updating, skip" when one such update is running
// already.
Status UpdateGeoDatabases();

// Stops the periodic task of the previous call and starts a new one.
void RegisterGeoUpdaterWithCancel();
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
