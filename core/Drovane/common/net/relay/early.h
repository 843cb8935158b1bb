#pragma once

#include "common/net/conn.h"

namespace drovane::net {

// The contract of an early connection: one whose protocol handshake is still
// unsent and goes out together with its first write. A connection layer
// offers it by deriving from this class beside Conn.
class EarlyConn {
 public:
  virtual ~EarlyConn() = default;
  // True while the handshake has not been sent.
  virtual bool NeedHandshake() = 0;
};

// Looks through the wrapper chain (Upstream) for the first layer that is an
// EarlyConn and returns its answer; false when no layer is one.
bool NeedHandshake(const ConnPtr& conn);

}  // namespace drovane::net
