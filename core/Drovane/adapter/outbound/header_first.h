#pragma once

// A stream whose request header goes out in front of its first write, so
// that both leave in one piece: one record, one segment, one read on the
// server's side.

#include <cstdint>
#include <vector>

#include "common/net/conn.h"

namespace drovane::outbound {

// With header_on_read, a read that comes before any write sends the header
// alone first, for a server that says nothing before it; without, reads go
// to inner as they are (an inner connection that itself waits for the
// first write).
net::ConnPtr NewHeaderFirstConn(net::ConnPtr inner, std::vector<std::uint8_t> header, bool header_on_read);

}  // namespace drovane::outbound
