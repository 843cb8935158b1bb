#pragma once

// All account and billing traffic: the catalog, quotes, orders, payment
// channels and sessions, order pages, traffic and invitations. The
// repository checks its arguments before anything is sent, keys every order
// creation, decodes the answers and cross-checks them against the request.

#include <QList>
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "models/record.h"
#include "service/account_records.h"

namespace kalvento {

class KalventoSession;

// 48 lower-case hexadecimal digits from 24 bytes of the secure generator.
QString createKalventoIdempotencyKey();
// A key a caller may supply: ^[A-Za-z0-9_-]{16,128}$.
bool isKalventoIdempotencyKey(const QString& key);

inline constexpr int kKalventoOrdersPerPage = 20;

// The raw operations: each answers the data member it names (an object, or
// the list of payment channels); nothing decoded, nothing checked.
class KalventoAccountRemote {
 public:
  virtual ~KalventoAccountRemote() = default;
  virtual QCoro::Task<ServiceJson> fetchCatalog() = 0;
  virtual QCoro::Task<ServiceJson> fetchPlanQuote(qint64 planId) = 0;
  virtual QCoro::Task<ServiceJson> createPlanOrder(QString expectedAmount, QString idempotencyKey, qint64 planId) = 0;
  virtual QCoro::Task<ServiceJson> fetchRechargeQuote(QString amount) = 0;
  virtual QCoro::Task<ServiceJson> createRechargeOrder(QString amount, QString idempotencyKey) = 0;
  virtual QCoro::Task<ServiceJson> fetchPaymentChannels() = 0;
  // {"order": ..., "payment_session": ...}
  virtual QCoro::Task<ServiceJson> createPaymentSession(QString channel, QString orderId) = 0;
  virtual QCoro::Task<ServiceJson> fetchOrder(QString orderId) = 0;
  virtual QCoro::Task<ServiceJson> fetchOrders(int page) = 0;
  virtual QCoro::Task<ServiceJson> fetchTraffic() = 0;
  virtual QCoro::Task<ServiceJson> fetchInvitations() = 0;
  virtual QCoro::Task<ServiceJson> generateInvitation() = 0;
};

// Over the session's bearer requests (refresh and one repeat on 401).
class ApiKalventoAccountRemote : public KalventoAccountRemote {
 public:
  explicit ApiKalventoAccountRemote(KalventoSession& session) : session_(session) {}
  QCoro::Task<ServiceJson> fetchCatalog() override;
  QCoro::Task<ServiceJson> fetchPlanQuote(qint64 planId) override;
  QCoro::Task<ServiceJson> createPlanOrder(QString expectedAmount, QString idempotencyKey, qint64 planId) override;
  QCoro::Task<ServiceJson> fetchRechargeQuote(QString amount) override;
  QCoro::Task<ServiceJson> createRechargeOrder(QString amount, QString idempotencyKey) override;
  QCoro::Task<ServiceJson> fetchPaymentChannels() override;
  QCoro::Task<ServiceJson> createPaymentSession(QString channel, QString orderId) override;
  QCoro::Task<ServiceJson> fetchOrder(QString orderId) override;
  QCoro::Task<ServiceJson> fetchOrders(int page) override;
  QCoro::Task<ServiceJson> fetchTraffic() override;
  QCoro::Task<ServiceJson> fetchInvitations() override;
  QCoro::Task<ServiceJson> generateInvitation() override;

 private:
  KalventoSession& session_;
};

// Argument errors are ArgumentErrors raised before any request; decoding
// errors are INVALID_RESPONSE; the client's failures pass unchanged.
class KalventoAccountRepository {
 public:
  virtual ~KalventoAccountRepository() = default;
  virtual QCoro::Task<KalventoPlanCatalog> getCatalog() = 0;
  virtual QCoro::Task<KalventoPlanQuote> getPlanQuote(qint64 planId) = 0;
  // Without a key a fresh one is made.
  virtual QCoro::Task<KalventoWritableOrder> createPlanOrder(QString expectedAmount, qint64 planId,
                                                             std::optional<QString> idempotencyKey = std::nullopt) = 0;
  virtual QCoro::Task<KalventoRechargeQuote> getRechargeQuote(QString amount) = 0;
  // A fresh key every call: two recharges are two orders.
  virtual QCoro::Task<KalventoWritableOrder> createRechargeOrder(QString amount) = 0;
  virtual QCoro::Task<QList<KalventoPaymentChannel>> getPaymentChannels() = 0;
  // A session for another order or channel than asked is refused, so its
  // checkout link never reaches the caller.
  virtual QCoro::Task<KalventoPaymentStart> createPaymentSession(QString channel, QString orderId) = 0;
  virtual QCoro::Task<KalventoWritableOrder> getOrder(QString orderId) = 0;
  virtual QCoro::Task<KalventoOrderPage> getOrders(int page = 1) = 0;
  virtual QCoro::Task<KalventoTrafficReport> getTraffic() = 0;
  virtual QCoro::Task<KalventoInvitations> getInvitations() = 0;
  virtual QCoro::Task<KalventoInvitations> generateInvitation() = 0;
};

class DefaultKalventoAccountRepository : public KalventoAccountRepository {
 public:
  explicit DefaultKalventoAccountRepository(std::shared_ptr<KalventoAccountRemote> remote)
      : remote_(std::move(remote)) {}
  QCoro::Task<KalventoPlanCatalog> getCatalog() override;
  QCoro::Task<KalventoPlanQuote> getPlanQuote(qint64 planId) override;
  QCoro::Task<KalventoWritableOrder> createPlanOrder(QString expectedAmount, qint64 planId,
                                                     std::optional<QString> idempotencyKey = std::nullopt) override;
  QCoro::Task<KalventoRechargeQuote> getRechargeQuote(QString amount) override;
  QCoro::Task<KalventoWritableOrder> createRechargeOrder(QString amount) override;
  QCoro::Task<QList<KalventoPaymentChannel>> getPaymentChannels() override;
  QCoro::Task<KalventoPaymentStart> createPaymentSession(QString channel, QString orderId) override;
  QCoro::Task<KalventoWritableOrder> getOrder(QString orderId) override;
  QCoro::Task<KalventoOrderPage> getOrders(int page = 1) override;
  QCoro::Task<KalventoTrafficReport> getTraffic() override;
  QCoro::Task<KalventoInvitations> getInvitations() override;
  QCoro::Task<KalventoInvitations> generateInvitation() override;

 private:
  std::shared_ptr<KalventoAccountRemote> remote_;
};

}  // namespace kalvento
