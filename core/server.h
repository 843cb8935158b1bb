#pragma once

// The core's entry: the one argument says how to reach the app (a TCP port
// on 127.0.0.1, a Unix socket path, or a socket inherited as descriptor 3
// from the TUN launcher). The core connects back, serves requests on that
// single connection until it ends or a termination signal arrives, shuts
// the kernel down once and exits.

#include <string>
#include <string_view>

#include "common/error/error.h"

namespace kalvento::core {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitArguments = 1;
inline constexpr int kExitUnreachable = 2;
inline constexpr int kExitRefused = 77;

inline constexpr std::string_view kAuthenticatedFdFlag = "--kalvento-authenticated-fd";

// Decimal digits with an optional sign, within the signed 64-bit range.
bool IsPortArgument(std::string_view arg);

// Connects to the app; the connected descriptor. A Unix socket must lie in a
// directory that only its owner (this user or root) can enter, and the peer
// that listens on it must run as this user or root.
drovane::Result<int> Dial(std::string_view arg);

// The uid of a Unix socket's peer (SO_PEERCRED).
drovane::Result<unsigned> PeerUid(int fd);

// The whole process: returns the exit status.
int Main(int argc, char** argv);

}  // namespace kalvento::core
