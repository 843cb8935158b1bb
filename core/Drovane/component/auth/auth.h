#pragma once

// User name and password checking for the inbound listeners.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::auth {

// One configured user.
struct AuthUser {
  std::string User;
  std::string Pass;
};

// Immutable once built; replaced whole in its store, so any thread may use it.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True when the name and password belong to a configured user.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  virtual std::vector<std::string> Users() const = 0;
};

// Null means no authentication.
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Where a listener keeps its authenticator; implemented by the listeners.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr au) = 0;
};

// Null for an empty list. A name given twice is listed twice by Users, and
// only the password given last is accepted for it.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts every name and password and lists no users.
const AuthenticatorPtr& AlwaysValid();

}  // namespace drovane::auth
