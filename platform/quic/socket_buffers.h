#pragma once

// Socket buffers for UDP sockets that carry a tunnel's bulk traffic (QUIC,
// WireGuard).

namespace platform::quic {

// Raises fd's receive and send buffers to 4 MiB as far as the kernel allows;
// never lowers one (a buffer made larger already stays).
void RaiseSocketBuffers(int fd);

}  // namespace platform::quic
