#pragma once

// The check before anything else starts: the app runs under its own
// identity, keeps its data in its own directories, and the core beside it
// is the build it was made with. On Linux the support directory is
// HOME/.local/share/<bundle id> and the cache HOME/.cache/<bundle id>.

#include <QFuture>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <optional>

#include "common/app_path.h"
#include "main.h"
#include "state/global_state.h"

namespace kalvento {

inline constexpr const char* kFormalDivid1BundleId = kAppBundleId;
inline constexpr char kIsolationReportName[] = "divid1-isolation-check.json";

// Bundle identifier (packageName) and display name (appName: "Tellurio" or
// "Tellurio-Kalvento", exactly).
bool isMacosDivid1PackageIdentity(const PackageInfo& package);
// HOME set and absolute, and both directories where they must be; paths
// compare normalised ("." and ".." resolved, separators collapsed).
bool isFormalDivid1Storage(const QString& supportPath, const QString& cachePath, const std::optional<QString>& home);
bool isFormalDivid1ProfileStorage(const QString& supportPath, const QString& configPath, const QString& databasePath,
                                  const QString& profilesPath);
// The package and the two directories, HOME from the environment.
bool isCurrentFormalDivid1Identity(const PackageInfo& package, const QString& supportPath, const QString& cachePath);

// The platform's directories of this app on Linux: <data home>/<bundle id>
// and <cache home>/<bundle id>.
QString platformSupportDirectory();
QString platformCacheDirectory();

class FormalDivid1StorageVerifier : public StorageVerifier {
 public:
  struct Options {
    QString corePath;
    PackageInfo package;
    QString supportPath;  // default: the platform's
    QString cachePath;    // default: the platform's
    // The app's own paths; default: the process's (appPath()).
    QString databasePath, profilesPath, configPath;
    std::optional<QString> home;  // default: the environment's HOME
    bool homeFromEnvironment = true;
    QString apiFallbackRoot;  // default: the built-in deployment's
    // The digest check; default: against the digest fixed into this build.
    std::function<bool(const QString&)> coreCompatible;
  };
  explicit FormalDivid1StorageVerifier(Options options);
  // Starts reading the core's digest on a worker thread, so that the host
  // can build its window meanwhile; the check awaits it.
  void startReadingCore();
  // The three state errors of the check; with isolationCheck the report is
  // written to the cache directory once all pass.
  QCoro::Task<void> verifyFormalDivid1Storage(bool isolationCheck) override;
  void verify(bool isolationCheck);

 private:
  void verify(bool isolationCheck, const std::optional<QString>& coreDigest);

  Options o_;
  QFuture<std::optional<QString>> coreDigest_;
};

}  // namespace kalvento
