#pragma once

// Memory use of a process, for the statistics' memory report. Reads /proc:
// blocking work, to be run on the blocking pool.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "common/error/error.h"

namespace drovane::memory {

struct MemoryInfoStat {
  std::uint64_t RSS = 0;  // resident size in bytes
  std::uint64_t VMS = 0;  // virtual size in bytes
};

// From /proc/<pid>/statm; the system error when it cannot be read.
Result<MemoryInfoStat> GetMemoryInfo(std::int32_t pid);

// {"rss": ..., "vms": ...}
void to_json(nlohmann::json& j, const MemoryInfoStat& m);
void to_json(nlohmann::ordered_json& j, const MemoryInfoStat& m);

}  // namespace drovane::memory
