#pragma once

// The account's line inside the app: the official profile over the app's
// profile list, current profile id, settings and core; the line controller's
// environment over the session, the remote configuration, the offline cache
// under the support directory, the core's validation and the connection.
// The layer that builds the session makes one and keeps it while the
// session lives.

#include <QDateTime>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>

#include "common/app_path.h"
#include "service/line_controller.h"
#include "service/official_profile.h"
#include "state/cells.h"

namespace kalvento {

class SetupAction;
class KalventoSession;
class KalventoRemoteConfigService;

// The official profile's runtime hooks over the container's cells; applying
// goes through the setup action (forced and silent).
OfficialProfileHooks appOfficialProfileHooks(cells::Container& c, const AppPath& paths, SetupAction& setup,
                                             std::function<QCoro::Task<void>()> saveConfig,
                                             std::function<QCoro::Task<QString>(QString)> deleteFile);

class KalventoAppLine {
 public:
  struct Options {
    cells::Container* container = nullptr;
    KalventoSession* session = nullptr;
    KalventoRemoteConfigService* remoteConfig = nullptr;
    SetupAction* setup = nullptr;
    AppPath paths = appPath();
    std::function<QCoro::Task<void>()> saveConfig;                   // the settings written out
    std::function<QCoro::Task<QString>(QString)> validateFile;       // the core's verdict on a file
    std::function<QCoro::Task<QString>(QString)> deleteFile;         // the core deletes a path
    std::function<bool()> connectionUp;                              // none: never up
    std::function<QCoro::Task<void>()> stopConnection;              // the start action stops it
    std::function<QDateTime()> now;                                  // none: the wall clock
  };
  // Fills the line controller's environment.
  explicit KalventoAppLine(Options options);
  // Empties it again.
  ~KalventoAppLine();
  KalventoAppLine(const KalventoAppLine&) = delete;
  KalventoAppLine& operator=(const KalventoAppLine&) = delete;

  // <support>/Kalvento/line-cache
  static QString cacheBase(const AppPath& paths);
  FileKalventoConfigCache& cache() { return *cache_; }

 private:
  class Connection;
  Options options_;
  std::unique_ptr<KalventoResourceRemote> remote_;
  std::unique_ptr<FileKalventoConfigCache> cache_;
  std::unique_ptr<KalventoConfigValidator> validator_;
  std::unique_ptr<KalventoProfileRuntime> runtime_;
  std::shared_ptr<KalventoLineEnvironment> env_;
};

}  // namespace kalvento
