/*
 * Builds the contexts of connections and DNS queries, drawing a new UUID for each, so two contexts
 * over the same connection or request still differ in id.
 */
#include "context/conn/conn_context.h"

#include <utility>

namespace drovane::context {

// Metadata is shared with the caller, not copied.
ConnContext::ConnContext(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata)
    : id_(utils::NewUUIDV4()), metadata_(std::move(metadata)), conn_(net::NewBufferedConn(conn)) {}

ConnContextPtr NewConnContext(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) {
  return std::make_shared<ConnContext>(std::move(conn), std::move(metadata));
}

DNSContext::DNSContext(drovane::Context::Ptr ctx) : ctx_(std::move(ctx)), id_(utils::NewUUIDV4()) {}

DNSContextPtr NewDNSContext(drovane::Context::Ptr ctx) { return std::make_shared<DNSContext>(std::move(ctx)); }

}  // namespace drovane::context
