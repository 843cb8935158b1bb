/*
 * Holds the process-wide DNS service in an atomic shared pointer, so a caller's copy outlives a
 * concurrent replacement.
 */
#include "component/resolver/service.h"

#include "common/atomic/shared_ptr.h"

namespace drovane::resolver {

namespace {
atomic::SharedPtr<Service> g_service;
}  // namespace

Service::~Service() = default;

ServicePtr DefaultService() { return g_service.load(); }
void SetDefaultService(ServicePtr s) { g_service.store(std::move(s)); }

}  // namespace drovane::resolver
