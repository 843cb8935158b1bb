/*
 * Reads the first page of announcements, decodes it strictly and hands it to the state layer.
 * loadAnnouncements asks the repository, which asks the remote, which reads through the session
 * and returns raw JSON for the two fromJson functions to check field by field. A failed check
 * counts as a failed read, so the repository may answer it with the last good page it holds. A
 * failure that leaves the repository is shown to the auth controller before the value fails with
 * it.
 */
#include "service/announcements.h"

#include <QJsonObject>
#include <nlohmann/json.hpp>

#include "service/account_records.h"
#include "service/api_client.h"
#include "service/auth_controller.h"
#include "service/reload_cells.h"
#include "service/session.h"

namespace kalvento {

namespace {

constexpr int ann_kMaxTitle = 80;
constexpr int ann_kMaxBody = 20'000;

[[noreturn]] void ann_invalid() {
  throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QStringLiteral("公告响应格式不正确"));
}

// Null means the key is absent, which is different from a key that holds JSON null. The pointer
// leads into o and is valid no longer than o is.
const ServiceJson* ann_member(const ServiceJson& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A strict JSON integer: a real, even 1.0, is refused.
std::optional<qint64> ann_strictInt(const ServiceJson* v) { return kalventoJsonInteger(v, false); }

// The caller must have checked is_string(): get_ref throws nlohmann's own type error otherwise,
// which the handlers for KalventoApiException would not catch.
QString ann_text(const ServiceJson& v) {
  const std::string& s = v.get_ref<const std::string&>();
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

}  // namespace

KalventoAnnouncement KalventoAnnouncement::fromJson(const ServiceJson& json) {
  if (!json.is_object()) ann_invalid();
  const std::optional<qint64> id = ann_strictInt(ann_member(json, "id"));
  const ServiceJson* title = ann_member(json, "title");
  const ServiceJson* body = ann_member(json, "body");
  if (!id || *id <= 0 || !title || !title->is_string() || !body || !body->is_string()) ann_invalid();
  KalventoAnnouncement a;
  a.id = *id;
  a.title = ann_text(*title).trimmed();
  // The size is counted in UTF-16 units after trimming: 80 Latin letters pass, while 41 emoji
  // outside the basic plane make 82 units and fail.
  if (a.title.isEmpty() || a.title.size() > ann_kMaxTitle) ann_invalid();
  const QString received = ann_text(*body);
  // Measured before trimming, so 20'000 letters followed by one space are refused.
  if (received.size() > ann_kMaxBody) ann_invalid();
  a.body = received.trimmed();
  const ServiceJson* published = ann_member(json, "published_at");
  // A missing or null date leaves publishedAt empty; a value of another type, or text that does
  // not parse, fails the whole announcement.
  if (published && !published->is_null()) {
    if (!published->is_string()) ann_invalid();
    const std::optional<QDateTime> at = parseKalventoDateTime(published->get_ref<const std::string&>());
    if (!at) ann_invalid();
    a.publishedAt = at->toLocalTime();
  }
  return a;
}

KalventoAnnouncementPage KalventoAnnouncementPage::fromJson(const ServiceJson& json) {
  if (!json.is_object()) ann_invalid();
  const ServiceJson* items = ann_member(json, "items");
  const ServiceJson* pagination = ann_member(json, "pagination");
  if (!items || !items->is_array() || !pagination || !pagination->is_object()) ann_invalid();
  KalventoAnnouncementPage p;
  const std::optional<qint64> page = ann_strictInt(ann_member(*pagination, "page"));
  const std::optional<qint64> perPage = ann_strictInt(ann_member(*pagination, "per_page"));
  const std::optional<qint64> total = ann_strictInt(ann_member(*pagination, "total"));
  const ServiceJson* hasMore = ann_member(*pagination, "has_more");
  if (!page || *page <= 0 || !perPage || *perPage < 1 || *perPage > 50 || !total || *total < 0 || !hasMore ||
      !hasMore->is_boolean())
    ann_invalid();
  p.items.reserve(qsizetype(items->size()));
  // One bad entry throws out of the loop and fails the page, so a page is not shown with entries
  // silently missing.
  for (const ServiceJson& e : *items) p.items.append(KalventoAnnouncement::fromJson(e));
  p.page = *page;
  p.perPage = *perPage;
  p.total = *total;
  p.hasMore = hasMore->get<bool>();
  return p;
}

KalventoAnnouncementPage KalventoAnnouncementPage::asCached() const {
  KalventoAnnouncementPage copy = *this;
  copy.cached = true;
  return copy;
}

QCoro::Task<ServiceJson> ApiKalventoAnnouncementRemote::fetchAnnouncements() {
  auto body = std::make_shared<QByteArray>();
  KalventoApiClient::SendOptions o;
  o.queryParameters = {{"page", "1"}, {"per_page", QString::number(kKalventoAnnouncementsPerPage)}};
  // Run by sendJson before it accepts a GET answer, so an answer without this map can send the
  // request on to the next root.
  o.validatePayload = [](const QJsonObject& d) { KalventoApiClient::requiredMap(d, QStringLiteral("announcements")); };
  o.onBody = [body](const QByteArray& b) { *body = b; };
  const QJsonObject data = co_await session_.authenticatedJson(QStringLiteral("GET"), QStringLiteral("/announcements"), o);
  KalventoApiClient::requiredMap(data, QStringLiteral("announcements"));
  ServiceJson doc;
  try {
    // Parsed again from the raw bytes, so that ann_strictInt sees each number as it was written.
    // An empty buffer fails to parse and ends as INVALID_RESPONSE.
    doc = ServiceJson::parse(std::string_view(body->constData(), size_t(body->size())));
  } catch (const nlohmann::json::exception&) {
    throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QStringLiteral("服务器响应格式不正确"));
  }
  co_return doc.at("data").at("announcements");
}

QCoro::Task<KalventoAnnouncementPage> DefaultKalventoAnnouncementRepository::getPage() {
  std::optional<KalventoApiException> failure;
  try {
    const ServiceJson j = co_await remote_->fetchAnnouncements();
    KalventoAnnouncementPage page = KalventoAnnouncementPage::fromJson(j);
    // Stored only once decoding has succeeded, and with cached still false; asCached marks a copy.
    last_ = page;
    co_return page;
  } catch (const KalventoApiException& e) {
    failure = e;
  }
  // A session that is gone or an account that is disabled is never hidden
  // behind the cache: the auth controller must see it.
  if (failure->isSessionInvalid() || failure->isAccountDisabled() || !last_) throw *failure;
  co_return last_->asCached();
}

namespace state {

std::shared_ptr<KalventoAnnouncementRepository> buildAnnouncementRepository(cells::Ref& ref) {
  std::shared_ptr<KalventoAnnouncementRemote> remote = ref.watch(kalventoAnnouncementRemoteProvider);
  if (!remote) return nullptr;
  // A new repository starts with an empty last_, so a page kept under the previous remote is not
  // carried over.
  return std::make_shared<DefaultKalventoAnnouncementRepository>(std::move(remote));
}

QCoro::Task<KalventoAnnouncementPage> loadAnnouncements(cells::Ref& ref) {
  ref.watch(kalventoReloadTickProvider(QStringLiteral("kalventoAnnouncementsProvider")));
  std::shared_ptr<KalventoAnnouncementRepository> repository = ref.watch(kalventoAnnouncementRepositoryProvider);
  // Taken before the co_await, so nothing after the suspension needs ref.
  std::shared_ptr<KalventoAuthController> auth = ref.notifier(kalventoAuthControllerProvider);
  if (!repository) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("No account service"));
  std::optional<KalventoApiException> failure;
  try {
    KalventoAnnouncementPage page = co_await repository->getPage();
    co_return page;
  } catch (const KalventoApiException& e) {
    failure = e;
  }
  if (auth) auth->handleProtectedResourceFailure(*failure);
  throw *failure;
}

void invalidateKalventoAnnouncements(cells::Container& c) {
  // The name must equal the one loadAnnouncements watches, or the reload would not reach it.
  invalidateKalventoValue(c, QStringLiteral("kalventoAnnouncementsProvider"));
}

}  // namespace state

}  // namespace kalvento
