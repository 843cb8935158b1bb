#pragma once

// A scripted stream for the VLESS tests: reads hand out the given chunks in
// order (then the end of the stream), every write is recorded as one unit.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/buf/buf.h"
#include "common/net/conn.h"
#include "common/net/testutil.h"
#include "common/netip/net_addr.h"

namespace drovane::transport::vless::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using net::testing::ScriptConn;

}  // namespace drovane::transport::vless::testing
