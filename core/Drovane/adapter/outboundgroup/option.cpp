/*
 * Ties the fields of GroupCommonOption to their keys in a group entry, under the "group" tag that
 * the decoder in parser.cpp looks for. Settings of a single kind, such as tolerance and strategy,
 * are not here; the makers in parser.cpp read them from the raw entry.
 */
#include "adapter/outboundgroup/option.h"

#include "common/structure/fields.h"

namespace drovane::outboundgroup {

// The key is what users write and can differ from the field's name, as with TestTimeout and
// "timeout". A renamed field must keep its key, or existing configurations stop setting it.
STRUCTURE_FIELDS(GroupCommonOption,
  STRUCTURE_FIELD(Name, R"(group:"name")"),
  STRUCTURE_FIELD(Type, R"(group:"type")"),
  STRUCTURE_FIELD(Proxies, R"(group:"proxies,omitempty")"),
  STRUCTURE_FIELD(Use, R"(group:"use,omitempty")"),
  STRUCTURE_FIELD(URL, R"(group:"url,omitempty")"),
  STRUCTURE_FIELD(Interval, R"(group:"interval,omitempty")"),
  STRUCTURE_FIELD(TestTimeout, R"(group:"timeout,omitempty")"),
  STRUCTURE_FIELD(MaxFailedTimes, R"(group:"max-failed-times,omitempty")"),
  STRUCTURE_FIELD(EmptyFallback, R"(group:"empty-fallback,omitempty")"),
  STRUCTURE_FIELD(Lazy, R"(group:"lazy,omitempty")"),
  STRUCTURE_FIELD(DisableUDP, R"(group:"disable-udp,omitempty")"),
  STRUCTURE_FIELD(Filter, R"(group:"filter,omitempty")"),
  STRUCTURE_FIELD(ExcludeFilter, R"(group:"exclude-filter,omitempty")"),
  STRUCTURE_FIELD(ExcludeType, R"(group:"exclude-type,omitempty")"),
  STRUCTURE_FIELD(ExpectedStatus, R"(group:"expected-status,omitempty")"),
  STRUCTURE_FIELD(IncludeAll, R"(group:"include-all,omitempty")"),
  STRUCTURE_FIELD(IncludeAllProxies, R"(group:"include-all-proxies,omitempty")"),
  STRUCTURE_FIELD(IncludeAllProviders, R"(group:"include-all-providers,omitempty")"),
  STRUCTURE_FIELD(Hidden, R"(group:"hidden,omitempty")"),
  STRUCTURE_FIELD(Icon, R"(group:"icon,omitempty")"))

}  // namespace drovane::outboundgroup
