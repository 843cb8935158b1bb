#include "component/auth/auth.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace drovane::auth {

namespace {

using Digest = std::array<std::uint8_t, 32>;

// Passwords are compared as SHA-256 digests, so that the comparison takes
// the same time whatever the lengths and wherever the first difference lies.
Digest DigestOf(std::string_view s) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr) != 1 || n != d.size()) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return d;
}

class inMemoryAuthenticator final : public Authenticator {
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    usernames_.reserve(users.size());
    for (const auto& u : users) {
      storage_.insert_or_assign(u.User, DigestOf(u.Pass));
      usernames_.push_back(u.User);
    }
  }

  bool Verify(std::string_view user, std::string_view pass) const override {
    const Digest given = DigestOf(pass);
    const auto it = storage_.find(std::string(user));
    // An unknown name costs the same comparison as a known one.
    static const Digest kNone = DigestOf("");
    const Digest& stored = it != storage_.end() ? it->second : kNone;
    const bool equal = CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
    return equal && it != storage_.end();
  }

  std::vector<std::string> Users() const override { return usernames_; }

 private:
  // User name to the digest of the password given last for it.
  std::unordered_map<std::string, Digest> storage_;
  std::vector<std::string> usernames_;
};

class alwaysValid final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<const inMemoryAuthenticator>(users);
}

const AuthenticatorPtr& AlwaysValid() {
  static const AuthenticatorPtr v = std::make_shared<const alwaysValid>();
  return v;
}

}  // namespace drovane::auth
