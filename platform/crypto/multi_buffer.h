#pragma once

// The multi-buffer crypto library (libipsec-mb-dev), set up once for the CPU
// this runs on. Its direct calls are pure functions of their arguments, so
// one manager serves every thread.

#include <intel-ipsec-mb.h>

namespace platform::crypto {

// Null when the library has no kernels for this CPU (no SSE path) or did not
// start: its users stay on OpenSSL then. Each checks the calls it needs.
const IMB_MGR* MultiBufferLibrary();

}  // namespace platform::crypto
