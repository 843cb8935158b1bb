#pragma once

// The stream multiplexer in front of a stream outbound: its streams, and
// optionally its UDP associations, ride a few long-lived connections made
// through the wrapped adapter.

#include <string>

#include "adapter/outbound/base.h"
#include "common/error/error.h"

namespace drovane::transport::mux {
struct ClientOptions;
}

namespace drovane::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;    // send rate
  std::string Down;  // receive rate
};

struct MuxWrapperOption {
  bool Enabled = false;
  std::string Protocol;  // "smux", "yamux", "h2mux"; empty is "h2mux"
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
};

// Fails with "unknown protocol: <name>" for another protocol, and on brutal
// enabled with a rate that reads as 0.
Result<ProxyAdapterPtr> NewMuxWrapper(const MuxWrapperOption& option, ProxyAdapterPtr adapter);

// The settings the multiplexer of a wrapper from NewMuxWrapper runs with;
// null for any other adapter.
const transport::mux::ClientOptions* MuxClientOptions(const ProxyAdapter& adapter);

}  // namespace drovane::outbound
