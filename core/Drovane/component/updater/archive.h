#pragma once

// Unpacking of dashboard archives (zip and gzip-compressed tar) into a
// fresh directory, with the checks that keep every write inside it.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace drovane::updater {

enum class CompressionType : int { Unknown = 0, Zip = 1, TarGz = 2 };
// "zip", "tar.gz", "unknown".
std::string_view String(CompressionType t) noexcept;
// By the leading bytes: 50 4B 03 04 zip, 1F 8B tar.gz.
CompressionType DetectCompression(std::string_view data) noexcept;

struct UnpackLimits {
  std::uint64_t max_bytes = 512ull << 20;  // all files together
  std::uint64_t max_entries = 65536;
};

// Unpacks into dir, which must exist and be empty. Entries with an absolute
// path or a ".." step fail with "invalid file path: %s"; links are not
// created, and one pointing out of the archive's tree fails with "invalid
// link target: %s"; files get mode 0644, or 0755 when the entry had an
// execute bit, directories 0755; other kinds are skipped. On failure dir may
// hold part of the archive: the caller removes it.
Status Extract(std::string_view data, const std::string& dir, const UnpackLimits& limits = {});

}  // namespace drovane::updater
