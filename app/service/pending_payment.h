#pragma once

// A balance recharge is paid in the browser. Before the checkout opens, the
// recharge page records a pending-payment intent in a one-slot file, so that
// the payment can be confirmed when the user comes back: on window focus,
// after a restart, or when the account signs in again. An intent may also
// carry a plan the recharge pays for; the recovery then buys the plan itself,
// always with the idempotency key stored in the intent, so the service makes
// the plan order at most once.

#include <QDateTime>
#include <QString>
#include <QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/timing.h"
#include "models/record.h"
#include "service/account_records.h"
#include "service/single_flight.h"

namespace kalvento {

class KalventoAccountRepository;

struct KalventoPendingPaymentIntent {
  qint64 accountId = 0;
  QString rechargeOrderId;  // ^[A-Za-z0-9_-]{8,128}$
  QString rechargeAmount;   // money, no leading zeros
  QDateTime createdAt;      // UTC
  // The three plan fields are all present or all absent.
  std::optional<qint64> planId;
  std::optional<QString> planName;
  std::optional<QString> planOrderIdempotencyKey;
  // The plan price the user agreed to; a recovery buys only at this price.
  // Absent in older intents: then the price of the day is taken.
  std::optional<QString> approvedAmount;

  // None for anything unusable (never throws).
  static std::optional<KalventoPendingPaymentIntent> fromJson(const Json& json);
  Json toJson() const;
  bool matches(const KalventoPendingPaymentIntent& other) const;
  bool hasPlan() const { return planId.has_value(); }
  bool operator==(const KalventoPendingPaymentIntent& o) const { return matches(o); }
};

class KalventoPendingPaymentStore {
 public:
  virtual ~KalventoPendingPaymentStore() = default;
  virtual QCoro::Task<std::optional<KalventoPendingPaymentIntent>> read() = 0;
  virtual QCoro::Task<void> write(std::optional<KalventoPendingPaymentIntent> intent) = 0;
  // Clears the slot only when it holds this very intent.
  virtual QCoro::Task<bool> clearIfMatches(KalventoPendingPaymentIntent expected) = 0;
};

// "Kalvento/pending-payment.json" under the application support directory:
// the JSON of one intent, or null. A missing file is filled once from the
// older preference entry. Writes go to ".next", are synced, renamed over the
// file, and the directory is synced. Each operation finishes within one turn
// of the event loop, so operations never interleave.
class FileKalventoPendingPaymentStore : public KalventoPendingPaymentStore {
 public:
  static inline const QString kFileName = QStringLiteral("pending-payment.json");
  static inline const char kPreferenceKey[] = "kalvento.windows.pending_payment.v1";
  static constexpr qint64 kMaxFileBytes = 64 * 1024;

  explicit FileKalventoPendingPaymentStore(QString supportDirectory) : support_(std::move(supportDirectory)) {}
  QCoro::Task<std::optional<KalventoPendingPaymentIntent>> read() override;
  QCoro::Task<void> write(std::optional<KalventoPendingPaymentIntent> intent) override;
  QCoro::Task<bool> clearIfMatches(KalventoPendingPaymentIntent expected) override;
  QString path() const;

 private:
  std::optional<KalventoPendingPaymentIntent> readNow();
  void writeNow(const std::optional<KalventoPendingPaymentIntent>& intent);

  QString support_;
};

struct KalventoPaymentRecoveryResult {
  QString status;
  std::optional<QString> message;
  bool resolved = false;
  std::optional<KalventoPendingPaymentIntent> pendingIntent;
  bool isPending() const { return isKalventoPendingOrderStatus(status); }
  bool operator==(const KalventoPaymentRecoveryResult&) const = default;
};

// The user text of an order status.
QString kalventoPaymentOrderStatusLabel(const QString& status);

class KalventoPendingPaymentRecoveryService {
 public:
  struct Operations {
    // The session generation while the account with this id is active.
    std::function<std::optional<quint64>(qint64 accountId)> sessionFor;
    std::function<QCoro::Task<bool>()> refreshAccount;
    std::function<QCoro::Task<bool>()> synchroniseLine;
    std::function<void()> invalidateOrders;
    std::function<void()> invalidateCatalog;
    std::function<void(std::exception_ptr)> reportFailure;
  };
  static inline const std::vector<std::chrono::milliseconds> kPollDelays = {
      std::chrono::milliseconds(0), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)};

  KalventoPendingPaymentRecoveryService(std::shared_ptr<KalventoAccountRepository> repository,
                                        std::shared_ptr<KalventoPendingPaymentStore> store, Operations operations,
                                        Scheduler& scheduler = realScheduler(),
                                        std::vector<std::chrono::milliseconds> pollDelays = kPollDelays);

  // None when the account is not active, the intent belongs to another
  // account or was replaced meanwhile, or the session moved on. A recovery
  // already running for the account and session is joined.
  QCoro::Task<std::optional<KalventoPaymentRecoveryResult>> recover(
      qint64 accountId, std::optional<KalventoWritableOrder> completedOrder = std::nullopt);

 private:
  using Result = std::optional<KalventoPaymentRecoveryResult>;
  struct InFlight {
    qint64 accountId;
    quint64 generation;
    std::shared_ptr<Flight<Result>> flight;
  };
  QCoro::Task<Result> guarded(qint64 accountId, quint64 generation, std::optional<KalventoWritableOrder> completed);
  QCoro::Task<Result> run(qint64 accountId, quint64 generation, std::optional<KalventoWritableOrder> completed);
  QCoro::Task<Result> buyPlan(KalventoPendingPaymentIntent intent, qint64 accountId, quint64 generation);
  QCoro::Task<bool> stillCurrent(qint64 accountId, quint64 generation, const KalventoPendingPaymentIntent& intent);
  bool sameSession(qint64 accountId, quint64 generation) const;

  std::shared_ptr<KalventoAccountRepository> repository_;
  std::shared_ptr<KalventoPendingPaymentStore> store_;
  Operations ops_;
  Scheduler& scheduler_;
  std::vector<std::chrono::milliseconds> delays_;
  std::optional<InFlight> inFlight_;
};

}  // namespace kalvento
