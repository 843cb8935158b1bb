#pragma once

// The executor: reads a configuration document, parses it, and applies a
// parsed configuration to the running kernel in a fixed order of steps;
// reads the live general settings back. One lock serialises every full
// parse and every apply, so the general settings a parse reads never meet
// another parse or an apply. Blocking (file reads, geodata loads, the
// lock): call it from the blocking pool, never from an io thread, or use
// the asynchronous forms.
//
//   auto cfg = executor::ParseWithPath(path, executor::NewParseContext());
//   if (cfg) executor::ApplyConfig(*cfg, false);

#include <functional>
#include <string>
#include <string_view>

#include "common/async/task.h"
#include "common/error/error.h"
#include "config/config.h"

namespace drovane::executor {

// The parse context the kernel applies configurations with: the builders of
// proxies, groups, providers and listeners over the proxies in force.
config::ParseContext NewParseContext();

// The whole file; its status error when nothing is there, "configuration
// file %s is empty" for an empty one.
Result<std::string> readConfig(const std::string& path);

// readConfig, then the full parse, under the executor lock. The document's
// own download settings (updateDownloadSettings) are in force while it is
// parsed.
Result<config::ConfigPtr> ParseWithPath(const std::string& path, const config::ParseContext& ctx);
// The full parse of a document given as bytes, under the executor lock.
Result<config::ConfigPtr> ParseBytes(std::string_view buf, const config::ParseContext& ctx);

// The ordered apply; force has no effect. Every step runs; the first
// failure of one (the DNS service or its fake-IP pools) is returned.
Error ApplyConfig(const config::ConfigPtr& cfg, bool force);

// The same from a coroutine: the lock is awaited without holding a thread,
// then the work runs on the blocking pool.
Task<Result<config::ConfigPtr>> ParseWithPathAsync(std::string path, config::ParseContext ctx);
Task<Result<config::ConfigPtr>> ParseBytesAsync(std::string buf, config::ParseContext ctx);
Task<Error> ApplyConfigAsync(config::ConfigPtr cfg);
// Runs job on the blocking pool while holding the executor lock.
Task<void> RunLocked(std::function<void()> job);

// The live general settings.
config::General GetGeneral();

// Puts the general settings in force (the log lines of the apply when
// with_log); the counterpart of GetGeneral.
void updateGeneral(const config::General& general, bool with_log);

// The part of updateGeneral that downloads and their dialing read: the
// default interface and routing mark, the geodata mode, loader, matcher and
// download addresses, the user agent and the ETag switch.
void updateDownloadSettings(const config::General& general, bool with_log);

// Applies general without log lines; the returned operation puts the
// settings in force before the call back.
std::function<void()> temporaryUpdateGeneral(const config::General& general);

// "server:port", an IPv6 literal in brackets.
std::string NTPServerAddress(const std::string& server, int port);
void updateNTP(const config::NTP& ntp);

// Installs (or with the section disabled, removes) the resolvers, the
// enhancer, the DNS service and the local DNS server.
Error updateDNS(const config::DNS& dns, bool general_ipv6);

// Restores the selections kept in the cache file onto the configured
// selectable groups.
void patchSelectGroup(const tunnel::ProxyMap& proxies);

// Called with the name of a provider whose first load succeeded.
void SetLoadedHook(std::function<void(std::string_view name)> hook);

// Stores the fake-IP state of the enhancer in force and logs the end.
void Shutdown();

}  // namespace drovane::executor
