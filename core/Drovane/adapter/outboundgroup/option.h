#pragma once

// The options every proxy group shares, as the "group" decoder fills them.

#include <string>
#include <vector>

#include "common/structure/structure.h"

namespace drovane::outboundgroup {

struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int Interval = 0;     // seconds
  int TestTimeout = 0;  // milliseconds
  int MaxFailedTimes = 0;
  std::string EmptyFallback = "COMPATIBLE";
  bool Lazy = false;  // the group parser sets true before decoding
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
};
STRUCTURE_DECLARE(GroupCommonOption);

}  // namespace drovane::outboundgroup
