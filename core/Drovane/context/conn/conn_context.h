#pragma once

// The unit of work for one inbound TCP connection and for one DNS query.

#include <memory>
#include <optional>
#include <string>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/utils/uuid.h"
#include "constant/metadata.h"
#include "constant/rules.h"
#include "context/context.h"

namespace drovane::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata);

  std::shared_ptr<net::BufferedConn> Conn() const override { return conn_; }
  utils::UUID ID() const override { return id_; }
  std::shared_ptr<constant::Metadata> Metadata() const override { return metadata_; }

 private:
  utils::UUID id_;
  std::shared_ptr<constant::Metadata> metadata_;
  net::BufferedConnPtr conn_;
};

using ConnContextPtr = std::shared_ptr<ConnContext>;

// A fresh UUID; the connection wrapped so that its first bytes can be peeked.
ConnContextPtr NewConnContext(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata);

// Which stage of the DNS handler chain answered a query.
inline constexpr const char* kDNSTypeHost = "host";
inline constexpr const char* kDNSTypeFakeIP = "fakeip";
inline constexpr const char* kDNSTypeRaw = "raw";

// The request context of one query plus its id and answering stage. Only
// the handler chain of its own query calls SetType.
class DNSContext {
 public:
  explicit DNSContext(drovane::Context::Ptr ctx);

  const utils::UUID& ID() const noexcept { return id_; }
  const std::string& Type() const noexcept { return tp_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }

  // The request context, for operations that take one.
  const drovane::Context::Ptr& Ctx() const noexcept { return ctx_; }
  std::optional<drovane::Context::Clock::time_point> Deadline() const { return ctx_->Deadline(); }
  bool Done() const { return ctx_->Done(); }
  Error Err() const { return ctx_->Err(); }
  template <typename T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    return ctx_->Value(key);
  }

 private:
  drovane::Context::Ptr ctx_;
  utils::UUID id_;
  std::string tp_;
};

using DNSContextPtr = std::shared_ptr<DNSContext>;

DNSContextPtr NewDNSContext(drovane::Context::Ptr ctx);

}  // namespace drovane::context
