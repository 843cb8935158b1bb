#pragma once

// The updaters' downloads: a GET through the kernel's HTTP requests whose
// whole body is read, whatever the answer's status, up to a size limit.
// Blocking: never call from an io thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error/error.h"

namespace drovane::constant {
class Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;
}  // namespace drovane::constant

namespace drovane::updater {

// What a body past the limit fails with (wrapped in "response body of %s
// is larger than the size limit of %d bytes").
extern const Error kResponseTooLarge;

// The whole body, at most limit bytes; the request's error otherwise. The
// request enters the engine tunnel (null: dialled directly).
Result<std::string> DownloadForBytes(const constant::TunnelPtr& tunnel, const std::string& url,
                                     std::chrono::steady_clock::duration timeout, std::uint64_t limit);

}  // namespace drovane::updater
