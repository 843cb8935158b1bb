#pragma once

// The authentication stores the HTTP, SOCKS and mixed listeners read their
// authenticator from: the process-wide default store (the `authentication`
// users), the nil store (no authentication) and stores of named listeners.

#include <memory>

#include "component/auth/auth.h"

namespace drovane::listener_auth {

using StorePtr = std::shared_ptr<auth::AuthStore>;

// The store of the core-wide users; no authenticator at start.
const StorePtr& Default();
// Never has an authenticator; setting one does nothing.
const StorePtr& Nil();
// A store holding au, replaced whole by SetAuthenticator.
StorePtr NewAuthStore(auth::AuthenticatorPtr au);

}  // namespace drovane::listener_auth
