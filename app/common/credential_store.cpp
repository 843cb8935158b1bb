// glib names a struct member "signals", which Qt defines as a keyword macro:
// libsecret comes before any Qt header.
#include <libsecret/secret.h>

#include "common/credential_store.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <functional>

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

// What a call on the worker came to: no exception crosses the thread.
struct Outcome {
  std::optional<QString> value;
  std::optional<QString> error;
};

Outcome Failed(const char* what, GError* error) {
  const QString reason = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
  if (error) g_error_free(error);
  return {std::nullopt, QLatin1String(what) + QStringLiteral(": ") + reason};
}

// One worker for every call: libsecret's blocking calls run their own main
// loop on the calling thread, never on the app's event loop.
QThreadPool& SecretWorker() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;  // left to the end of the process: a call may be under way then
    p->setMaxThreadCount(1);
    return p;
  }();
  return *pool;
}

QCoro::Task<Outcome> OnSecretWorker(std::function<Outcome()> call) {
  QFuture<Outcome> done = QtConcurrent::run(&SecretWorker(), std::move(call));
  Outcome outcome = co_await done;
  if (outcome.error) throw AppError(QStringLiteral("CREDENTIAL_STORE_ERROR"), *outcome.error);
  co_return outcome;
}

[[noreturn]] void FailMemory() {
  throw AppError(QStringLiteral("CREDENTIAL_STORE_ERROR"), QStringLiteral("credential store unavailable"));
}

}  // namespace

QCoro::Task<std::optional<QString>> SecretServiceCredentialStore::read(QString item) {
  const QByteArray name = item.toUtf8();
  std::function<Outcome()> lookup = [name] {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &error, "item", name.constData(), nullptr);
    if (error) return Failed("cannot read the credential", error);
    if (!secret) return Outcome{};
    Outcome out{QString::fromUtf8(secret), std::nullopt};
    secret_password_free(secret);
    return out;
  };
  const Outcome got = co_await OnSecretWorker(std::move(lookup));
  co_return got.value;
}

QCoro::Task<void> SecretServiceCredentialStore::write(QString item, QString secret) {
  const QByteArray name = item.toUtf8();
  const QByteArray label = QStringLiteral("Kalvento %1").arg(item).toUtf8();
  const QByteArray value = secret.toUtf8();
  std::function<Outcome()> store = [name, label, value] {
    GError* error = nullptr;
    if (!secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.constData(), nullptr,
                                    &error, "item", name.constData(), nullptr)) {
      return Failed("cannot store the credential", error);
    }
    return Outcome{};
  };
  co_await OnSecretWorker(std::move(store));
}

QCoro::Task<void> SecretServiceCredentialStore::remove(QString item) {
  const QByteArray name = item.toUtf8();
  std::function<Outcome()> clear = [name] {
    GError* error = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &error, "item", name.constData(), nullptr);
    if (error) return Failed("cannot delete the credential", error);
    return Outcome{};
  };
  co_await OnSecretWorker(std::move(clear));
}

QCoro::Task<std::optional<QString>> MemoryCredentialStore::read(QString item) {
  if (failing_) FailMemory();
  const auto it = items_.find(item);
  if (it == items_.end()) co_return std::nullopt;
  std::optional<QString> value(*it);  // a copy: the stored secret stays
  co_return value;
}

QCoro::Task<void> MemoryCredentialStore::write(QString item, QString secret) {
  if (failing_) FailMemory();
  items_.insert(item, secret);
  co_return;
}

QCoro::Task<void> MemoryCredentialStore::remove(QString item) {
  if (failing_) FailMemory();
  items_.remove(item);
  co_return;
}

}  // namespace kalvento
