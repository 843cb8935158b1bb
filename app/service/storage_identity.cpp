/*
 * Checks the app's identity and storage places before it goes on, throwing at the first mismatch.
 * The free functions hold the rules for names and paths. The verifier applies them in a fixed
 * order: core digest, package and directories, profile files, then the report if one was asked
 * for. Paths are compared as cleaned text, so nothing needs to exist on disk for them to match.
 * The core's digest can be read ahead on a worker; the asynchronous check takes that reading over
 * and leaves none behind for the next.
 */
#include "service/storage_identity.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <unistd.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "common/app_error.h"
#include "common/app_path.h"
#include "common/single_instance.h"
#include "service/deployment.h"

namespace kalvento {

namespace {

// An unset HOME gives nullopt and an empty one gives ""; normalised() later refuses the empty one,
// so both end as a failed check.
std::optional<QString> environmentHome() {
  if (!qEnvironmentVariableIsSet("HOME")) return std::nullopt;
  return qEnvironmentVariable("HOME");
}

// POSIX paths as the check compares them: absolute only, normalised.
std::optional<QString> normalised(const QString& path) {
  // cleanPath() would leave a relative path relative, so it is refused first: "home/ada" gives
  // nullopt, while "/home//ada/" gives "/home/ada".
  if (!path.startsWith(QLatin1Char('/'))) return std::nullopt;
  return QDir::cleanPath(path);
}

// Two relative paths never match, not even identical ones, because neither has a normalised form.
bool samePath(const QString& a, const QString& b) {
  const auto x = normalised(a), y = normalised(b);
  return x && y && *x == *y;
}

AppError stateError(const char* message) { return AppError(QStringLiteral("STATE_ERROR"), QString::fromLatin1(message)); }

}  // namespace

bool isMacosDivid1PackageIdentity(const PackageInfo& package) {
  return package.packageName == QLatin1String(kFormalDivid1BundleId) &&
         (package.appName == QLatin1String("Tellurio") || package.appName == QLatin1String("Tellurio-Kalvento"));
}

bool isFormalDivid1Storage(const QString& supportPath, const QString& cachePath, const std::optional<QString>& home) {
  // The test on normalised() also guards the dereference on the next line.
  if (!home || !normalised(*home)) return false;
  const QString root = *normalised(*home);
  const QString id = QString::fromLatin1(kFormalDivid1BundleId);
  return samePath(supportPath, root + QStringLiteral("/.local/share/") + id) &&
         samePath(cachePath, root + QStringLiteral("/.cache/") + id);
}

bool isFormalDivid1ProfileStorage(const QString& supportPath, const QString& configPath, const QString& databasePath,
                                  const QString& profilesPath) {
  // Cleaning first drops a trailing slash; otherwise the last section would be empty and
  // "/x/<bundle id>/" would be refused. Only that last component is checked here, as HOME is the
  // concern of isFormalDivid1Storage().
  const std::optional<QString> support = normalised(supportPath);
  if (!support || support->section(QLatin1Char('/'), -1) != QLatin1String(kFormalDivid1BundleId)) return false;
  return samePath(configPath, *support + QStringLiteral("/config.yaml")) &&
         samePath(databasePath, *support + QStringLiteral("/database.sqlite")) &&
         samePath(profilesPath, *support + QStringLiteral("/profiles"));
}

bool isCurrentFormalDivid1Identity(const PackageInfo& package, const QString& supportPath, const QString& cachePath) {
  return isMacosDivid1PackageIdentity(package) && isFormalDivid1Storage(supportPath, cachePath, environmentHome());
}

// Qt honours XDG_DATA_HOME here, while isFormalDivid1Storage() builds its path from HOME alone. A
// data home moved elsewhere therefore fails the check.
QString platformSupportDirectory() {
  return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)) + QLatin1Char('/') +
         QString::fromLatin1(kFormalDivid1BundleId);
}

QString platformCacheDirectory() {
  return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)) + QLatin1Char('/') +
         QString::fromLatin1(kFormalDivid1BundleId);
}

FormalDivid1StorageVerifier::FormalDivid1StorageVerifier(Options options) : o_(std::move(options)) {}

void FormalDivid1StorageVerifier::startReadingCore() {
  // A future that is still held means a reading is under way or finished and not yet used, so a
  // repeated call starts no second one. The lambda copies the path and so does not depend on this
  // object's lifetime.
  if (coreDigest_.isValid()) return;
  coreDigest_ = QtConcurrent::run([path = o_.corePath] { return fileSha256(path); });
}

QCoro::Task<void> FormalDivid1StorageVerifier::verifyFormalDivid1Storage(bool isolationCheck) {
  startReadingCore();
  // The member is emptied before the coroutine suspends, so a later check reads the file anew
  // instead of reusing an old digest.
  const QFuture<std::optional<QString>> reading = std::exchange(coreDigest_, {});
  const std::optional<QString> digest = co_await reading;
  verify(isolationCheck, digest);
}

// Reads the core on the calling thread and leaves any reading started earlier untouched.
void FormalDivid1StorageVerifier::verify(bool isolationCheck) { verify(isolationCheck, fileSha256(o_.corePath)); }

void FormalDivid1StorageVerifier::verify(bool isolationCheck, const std::optional<QString>& digest) {
  // 1. The core: a missing or unreadable file fails like a wrong one.
  const auto compatible = o_.coreCompatible ? o_.coreCompatible
                                            : std::function<bool(const QString&)>(
                                                  [](const QString& d) { return isCoreBuildCompatible(d); });
  // A missing digest ends the condition early, so the comparer is never called without one.
  if (!digest || !compatible(*digest))
    throw stateError("Core build identity missing or mismatched; rebuild with the platform formal build script.");

  // 2. Identity and the two directories.
  const QString support = o_.supportPath.isEmpty() ? platformSupportDirectory() : o_.supportPath;
  const QString cache = o_.cachePath.isEmpty() ? platformCacheDirectory() : o_.cachePath;
  // Options::home counts only with homeFromEnvironment off; nullopt then stands for an unset HOME.
  const std::optional<QString> home = o_.homeFromEnvironment ? environmentHome() : o_.home;
  if (!isMacosDivid1PackageIdentity(o_.package) || !isFormalDivid1Storage(support, cache, home))
    throw stateError("Test storage identity mismatch; initialization stopped.");

  // 3. The app's own files in the support directory.
  const bool own = o_.databasePath.isEmpty() && o_.profilesPath.isEmpty() && o_.configPath.isEmpty();
  // The process's paths are used only if all three options are empty. Setting just one leaves the
  // others empty, and an empty path fails the check below.
  const QString database = own ? appPath().databasePath() : o_.databasePath;
  const QString profiles = own ? appPath().profilesPath() : o_.profilesPath;
  const QString config = own ? appPath().configFilePath() : o_.configPath;
  if (!isFormalDivid1ProfileStorage(support, config, database, profiles))
    throw stateError("Profile storage identity mismatch; initialization stopped.");

  if (!isolationCheck) return;
  // 4. Written only after every check passed: the flags are constants.
  nlohmann::ordered_json report;
  // ordered_json keeps the order of these assignments; nlohmann's plain json would sort the keys.
  report["storage_isolated"] = true;
  report["profile_storage_isolated"] = true;
  report["core_build_verified"] = true;
  report["helper_compatible"] = false;
  report["platform"] = "linux";
  report["bundle_id"] = o_.package.packageName.toStdString();
  report["support_path"] = support.toStdString();
  report["cache_path"] = cache.toStdString();
  report["tun_service_verified"] = false;
  report["product_name"] = o_.package.appName.toStdString();
  report["api_fallback_root"] =
      (o_.apiFallbackRoot.isEmpty() ? builtInDeployment().apiFallbackRoot : o_.apiFallbackRoot).toStdString();
  report["remote_config_enabled"] = true;
  report["site_requests_made"] = false;
  const QByteArray bytes = QByteArray::fromStdString(report.dump(2)) + '\n';
  // mkpath() also succeeds when the directory is already there.
  if (!QDir().mkpath(cache)) throw stateError("Cannot create the cache directory for the isolation report.");
  QFile f(cache + QLatin1Char('/') + QString::fromLatin1(kIsolationReportName));
  // The order matters: flush() hands Qt's buffer to the system, and only then can fsync() push
  // those bytes to the disk. Truncating keeps the tail of a longer earlier report from surviving.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush() ||
      ::fsync(f.handle()) != 0)
    throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot write ") + f.fileName());
}

}  // namespace kalvento
