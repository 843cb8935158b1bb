#pragma once

// The process-wide pool of trusted roots that every TLS client of the kernel
// verifies against: the system's roots, the built-in bundle (empty here) and
// the custom certificates of the configuration.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error/error.h"
#include "component/ca/cert.h"

namespace drovane::ca {

// The root pool, built on first use. Settings made with it keep this object;
// after a ResetCertificate the next use builds a new one.
CertPoolPtr GetCertPool();
// Adds PEM certificates, or one DER certificate, to the root pool.
// Errors: "certificate is empty", "add certificate failed".
Status AddCertificate(std::string_view certificate);
// Drops the root pool; the next use builds it without custom certificates.
void ResetCertificate();

// The operating system's trusted roots (the bundle file and the
// certificate folders, SSL_CERT_FILE and SSL_CERT_DIR overriding them) as
// one shared pool nobody may change; null when none could be read. Read on
// first use and again only when a call finds one of their files or folders
// changed since (each call looks at every file's inode, size and times).
CertPoolPtr SystemRoots();
// The same as last read, without looking at the files (read if never read):
// for paths too frequent to look, such as each handshake.
CertPoolPtr LastSystemRoots();
// A copy of SystemRoots() to add to.
CertPoolPtr SystemCertPool();
// The built-in roots only, made once per process; null when the built-in
// bundle holds no certificate (as here).
CertPoolPtr BuiltinCertPool();

// DISABLE_SYSTEM_CA and DISABLE_EMBED_CA as read at start-up.
bool DisableSystemCA() noexcept;
bool DisableEmbedCA() noexcept;
// "1", "t", "T", "TRUE", "true", "True" are true; anything else or absence false.
bool ParseEnvSwitch(std::optional<std::string_view> value) noexcept;

namespace detail {
// Replaces the two switches as if the process had started with them (tests).
void SetSwitches(bool disable_system, bool disable_embed) noexcept;
// How many times the system's store was read (tests).
std::uint64_t SystemRootReads() noexcept;
// A file changed less than this long before a read is read again at the
// next look, whatever its times say (1 s; tests shorten it).
void SetSettleTime(std::chrono::nanoseconds t) noexcept;
}  // namespace detail

}  // namespace drovane::ca
