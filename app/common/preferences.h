#pragma once

#include <QFuture>
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "common/credential_store.h"
#include <nlohmann/json.hpp>

#include "models/config.h"

namespace kalvento {

// The key-value store the settings live in: one JSON object in the
// preferences file, loaded once; each write replaces the file atomically.
class PreferencesStore {
 public:
  // Empty when the file is missing; none when it cannot be read or parsed.
  static std::unique_ptr<PreferencesStore> open(const QString& path);

  const Json* get(const std::string& key) const;
  bool set(const std::string& key, Json value);
  bool remove(const std::string& key);
  // Until released, changes stay in memory: a step that sets several values
  // writes (and flushes) the file once, and can take them all back.
  void hold();
  // While held: the values as they are now go to a side file on a worker
  // and are flushed there, while the caller awaits other work; release then
  // only renames it into place. A change after this makes release write
  // again. The future tells whether the side file was written (true with
  // nothing staged).
  void stage();
  QFuture<bool> staged() const { return staged_; }
  // Writes what changed since hold(), the file and its directory flushed
  // when it returns; false when that failed, the values then being those of
  // hold() again, as in the file. With keep false, returns to the values of
  // then. Without flushName the directory is left unflushed: the file is
  // whole either way, but a power cut may bring back the one before until
  // the directory is flushed (FileExt::syncDirectory of directory()).
  bool release(bool keep, bool flushName = true);
  QString directory() const;

 private:
  PreferencesStore(QString path, Json values);
  bool persist(bool flushName = true);
  QString sidePath() const { return path_ + QStringLiteral(".new"); }

  QString path_;
  Json values_;
  std::optional<Json> held_;  // the values when hold() was called
  quint64 changes_ = 0;       // sets and removals so far
  QFuture<bool> staged_;      // the side file of stage(), or a finished true
  std::optional<quint64> staged_at_;
};

// The four values kept outside the database: the settings, the data version,
// the legacy kernel settings and the system-proxy recovery flag. Never throws:
// a store that did not open answers with fixed absent results.
class Preferences {
 public:
  static constexpr int kCurrentVersion = 1;
  static inline const QString kWebDavPasswordItem = QStringLiteral("webdav-password");

  Preferences(const QString& storePath, std::shared_ptr<CredentialStore> credentials);

  bool isInit() const { return store_ != nullptr; }
  // The two that reach the credential store are asynchronous; the
  // preferences must outlive them.
  QCoro::Task<std::optional<Json>> getConfigMap();
  // False when the store refused the write, or when the WebDAV password could
  // not be put into the credential store (the settings are then written
  // without it: it never lands in the clear file).
  QCoro::Task<bool> saveConfig(Config config);
  std::optional<Json> getVantorConfigMap();
  void clearVantorConfig();
  int getVersion();
  void setVersion();
  bool getSystemProxyRecoveryPending();
  void setSystemProxyRecoveryPending(bool pending);
  // The store itself, for the few values kept beside the four (none when it
  // did not open).
  PreferencesStore* store() const { return store_.get(); }

 private:
  std::optional<Json> readMap(const char* key);

  std::unique_ptr<PreferencesStore> store_;
  std::shared_ptr<CredentialStore> credentials_;
};

// The process's preferences, in the data root, with the desktop's credential store.
Preferences& preferences();

}  // namespace kalvento
