#pragma once

// KalventoTunLauncher: installed set-user-id root in the support directory,
// it starts the core with root rights over a socket already connected to the
// host, or runs one system-proxy action, and only after proving in a fixed
// order that it runs for an ordinary user, that the installation is the one
// the administrator approved, and that the process listening at the socket
// is the recorded build of the host, undebugged and of the same user. Any
// refusal is one code and a line feed on standard error, exit status 77.
// The core is hashed on a thread of its own while the socket and the host are
// checked, the host's library on another beside its executable (the verdicts
// keep their order), and the digests of root's own
// files are noted in the support directory so that later starts of the same
// files skip the hash.

namespace kalvento::launcher {

inline constexpr int kRefused = 77;

// Never returns when it starts the core.
int Main(int argc, char** argv);

}  // namespace kalvento::launcher
