#pragma once

// The service's announcements: the first page, decoded strictly, and the
// last page received kept so that a passing failure still shows it, marked
// as cached. A failure of the session itself is never masked by the cache.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "models/record.h"
#include "service/account_records.h"
#include "state/app_state.h"
#include "state/cells.h"

namespace kalvento {

class KalventoSession;

struct KalventoAnnouncement {
  qint64 id = 0;
  QString title;  // trimmed, 1 to 80 characters
  QString body;   // trimmed
  std::optional<QDateTime> publishedAt;  // local time

  // Throws KalventoApiException INVALID_RESPONSE "公告响应格式不正确".
  static KalventoAnnouncement fromJson(const ServiceJson& json);
  bool operator==(const KalventoAnnouncement&) const = default;
};

struct KalventoAnnouncementPage {
  QList<KalventoAnnouncement> items;
  qint64 page = 1;
  qint64 perPage = 20;
  qint64 total = 0;
  bool hasMore = false;
  bool cached = false;  // served from the last page received

  static KalventoAnnouncementPage fromJson(const ServiceJson& json);
  KalventoAnnouncementPage asCached() const;
  bool operator==(const KalventoAnnouncementPage&) const = default;
};

inline constexpr int kKalventoAnnouncementsPerPage = 20;

// The raw read: the data member "announcements" of the first page.
class KalventoAnnouncementRemote {
 public:
  virtual ~KalventoAnnouncementRemote() = default;
  virtual QCoro::Task<ServiceJson> fetchAnnouncements() = 0;
};

class ApiKalventoAnnouncementRemote : public KalventoAnnouncementRemote {
 public:
  explicit ApiKalventoAnnouncementRemote(KalventoSession& session) : session_(session) {}
  QCoro::Task<ServiceJson> fetchAnnouncements() override;

 private:
  KalventoSession& session_;
};

class KalventoAnnouncementRepository {
 public:
  virtual ~KalventoAnnouncementRepository() = default;
  // Always the first page.
  virtual QCoro::Task<KalventoAnnouncementPage> getPage() = 0;
};

class DefaultKalventoAnnouncementRepository : public KalventoAnnouncementRepository {
 public:
  explicit DefaultKalventoAnnouncementRepository(std::shared_ptr<KalventoAnnouncementRemote> remote)
      : remote_(std::move(remote)) {}
  QCoro::Task<KalventoAnnouncementPage> getPage() override;

 private:
  std::shared_ptr<KalventoAnnouncementRemote> remote_;
  std::optional<KalventoAnnouncementPage> last_;
};

namespace state {
// Filled by the layer that builds the session; rebuilt with it.
inline const NotifierCell<Slot<std::shared_ptr<KalventoAnnouncementRemote>>> kalventoAnnouncementRemoteProvider(
    "kalventoAnnouncementRemoteProvider");
std::shared_ptr<KalventoAnnouncementRepository> buildAnnouncementRepository(cells::Ref& ref);
inline const cells::DerivedCell<std::shared_ptr<KalventoAnnouncementRepository>>
    kalventoAnnouncementRepositoryProvider("kalventoAnnouncementRepositoryProvider", cells::Lifetime::keepAlive,
                                           buildAnnouncementRepository);
// The first page; a KalventoApiException goes to the auth controller's
// protected-resource handling before the value fails with it. A screen
// reloads it with invalidateKalventoAnnouncements.
QCoro::Task<KalventoAnnouncementPage> loadAnnouncements(cells::Ref& ref);
inline const cells::FutureCell<KalventoAnnouncementPage> kalventoAnnouncementsProvider(
    "kalventoAnnouncementsProvider", cells::Lifetime::autoDispose, loadAnnouncements);
void invalidateKalventoAnnouncements(cells::Container& container);
}  // namespace state

}  // namespace kalvento
