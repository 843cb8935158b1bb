#pragma once

// The QUIC Initial packet reader behind the QUIC wrapper, for tests and
// tools.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buf/buf.h"
#include "common/error/error.h"

namespace drovane::sniffer {

extern const Error kNotQUIC;         // "not QUIC"
extern const Error kNotQUICInitial;  // "not QUIC initial packet"

// The size of the CRYPTO reassembly buffer: data past it ends sniffing.
inline constexpr std::size_t kQuicCryptoBuffer = 16384;

// The frames of a client's QUIC v1 or draft-29 Initial packet, with the
// header and packet protection removed; the datagram itself is not
// changed. Another long-header packet gives an empty buffer and sets
// *ignored. Packets coalesced after the first are not looked at.
Result<buf::Buffer> OpenInitial(std::span<const std::uint8_t> datagram, bool* ignored = nullptr);

}  // namespace drovane::sniffer
