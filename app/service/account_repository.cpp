/*
 * Carries account and billing calls from typed arguments to decoded records in two layers. A
 * repository method checks the arguments it takes, awaits the remote method of the same purpose
 * and gives the JSON to a record's fromJson. The remote method describes the request as a
 * repo_Call and hands it to repo_bearer, which sends it through the session, checks the shape of
 * the data and cuts the wanted members out of the raw body. Argument rules live in the repository
 * alone, so code that calls the remote directly skips them. The layers share no state beyond the
 * remote pointer.
 */
#include "service/account_repository.h"

#include <QJsonObject>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <QRandomGenerator>

#include "service/api_client.h"
#include "service/session.h"

namespace kalvento {

// Six 32-bit words make 24 bytes, hence 48 digits, which is inside the 16 to 128 that
// isKalventoIdempotencyKey accepts.
QString createKalventoIdempotencyKey() {
  quint32 words[6];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

bool isKalventoIdempotencyKey(const QString& key) {
  // The size counts UTF-16 units; as only ASCII gets past the loop below, it is also the byte
  // length of the header value.
  if (key.size() < 16 || key.size() > 128) return false;
  for (QChar c : key) {
    const char16_t u = c.unicode();
    // Plain ASCII ranges on purpose: QChar::isLetterOrNumber would also let through letters such
    // as é, which have no place in a key.
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// UTF-8 bytes, so it has to go through fromUtf8; a Latin-1 conversion would garble it.
const char repo_kBadFormat[] = "服务器响应格式不正确";

// The envelope's data member, read from the answer's own bytes so that
// integers stay integers.
ServiceJson repo_dataMember(const QByteArray& body, const char* key) {
  ServiceJson doc;
  try {
    // nlohmann reports bad JSON by its own exception type, turned here into the one callers
    // handle. An empty body is a parse error too and ends the same way.
    doc = ServiceJson::parse(std::string_view(body.constData(), size_t(body.size())));
  } catch (const nlohmann::json::exception&) {
    throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QString::fromUtf8(repo_kBadFormat));
  }
  // find on a document that is not an object gives end(), so a top-level array or number takes the
  // same failure path as a missing data member.
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QString::fromUtf8(repo_kBadFormat));
  const auto it = data->find(key);
  if (it == data->end()) throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QString::fromUtf8(repo_kBadFormat));
  // A copy, since doc dies with this function.
  return *it;
}

// A request as plain values, passed by value so that the coroutine sending it owns all its parts.
struct repo_Call {
  QString method;
  QString path;
  KalventoApiClient::SendOptions options;
};

// One bearer request; gives the named members of the answer's data. A
// member must be an object, or a list where listMessage names its failure.
QCoro::Task<ServiceJson> repo_bearer(KalventoSession& session, repo_Call call, QStringList members, const char* listMessage = nullptr) {
  // Shared between this frame and the handler, because the handler moves away with the options.
  // Should the handler run more than once, the last body replaces the earlier ones.
  auto body = std::make_shared<QByteArray>();
  call.options.onBody = [body](const QByteArray& b) { *body = b; };
  const QString listMsg = listMessage ? QString::fromUtf8(listMessage) : QString();
  // An empty listMsg selects the object rule, any other text the list rule, for all members alike.
  // requiredMap is called just for the failure it raises; its result is dropped. The names and
  // text are captured by value, so the copy in the options depends on nothing here.
  auto check = [members, listMsg](const QJsonObject& data) {
    for (const QString& m : members) {
      if (!listMsg.isEmpty()) {
        if (!data.value(m).isArray()) throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), listMsg);
      } else {
        KalventoApiClient::requiredMap(data, m);
      }
    }
  };
  // Only a GET carries the check into the client; other methods are checked after the call
  // returns. By then a POST may have taken effect, so INVALID_RESPONSE from an order creation does
  // not prove that no order exists.
  if (call.method == QLatin1String("GET")) call.options.validatePayload = check;
  const QJsonObject data = co_await session.authenticatedJson(call.method, call.path, std::move(call.options));
  check(data);
  // A single member is returned bare, several as an object keyed by their names. The temporary
  // UTF-8 key lives until the full expression ends, long enough for the call.
  if (members.size() == 1) co_return repo_dataMember(*body, members.first().toUtf8().constData());
  ServiceJson out = ServiceJson::object();
  for (const QString& m : members) {
    const QByteArray key = m.toUtf8();
    out[key.constData()] = repo_dataMember(*body, key.constData());
  }
  co_return out;
}

// For fixed paths only. A path with an id in it is put together by the caller through
// repo_segment.
repo_Call repo_post(const char* path, QJsonObject body, HeaderList headers = {}) {
  repo_Call c{QStringLiteral("POST"), QString::fromLatin1(path), {}};
  c.options.data = std::move(body);
  c.options.extraHeaders = std::move(headers);
  return c;
}
repo_Call repo_get(QString path, QList<QPair<QString, QString>> query = {}) {
  repo_Call c{QStringLiteral("GET"), std::move(path), {}};
  c.options.queryParameters = std::move(query);
  return c;
}
// Gives page=1 and per_page=20; both invitation requests use it.
QList<QPair<QString, QString>> repo_firstPage() { return {{"page", "1"}, {"per_page", QString::number(kKalventoOrdersPerPage)}}; }
// One path segment: a slash or anything else of the path's syntax is encoded.
QString repo_segment(const QString& id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

// repo_argument("orderId", "订单编号不能为空") gives "Invalid repo_argument (orderId): 订单编号不能为空". Both
// values go into one arg call, so a percent sign in the message is not taken for a placeholder.
[[noreturn]] void repo_argument(const char* name, const char* message) {
  throw ArgumentError(QStringLiteral("Invalid repo_argument (%1): %2").arg(QLatin1String(name), QString::fromUtf8(message)));
}

// An amount that does not parse and one below a single cent get the same message: "0.01" is the
// least that passes, "0.00" is refused.
void repo_checkRechargeAmount(const QString& amount) {
  const std::optional<qint64> cents = kalventoMoneyCents(amount.toStdString());
  if (!cents || *cents < 1) repo_argument("amount", "充值金额格式不正确");
}

}  // namespace

// ---- remote ----

QCoro::Task<ServiceJson> ApiKalventoAccountRemote::fetchCatalog() {
  // The call and the member names move into repo_bearer's own frame; the session is held by
  // reference and must outlive the request. The other remote methods follow this pattern.
  QCoro::Task<ServiceJson> task = repo_bearer(session_, repo_get(QStringLiteral("/plans")), {"catalog"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::fetchPlanQuote(qint64 planId) {
  QCoro::Task<ServiceJson> task = repo_bearer(session_, repo_post("/order-quotes", {{"type", "plan_purchase"}, {"plan_id", planId}}), {"quote"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::createPlanOrder(QString expectedAmount, QString key, qint64 planId) {
  QJsonObject body{{"type", "plan_purchase"}, {"plan_id", planId}, {"expected_amount", expectedAmount}, {"auto_renew", false}};
  // toLatin1 changes nothing in a key that passed isKalventoIdempotencyKey; other text might not
  // survive it, and this layer does not check.
  QCoro::Task<ServiceJson> task = repo_bearer(session_, repo_post("/orders", std::move(body), {{"Idempotency-Key", key.toLatin1()}}), {"order"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::fetchRechargeQuote(QString amount) {
  QCoro::Task<ServiceJson> task = repo_bearer(session_, repo_post("/order-quotes", {{"type", "balance_recharge"}, {"amount", amount}}), {"quote"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::createRechargeOrder(QString amount, QString key) {
  QCoro::Task<ServiceJson> task = repo_bearer(session_, repo_post("/orders", {{"type", "balance_recharge"}, {"amount", amount}},
                                           {{"Idempotency-Key", key.toLatin1()}}),
                            {"order"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::fetchPaymentChannels() {
  // The message argument is what makes repo_bearer expect a list here instead of an object.
  QCoro::Task<ServiceJson> task = repo_bearer(session_, repo_get(QStringLiteral("/payment-channels")), {"payment_channels"}, "支付通道响应格式不正确");
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::createPaymentSession(QString channel, QString orderId) {
  // Built by hand because the id sits inside the path: "ab/cd" becomes
  // /orders/ab%2Fcd/payment-session, still one segment.
  repo_Call c{QStringLiteral("POST"), QStringLiteral("/orders/") + repo_segment(orderId) + QStringLiteral("/payment-session"), {}};
  c.options.data = QJsonObject{{"channel", channel}};
  QCoro::Task<ServiceJson> task = repo_bearer(session_, std::move(c), {"order", "payment_session"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::fetchOrder(QString orderId) {
  QCoro::Task<ServiceJson> task = repo_bearer(session_, repo_get(QStringLiteral("/orders/") + repo_segment(orderId)), {"order"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::fetchOrders(int page) {
  QCoro::Task<ServiceJson> task = repo_bearer(session_,
                            repo_get(QStringLiteral("/orders"), {{"page", QString::number(page)},
                                                            {"per_page", QString::number(kKalventoOrdersPerPage)}}),
                            {"orders"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::fetchTraffic() {
  QCoro::Task<ServiceJson> task = repo_bearer(session_, repo_get(QStringLiteral("/traffic")), {"traffic"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::fetchInvitations() {
  QCoro::Task<ServiceJson> task = repo_bearer(session_, repo_get(QStringLiteral("/invitations"), repo_firstPage()), {"invitations"});
  co_return co_await std::move(task);
}
QCoro::Task<ServiceJson> ApiKalventoAccountRemote::generateInvitation() {
  // The paging goes into the query although this is a POST, and no body is set; the answer is read
  // from the same member as in fetchInvitations.
  repo_Call c{QStringLiteral("POST"), QStringLiteral("/invitations/code"), {}};
  c.options.queryParameters = repo_firstPage();
  QCoro::Task<ServiceJson> task = repo_bearer(session_, std::move(c), {"invitations"});
  co_return co_await std::move(task);
}

// ---- repository ----

QCoro::Task<KalventoPlanCatalog> DefaultKalventoAccountRepository::getCatalog() {
  const ServiceJson j = co_await remote_->fetchCatalog();
  co_return KalventoPlanCatalog::fromJson(j);
}

QCoro::Task<KalventoPlanQuote> DefaultKalventoAccountRepository::getPlanQuote(qint64 planId) {
  // This is a coroutine, so the exception is kept in the task and surfaces when the caller awaits
  // it, not at the call itself.
  if (planId <= 0) repo_argument("planId", "套餐编号必须大于 0");
  const ServiceJson j = co_await remote_->fetchPlanQuote(planId);
  co_return KalventoPlanQuote::fromJson(j);
}

QCoro::Task<KalventoWritableOrder> DefaultKalventoAccountRepository::createPlanOrder(QString expectedAmount, qint64 planId,
                                                                                    std::optional<QString> key) {
  // The amount only has to parse; unlike a recharge it has no lower limit of one cent. A supplied
  // key is checked before it can become a header value.
  if (!kalventoMoneyCents(expectedAmount.toStdString()) || planId <= 0 || (key && !isKalventoIdempotencyKey(*key)))
    throw ArgumentError(QStringLiteral("套餐订单参数格式不正确"));
  // A caller that may have to repeat the order, even after a restart, must supply and keep its own
  // key; a key made here differs at the next call.
  const QString idempotencyKey = key ? *key : createKalventoIdempotencyKey();
  const ServiceJson j = co_await remote_->createPlanOrder(expectedAmount, idempotencyKey, planId);
  co_return KalventoWritableOrder::fromJson(j);
}

QCoro::Task<KalventoRechargeQuote> DefaultKalventoAccountRepository::getRechargeQuote(QString amount) {
  repo_checkRechargeAmount(amount);
  const ServiceJson j = co_await remote_->fetchRechargeQuote(amount);
  co_return KalventoRechargeQuote::fromJson(j);
}

QCoro::Task<KalventoWritableOrder> DefaultKalventoAccountRepository::createRechargeOrder(QString amount) {
  repo_checkRechargeAmount(amount);
  const ServiceJson j = co_await remote_->createRechargeOrder(amount, createKalventoIdempotencyKey());
  co_return KalventoWritableOrder::fromJson(j);
}

QCoro::Task<QList<KalventoPaymentChannel>> DefaultKalventoAccountRepository::getPaymentChannels() {
  const ServiceJson j = co_await remote_->fetchPaymentChannels();
  // The remote is an interface, so its answer is checked again. Without this, a null would loop
  // zero times and pass for an empty channel list.
  if (!j.is_array()) throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QStringLiteral("支付通道响应格式不正确"));
  QList<KalventoPaymentChannel> channels;
  channels.reserve(qsizetype(j.size()));
  for (const ServiceJson& e : j) channels.append(KalventoPaymentChannel::fromJson(e));
  co_return channels;
}

QCoro::Task<KalventoPaymentStart> DefaultKalventoAccountRepository::createPaymentSession(QString channel, QString orderId) {
  // An empty id would produce the path /orders//payment-session.
  if (!isKalventoPaymentChannelId(channel.toStdString()) || orderId.isEmpty())
    throw ArgumentError(QStringLiteral("支付会话参数格式不正确"));
  const ServiceJson j = co_await remote_->createPaymentSession(channel, orderId);
  // A null value standing for an absent member. Being static, it outlives the references that the
  // conditional expressions below bind to it.
  static const ServiceJson none;
  const auto order = j.is_object() ? j.find("order") : j.end();
  const auto session = j.is_object() ? j.find("payment_session") : j.end();
  KalventoPaymentStart start = KalventoPaymentStart::fromJson(order != j.end() ? *order : none,
                                                              session != j.end() ? *session : none);
  // Compared after decoding and after the POST, so the service may already hold the session that
  // is refused here.
  if (start.order.id != orderId || start.paymentSession.channel != channel)
    throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QStringLiteral("支付会话与请求不匹配"));
  co_return start;
}

QCoro::Task<KalventoWritableOrder> DefaultKalventoAccountRepository::getOrder(QString orderId) {
  if (orderId.isEmpty()) repo_argument("orderId", "订单编号不能为空");
  const ServiceJson j = co_await remote_->fetchOrder(orderId);
  co_return KalventoWritableOrder::fromJson(j);
}

QCoro::Task<KalventoOrderPage> DefaultKalventoAccountRepository::getOrders(int page) {
  // Only the lower bound is checked; a page past the end goes to the service.
  if (page < 1) throw ArgumentError(QStringLiteral("分页参数超出允许范围"));
  const ServiceJson j = co_await remote_->fetchOrders(page);
  co_return KalventoOrderPage::fromJson(j);
}

QCoro::Task<KalventoTrafficReport> DefaultKalventoAccountRepository::getTraffic() {
  const ServiceJson j = co_await remote_->fetchTraffic();
  co_return KalventoTrafficReport::fromJson(j);
}

QCoro::Task<KalventoInvitations> DefaultKalventoAccountRepository::getInvitations() {
  const ServiceJson j = co_await remote_->fetchInvitations();
  co_return KalventoInvitations::fromJson(j);
}

QCoro::Task<KalventoInvitations> DefaultKalventoAccountRepository::generateInvitation() {
  // Decodes to the same record as getInvitations, so the caller gets the list along with the new
  // code.
  const ServiceJson j = co_await remote_->generateInvitation();
  co_return KalventoInvitations::fromJson(j);
}

}  // namespace kalvento
