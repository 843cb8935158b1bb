#pragma once

#include <QHash>
#include <QString>
#include <QCoroTask>
#include <optional>

namespace kalvento {

// A secure store of secrets by item name. Every call is asynchronous: the
// desktop's store answers over D-Bus and may take its time (or a prompt).
// Failures throw AppError with the code "CREDENTIAL_STORE_ERROR".
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual QCoro::Task<std::optional<QString>> read(QString item) = 0;
  virtual QCoro::Task<void> write(QString item, QString secret) = 0;
  virtual QCoro::Task<void> remove(QString item) = 0;
};

// The desktop's Secret Service through libsecret. The calls run one at a time
// on a worker of their own, so the event loop never waits for the bus.
class SecretServiceCredentialStore : public CredentialStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString item) override;
  QCoro::Task<void> write(QString item, QString secret) override;
  QCoro::Task<void> remove(QString item) override;
};

// Secrets in memory, for tests; calls can be made to fail.
class MemoryCredentialStore : public CredentialStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString item) override;
  QCoro::Task<void> write(QString item, QString secret) override;
  QCoro::Task<void> remove(QString item) override;
  void setFailing(bool failing) { failing_ = failing; }
  const QHash<QString, QString>& items() const { return items_; }

 private:
  QHash<QString, QString> items_;
  bool failing_ = false;
};

}  // namespace kalvento
