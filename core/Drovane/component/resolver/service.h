#pragma once

// The installed DNS service: what answers the raw DNS messages that reach
// the kernel (its local DNS server, hijacked DNS traffic, the controller's
// DNS-over-HTTPS endpoint).

#include <memory>

#include "common/async/task.h"
#include "common/error/error.h"
#include "context/context.h"
#include "dns/msg.h"

namespace drovane::resolver {

class Service {
 public:
  virtual ~Service();
  // Safe for concurrent use; resumes on the caller's executor.
  virtual Task<Result<dns::Msg>> ServeMsg(Context::Ptr ctx, dns::Msg msg) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// Replaced whole; null (the initial value) when DNS is off.
ServicePtr DefaultService();
void SetDefaultService(ServicePtr s);

}  // namespace drovane::resolver
