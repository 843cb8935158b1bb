#pragma once

// Generic-password items by service and account in the desktop's secret
// store. Calls block; callers run them off their event loop and may cancel
// one that takes too long from another thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kalvento::macos {

// What a keychain call came to. A missing item is not a failure.
struct KeychainStatus {
  enum Kind { ok, not_found, failed };
  Kind kind = ok;
  int code = 0;  // the store's error code when failed
  std::string message;
};

struct KeychainRead {
  KeychainStatus status;
  std::string data;  // the item's bytes when found, as stored
};

// Cancels a pending call from any thread; a call started after cancel() fails at once.
class KeychainCancel {
 public:
  KeychainCancel();
  ~KeychainCancel();
  KeychainCancel(const KeychainCancel&) = delete;
  KeychainCancel& operator=(const KeychainCancel&) = delete;
  void cancel();
  bool cancelled() const;
  void* native() const { return cancellable_; }  // a GCancellable

 private:
  void* cancellable_;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual KeychainRead read(const std::string& service, const std::string& account, KeychainCancel& cancel) = 0;
  // Replaces the item's data, or adds the item.
  virtual KeychainStatus write(const std::string& service, const std::string& account, std::string_view data,
                               KeychainCancel& cancel) = 0;
  // A missing item counts as removed.
  virtual KeychainStatus remove(const std::string& service, const std::string& account, KeychainCancel& cancel) = 0;
};

// The Secret Service (gnome-keyring, KWallet's bridge) through libsecret.
// Items carry the attributes "service" and "account"; an item in a locked
// collection is reported as a failure, never unlocked with a prompt here.
class SecretServiceKeychain : public Keychain {
 public:
  KeychainRead read(const std::string& service, const std::string& account, KeychainCancel& cancel) override;
  KeychainStatus write(const std::string& service, const std::string& account, std::string_view data,
                       KeychainCancel& cancel) override;
  KeychainStatus remove(const std::string& service, const std::string& account, KeychainCancel& cancel) override;
};

// Items in memory, for tests: any call can be made to fail with a code.
class MemoryKeychain : public Keychain {
 public:
  KeychainRead read(const std::string& service, const std::string& account, KeychainCancel& cancel) override;
  KeychainStatus write(const std::string& service, const std::string& account, std::string_view data,
                       KeychainCancel& cancel) override;
  KeychainStatus remove(const std::string& service, const std::string& account, KeychainCancel& cancel) override;

  void failWith(std::optional<int> code) {
    std::lock_guard lock(mutex_);
    fail_code_ = code;
  }
  std::optional<std::string> item(const std::string& service, const std::string& account) const;
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<int> fail_code_;
  int calls_ = 0;
};

}  // namespace kalvento::macos
