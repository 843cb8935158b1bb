/*
 * Keeps one recharge intent on disk and follows it to its end: the intent is read, the recharge
 * order polled, the account refreshed and, if a plan is attached, the plan bought. recover lets
 * callers with the same account and session share one flight, guarded settles that flight, and run
 * and buyPlan do the work. Since a co_await lets the session or the slot change, both are checked
 * again after the waits, and a mismatch ends the recovery without a result. A recovery clears the
 * slot once nothing is left for it to do; otherwise the intent stays for the next one.
 */
#include "service/pending_payment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

#include "service/account_repository.h"
#include "service/api_client.h"
#include "service/durable_file.h"

namespace kalvento {

namespace {

// Both length bounds are inclusive, and only ASCII letters and digits count, so a letter such as
// "é" is refused.
bool pendingKeyChars(const QString& s, int least, int most) {
  if (s.size() < least || s.size() > most) return false;
  for (QChar c : s) {
    const char16_t u = c.unicode();
    if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-'))
      return false;
  }
  return true;
}

// Money without leading zeros: ^(?:0|[1-9]\d*)\.\d{2}$.
bool pendingAmount(const QString& s) {
  // The extra test lets "0.50" pass and refuses "05.00", whose second character is not the dot.
  const std::string t = s.toStdString();
  if (!kalventoMoneyCents(t)) return false;
  return t[0] != '0' || t[1] == '.';
}

// A missing key and a value of another type both give nullopt. The length is passed on explicitly,
// so the text does not end at an embedded zero byte.
std::optional<QString> pendingText(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// A strict JSON integer, or 0 when there is none.
qint64 pendingId(const Json& o, const char* key) {
  // The callers refuse ids of 0 or less, so 0 can stand for a missing or malformed number.
  const auto it = o.find(key);
  if (it == o.end()) return 0;
  return kalventoJsonInteger(&*it, false).value_or(0);
}

// Null counts as absent because toJson writes null for plan fields that are not set.
bool pendingAbsent(const Json& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() || it->is_null();
}

QString isoUtc(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

// A null value is not an object, so fromJson turns broken text into "no intent", just as it does
// with the null of a cleared slot.
Json parseOrNull(const QByteArray& bytes) {
  try {
    return parseJson(std::string_view(bytes.constData(), size_t(bytes.size())));
  } catch (const nlohmann::json::exception&) {
    return Json();  // not JSON: no intent
  }
}

// Only the file name goes into the message, not the directory it lies in.
[[noreturn]] void fileError(const QString& what, const QString& path) {
  throw FileError(QStringLiteral("FILE_ERROR"), what + QFileInfo(path).fileName());
}

}  // namespace

// ---- the intent ----

std::optional<KalventoPendingPaymentIntent> KalventoPendingPaymentIntent::fromJson(const Json& json) {
  // All or nothing: one unusable field discards the whole intent, so the recovery never works with
  // a half-read one.
  if (!json.is_object()) return std::nullopt;
  KalventoPendingPaymentIntent i;
  const qint64 id = pendingId(json, "account_id");
  const std::optional<QString> order = pendingText(json, "recharge_order_id");
  const std::optional<QString> amount = pendingText(json, "recharge_amount");
  if (id <= 0 || !order || !pendingKeyChars(*order, 8, 128) || !amount || !pendingAmount(*amount))
    return std::nullopt;
  // Any value is read as text, then as an ISO-8601 date-time.
  const auto created = json.find("created_at");
  if (created == json.end()) return std::nullopt;
  const std::string createdText = created->is_string() ? created->get<std::string>() : created->dump();
  const std::optional<QDateTime> at = parseKalventoDateTime(createdText);
  if (!at) return std::nullopt;
  i.accountId = id;
  i.rechargeOrderId = *order;
  i.rechargeAmount = *amount;
  i.createdAt = at->toUTC();

  // One present plan field makes all three compulsory. A plan_id of 7 with a null plan_name is
  // refused, not read as a plain recharge.
  const bool noPlan = pendingAbsent(json, "plan_id") && pendingAbsent(json, "plan_name") &&
                      pendingAbsent(json, "plan_order_idempotency_key");
  if (!noPlan) {
    const qint64 planId = pendingId(json, "plan_id");
    const std::optional<QString> name = pendingText(json, "plan_name");
    const std::optional<QString> key = pendingText(json, "plan_order_idempotency_key");
    if (planId <= 0 || !name || name->trimmed().isEmpty() || !key || !pendingKeyChars(*key, 16, 128))
      return std::nullopt;
    i.planId = planId;
    i.planName = name;
    i.planOrderIdempotencyKey = key;
  }
  // An approved price makes sense only beside a plan, so without one the intent is refused.
  if (!pendingAbsent(json, "approved_amount")) {
    const std::optional<QString> approved = pendingText(json, "approved_amount");
    if (!approved || !kalventoMoneyCents(approved->toStdString()) || !i.hasPlan()) return std::nullopt;
    i.approvedAmount = approved;
  }
  return i;
}

// The three plan keys are written even when unset, as null, while approved_amount is left out.
// fromJson reads both forms as absent.
Json KalventoPendingPaymentIntent::toJson() const {
  Json j = Json::object();
  j["account_id"] = accountId;
  j["recharge_order_id"] = rechargeOrderId.toStdString();
  j["recharge_amount"] = rechargeAmount.toStdString();
  j["created_at"] = isoUtc(createdAt).toStdString();
  j["plan_id"] = planId ? Json(*planId) : Json();
  j["plan_name"] = planName ? Json(planName->toStdString()) : Json();
  j["plan_order_idempotency_key"] = planOrderIdempotencyKey ? Json(planOrderIdempotencyKey->toStdString()) : Json();
  if (approvedAmount) j["approved_amount"] = approvedAmount->toStdString();
  return j;
}

// Compares the serialised form, so every stored field counts. Creation times are compared in UTC
// to the millisecond, which is the precision the file keeps; an intent in memory thus still
// matches its copy read back from disk.
bool KalventoPendingPaymentIntent::matches(const KalventoPendingPaymentIntent& other) const {
  return toJson().dump() == other.toJson().dump();
}

// ---- the store ----

QString FileKalventoPendingPaymentStore::path() const {
  return QDir(support_).filePath(QStringLiteral("Kalvento/") + kFileName);
}

// Once the file exists it alone decides, even if it holds null or something unreadable; the
// preference entry is consulted only while there is no file. A file that exists but cannot be
// opened throws, so that a read failure is not mistaken for an empty slot.
std::optional<KalventoPendingPaymentIntent> FileKalventoPendingPaymentStore::readNow() {
  const QString file = path();
  const QFileInfo info(file);
  if (info.exists()) {
    if (info.size() > kMaxFileBytes) return std::nullopt;  // not one of ours
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) fileError(QStringLiteral("Cannot read "), file);
    // The bound on the read holds even if the file grew after its size was checked.
    return KalventoPendingPaymentIntent::fromJson(parseOrNull(f.read(kMaxFileBytes + 1)));
  }
  // Once, from the older preference entry; the entry itself stays.
  std::optional<KalventoPendingPaymentIntent> migrated;
  const QString prefs = QDir(support_).filePath(QStringLiteral("shared_preferences.json"));
  if (const std::optional<QByteArray> bytes = readFileBounded(prefs, 4 * 1024 * 1024)) {
    const Json doc = parseOrNull(*bytes);
    if (doc.is_object()) {
      // The entry is a JSON string whose text is itself JSON, hence the second parse. fromRawData
      // does not copy; the bytes belong to doc, which outlives the call.
      const auto entry = doc.find(kPreferenceKey);
      if (entry != doc.end() && entry->is_string()) {
        const std::string& text = entry->get_ref<const std::string&>();
        migrated = KalventoPendingPaymentIntent::fromJson(
            parseOrNull(QByteArray::fromRawData(text.data(), qsizetype(text.size()))));
      }
    }
  }
  // Runs even when nothing was found: the null it writes makes the file exist, and that is what
  // keeps the migration from running again.
  writeNow(migrated);
  return migrated;
}

// Replaces the slot as a whole. An empty intent is written as null and the file is not deleted,
// since a missing file would make the next readNow bring back the old preference entry.
void FileKalventoPendingPaymentStore::writeNow(const std::optional<KalventoPendingPaymentIntent>& intent) {
  const QString file = path();
  const QString dir = QFileInfo(file).absolutePath();
  if (!QDir().mkpath(dir)) fileError(QStringLiteral("Cannot create the folder of "), file);
  QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const Json j = intent ? intent->toJson() : Json();
  const QString next = file + QStringLiteral(".next");
  // The order matters: the new content is made durable before the rename, so a crash leaves either
  // the old file or the complete new one. The directory sync then makes the rename itself last.
  writeDurable(next, QByteArray::fromStdString(j.dump()));
  renameOrThrow(next, file);
  syncDirectory(dir);
}

QCoro::Task<std::optional<KalventoPendingPaymentIntent>> FileKalventoPendingPaymentStore::read() { co_return readNow(); }

QCoro::Task<void> FileKalventoPendingPaymentStore::write(std::optional<KalventoPendingPaymentIntent> intent) {
  writeNow(intent);
  co_return;
}

// There is no co_await between the read and the write, so no other task on the event loop can
// store a newer intent in between and have it wiped.
QCoro::Task<bool> FileKalventoPendingPaymentStore::clearIfMatches(KalventoPendingPaymentIntent expected) {
  const std::optional<KalventoPendingPaymentIntent> stored = readNow();
  if (!stored || !expected.matches(*stored)) co_return false;
  writeNow(std::nullopt);
  co_return true;
}

// ---- the recovery ----

QString kalventoPaymentOrderStatusLabel(const QString& status) {
  // A status missing from the table is shown as it came.
  static const QHash<QString, QString> labels = {
      {"pending_payment", "待支付"}, {"paid", "已支付，正在入账"}, {"fulfilling", "正在处理"}, {"completed", "已完成"},
      {"cancelled", "已取消"},      {"expired", "已过期"},          {"failed", "处理失败"}};
  return labels.value(status, status);
}

KalventoPendingPaymentRecoveryService::KalventoPendingPaymentRecoveryService(
    std::shared_ptr<KalventoAccountRepository> repository, std::shared_ptr<KalventoPendingPaymentStore> store,
    Operations operations, Scheduler& scheduler, std::vector<std::chrono::milliseconds> pollDelays)
    : repository_(std::move(repository)),
      store_(std::move(store)),
      ops_(std::move(operations)),
      scheduler_(scheduler),
      delays_(std::move(pollDelays)) {}

// An inactive account gives no generation and never matches. A changed generation means the same
// account has a new session, whose state an older recovery must not touch.
bool KalventoPendingPaymentRecoveryService::sameSession(qint64 accountId, quint64 generation) const {
  const std::optional<quint64> now = ops_.sessionFor(accountId);
  return now && *now == generation;
}

// The session is checked on both sides of the read because the read is awaited and the session may
// change during it.
QCoro::Task<bool> KalventoPendingPaymentRecoveryService::stillCurrent(qint64 accountId, quint64 generation,
                                                                     const KalventoPendingPaymentIntent& intent) {
  if (!sameSession(accountId, generation)) co_return false;
  const std::optional<KalventoPendingPaymentIntent> stored = co_await store_->read();
  if (!sameSession(accountId, generation)) co_return false;
  co_return stored && stored->matches(intent);
}

QCoro::Task<std::optional<KalventoPaymentRecoveryResult>> KalventoPendingPaymentRecoveryService::recover(
    qint64 accountId, std::optional<KalventoWritableOrder> completedOrder) {
  const std::optional<quint64> generation = ops_.sessionFor(accountId);
  if (!generation) co_return std::nullopt;
  // A call for another account or generation does not join; it starts its own flight, which takes
  // over inFlight_.
  if (inFlight_ && inFlight_->accountId == accountId && inFlight_->generation == *generation) {
    // The local pointer keeps the flight alive after guarded has reset inFlight_. The joiner
    // receives the same result or the same exception, and its own completedOrder is not used.
    std::shared_ptr<Flight<Result>> joined = inFlight_->flight;
    Result shared = co_await Flight<Result>::wait(joined);
    co_return shared;
  }
  Result r = co_await guarded(accountId, *generation, std::move(completedOrder));
  co_return r;
}

QCoro::Task<KalventoPendingPaymentRecoveryService::Result> KalventoPendingPaymentRecoveryService::guarded(
    qint64 accountId, quint64 generation, std::optional<KalventoWritableOrder> completed) {
  // The flight is registered before run is awaited, so a call arriving during the first suspension
  // finds it and joins.
  auto flight = std::make_shared<Flight<Result>>();
  inFlight_ = InFlight{accountId, generation, flight};
  try {
    Result r = co_await run(accountId, generation, std::move(completed));
    flight->complete(std::move(r));
  } catch (...) {
    // After a change of session the failure belongs to nobody.
    if (sameSession(accountId, generation)) flight->fail(std::current_exception());
    else flight->complete(std::nullopt);
  }
  // Another session may have put its own flight here meanwhile, and that one must stay registered.
  if (inFlight_ && inFlight_->flight == flight) inFlight_.reset();
  // The starter takes its outcome from the flight like the joiners do, so a stored failure is
  // thrown here as well.
  Result r = co_await Flight<Result>::wait(flight);
  co_return r;
}

QCoro::Task<KalventoPendingPaymentRecoveryService::Result> KalventoPendingPaymentRecoveryService::run(
    qint64 accountId, quint64 generation, std::optional<KalventoWritableOrder> completed) {
  // The intent read here is the reference for the whole run: every later stillCurrent compares the
  // slot with this copy.
  const std::optional<KalventoPendingPaymentIntent> stored = co_await store_->read();
  if (!sameSession(accountId, generation) || !stored || stored->accountId != accountId) co_return std::nullopt;
  const KalventoPendingPaymentIntent intent = *stored;

  std::optional<KalventoWritableOrder> order;
  // An order handed in by the caller spares the polling, but only if it is the recharge this
  // intent names.
  if (completed && completed->id == intent.rechargeOrderId) {
    order = completed;
  } else {
    // With the default delays of 0, 2, 5 and 10 seconds the order is asked for at about 0, 2, 7
    // and 17 seconds, plus the time of the requests. The loop ends early as soon as the order is
    // no longer pending.
    for (const std::chrono::milliseconds delay : delays_) {
      if (delay.count() > 0) {
        SleepFor pause(scheduler_, delay);
        co_await pause;
      }
      // Checked after the pause so that no request goes out for an outdated session, and after the
      // request so that its answer is not used for one.
      if (!co_await stillCurrent(accountId, generation, intent)) co_return std::nullopt;
      order = co_await repository_->getOrder(intent.rechargeOrderId);
      if (!co_await stillCurrent(accountId, generation, intent)) co_return std::nullopt;
      if (order->isCompleted() || !order->isPending()) break;
    }
  }
  if (!co_await stillCurrent(accountId, generation, intent)) co_return std::nullopt;
  if (ops_.invalidateOrders) ops_.invalidateOrders();

  const QString status = order->status;
  if (order->isCompleted()) {
    bool refreshed = false;
    // A failed refresh does not undo the payment, so an exception is treated like a false reply
    // and the recovery goes on.
    try {
      refreshed = co_await ops_.refreshAccount();
    } catch (...) {
      refreshed = false;
    }
    if (!co_await stillCurrent(accountId, generation, intent)) co_return std::nullopt;
    // The intent stays in the slot and the result is unresolved, so a later recovery repeats the
    // refresh and, where there is one, the plan purchase.
    if (!refreshed)
      co_return KalventoPaymentRecoveryResult{status, QStringLiteral("充值已到账，但账户信息刷新失败，请联网后再次检查支付结果"),
                                              false, intent};
    if (!intent.hasPlan()) {
      // A false reply means that the slot changed since the last check; the outcome then no longer
      // concerns the stored intent and is not reported.
      const bool cleared = co_await store_->clearIfMatches(intent);
      if (!cleared || !sameSession(accountId, generation)) co_return std::nullopt;
      co_return KalventoPaymentRecoveryResult{status, QStringLiteral("充值已到账，账户余额已自动刷新"), true, std::nullopt};
    }
    Result bought = co_await buyPlan(intent, accountId, generation);
    co_return bought;
  }
  // Still pending after the last poll: there is no message, and the intent is kept for the next
  // recovery.
  if (order->isPending()) co_return KalventoPaymentRecoveryResult{status, std::nullopt, false, intent};
  // Neither completed nor pending: the recharge has ended without credit, so the intent is dropped
  // and the user is told the status.
  const bool cleared = co_await store_->clearIfMatches(intent);
  if (!cleared || !sameSession(accountId, generation)) co_return std::nullopt;
  co_return KalventoPaymentRecoveryResult{status, QStringLiteral("订单状态：") + kalventoPaymentOrderStatusLabel(status),
                                          true, std::nullopt};
}

// Called once the recharge is credited and the account refreshed, and only for an intent with a
// plan, which is why planId can be dereferenced. Every outcome that leaves something to do keeps
// the intent, and the next recovery comes through here again from the quote on.
QCoro::Task<KalventoPendingPaymentRecoveryService::Result> KalventoPendingPaymentRecoveryService::buyPlan(
    KalventoPendingPaymentIntent intent, qint64 accountId, quint64 generation) {
  const QString planName = intent.planName.value_or(QStringLiteral("套餐"));
  std::exception_ptr failure;
  try {
    const KalventoPlanQuote quote = co_await repository_->getPlanQuote(*intent.planId);
    if (!co_await stillCurrent(accountId, generation, intent)) co_return std::nullopt;
    // The plan is bought only at the price the user agreed to; a changed
    // price leaves the money in the balance and the choice to the user.
    if (intent.approvedAmount && kalventoMoneyCents(quote.amount.amount.toStdString()) !=
                                     kalventoMoneyCents(intent.approvedAmount->toStdString()))
      co_return KalventoPaymentRecoveryResult{
          QStringLiteral("completed"),
          QStringLiteral("充值已到账，但%1价格已变为 %2 元，未自动购买，余额已保留").arg(planName, quote.amount.amount),
          false, intent};
    // The key comes from the stored intent and not from this attempt, so a repeat after a lost
    // reply or a failed synchronisation refers to the same plan order and does not buy a second
    // one.
    const KalventoWritableOrder order =
        co_await repository_->createPlanOrder(quote.amount.amount, *intent.planId, intent.planOrderIdempotencyKey);
    if (!co_await stillCurrent(accountId, generation, intent)) co_return std::nullopt;
    if (ops_.invalidateOrders) ops_.invalidateOrders();
    if (ops_.invalidateCatalog) ops_.invalidateCatalog();
    bool refreshed = false, synced = false;
    // The order exists by now, so an error in either refresh must not reach the outer catch, which
    // reports a failed purchase. The flags simply stay false, and the line is synchronised even if
    // the account refresh failed.
    try {
      refreshed = co_await ops_.refreshAccount();
    } catch (...) {
    }
    if (!co_await stillCurrent(accountId, generation, intent)) co_return std::nullopt;
    try {
      synced = co_await ops_.synchroniseLine();
    } catch (...) {
    }
    if (!co_await stillCurrent(accountId, generation, intent)) co_return std::nullopt;
    // Names what is missing: with the account refreshed but the line not synchronised, part is
    // "订阅信息". An order that is not completed skips this branch, and its message sends the user to
    // the order list instead.
    if (order.isCompleted() && (!refreshed || !synced)) {
      const QString part = !refreshed && !synced ? QStringLiteral("账户和订阅信息")
                           : !refreshed          ? QStringLiteral("账户信息")
                                                 : QStringLiteral("订阅信息");
      co_return KalventoPaymentRecoveryResult{
          order.status, QStringLiteral("套餐已购买成功，但") + part + QStringLiteral("同步失败，请联网后再次检查支付结果"), false,
          intent};
    }
    const bool cleared = co_await store_->clearIfMatches(intent);
    if (!cleared || !sameSession(accountId, generation)) co_return std::nullopt;
    const QString message = order.isCompleted()
                                ? planName + QStringLiteral("购买成功，账户与订阅已自动同步")
                                : QStringLiteral("充值已到账，套餐订单已创建，请在“我的订单”中查看状态");
    co_return KalventoPaymentRecoveryResult{order.status, message, true, std::nullopt};
  } catch (...) {
    // Only stored here, because C++ does not allow co_await inside a catch handler and the check
    // below has to wait for the store.
    failure = std::current_exception();
  }
  if (!co_await stillCurrent(accountId, generation, intent)) co_return std::nullopt;
  if (ops_.reportFailure) ops_.reportFailure(failure);
  QString message = QStringLiteral("充值已到账，但套餐自动购买失败，余额已保留");
  // Rethrown to choose the text by type: an API error adds its own message or, for an unavailable
  // payment method, says that the balance is still too low. Any other exception keeps the general
  // text.
  try {
    std::rethrow_exception(failure);
  } catch (const KalventoApiException& e) {
    message = e.code() == QLatin1String("PAYMENT_METHOD_UNAVAILABLE")
                  ? QStringLiteral("充值已到账，但当前余额仍不足，款项已保留在账户余额中")
                  : QStringLiteral("充值已到账，但套餐自动购买失败：") + e.message() + QStringLiteral("，余额已保留");
  } catch (...) {
  }
  // The status is that of the recharge, which did complete. The result is unresolved and carries
  // the intent, so the purchase can be tried again.
  co_return KalventoPaymentRecoveryResult{QStringLiteral("completed"), message, false, intent};
}

}  // namespace kalvento
