#pragma once

// Exact reads and single writes over a stream connection, for the
// handshakes and framings of this folder.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::transport {

// Reads exactly p.size() bytes. Nothing read before the end is kEOF, a part
// of them kUnexpectedEOF; any other error is returned as it is.
Task<Status> ReadFull(net::Conn& c, std::span<std::uint8_t> p);
// Writes all of p; the error of the write, if any.
Task<Status> WriteAll(net::Conn& c, std::span<const std::uint8_t> p);

// True when a datagram's source is the expected address (any source when
// none is expected): the same IP, IPv4 and IPv4-mapped alike, and port; or
// the same text for addresses without an IP.
bool SameSource(const net::AddrPtr& expected, const net::AddrPtr& from);

// "key size error: need <n> bytes", for every cipher of this folder.
Error KeySizeError(std::size_t n);

}  // namespace drovane::transport
