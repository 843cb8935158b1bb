/*
 * Assembles what the line controller works with and publishes it in the cells container while a
 * KalventoAppLine lives. The constructor builds the remote, cache, validator and profile runtime,
 * wraps them in a repository and an adapter, and sets the finished environment as its last step.
 * The runtime reaches the app through hooks that read and change cells of that same container and
 * apply through the setup action. The container is borrowed and must outlive the object, because
 * the destructor still reads it.
 */
#include "actions/kalvento_line.h"

#include <QDir>
#include <QFileInfo>

#include "actions/actions.h"
#include "state/collection_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

// The hooks keep plain pointers to the container and the setup action, so both have to live as
// long as any copy of the hooks. Cells are looked up at each call, so a hook sees the profiles of
// that moment.
OfficialProfileHooks appOfficialProfileHooks(cells::Container& c, const AppPath& paths, SetupAction& setup,
                                             std::function<QCoro::Task<void>()> saveConfig,
                                             std::function<QCoro::Task<QString>(QString)> deleteFile) {
  cells::Container* container = &c;
  SetupAction* action = &setup;
  OfficialProfileHooks h;
  h.profileFile = paths.getProfilePath(kOfficialProfileId);
  h.providersDirectory = paths.getProvidersDirPath(kOfficialProfileId);
  h.profiles = [container] { return container->read(state::profilesProvider); };
  h.putAndWait = [container](Profile p) -> QCoro::Task<void> {
    QCoro::Task<void> put = container->notifier(state::profilesProvider)->putAndWait(std::move(p));
    co_await std::move(put);
  };
  h.delAndWait = [container](qint64 id) -> QCoro::Task<void> {
    QCoro::Task<void> del = container->notifier(state::profilesProvider)->delAndWait(id);
    co_await std::move(del);
  };
  h.currentProfileId = [container] { return container->read(state::currentProfileIdProvider); };
  h.setCurrentProfileId = [container](std::optional<qint64> id) {
    container->notifier(state::currentProfileIdProvider)->setState(id);
  };
  h.saveConfig = [saveConfig = std::move(saveConfig)]() -> QCoro::Task<void> {
    // With no function given, the hook finishes at once and applying goes on without a save.
    if (!saveConfig) co_return;
    QCoro::Task<void> saving = saveConfig();
    co_await std::move(saving);
  };
  h.applyCurrentProfile = [action]() -> QCoro::Task<bool> {
    QCoro::Task<bool> applying = action->applyProfileChecked(true, true);
    co_return co_await std::move(applying);
  };
  // Without a core at hand the directory goes here.
  if (!deleteFile)
    deleteFile = [](QString path) -> QCoro::Task<QString> {
      QDir(path).removeRecursively();
      co_return QString();
    };
  h.deleteFile = std::move(deleteFile);
  return h;
}

class KalventoAppLine::Connection : public KalventoLineConnection {
 public:
  Connection(std::function<bool()> up, std::function<QCoro::Task<void>()> stop)
      : up_(std::move(up)), stop_(std::move(stop)) {}
  bool connectionUp() const override { return up_ && up_(); }
  QCoro::Task<void> stopConnection() override {
    if (!stop_) co_return;
    QCoro::Task<void> stopping = stop_();
    co_await std::move(stopping);
  }

 private:
  std::function<bool()> up_;
  std::function<QCoro::Task<void>()> stop_;
};

QString KalventoAppLine::cacheBase(const AppPath& paths) {
  return paths.homeDirPath() + QStringLiteral("/Kalvento/line-cache");
}

// The container, session, remote configuration and setup action default to null in Options but are
// dereferenced here, so the caller has to set all four.
KalventoAppLine::KalventoAppLine(Options options) : options_(std::move(options)) {
  cells::Container& c = *options_.container;
  remote_ = std::make_unique<ApiKalventoResourceRemote>(*options_.session, *options_.remoteConfig);
  cache_ = std::make_unique<FileKalventoConfigCache>(cacheBase(options_.paths));
  // path() drops the file name: a temp file path of /a/tmp/x hands the validator /a/tmp.
  validator_ = std::make_unique<CoreKalventoConfigValidator>(options_.validateFile,
                                                              QFileInfo(options_.paths.tempFilePath()).path());
  runtime_ = std::make_unique<PelloraKalventoProfileRuntime>(
      appOfficialProfileHooks(c, options_.paths, *options_.setup, options_.saveConfig, options_.deleteFile));
  cells::Container* container = &c;
  env_ = std::make_shared<KalventoLineEnvironment>();
  env_->repository = std::make_shared<DefaultKalventoResourceRepository>(
      *remote_, *cache_, *validator_, DefaultKalventoResourceRepository::Log{}, options_.now);
  env_->adapter = std::make_shared<DefaultKalventoProfileAdapter>(*runtime_, [container](bool on) {
    container->notifier(state::kalventoProfileSwitchInProgressProvider)->setState(on);
  });
  env_->connection = std::make_shared<Connection>(options_.connectionUp, options_.stopConnection);
  env_->now = options_.now;
  c.notifier(state::kalventoLineEnvironmentProvider)->setState(env_);
}

KalventoAppLine::~KalventoAppLine() {
  cells::Container& c = *options_.container;
  // Compared by pointer, so an environment that another line has put in the cell meanwhile is left
  // alone.
  if (c.read(state::kalventoLineEnvironmentProvider) == env_)
    c.notifier(state::kalventoLineEnvironmentProvider)->setState(nullptr);
}

}  // namespace kalvento
