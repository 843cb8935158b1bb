#pragma once

// The picture of one profile that applying it and its override editors need:
// the stored record, its override kind, the overrides kept for it (SetupState),
// the document as the core parses it and the names the custom override may
// point at, and the drafts the editors hold.

#include <QStringList>
#include <QCoroTask>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/core_controller.h"
#include "models/state.h"
#include "state/app_state.h"
#include "state/collection_cells.h"
#include "state/settings_cells.h"

namespace kalvento::state {

// The core as the state layer sees it; the core bridge puts itself here.
inline const NotifierCell<Slot<std::shared_ptr<CoreController>>> coreControllerProvider("coreControllerProvider");

// ---- profile application state ---------------------------------------------------

inline const cells::DerivedFamily<std::optional<qint64>, std::optional<Profile>> profileProvider(
    "profileProvider", Lifetime::autoDispose, [](Ref& ref, const std::optional<qint64>& id) {
      return ref.watch(cells::select(profilesProvider, [id](const QList<Profile>& all) { return getProfile(all, id); }));
    });

inline const cells::DerivedCell<std::optional<Profile>> currentProfileProvider(
    "currentProfileProvider", Lifetime::autoDispose, [](Ref& ref) {
      const std::optional<qint64> id = ref.watch(currentProfileIdProvider);
      return ref.watch(cells::select(profilesProvider, [id](const QList<Profile>& all) { return getProfile(all, id); }));
    });

inline const cells::DerivedFamily<std::optional<qint64>, OverwriteType> overwriteTypeProvider(
    "overwriteTypeProvider", Lifetime::autoDispose, [](Ref& ref, const std::optional<qint64>& id) {
      return ref.watch(cells::select(profileProvider(id), [](const std::optional<Profile>& p) {
        return p ? p->overwriteType : OverwriteType::standard;
      }));
    });

// What one computation of a SetupState reads, taken at its start.
struct SetupInputs {
  std::optional<qint64> profileId;
  std::optional<Profile> profile;
  bool overrideDns = false;
  Dns dns;
};
// The inputs for a profile as the cells hold them now.
SetupInputs setupInputsOf(cells::Container& c, std::optional<qint64> id, std::optional<Profile> profile);
// The overrides of the profile from the database, chosen by its override kind.
QCoro::Task<SetupState> readSetupState(Database* db, SetupInputs inputs);

// setupStateProvider's notifier: any change of the stored profile, the
// patch's DNS section or the override-DNS setting starts a new computation;
// only the newest one sets the value, and a failed read makes it an error
// (never a partial state).
class SetupStateNotifier : public Notifier<cells::AsyncValue<SetupState>>,
                           public std::enable_shared_from_this<SetupStateNotifier> {
 public:
  explicit SetupStateNotifier(std::optional<qint64> id) : id_(id) {}
  cells::AsyncValue<SetupState> build(Ref& ref) override;

 private:
  void recompute();
  QCoro::Task<void> compute(quint64 generation, SetupInputs inputs);
  void finish(quint64 generation, cells::AsyncValue<SetupState> value);

  std::optional<qint64> id_;
  Database* db_ = nullptr;
  std::vector<cells::Subscription> inputs_;
  quint64 generation_ = 0;
  bool building_ = false;
  std::optional<cells::AsyncValue<SetupState>> first_;
};
inline const cells::NotifierFamily<std::optional<qint64>, SetupStateNotifier> setupStateProvider(
    "setupStateProvider", Lifetime::autoDispose,
    [](const std::optional<qint64>& id) { return std::make_shared<SetupStateNotifier>(id); });

// ---- custom override checks ---------------------------------------------------------

// The profile's document read back by the core, with its type map rebuilt
// from the proxies and then the groups (a group shares a proxy's place).
// Asked once per lifetime of the cell.
QCoro::Task<VantorConfig> loadVantorConfig(std::shared_ptr<CoreController> core, qint64 profileId);
inline const cells::FutureFamily<qint64, VantorConfig> vantorConfigProvider(
    "vantorConfigProvider", Lifetime::autoDispose,
    [](Ref& ref, const qint64& id) { return loadVantorConfig(ref.read(coreControllerProvider), id); });

CustomOverwriteDate customOverwriteDateOf(Ref& ref, qint64 profileId);
inline const cells::DerivedFamily<qint64, CustomOverwriteDate> customOverwriteDateProvider(
    "customOverwriteDateProvider", Lifetime::autoDispose, customOverwriteDateOf);

// Whether the names exist for the profile: exact text, letter case included.
template <class A>
using CheckOf = cells::DerivedFamily<std::pair<qint64, A>, bool>;
template <class A, class F>
CheckOf<A> checkOf(const char* name, F test) {
  return CheckOf<A>(QString::fromLatin1(name), Lifetime::autoDispose, [test](Ref& ref, const std::pair<qint64, A>& arg) {
    const A names = arg.second;
    return ref.watch(cells::select(customOverwriteDateProvider(arg.first),
                                   [test, names](const CustomOverwriteDate& d) { return test(d, names); }));
  });
}
inline bool containsAll(const StringSet& set, const QStringList& names) {
  return std::all_of(names.begin(), names.end(), [&](const QString& n) { return set.contains(n); });
}
inline const CheckOf<std::optional<QString>> customOverwriteTargetIsValidProvider =
    checkOf<std::optional<QString>>("customOverwriteTargetIsValidProvider",
                                    [](const CustomOverwriteDate& d, const std::optional<QString>& target) {
                                      return target && d.ruleTargets.contains(*target);
                                    });
inline const CheckOf<std::optional<QString>> customOverwriteProxyProviderIsValidProvider =
    checkOf<std::optional<QString>>("customOverwriteProxyProviderIsValidProvider",
                                    [](const CustomOverwriteDate& d, const std::optional<QString>& provider) {
                                      return provider && d.proxyProviders.contains(*provider);
                                    });
inline const CheckOf<QStringList> customOverwriteUseIsValidProvider = checkOf<QStringList>(
    "customOverwriteUseIsValidProvider",
    [](const CustomOverwriteDate& d, const QStringList& use) { return containsAll(d.proxyProviders, use); });
inline const CheckOf<QStringList> customOverwriteProxiesIsValidProvider = checkOf<QStringList>(
    "customOverwriteProxiesIsValidProvider",
    [](const CustomOverwriteDate& d, const QStringList& proxies) { return containsAll(d.ruleTargets, proxies); });
inline const CheckOf<ProxyGroup> customOverwriteGroupIsValidProvider =
    checkOf<ProxyGroup>("customOverwriteGroupIsValidProvider", [](const CustomOverwriteDate& d, const ProxyGroup& g) {
      return containsAll(d.ruleTargets, g.proxies.value_or(QStringList{})) &&
             containsAll(d.proxyProviders, g.use.value_or(QStringList{}));
    });

// The drafts of the rule and group editors: they hold a value only in the
// child scope an editor opens with the draft as the cell's seed.
class RuleDraft : public Notifier<Rule> {
 public:
  Rule build(Ref&) override;
};
class ProxyGroupDraft : public Notifier<ProxyGroup> {
 public:
  ProxyGroup build(Ref&) override;
};
inline const NotifierCell<RuleDraft> ruleProvider("ruleProvider", Lifetime::autoDispose);
inline const NotifierCell<ProxyGroupDraft> proxyGroupProvider("proxyGroupProvider", Lifetime::autoDispose);

}  // namespace kalvento::state
