#pragma once

// "ech-opts" and "reality-opts" checked and turned into what the TLS layer
// takes: a source of the ECH configuration list, and the REALITY settings.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "adapter/outbound/option.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "component/tls/ech.h"
#include "component/tls/reality.h"
#include "context/context.h"

namespace drovane::outbound {

// Where the TLS layer gets the ECH configuration list for a server name:
// the TLS layer's own setting, so a parsed option goes to it as it is.
using ECHConfig = tls::ECHConfig;

// The TLS layer's own record, so that a parsed reality-opts goes straight
// into the stream layer's TLS settings.
using RealityConfig = tls::RealityConfig;

// Null without ECH (enable off, whatever else is set). A fixed config is
// returned for every name ("base64 decode ech config string failed: ...");
// otherwise the list is looked up at connection time for query-server-name,
// else the server name, through the proxy-server resolver.
Result<std::shared_ptr<const ECHConfig>> Parse(const ECHOptions& options);
// Null without a public key. Errors: "invalid REALITY public key",
// "fail to create REALITY public key: ...", "invalid REALITY short id"
// (longer than 17 characters), "invalid REALITY short ID" (not hexadecimal).
Result<std::shared_ptr<const RealityConfig>> Parse(const RealityOptions& options);

}  // namespace drovane::outbound
