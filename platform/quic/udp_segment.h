#pragma once

// A segmented UDP send (UDP GSO): the control message that tells the kernel
// to cut one message's bytes into datagrams of one size, the last shorter.
// Only system headers: the core's UDP sockets use it too.

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace platform::quic {

// The control buffer one segmented message needs (align it as cmsghdr).
inline constexpr std::size_t kSegmentControlSize = CMSG_SPACE(sizeof(std::uint16_t));

// Makes h a segmented send of datagrams of size bytes, its control message
// written into ctrl (kSegmentControlSize bytes).
inline void SetSegmentSize(msghdr& h, std::uint8_t* ctrl, std::uint16_t size) {
  h.msg_control = ctrl;
  h.msg_controllen = kSegmentControlSize;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof size);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

}  // namespace platform::quic
