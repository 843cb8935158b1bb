/*
 * Opens GIO and libsecret at run time and fills one table of function pointers for each. The first
 * gioCalls or secretCalls goes through Load, which runs a fill function over a Lookup; the Lookup
 * opens the library, resolves the names and keeps the first failure. The outcome, good or bad,
 * stays in a static of Load that later calls only read, so a table is handed out whole or not at
 * all.
 */
#include "platform/macos/glib_calls.h"

#include <dlfcn.h>

namespace kalvento::macos {

namespace {

// Opens the library (for good) and finds each named function in it or in
// the libraries it needs; the first one missing is the error.
class Lookup {
 public:
  explicit Lookup(const char* soname) : soname_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
      // dlerror may return null, and a std::string must not be built from null.
      const char* why = ::dlerror();
      error_ = why ? why : std::string(soname) + " cannot be opened";
    }
  }
  template <class Fn>
  void operator()(Fn& out, const char* name) {
    if (!handle_) return;
    out = reinterpret_cast<Fn>(::dlsym(handle_, name));
    // Later names are still tried after a miss, but the error keeps naming the first one.
    if (!out && error_.empty()) error_ = std::string(soname_) + " lacks " + name;
  }
  const std::string& error() const { return error_; }

 private:
  const char* soname_;
  void* handle_;
  std::string error_;
};

// Each set of calls is looked up once, by its first use.
template <class Calls>
const Calls* Load(const char* soname, void (*fill)(Lookup&, Calls&), std::string* error) {
  struct Loaded {
    Calls calls;
    std::string error;
  };
  // There is one static for each Calls type, and C++ guards its initialisation, so threads racing
  // here wait for a single lookup. A failure is kept too: the library is not tried again in this
  // process.
  static const Loaded loaded = [&] {
    Lookup find(soname);
    Calls calls;
    fill(find, calls);
    return Loaded{calls, find.error()};
  }();
  // The pointer leads into the static, so callers may keep it and must not free it.
  if (loaded.error.empty()) return &loaded.calls;
  if (error) *error = loaded.error;
  return nullptr;
}

}  // namespace

const GioCalls* gioCalls(std::string* error) {
  // A member added to GioCalls needs its line here: without one it stays null and Load still
  // reports success.
  return Load<GioCalls>("libgio-2.0.so.0", [](Lookup& find, GioCalls& c) {
    find(c.object_ref, "g_object_ref");
    find(c.object_unref, "g_object_unref");
    find(c.cancellable_new, "g_cancellable_new");
    find(c.cancellable_cancel, "g_cancellable_cancel");
    find(c.cancellable_is_cancelled, "g_cancellable_is_cancelled");
    find(c.settings_schema_source_get_default, "g_settings_schema_source_get_default");
    find(c.settings_schema_source_lookup, "g_settings_schema_source_lookup");
    find(c.settings_schema_unref, "g_settings_schema_unref");
    find(c.settings_new, "g_settings_new");
    find(c.settings_get_child, "g_settings_get_child");
    find(c.settings_delay, "g_settings_delay");
    find(c.settings_apply, "g_settings_apply");
    find(c.settings_get_has_unapplied, "g_settings_get_has_unapplied");
    find(c.settings_sync, "g_settings_sync");
    find(c.settings_get_user_value, "g_settings_get_user_value");
    find(c.settings_is_writable, "g_settings_is_writable");
    find(c.settings_reset, "g_settings_reset");
    find(c.settings_get_string, "g_settings_get_string");
    find(c.settings_set_string, "g_settings_set_string");
    find(c.settings_get_int, "g_settings_get_int");
    find(c.settings_set_int, "g_settings_set_int");
    find(c.settings_get_strv, "g_settings_get_strv");
    find(c.settings_set_strv, "g_settings_set_strv");
  }, error);
}

const SecretCalls* secretCalls(std::string* error) {
  return Load<SecretCalls>("libsecret-1.so.0", [](Lookup& find, SecretCalls& c) {
    find(c.service_get_sync, "secret_service_get_sync");
    find(c.service_search_sync, "secret_service_search_sync");
    find(c.attributes_build, "secret_attributes_build");
    find(c.item_get_locked, "secret_item_get_locked");
    find(c.item_get_secret, "secret_item_get_secret");
    find(c.item_set_secret_sync, "secret_item_set_secret_sync");
    find(c.value_new, "secret_value_new");
    find(c.value_get, "secret_value_get");
    find(c.value_unref, "secret_value_unref");
    find(c.password_store_binary_sync, "secret_password_store_binary_sync");
    find(c.password_clear_sync, "secret_password_clear_sync");
  }, error);
}

}  // namespace kalvento::macos
