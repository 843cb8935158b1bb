#pragma once

// GIO (with GObject under it) and libsecret, opened by their first use: the
// window's first frame needs neither the system proxy settings nor the
// secret store, and the two with the libraries under them were a seventh
// of the time before main. GLib itself is Qt's and loaded in any case.
//
// The members drop the "g_" and "secret_" of the functions they stand for:
// GLib defines some of those names as macros.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>

namespace kalvento::macos {

struct GioCalls {
  decltype(&::g_object_ref) object_ref = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_cancellable_new) cancellable_new = nullptr;
  decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&::g_cancellable_is_cancelled) cancellable_is_cancelled = nullptr;
  decltype(&::g_settings_schema_source_get_default) settings_schema_source_get_default = nullptr;
  decltype(&::g_settings_schema_source_lookup) settings_schema_source_lookup = nullptr;
  decltype(&::g_settings_schema_unref) settings_schema_unref = nullptr;
  decltype(&::g_settings_new) settings_new = nullptr;
  decltype(&::g_settings_get_child) settings_get_child = nullptr;
  decltype(&::g_settings_delay) settings_delay = nullptr;
  decltype(&::g_settings_apply) settings_apply = nullptr;
  decltype(&::g_settings_get_has_unapplied) settings_get_has_unapplied = nullptr;
  decltype(&::g_settings_sync) settings_sync = nullptr;
  decltype(&::g_settings_get_user_value) settings_get_user_value = nullptr;
  decltype(&::g_settings_is_writable) settings_is_writable = nullptr;
  decltype(&::g_settings_reset) settings_reset = nullptr;
  decltype(&::g_settings_get_string) settings_get_string = nullptr;
  decltype(&::g_settings_set_string) settings_set_string = nullptr;
  decltype(&::g_settings_get_int) settings_get_int = nullptr;
  decltype(&::g_settings_set_int) settings_set_int = nullptr;
  decltype(&::g_settings_get_strv) settings_get_strv = nullptr;
  decltype(&::g_settings_set_strv) settings_set_strv = nullptr;
};

struct SecretCalls {
  decltype(&::secret_service_get_sync) service_get_sync = nullptr;
  decltype(&::secret_service_search_sync) service_search_sync = nullptr;
  decltype(&::secret_attributes_build) attributes_build = nullptr;
  decltype(&::secret_item_get_locked) item_get_locked = nullptr;
  decltype(&::secret_item_get_secret) item_get_secret = nullptr;
  decltype(&::secret_item_set_secret_sync) item_set_secret_sync = nullptr;
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
  decltype(&::secret_password_store_binary_sync) password_store_binary_sync = nullptr;
  decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
};

// The calls, every one of them found; none when the library or one of its
// functions is missing, and then why in *error (if given).
const GioCalls* gioCalls(std::string* error = nullptr);
const SecretCalls* secretCalls(std::string* error = nullptr);

}  // namespace kalvento::macos
