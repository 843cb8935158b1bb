// glib names a struct member "signals", which Qt defines as a keyword macro:
// libsecret comes before any Qt header.
#include <libsecret/secret.h>

#include "common/credential_store.h"

#include "common/app_error.h"

namespace kalvento {

namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.kalvento.App.Credential",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

[[noreturn]] void Fail(const char* what, GError* error) {
  const QString reason = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
  if (error) g_error_free(error);
  throw AppError(QStringLiteral("CREDENTIAL_STORE_ERROR"), QLatin1String(what) + QStringLiteral(": ") + reason);
}

[[noreturn]] void FailMemory() {
  throw AppError(QStringLiteral("CREDENTIAL_STORE_ERROR"), QStringLiteral("credential store unavailable"));
}

}  // namespace

std::optional<QString> SecretServiceCredentialStore::read(const QString& item) {
  GError* error = nullptr;
  const QByteArray name = item.toUtf8();
  gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &error, "item", name.constData(), nullptr);
  if (error) Fail("cannot read the credential", error);
  if (!secret) return std::nullopt;
  QString out = QString::fromUtf8(secret);
  secret_password_free(secret);
  return out;
}

void SecretServiceCredentialStore::write(const QString& item, const QString& secret) {
  GError* error = nullptr;
  const QByteArray name = item.toUtf8();
  const QByteArray label = QStringLiteral("Kalvento %1").arg(item).toUtf8();
  const QByteArray value = secret.toUtf8();
  if (!secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.constData(), nullptr,
                                  &error, "item", name.constData(), nullptr)) {
    Fail("cannot store the credential", error);
  }
}

void SecretServiceCredentialStore::remove(const QString& item) {
  GError* error = nullptr;
  const QByteArray name = item.toUtf8();
  secret_password_clear_sync(Schema(), nullptr, &error, "item", name.constData(), nullptr);
  if (error) Fail("cannot delete the credential", error);
}

std::optional<QString> MemoryCredentialStore::read(const QString& item) {
  if (failing_) FailMemory();
  const auto it = items_.find(item);
  if (it == items_.end()) return std::nullopt;
  return *it;
}

void MemoryCredentialStore::write(const QString& item, const QString& secret) {
  if (failing_) FailMemory();
  items_.insert(item, secret);
}

void MemoryCredentialStore::remove(const QString& item) {
  if (failing_) FailMemory();
  items_.remove(item);
}

}  // namespace kalvento
