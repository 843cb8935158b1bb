#include "platform/macos/keychain.h"

#include <libsecret/secret.h>

namespace kalvento::macos {

namespace {

// Matched by attributes only: items that other tools planted under the same
// service and account are the same items.
const SecretSchema* GenericPasswordSchema() {
  static const SecretSchema schema = {
      "com.kalvento.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

KeychainStatus Failed(GError* error) {
  KeychainStatus s{KeychainStatus::failed, error ? error->code : 0, error ? error->message : "unknown error"};
  if (error) g_error_free(error);
  return s;
}

GCancellable* Native(KeychainCancel& cancel) { return static_cast<GCancellable*>(cancel.native()); }

}  // namespace

KeychainCancel::KeychainCancel() : cancellable_(g_cancellable_new()) {}
KeychainCancel::~KeychainCancel() { g_object_unref(static_cast<GCancellable*>(cancellable_)); }
void KeychainCancel::cancel() { g_cancellable_cancel(static_cast<GCancellable*>(cancellable_)); }
bool KeychainCancel::cancelled() const { return g_cancellable_is_cancelled(static_cast<GCancellable*>(cancellable_)); }

namespace {

// The first item under service and account, its secret loaded when its
// collection is unlocked; none when there is none. A locked item comes back
// locked: nothing here raises an unlock prompt.
struct Found {
  KeychainStatus status;
  SecretItem* item = nullptr;  // owned
  ~Found() {
    if (item) g_object_unref(item);
  }
};

void FindItem(const std::string& service, const std::string& account, KeychainCancel& cancel, Found& out) {
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, Native(cancel), &error);
  if (!secrets) {
    out.status = Failed(error);
    return;
  }
  GHashTable* attributes = secret_attributes_build(GenericPasswordSchema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  GList* items = secret_service_search_sync(secrets, GenericPasswordSchema(), attributes, SECRET_SEARCH_LOAD_SECRETS,
                                            Native(cancel), &error);
  g_hash_table_unref(attributes);
  g_object_unref(secrets);
  if (error) {
    out.status = Failed(error);
    return;
  }
  if (!items) {
    out.status.kind = KeychainStatus::not_found;
    return;
  }
  out.item = static_cast<SecretItem*>(g_object_ref(items->data));
  g_list_free_full(items, g_object_unref);
  if (secret_item_get_locked(out.item))
    out.status = {KeychainStatus::failed, SECRET_ERROR_IS_LOCKED, "the item's collection is locked"};
}

}  // namespace

KeychainRead SecretServiceKeychain::read(const std::string& service, const std::string& account,
                                         KeychainCancel& cancel) {
  Found found;
  FindItem(service, account, cancel, found);
  KeychainRead out{found.status, {}};
  if (found.status.kind != KeychainStatus::ok) return out;
  if (SecretValue* value = secret_item_get_secret(found.item)) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    out.data.assign(bytes, length);
    secret_value_unref(value);
  } else {
    out.status = {KeychainStatus::failed, SECRET_ERROR_PROTOCOL, "the item's secret was not sent"};
  }
  return out;
}

KeychainStatus SecretServiceKeychain::write(const std::string& service, const std::string& account,
                                            std::string_view data, KeychainCancel& cancel) {
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
  GError* error = nullptr;
  Found found;
  FindItem(service, account, cancel, found);
  if (found.status.kind == KeychainStatus::failed) {
    secret_value_unref(value);
    return found.status;
  }
  gboolean stored = FALSE;
  if (found.item) {
    // The existing item keeps its place and attributes; only its data changes.
    stored = secret_item_set_secret_sync(found.item, value, Native(cancel), &error);
  } else {
    const std::string label = service + " " + account;
    stored = secret_password_store_binary_sync(GenericPasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                               Native(cancel), &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
  }
  secret_value_unref(value);
  if (!stored || error) return Failed(error);
  return {};
}

KeychainStatus SecretServiceKeychain::remove(const std::string& service, const std::string& account,
                                             KeychainCancel& cancel) {
  GError* error = nullptr;
  secret_password_clear_sync(GenericPasswordSchema(), Native(cancel), &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error) return Failed(error);
  return {};
}

KeychainRead MemoryKeychain::read(const std::string& service, const std::string& account, KeychainCancel&) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (fail_code_) return {{KeychainStatus::failed, *fail_code_, "failing"}, {}};
  const auto it = items_.find({service, account});
  if (it == items_.end()) return {{KeychainStatus::not_found, 0, {}}, {}};
  return {{}, it->second};
}

KeychainStatus MemoryKeychain::write(const std::string& service, const std::string& account, std::string_view data,
                                     KeychainCancel&) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (fail_code_) return {KeychainStatus::failed, *fail_code_, "failing"};
  items_[{service, account}] = std::string(data);
  return {};
}

KeychainStatus MemoryKeychain::remove(const std::string& service, const std::string& account, KeychainCancel&) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (fail_code_) return {KeychainStatus::failed, *fail_code_, "failing"};
  items_.erase({service, account});
  return {};
}

std::optional<std::string> MemoryKeychain::item(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kalvento::macos
