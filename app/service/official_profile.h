#pragma once

// The account's line as the app's official profile: one switch that stages
// the new configuration file and entry, makes them current and applies them,
// and rolls all of it back when a step fails or the account changed meanwhile.

#include <QByteArray>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <optional>
#include <stdexcept>

#include "models/models.h"
#include "service/line_resources.h"
#include "state/app_state.h"

namespace kalvento {

inline constexpr char kOfficialProfileLabel[] = "Tellurio线路";

class KalventoProfileApplyException : public std::runtime_error {
 public:
  explicit KalventoProfileApplyException(bool restored)
      : std::runtime_error("新线路无法加载，已保留上一次可用线路"), restored(restored) {}
  QString message() const { return QString::fromUtf8(what()); }
  bool restored;
};

struct KalventoProfileSnapshot {
  std::optional<Profile> previousProfile;
  std::optional<QByteArray> previousBytes;
  std::optional<qint64> previousCurrentProfileId;
};

struct KalventoProfileApplyResult {
  qint64 profileId = kOfficialProfileId;
};

// The app state the switch works on.
class KalventoProfileRuntime {
 public:
  virtual ~KalventoProfileRuntime() = default;
  virtual QCoro::Task<KalventoProfileSnapshot> capture() = 0;
  virtual QCoro::Task<Profile> stage(KalventoCachedConfig configuration) = 0;
  virtual QCoro::Task<bool> activate(Profile entry) = 0;
  virtual QCoro::Task<bool> rollback(KalventoProfileSnapshot snapshot) = 0;
  virtual QCoro::Task<void> deactivate() = 0;
};

class KalventoProfileAdapter {
 public:
  virtual ~KalventoProfileAdapter() = default;
  virtual QCoro::Task<KalventoProfileApplyResult> apply(KalventoCachedConfig configuration,
                                                        std::function<bool()> isCurrent) = 0;
  virtual QCoro::Task<void> deactivate() = 0;
};

class DefaultKalventoProfileAdapter : public KalventoProfileAdapter {
 public:
  // switching: told true while a switch runs (the core container then leaves
  // the set-up to the adapter).
  DefaultKalventoProfileAdapter(KalventoProfileRuntime& runtime, std::function<void(bool)> switching = {})
      : runtime_(runtime), switching_(std::move(switching)) {}
  QCoro::Task<KalventoProfileApplyResult> apply(KalventoCachedConfig configuration,
                                                std::function<bool()> isCurrent) override;
  QCoro::Task<void> deactivate() override;

 private:
  void setSwitching(bool on) {
    if (switching_) switching_(on);
  }
  KalventoProfileRuntime& runtime_;
  std::function<void(bool)> switching_;
};

// The runtime over the app's profile list, current profile id, settings and
// core, reached through these functions (the app wires them to its cells and
// actions).
struct OfficialProfileHooks {
  QString profileFile;         // the profile file of the official id
  QString providersDirectory;  // its providers directory
  std::function<QList<Profile>()> profiles;
  std::function<QCoro::Task<void>(Profile)> putAndWait;
  std::function<QCoro::Task<void>(qint64)> delAndWait;
  std::function<std::optional<qint64>()> currentProfileId;
  std::function<void(std::optional<qint64>)> setCurrentProfileId;
  std::function<QCoro::Task<void>()> saveConfig;
  // The current profile applied to the core, forced and silent.
  std::function<QCoro::Task<bool>()> applyCurrentProfile;
  // The core deletes a path: empty reply on success.
  std::function<QCoro::Task<QString>(QString)> deleteFile;
  std::function<QDateTime()> now;  // none: the wall clock
};

class PelloraKalventoProfileRuntime : public KalventoProfileRuntime {
 public:
  explicit PelloraKalventoProfileRuntime(OfficialProfileHooks hooks) : h_(std::move(hooks)) {}
  QCoro::Task<KalventoProfileSnapshot> capture() override;
  QCoro::Task<Profile> stage(KalventoCachedConfig configuration) override;
  QCoro::Task<bool> activate(Profile entry) override;
  QCoro::Task<bool> rollback(KalventoProfileSnapshot snapshot) override;
  QCoro::Task<void> deactivate() override;

 private:
  std::optional<Profile> officialEntry() const;
  OfficialProfileHooks h_;
};

// The official entry as staged: kept values from the existing entry (or the
// default one), the fixed label and update settings, updated now.
Profile officialProfileEntry(const std::optional<Profile>& existing, const QDateTime& now);

namespace state {
// True while the adapter switches profiles: the core container then leaves
// the set-up after a current-profile change to the adapter.
class KalventoProfileSwitchInProgress : public Plain<bool> {};
inline const NotifierCell<KalventoProfileSwitchInProgress> kalventoProfileSwitchInProgressProvider(
    "kalventoProfileSwitchInProgressProvider");
}  // namespace state

}  // namespace kalvento
