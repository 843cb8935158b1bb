#pragma once

// The account and billing answers of the service as immutable records. Every
// decoder is strict: a missing, mistyped or out-of-range member, or amounts
// that do not add up, fail with KalventoApiException INVALID_RESPONSE and a
// fixed sentence naming the record. Integers are JSON integers within int64
// (a real counts only when integral and within 2^53); money strings carry
// exactly two decimals and at most 15 integer digits.

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <optional>
#include <string_view>

#include "common/app_error.h"
#include "models/record.h"

namespace kalvento {

// A service answer as parsed for decoding, where key order plays no part.
using ServiceJson = nlohmann::json;

// The account's fields of a wrong JSON type where the decoder insists on
// text: a fault of the caller's data, not an answer of the service.
class KalventoTypeError : public AppError {
 public:
  explicit KalventoTypeError(const QString& message) : AppError(QStringLiteral("TYPE_ERROR"), message) {}
};

struct KalventoAccount {
  qint64 id = 0;
  QString email;
  QString displayName;
  QString status;
  QString amount = QStringLiteral("0.00");
  QString currency = QStringLiteral("CNY");

  static KalventoAccount fromJson(const ServiceJson& json);
  // The account snapshot this writes.
  static KalventoAccount fromJson(const Json& snapshot);
  Json toJson() const;
  bool operator==(const KalventoAccount&) const = default;
};

struct KalventoMoney {
  QString amount;  // as received
  QString currency;
  static KalventoMoney fromJson(const ServiceJson& json);
  bool operator==(const KalventoMoney&) const = default;
};

struct KalventoPriceBreakdown {
  QString discountAmount, balanceAppliedAmount, payableAmount, paidAmount;
  static KalventoPriceBreakdown fromJson(const ServiceJson& json);
  bool requiresExternalPayment() const;
  bool operator==(const KalventoPriceBreakdown&) const = default;
};

struct KalventoPlanQuote {
  KalventoMoney amount;
  KalventoPriceBreakdown priceBreakdown;
  static KalventoPlanQuote fromJson(const ServiceJson& json);
  bool operator==(const KalventoPlanQuote&) const = default;
};

struct KalventoRechargeQuote {
  KalventoMoney amount;
  static KalventoRechargeQuote fromJson(const ServiceJson& json);
  bool operator==(const KalventoRechargeQuote&) const = default;
};

struct KalventoPlanCategory {
  QString id, name;
  static KalventoPlanCategory fromJson(const ServiceJson& json);
  bool operator==(const KalventoPlanCategory&) const = default;
};

struct KalventoCatalogPlan {
  qint64 id = 0;
  QString categoryId, name, period, periodLabel;
  KalventoMoney price;
  qint64 trafficBytes = 0, validityDays = 0, speedLimitMbps = 0, connectionLimit = 0;
  std::optional<qint64> stockRemaining;
  bool available = false, isActivity = false, isRecommended = false;
  std::optional<QDateTime> saleEndsAt;
  std::optional<QString> membershipName;
  std::optional<qint64> trafficResetIntervalDays, trafficResetBytes, trafficResetValidDays;
  QList<QString> serviceDetails;  // trimmed, blanks dropped, at most 12

  static KalventoCatalogPlan fromJson(const ServiceJson& json);
  bool operator==(const KalventoCatalogPlan&) const = default;
};

struct KalventoPlanCatalog {
  QList<KalventoPlanCategory> categories;
  QList<KalventoCatalogPlan> plans;
  static KalventoPlanCatalog fromJson(const ServiceJson& json);
  bool operator==(const KalventoPlanCatalog&) const = default;
};

struct KalventoOrderProduct {
  QString name;
  static KalventoOrderProduct fromJson(const ServiceJson& json);
  bool operator==(const KalventoOrderProduct&) const = default;
};

// An order as creation, a payment start and the single-order read answer it.
struct KalventoWritableOrder {
  QString id;
  QString status;
  static KalventoWritableOrder fromJson(const ServiceJson& json);
  bool isCompleted() const { return status == QLatin1String("completed"); }
  bool isPending() const;
  bool operator==(const KalventoWritableOrder&) const = default;
};

// One entry of the order history.
struct KalventoOrder {
  QString id, type, status;
  KalventoMoney amount;
  std::optional<KalventoOrderProduct> product;
  bool autoRenew = false;
  std::optional<QDateTime> renewAt, createdAt, completedAt;
  static KalventoOrder fromJson(const ServiceJson& json);
  bool operator==(const KalventoOrder&) const = default;
};

struct KalventoPagination {
  qint64 total = 0;
  bool hasMore = false;
  bool truncated = false;
  static KalventoPagination fromJson(const ServiceJson& json);
  bool operator==(const KalventoPagination&) const = default;
};

struct KalventoOrderPage {
  QList<KalventoOrder> items;
  KalventoPagination pagination;
  static KalventoOrderPage fromJson(const ServiceJson& json);
  bool operator==(const KalventoOrderPage&) const = default;
};

struct KalventoPaymentChannel {
  QString id, name, description;  // name and description trimmed
  bool available = false;
  static KalventoPaymentChannel fromJson(const ServiceJson& json);
  bool operator==(const KalventoPaymentChannel&) const = default;
};

struct KalventoPaymentSession {
  QString orderId, channel;
  QUrl checkoutUrl;  // https, a host, no user information
  static KalventoPaymentSession fromJson(const ServiceJson& json);
  bool operator==(const KalventoPaymentSession&) const = default;
};

struct KalventoPaymentStart {
  KalventoWritableOrder order;
  KalventoPaymentSession paymentSession;
  // order: the data member "order"; session: "payment_session".
  static KalventoPaymentStart fromJson(const ServiceJson& order, const ServiceJson& session);
  bool operator==(const KalventoPaymentStart&) const = default;
};

struct KalventoDailyTraffic {
  QDateTime date;  // midnight UTC
  qint64 uploadBytes = 0, downloadBytes = 0, totalBytes = 0;
  static KalventoDailyTraffic fromJson(const ServiceJson& json);
  bool operator==(const KalventoDailyTraffic&) const = default;
};

struct KalventoTrafficReport {
  QDateTime from, to;  // midnight UTC
  qint64 uploadBytes = 0, downloadBytes = 0;
  QList<KalventoDailyTraffic> daily;
  static KalventoTrafficReport fromJson(const ServiceJson& json);
  bool operator==(const KalventoTrafficReport&) const = default;
};

struct KalventoInvitationRecord {
  KalventoMoney rewardAmount;
  std::optional<QDateTime> createdAt;
  static KalventoInvitationRecord fromJson(const ServiceJson& json);
  bool operator==(const KalventoInvitationRecord&) const = default;
};

struct KalventoInvitations {
  std::optional<QString> code;
  std::optional<QUrl> url;
  bool generationRequired = false;
  std::optional<QUrl> clientDownloadUrl;
  // Platform key ("windows", "macos", "android") to its link; a key present
  // with a bad link maps to none.
  QMap<QString, std::optional<QUrl>> clientDownloadUrls;
  qint64 successfulInvites = 0, availableInviteCount = 0;
  double rewardRatePercent = 0;
  bool unlimitedInvites = false, usable = true, recurringRewards = false;
  KalventoMoney rewardTotal;
  QList<KalventoInvitationRecord> records;

  static KalventoInvitations fromJson(const ServiceJson& json);
  std::optional<QUrl> downloadUrlForPlatform(const QString& platform) const;
  bool operator==(const KalventoInvitations&) const = default;
};

// The value sets the records and the repository check against.
bool isKalventoPaymentChannelId(std::string_view id);
bool isKalventoPendingOrderStatus(const QString& status);
// Cents of a money string ("^\d+\.\d{2}$", at most 15 integer digits).
std::optional<qint64> kalventoMoneyCents(std::string_view text);
// A JSON integer within int64; with acceptReals also an integral real within
// 2^53 (12.0 counts, 12.5 does not).
std::optional<qint64> kalventoJsonInteger(const ServiceJson* value, bool acceptReals = true);
std::optional<qint64> kalventoJsonInteger(const Json* value, bool acceptReals = true);
// An ISO-8601 date-time as a UTC instant; a value without zone is local time.
std::optional<QDateTime> parseKalventoDateTime(std::string_view text);

}  // namespace kalvento
