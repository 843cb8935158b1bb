// glib names a struct member "signals", which Qt defines as a keyword macro:
// libsecret comes before any Qt header.
#include <libsecret/secret.h>

#include "common/credential_store.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <functional>

#include "common/app_error.h"
#include "common/lazy_library.h"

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

// libsecret and the GLib and GIO libraries under it are opened by the first
// call, on the worker: the first screen never needs them.
struct SecretApi {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free = nullptr;
  decltype(&g_error_free) errorFree = nullptr;
  QString missing;  // why the calls cannot be made, when they cannot
};

const SecretApi& Secret() {
  static const SecretApi api = [] {
    static LazyLibrary library("libsecret-1.so.0");
    SecretApi a;
    a.lookup = library.function<decltype(a.lookup)>("secret_password_lookup_sync");
    a.store = library.function<decltype(a.store)>("secret_password_store_sync");
    a.clear = library.function<decltype(a.clear)>("secret_password_clear_sync");
    a.free = library.function<decltype(a.free)>("secret_password_free");
    a.errorFree = library.function<decltype(a.errorFree)>("g_error_free");
    if (!a.lookup || !a.store || !a.clear || !a.free || !a.errorFree) a.missing = library.error();
    return a;
  }();
  return api;
}

// What a call on the worker came to: no exception crosses the thread.
struct Outcome {
  std::optional<QString> value;
  std::optional<QString> error;
};

Outcome Failed(const char* what, GError* error) {
  const QString reason = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
  if (error) Secret().errorFree(error);
  return {std::nullopt, QLatin1String(what) + QStringLiteral(": ") + reason};
}

Outcome Unavailable(const char* what, const SecretApi& api) {
  return {std::nullopt, QLatin1String(what) + QStringLiteral(": ") + api.missing};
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
    const SecretApi& api = Secret();
    if (!api.missing.isEmpty()) return Unavailable("cannot read the credential", api);
    GError* error = nullptr;
    gchar* secret = api.lookup(Schema(), nullptr, &error, "item", name.constData(), nullptr);
    if (error) return Failed("cannot read the credential", error);
    if (!secret) return Outcome{};
    Outcome out{QString::fromUtf8(secret), std::nullopt};
    api.free(secret);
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
    const SecretApi& api = Secret();
    if (!api.missing.isEmpty()) return Unavailable("cannot store the credential", api);
    GError* error = nullptr;
    if (!api.store(Schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.constData(), nullptr, &error, "item",
                   name.constData(), nullptr)) {
      return Failed("cannot store the credential", error);
    }
    return Outcome{};
  };
  co_await OnSecretWorker(std::move(store));
}

QCoro::Task<void> SecretServiceCredentialStore::remove(QString item) {
  const QByteArray name = item.toUtf8();
  std::function<Outcome()> clear = [name] {
    const SecretApi& api = Secret();
    if (!api.missing.isEmpty()) return Unavailable("cannot delete the credential", api);
    GError* error = nullptr;
    api.clear(Schema(), nullptr, &error, "item", name.constData(), nullptr);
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
