/*
 * Backs listener authentication with two stores: one keeps its authenticator in an atomic shared
 * pointer, so a replacement is seen by the next read, and the other drops writes and answers null.
 */
#include "listener/auth/auth.h"

#include "common/atomic/shared_ptr.h"

namespace drovane::listener_auth {

namespace {

class Store final : public auth::AuthStore {
 public:
  explicit Store(auth::AuthenticatorPtr au) : au_(std::move(au)) {}
  auth::AuthenticatorPtr Authenticator() const override { return au_.load(); }
  void SetAuthenticator(auth::AuthenticatorPtr au) override { au_.store(std::move(au)); }

 private:
  // Reads and replacements go through this atomic pointer, since they may come from different
  // threads.
  atomic::SharedPtr<const auth::Authenticator> au_;
};

class NilStore final : public auth::AuthStore {
 public:
  auth::AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(auth::AuthenticatorPtr) override {}
};

}  // namespace

const StorePtr& Default() {
  static const StorePtr s = std::make_shared<Store>(nullptr);
  return s;
}

const StorePtr& Nil() {
  static const StorePtr s = std::make_shared<NilStore>();
  return s;
}

StorePtr NewAuthStore(auth::AuthenticatorPtr au) { return std::make_shared<Store>(std::move(au)); }

}  // namespace drovane::listener_auth
