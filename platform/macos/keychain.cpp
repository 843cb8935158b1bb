/*
 * Keeps secrets under a service and account, in libsecret or in a mutex-guarded map. A libsecret
 * operation begins with Open() and returns its failure when a library is absent. Reading and
 * writing then look the item up through FindItem, while removal clears by attributes without a
 * lookup. The caller's KeychainCancel goes into each blocking libsecret call, so one cancel
 * reaches whichever step is pending.
 */
#include "platform/macos/keychain.h"

#include "platform/macos/glib_calls.h"

namespace kalvento::macos {

namespace {

// Matched by attributes only: items that other tools planted under the same
// service and account are the same items.
const SecretSchema* GenericPasswordSchema() {
  // Static because callers get a pointer to it; the entry with a null name ends the attribute
  // list.
  static const SecretSchema schema = {
      "com.kalvento.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of error: the message is copied into the status before the free. A null error
// still yields a failure, with code 0.
KeychainStatus Failed(GError* error) {
  KeychainStatus s{KeychainStatus::failed, error ? error->code : 0, error ? error->message : "unknown error"};
  if (error) g_error_free(error);
  return s;
}

GCancellable* Native(KeychainCancel& cancel) { return static_cast<GCancellable*>(cancel.native()); }

// Both libraries, or why the store cannot be reached.
struct Calls {
  const GioCalls* gio = nullptr;
  // Set only when gio is set too, so callers test this one pointer before using either.
  const SecretCalls* secret = nullptr;
  KeychainStatus missing;
};

Calls Open() {
  Calls c;
  std::string why;
  c.gio = gioCalls(&why);
  // Skipped when GIO is absent, so why keeps the reason of the first library that failed.
  if (c.gio) c.secret = secretCalls(&why);
  if (!c.secret) c.missing = {KeychainStatus::failed, 0, "the secret store's library: " + why};
  return c;
}

}  // namespace

// Without GIO there is no store to call: nothing is pending to be cancelled.
KeychainCancel::KeychainCancel() {
  const GioCalls* gio = gioCalls();
  cancellable_ = gio ? gio->cancellable_new() : nullptr;
}
KeychainCancel::~KeychainCancel() {
  if (cancellable_) gioCalls()->object_unref(cancellable_);
}
void KeychainCancel::cancel() {
  if (cancellable_) gioCalls()->cancellable_cancel(static_cast<GCancellable*>(cancellable_));
}
bool KeychainCancel::cancelled() const {
  // Without a cancellable this stays false, even after cancel().
  return cancellable_ && gioCalls()->cancellable_is_cancelled(static_cast<GCancellable*>(cancellable_));
}

namespace {

// The first item under service and account, its secret loaded when its
// collection is unlocked; none when there is none. A locked item comes back
// locked: nothing here raises an unlock prompt.
struct Found {
  // A reference, so the Calls must outlive this; callers declare theirs first.
  const Calls& calls;
  KeychainStatus status;
  SecretItem* item = nullptr;  // owned
  ~Found() {
    if (item) calls.gio->object_unref(item);
  }
};

// Needs out.calls.secret to be non-null. Leaves ok with an item, not_found without one, or failed;
// a locked item gives failed with item still set, and ~Found releases it.
void FindItem(const std::string& service, const std::string& account, KeychainCancel& cancel, Found& out) {
  const GioCalls& gio = *out.calls.gio;
  const SecretCalls& secret = *out.calls.secret;
  GError* error = nullptr;
  SecretService* secrets = secret.service_get_sync(SECRET_SERVICE_NONE, Native(cancel), &error);
  if (!secrets) {
    out.status = Failed(error);
    return;
  }
  GHashTable* attributes = secret.attributes_build(GenericPasswordSchema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  GList* items = secret.service_search_sync(secrets, GenericPasswordSchema(), attributes, SECRET_SEARCH_LOAD_SECRETS,
                                            Native(cancel), &error);
  // Released before error is looked at, so the failure path leaks neither the table nor the
  // service.
  g_hash_table_unref(attributes);
  gio.object_unref(secrets);
  if (error) {
    out.status = Failed(error);
    return;
  }
  // The list is null after an error as well, so this means "no match" only because error was
  // checked first.
  if (!items) {
    out.status.kind = KeychainStatus::not_found;
    return;
  }
  // Takes a reference of its own, since freeing the list drops the one each element holds.
  out.item = static_cast<SecretItem*>(gio.object_ref(items->data));
  g_list_free_full(items, gio.object_unref);
  if (secret.item_get_locked(out.item))
    out.status = {KeychainStatus::failed, SECRET_ERROR_IS_LOCKED, "the item's collection is locked"};
}

}  // namespace

KeychainRead SecretServiceKeychain::read(const std::string& service, const std::string& account,
                                         KeychainCancel& cancel) {
  const Calls calls = Open();
  if (!calls.secret) return {calls.missing, {}};
  Found found{calls, {}};
  FindItem(service, account, cancel, found);
  KeychainRead out{found.status, {}};
  if (found.status.kind != KeychainStatus::ok) return out;
  if (SecretValue* value = calls.secret->item_get_secret(found.item)) {
    gsize length = 0;
    const gchar* bytes = calls.secret->value_get(value, &length);
    // Copied by length, so zero bytes inside the secret survive, and before the unref, because
    // bytes belongs to value.
    out.data.assign(bytes, length);
    calls.secret->value_unref(value);
  } else {
    out.status = {KeychainStatus::failed, SECRET_ERROR_PROTOCOL, "the item's secret was not sent"};
  }
  return out;
}

KeychainStatus SecretServiceKeychain::write(const std::string& service, const std::string& account,
                                            std::string_view data, KeychainCancel& cancel) {
  const Calls calls = Open();
  if (!calls.secret) return calls.missing;
  const SecretCalls& secret = *calls.secret;
  // The length is passed explicitly because a string_view need not end in a zero byte.
  SecretValue* value = secret.value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
  GError* error = nullptr;
  Found found{calls, {}};
  FindItem(service, account, cancel, found);
  // Only failed stops here: not_found goes on to add the item. A locked item therefore ends the
  // write instead of gaining a duplicate.
  if (found.status.kind == KeychainStatus::failed) {
    secret.value_unref(value);
    return found.status;
  }
  gboolean stored = FALSE;
  if (found.item) {
    // The existing item keeps its place and attributes; only its data changes.
    stored = secret.item_set_secret_sync(found.item, value, Native(cancel), &error);
  } else {
    // Service "mail" and account "ann" give the label "mail ann"; lookups go by the attributes,
    // not by this text.
    const std::string label = service + " " + account;
    stored = secret.password_store_binary_sync(GenericPasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               value, Native(cancel), &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
  }
  secret.value_unref(value);
  // Failed also copes with a store that returned false and left error null.
  if (!stored || error) return Failed(error);
  return {};
}

KeychainStatus SecretServiceKeychain::remove(const std::string& service, const std::string& account,
                                             KeychainCancel& cancel) {
  const Calls calls = Open();
  if (!calls.secret) return calls.missing;
  GError* error = nullptr;
  // The boolean result is ignored because it is false as well when nothing matched; error alone
  // decides.
  calls.secret->password_clear_sync(GenericPasswordSchema(), Native(cancel), &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error) return Failed(error);
  return {};
}

KeychainRead MemoryKeychain::read(const std::string& service, const std::string& account, KeychainCancel&) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so calls made to fail are included.
  ++calls_;
  // Tests whether a code is set, not its value: failWith(0) fails calls too.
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
  // Inserts a new key or overwrites the old data.
  items_[{service, account}] = std::string(data);
  return {};
}

KeychainStatus MemoryKeychain::remove(const std::string& service, const std::string& account, KeychainCancel&) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (fail_code_) return {KeychainStatus::failed, *fail_code_, "failing"};
  // Erasing an absent key does nothing, so the result is ok either way.
  items_.erase({service, account});
  return {};
}

// Looks past the keychain calls: it neither counts in calls_ nor obeys fail_code_, and returns a
// copy made under the lock.
std::optional<std::string> MemoryKeychain::item(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kalvento::macos
