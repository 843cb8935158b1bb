#include "common/preferences.h"

#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrent>

#include "common/app_error.h"
#include "common/app_path.h"
#include "common/file_ext.h"

namespace kalvento {

namespace {

// A JSON object, or none for any other text; read by the app's reader (a
// legacy home's settings are one large text, read twice at the start).
std::optional<Json> ParseObject(const char* first, const char* last) {
  Json value;
  try {
    value = parseJson(first, last);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::unique_ptr<PreferencesStore> PreferencesStore::open(const QString& path) {
  if (!QFileInfo::exists(path)) return std::unique_ptr<PreferencesStore>(new PreferencesStore(path, Json::object()));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  const QByteArray bytes = file.readAll();
  std::optional<Json> values = ParseObject(bytes.constData(), bytes.constData() + bytes.size());
  if (!values) return nullptr;
  return std::unique_ptr<PreferencesStore>(new PreferencesStore(path, *std::move(values)));
}

PreferencesStore::PreferencesStore(QString path, Json values)
    : path_(std::move(path)), values_(std::move(values)), staged_(QtFuture::makeReadyFuture(true)) {}

const Json* PreferencesStore::get(const std::string& key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

bool PreferencesStore::set(const std::string& key, Json value) {
  values_[key] = std::move(value);
  ++changes_;
  return persist();
}

bool PreferencesStore::remove(const std::string& key) {
  values_.erase(key);
  ++changes_;
  return persist();
}

void PreferencesStore::hold() {
  if (!held_) held_ = values_;
}

void PreferencesStore::stage() {
  if (!held_) return;
  // One side file at a time: an earlier one still being written is awaited.
  staged_.waitForFinished();
  staged_at_ = changes_;
  staged_ = QtConcurrent::run([side = sidePath(), values = values_] {
    try {
      FileExt::writeSide(side, QByteArray::fromStdString(values.dump()));
      return true;
    } catch (const AppError&) {
      return false;
    }
  });
}

bool PreferencesStore::release(bool keep, bool flushName) {
  if (!held_) return true;
  Json before = std::move(*held_);
  held_.reset();
  // Nothing else may write the side file while it is being written.
  staged_.waitForFinished();
  const bool staged = staged_at_ == changes_ && staged_.result();
  staged_at_.reset();
  if (!keep) {
    values_ = std::move(before);
    return true;
  }
  if (values_ == before) return true;
  bool written = false;
  if (staged) {
    try {
      FileExt::publishSide(sidePath(), path_, flushName);
      written = true;
    } catch (const AppError&) {
    }
  } else {
    written = persist(flushName);
  }
  if (!written) values_ = std::move(before);
  return written;
}

QString PreferencesStore::directory() const { return QFileInfo(path_).absolutePath(); }

bool PreferencesStore::persist(bool flushName) {
  if (held_) return true;
  try {
    FileExt::writeSide(sidePath(), QByteArray::fromStdString(values_.dump()));
    FileExt::publishSide(sidePath(), path_, flushName);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

Preferences::Preferences(const QString& storePath, std::shared_ptr<CredentialStore> credentials)
    : store_(PreferencesStore::open(storePath)), credentials_(std::move(credentials)) {}

std::optional<Json> Preferences::readMap(const char* key) {
  if (!store_) return std::nullopt;
  const Json* text = store_->get(key);
  if (!text || !text->is_string()) return std::nullopt;
  const std::string& stored = text->get_ref<const std::string&>();
  return ParseObject(stored.data(), stored.data() + stored.size());
}

QCoro::Task<std::optional<Json>> Preferences::getConfigMap() {
  auto map = readMap("config");
  if (!map) co_return map;
  const std::shared_ptr<CredentialStore> credentials = credentials_;
  const auto dav = map->find("davProps");
  if (dav != map->end() && dav->is_object() && !dav->contains("password") && credentials) {
    std::optional<QString> password;
    try {
      password = co_await credentials->read(kWebDavPasswordItem);
    } catch (const AppError&) {
      // The settings still read; only the password is missing.
    }
    if (password) (*map)["davProps"]["password"] = password->toStdString();
  }
  co_return map;
}

namespace {

QCoro::Task<void> RemoveQuietly(std::shared_ptr<CredentialStore> credentials, QString item) {
  try {
    co_await credentials->remove(std::move(item));
  } catch (const AppError&) {
    // An item that cannot be removed stays; nothing reads it without a target.
  }
}

}  // namespace

QCoro::Task<bool> Preferences::saveConfig(Config config) {
  if (!store_) co_return false;
  // The document never holds the password (DAVProps writes none).
  const Json json = config.toJson();
  const std::shared_ptr<CredentialStore> credentials = credentials_;
  bool credentials_ok = true;
  if (config.davProps && !config.davProps->password.isEmpty()) {
    try {
      if (!credentials) throw AppError(QStringLiteral("CREDENTIAL_STORE_ERROR"), QStringLiteral("no credential store"));
      co_await credentials->write(kWebDavPasswordItem, config.davProps->password);
    } catch (const AppError&) {
      // A password that cannot be kept safely fails the save.
      credentials_ok = false;
    }
  } else if (credentials) {
    // Removing the item is no part of the save's outcome, so the save does
    // not wait for it (the desktop's store is a bus call away, and the first
    // start saves once before its first screen). The store's calls run in
    // order: a later write or read comes after the removal.
    QCoro::Task<void> removing = RemoveQuietly(credentials, kWebDavPasswordItem);
    (void)removing;
  }
  const bool stored = store_ && store_->set("config", json.dump());
  co_return stored && credentials_ok;
}

std::optional<Json> Preferences::getVantorConfigMap() { return readMap("vantor_config"); }

void Preferences::clearVantorConfig() {
  if (store_) store_->remove("vantor_config");
}

int Preferences::getVersion() {
  if (!store_) return 0;
  const Json* v = store_->get("version");
  return v && v->is_number_integer() ? v->get<int>() : 0;
}

void Preferences::setVersion() {
  if (store_) store_->set("version", kCurrentVersion);
}

bool Preferences::getSystemProxyRecoveryPending() {
  if (!store_) return false;
  const Json* v = store_->get("kalventoSystemProxyRecoveryPending");
  return v && v->is_boolean() && v->get<bool>();
}

void Preferences::setSystemProxyRecoveryPending(bool pending) {
  if (store_) store_->set("kalventoSystemProxyRecoveryPending", pending);
}

Preferences& preferences() {
  static Preferences instance(appPath().sharedPreferencesPath(), std::make_shared<SecretServiceCredentialStore>());
  return instance;
}

}  // namespace kalvento
