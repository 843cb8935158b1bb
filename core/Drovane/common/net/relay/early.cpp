/*
 * Walks the Upstream chain from the outside in; the first EarlyConn decides, deeper ones go
 * unasked.
 */
#include "common/net/relay/early.h"

namespace drovane::net {

bool NeedHandshake(const ConnPtr& conn) {
  for (ConnPtr cur = conn; cur; cur = cur->Upstream()) {
    if (auto* early = dynamic_cast<EarlyConn*>(cur.get())) return early->NeedHandshake();
  }
  return false;
}

}  // namespace drovane::net
