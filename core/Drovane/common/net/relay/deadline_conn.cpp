#include "common/net/relay/deadline_conn.h"

#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"

namespace drovane::net {

namespace {
bool has_read_deadlines(const Conn* c) { return deadline::IsPipe(c) || deadline::IsConn(c); }
}  // namespace

ConnPtr NewDeadlineConn(ConnPtr conn) {
  if (!conn) return conn;
  // Every layer down to the innermost replaceable reader counts, not just the
  // two ends: a deadline layer with no deadline set lets reads bypass it, and
  // the walk would otherwise pass it by and stack a second one on top.
  for (ConnPtr cur = conn;;) {
    if (has_read_deadlines(cur.get())) return conn;
    if (!cur->ReaderReplaceable()) break;
    auto up = cur->Upstream();
    if (!up) break;
    cur = std::move(up);
  }
  return deadline::NewConn(std::move(conn));
}

}  // namespace drovane::net
