/*
 * Installs profile documents: Update fetches one over HTTP and ends in Save, which lets the core
 * judge a temporary copy before the profile's file is touched, so downloaded bytes and bytes
 * handed to saveFile pass the same check. Both are free coroutines that hold their arguments by
 * value, while the members pack a Deps and start them. Failures reach the caller as exceptions
 * through the awaited task.
 */
#include "state/profile_files.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUrl>

#include "common/file_ext.h"
#include "common/formatting.h"

namespace kalvento {

namespace {

// Copies of what the operations use, so they run on when the ProfileFiles
// that started them is gone.
struct Deps {
  std::shared_ptr<CoreController> core;
  // Not owned: the Request must outlive the operation, unlike the core, which the shared pointer
  // keeps alive.
  Request* request;
  AppPath paths;
};

QString FileOf(const AppPath& paths, const Profile& profile, bool create) {
  const QString path = paths.getProfilePath(profile.id);
  // Reached only when nothing exists at the path, so create does not empty a document already
  // there.
  if (create && !QFileInfo::exists(path)) FileExt::safeWriteAsBytes(path, QByteArray());
  return path;
}

QCoro::Task<Profile> Save(Deps d, Profile profile, QByteArray bytes) {
  const QString temp = d.paths.tempFilePath();
  FileExt::safeWriteAsBytes(temp, bytes);
  QString refusal;
  try {
    // Thrown inside the try, so a null core also gets the temporary file deleted.
    if (!d.core) throw AppError(QString::fromLatin1(kCoreNoAnswer), QStringLiteral("The core is not connected"));
    QCoro::Task<QString> check = d.core->validateConfig(temp);
    refusal = co_await std::move(check);
  } catch (...) {
    FileExt::safeDelete(temp);
    throw;
  }
  // An empty answer is acceptance; other text is the core's message and becomes the error's.
  if (!refusal.isEmpty()) {
    FileExt::safeDelete(temp);
    throw AppError(QStringLiteral("INVALID_CONFIG"), refusal);
  }
  try {
    FileExt::safeCopy(temp, FileOf(d.paths, profile, false));
  } catch (...) {
    FileExt::safeDelete(temp);
    throw;
  }
  FileExt::safeDelete(temp);
  profile.lastUpdateDate = QDateTime::currentDateTime();
  co_return profile;
}

QCoro::Task<Profile> Update(Deps d, Profile profile) {
  // Only the web is fetched: a file: or other scheme would read local files.
  const QUrl url(profile.url);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty())
    throw AppError(QStringLiteral("INVALID_URL"), QStringLiteral("Only http and https URLs can be downloaded"));
  QCoro::Task<HttpResponse> fetch = d.request->getFileResponseForUrl(profile.url);
  const HttpResponse response = co_await std::move(fetch);
  std::optional<QString> served;
  try {
    served = response.fileName();
  } catch (const ArgumentError&) {
    // A malformed name is no name; the document itself is still good.
  }
  profile.label = StringExtension::takeFirstValid(profile.label, {served, QString::number(profile.id)});
  const std::optional<QByteArray> info = response.header("subscription-userinfo");
  profile.subscriptionInfo =
      SubscriptionInfo::formHString(info ? std::optional<QString>(QString::fromUtf8(*info)) : std::nullopt);
  // The label and figures are already in the record, so Save has just lastUpdateDate to add.
  QCoro::Task<Profile> save = Save(d, std::move(profile), response.body);
  co_return co_await std::move(save);
}

}  // namespace

ProfileFiles::ProfileFiles(std::shared_ptr<CoreController> core, Request& request, AppPath paths)
    : core_(std::move(core)), request_(&request), paths_(std::move(paths)) {}

QString ProfileFiles::file(const Profile& profile, bool create) const { return FileOf(paths_, profile, create); }

QCoro::Task<Profile> ProfileFiles::update(Profile profile) const {
  return Update(Deps{core_, request_, paths_}, std::move(profile));
}

QCoro::Task<Profile> ProfileFiles::saveFile(Profile profile, QByteArray bytes) const {
  return Save(Deps{core_, request_, paths_}, std::move(profile), std::move(bytes));
}

QCoro::Task<std::optional<Profile>> ProfileFiles::checkAndUpdateAndCopy(Profile profile) const {
  const bool missing = !QFileInfo::exists(FileOf(paths_, profile, false));
  // Only existence counts, so an empty file made by file() also ends here without a download.
  if (!missing || profile.url.isEmpty()) co_return std::nullopt;
  // A QCoro task starts at once, so the members are read before the first suspension and not after
  // it.
  QCoro::Task<Profile> updated = Update(Deps{core_, request_, paths_}, std::move(profile));
  co_return co_await std::move(updated);
}

}  // namespace kalvento
