#pragma once

#include <QHash>
#include <QString>
#include <optional>

namespace kalvento {

// A secure store of secrets by item name. Failures throw AppError with the
// code "CREDENTIAL_STORE_ERROR".
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<QString> read(const QString& item) = 0;
  virtual void write(const QString& item, const QString& secret) = 0;
  virtual void remove(const QString& item) = 0;
};

// The desktop's Secret Service through libsecret.
class SecretServiceCredentialStore : public CredentialStore {
 public:
  std::optional<QString> read(const QString& item) override;
  void write(const QString& item, const QString& secret) override;
  void remove(const QString& item) override;
};

// Secrets in memory, for tests; writes can be made to fail.
class MemoryCredentialStore : public CredentialStore {
 public:
  std::optional<QString> read(const QString& item) override;
  void write(const QString& item, const QString& secret) override;
  void remove(const QString& item) override;
  void setFailing(bool failing) { failing_ = failing; }
  const QHash<QString, QString>& items() const { return items_; }

 private:
  QHash<QString, QString> items_;
  bool failing_ = false;
};

}  // namespace kalvento
