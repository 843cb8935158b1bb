// Qt Quick Tests of the service screens: the pages over a fake service whose
// auth state the tests set, on the software renderer with pinned fonts.
#include <QDir>
#include <QJsonObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>
#include <QCoroTimer>
#include <nlohmann/json.hpp>

#include "actions/connection_methods.h"
#include "actions/native_channels.h"
#include "common/timing.h"
#include "core/completer.h"
#include "l10n/localizations.h"
#include "service/announcements.h"
#include "service/auth_controller.h"
#include "service/server_clock.h"
#include "state/app_state.h"
#include "state/collection_cells.h"
#include "state/group_cells.h"
#include "state/profile_cells.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "views/kalvento/delay_tests.h"
#include "views/kalvento/line_source.h"
#include "views/kalvento/service_images.h"
#include "views/kalvento/service_context.h"
#include "widgets/theme_singleton.h"

namespace {

using kalvento::KalventoAuthState;
using kalvento::KalventoAuthStatus;

// Counts calls instead of reaching a server. No session is ever restored and every login is
// refused; signed-in states come from FakeService::setAuth, which writes the controller's state
// directly.
class Repository : public kalvento::KalventoAuthRepository {
 public:
  QCoro::Task<std::optional<QJsonObject>> restoreSession() override {
    ++restores;
    co_return std::nullopt;
  }
  QCoro::Task<QJsonObject> getAccount() override { co_return QJsonObject{}; }
  QCoro::Task<QJsonObject> login(QString, QString, QString, bool) override {
    ++logins;
    // Without a co_ keyword in its body this is an ordinary function, so the exception leaves the
    // call itself and not the awaiting of a task.
    throw kalvento::KalventoApiException("AUTH_INVALID_CREDENTIALS", "Wrong e-mail or password", 401, {}, true);
  }
  QCoro::Task<void> logout() override {
    ++logouts;
    co_return;
  }
  QCoro::Task<void> changePassword(QString, QString, QString) override { co_return; }
  int restores = 0, logins = 0, logouts = 0;
};

// Fixed, successful answers for the sign-in, registration and password pages. Only the pinned
// endpoint and the warm-up counter change.
class Api : public kalvento::KalventoAccessApi {
 public:
  std::optional<int> selectedLoginEndpointNumber() const override { return pinned; }
  QCoro::Task<QStringList> getLoginEndpoints() override { co_return QStringList{"https://a.test", "https://b.test"}; }
  void selectLoginEndpoint(std::optional<QString> root) override {
    pinned = root ? std::optional<int>(*root == "https://a.test" ? 1 : 2) : std::nullopt;
  }
  QCoro::Task<QJsonObject> getRegistrationConfigPayload() override {
    co_return QJsonObject{{"enabled", true}, {"email_verification_required", true}, {"min_password_length", 8}};
  }
  QCoro::Task<QJsonObject> requestRegistrationEmailCode(QString) override {
    co_return QJsonObject{{"retry_after", 60}};
  }
  QCoro::Task<QJsonObject> requestPasswordResetEmailCode(QString) override {
    co_return QJsonObject{{"retry_after", 60}};
  }
  QCoro::Task<QJsonObject> registerAccount(QString, QString, QString, QString, QString) override {
    co_return QJsonObject{{"registered", true}};
  }
  QCoro::Task<QJsonObject> resetPassword(QString, QString, QString, QString) override {
    co_return QJsonObject{{"password_reset", true}};
  }
  void warmUp() override { ++warmUps; }
  std::optional<int> pinned;
  int warmUps = 0;
};

// The core's delay answers, given by the tests one by one.
class DelayCore : public kalvento::KalventoDelayCore {
 public:
  // Records the request as "node@url" and then waits on a Completer whose copy is kept in pending.
  // Completing that copy resumes this frame, and its value becomes the delay.
  QCoro::Task<kalvento::Delay> getDelay(QString url, QString proxyName) override {
    requests.append(proxyName + "@" + url);
    kalvento::Completer<int> done;
    pending.append({proxyName, done});
    const int value = co_await done;
    co_return kalvento::Delay{proxyName, url, value};
  }
  // What a test leaves unanswered times out, as the core's answer would:
  // a request never answered keeps its caller's frame for good.
  void timeOutPending() {
    // The list is emptied before anything is completed, since a resumed caller may ask again and
    // append to pending during the loop. Such new requests stay pending.
    for (auto& p : std::exchange(pending, {})) p.second.complete(-1);
  }
  QStringList requests;
  QList<QPair<QString, kalvento::Completer<int>>> pending;
};

class Opener : public kalvento::KalventoUrlOpener {
 public:
  // The address is recorded even when opening is set to fail, so a test can see what was tried.
  bool open(const QUrl& url) override {
    opened << url.toString();
    return works;
  }
  QStringList opened;
  bool works = true;
};

// Answers the next announcements fetch: a page given as JSON text, or a
// service failure; held answers wait until released.
class Announcements : public kalvento::KalventoAnnouncementRemote {
 public:
  QCoro::Task<kalvento::ServiceJson> fetchAnnouncements() override {
    // Counted before the wait, so a test can see that a held fetch has started.
    ++fetches;
    while (held) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    // Looked at only after the hold, so an answer or failure set in the meantime is the one that
    // counts. The failing flag allows a failure with an empty code.
    if (!failCode.isEmpty() || failing) throw kalvento::KalventoApiException(failCode, failMessage);
    co_return kalvento::ServiceJson::parse(answer.toStdString());
  }
  QString answer = R"({"items": [], "pagination": {"page": 1, "per_page": 20, "total": 0, "has_more": false}})";
  QString failCode, failMessage;
  bool failing = false, held = false;
  int fetches = 0;
};

// The host's TUN channel as the tests script it: whether the launcher is
// installed, what the administrator prompt answers, and a held status.
class TunChannel {
 public:
  // The handler captures this object, so it must stay at the same address for as long as the
  // registry may call it.
  explicit TunChannel(kalvento::ChannelRegistry& registry) {
    registry.setHandler(QString::fromLatin1(kalvento::kTunChannel),
                        [this](QString method, kalvento::Json) -> QCoro::Task<kalvento::Json> {
                          if (method == QLatin1String("status")) {
                            // Counted before the hold, while the installed flag is read after it:
                            // a launcher set while the status is held shows in the reply.
                            ++statusCalls;
                            while (statusHeld) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
                            kalvento::Json reply = kalvento::Json::object();
                            reply["authorized"] = installed;
                            reply["launcher"] = kalvento::kTunLauncherPath;
                            co_return reply;
                          }
                          // Every method other than "status" counts as the administrator prompt.
                          ++prompts;
                          if (promptAnswer == QLatin1String("cancel"))
                            throw kalvento::ChannelError("TUN_AUTH_CANCELLED", "cancelled");
                          if (promptAnswer == QLatin1String("fail"))
                            throw kalvento::ChannelError("TUN_AUTH_FAILED", "failed");
                          // Only "install" leaves the launcher installed; "decline" clears it even
                          // if it was there before. The two thrown answers above leave it
                          // unchanged.
                          installed = promptAnswer == QLatin1String("install");
                          co_return kalvento::Json(installed);
                        });
  }
  bool installed = false, statusHeld = false;
  QString promptAnswer = "install";
  int statusCalls = 0, prompts = 0;
};

// The auth state and counters as the tests see them.
class FakeService : public QObject {
  Q_OBJECT
 public:
  // Puts the fakes where the pages look for the real service: the cells of container_ and the
  // shared KalventoServiceContext. The callbacks capture this object and read its fields when they
  // run, so a setter called later changes the next answer without installing anything again.
  explicit FakeService(QObject* parent) : QObject(parent) {
    container_.notifier(kalvento::state::kalventoAuthRepositoryProvider)->setState(repo_);
    auto& ctx = kalvento::KalventoServiceContext::current();
    ctx.container = &container_;
    ctx.api = api_;
    ctx.delayCore = delays_;
    ctx.updateStatus = [this](bool start, bool) -> QCoro::Task<void> {
      statusCalls_.append(start);
      // Each call waits on a Completer of its own, and status_ keeps the latest, which is the one
      // finishStatus completes. The running state changes only after that, so a test can look at
      // the page while the switch is under way.
      kalvento::Completer<bool> done;
      status_ = done;
      co_await done;
      setRunning(start);
    };
    ctx.checkClock = [this]() -> QCoro::Task<std::optional<kalvento::KalventoClockCheckResult>> {
      ++clockChecks_;
      // No name set means the check gave no result. A name that is set has to be one of
      // KalventoClockStatus, as the lookup is used without a fallback.
      if (clockStatus_.isEmpty()) co_return std::nullopt;
      co_return kalvento::KalventoClockCheckResult{*kalvento::enumByName<kalvento::KalventoClockStatus>(clockStatus_.toStdString())};
    };
    ctx.opener = opener_;
    auto actions = std::make_shared<kalvento::ConnectionMethodActions>();
    actions->status = [this]() -> QCoro::Task<kalvento::ConnectionServiceStatus> {
      // tunAuth_ and tun_ are built over the same channel registry, so what setTun scripts lies
      // behind this answer.
      const bool ok = co_await tunAuth_.authorized();
      co_return ok ? kalvento::ConnectionServiceStatus::ready : kalvento::ConnectionServiceStatus::missing;
    };
    actions->authorize = [this]() { return tunAuth_.authorize(); };
    actions->select = [this](kalvento::KalventoConnectionMethod m) -> QCoro::Task<bool> {
      // Recorded before the hold, so a test can see the request while the switch is still waiting;
      // whether it works is read after the release.
      selected_ << int(m);
      while (selectHeld_) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
      co_return selectWorks_;
    };
    actions->lastFailure = [this]() { return lastFailure_; };
    container_.notifier(kalvento::state::connectionMethodActionsProvider)->setState(actions);
    container_.notifier(kalvento::state::kalventoAnnouncementRemoteProvider)->setState(announcements_);
    ctx.supportUrl = [this]() -> QCoro::Task<QString> {
      if (supportFails_) throw kalvento::AppError("NETWORK_UNAVAILABLE", "down");
      co_return supportUrl_;
    };
    // Judged by the cell that setLine and setDashboardLine write, so a test decides when a
    // synchronisation is running.
    ctx.lineSyncing = [this] {
      return container_.read(kalvento::state::kalventoLineStateProvider).status ==
             kalvento::KalventoLineStatus::syncing;
    };
    // Only counted: the line's state stays as it is until the test sets another.
    ctx.startLineSync = [this] { ++syncs_; };
    ctx.confirm = [this](QString text) -> QCoro::Task<bool> {
      questions_ << text;
      co_return answer_;
    };
    ctx.restartCore = [this]() -> QCoro::Task<void> {
      // Counted first, so failed restarts are included. It then ends in one of three ways: an
      // exception, a core status left as it was, or a connected core.
      ++restarts_;
      if (restartFails_) throw kalvento::AppError("CORE_START_FAILED", "the core did not start");
      // Quietly unconnected, as the core lifecycle leaves a core it could not reach.
      if (!restartQuietFail_)
        container_.notifier(kalvento::state::coreStatusProvider)->setState(kalvento::CoreStatus::connected);
      co_return;
    };
  }
  // Done in the destructor's body, while the container and the other members still exist, because
  // the resumed callers may use them.
  ~FakeService() override { delays_->timeOutPending(); }
  // A new line state: status, code, message, revision, warning code and message.
  Q_INVOKABLE void setLine(const QString& status, const QString& code = {}, const QString& message = {},
                           const QString& revision = {}, const QString& warningCode = {},
                           const QString& warningMessage = {}) {
    kalvento::KalventoLineState s;
    s.status =
        kalvento::enumByName<kalvento::KalventoLineStatus>(status).value_or(kalvento::KalventoLineStatus::unknown);
    // QML passes left-out texts as empty strings; here they become unset fields, so an empty code
    // or message cannot be told from none.
    const auto opt = [](const QString& v) { return v.isEmpty() ? std::nullopt : std::optional<QString>(v); };
    s.code = opt(code);
    s.message = opt(message);
    s.revision = opt(revision);
    s.warningCode = opt(warningCode);
    s.warningMessage = opt(warningMessage);
    // Each call dates the state one second further back: the first now, the second a second ago,
    // the third two. Quick calls with equal arguments thus still carry different times.
    s.lastUpdated = QDateTime::currentDateTimeUtc().addSecs(-lineSerial_++);
    container_.notifier(kalvento::state::kalventoLineStateProvider)->setState(s);
  }
  Q_INVOKABLE int syncs() const { return syncs_; }
  // The TUN channel: launcher installed; the prompt's answer ("install",
  // "decline", "cancel", "fail"); a status that does not answer.
  Q_INVOKABLE void setTun(bool installed, const QString& prompt = "install", bool statusHeld = false) {
    // The prompt and status counters are not reset here, so a test has to compare them with their
    // values from before.
    tun_.installed = installed;
    tun_.promptAnswer = prompt;
    tun_.statusHeld = statusHeld;
  }
  Q_INVOKABLE int tunPrompts() const { return tun_.prompts; }
  Q_INVOKABLE int tunStatusCalls() const { return tun_.statusCalls; }
  // The method switch: whether it applies, the failure kind it leaves, held.
  Q_INVOKABLE void setSwitch(bool works, const QString& failure = {}, bool held = false) {
    selectWorks_ = works;
    selectHeld_ = held;
    // Cleared first, so an empty or unlisted failure name leaves no failure at all.
    lastFailure_.reset();
    // The position in this table is cast to ConnectionFailure, so the order must follow the
    // enum's: "tunUnavailable" is at index 3 and becomes value 3. The table in failureText has to
    // keep the same order.
    static const char* kinds[] = {"cancelled",        "authorizationRequired", "coreUnavailable", "tunUnavailable",
                                  "proxyUnavailable", "nodeUnavailable",       "unknown"};
    for (int i = 0; i < 7; ++i)
      if (failure == QLatin1String(kinds[i])) lastFailure_ = static_cast<kalvento::ConnectionFailure>(i);
  }
  // The waiting switch polls this flag every 5 ms, so it goes on shortly after this call and not
  // within it.
  Q_INVOKABLE void releaseSwitch() { selectHeld_ = false; }
  // The methods asked for, as their numbers (system proxy 0, TUN 1, local 2).
  Q_INVOKABLE QVariantList selected() const {
    QVariantList out;
    for (int m : selected_) out << m;
    return out;
  }
  // The status check's time limit on a clock the test moves, or real timers.
  Q_INVOKABLE void useManualClock(bool manual) {
    container_.notifier(kalvento::state::schedulerProvider)
        ->setState(manual ? static_cast<kalvento::Scheduler*>(&clock_) : &kalvento::realScheduler());
  }
  Q_INVOKABLE void advanceClock(int ms) { clock_.advance(std::chrono::milliseconds(ms)); }
  // Counts only the timers on the test's clock, so it says nothing about those started on the real
  // scheduler.
  Q_INVOKABLE int pendingTimers() const { return clock_.pending(); }
  // A fresh readiness check, started at once.
  Q_INVOKABLE void checkServiceStatus() {
    // Dropping the old result comes first; a read without it could return the answer of the
    // previous check.
    kalvento::state::invalidateConnectionServiceStatus(container_);
    (void)container_.read(kalvento::state::connectionServiceStatusProvider);
  }
  // Gives the app's own text for a failure, so tests can compare what a page shows without
  // repeating the wording. An unlisted name gives an empty string.
  Q_INVOKABLE QString failureText(const QString& kind) const {
    static const char* kinds[] = {"cancelled",        "authorizationRequired", "coreUnavailable", "tunUnavailable",
                                  "proxyUnavailable", "nodeUnavailable",       "unknown"};
    for (int i = 0; i < 7; ++i)
      if (kind == QLatin1String(kinds[i])) return kalvento::message(static_cast<kalvento::ConnectionFailure>(i));
    return {};
  }
  // The next answers: items as a JSON array text; or a failure's code and message.
  Q_INVOKABLE void answerAnnouncements(const QString& items) {
    // Both marks have to go, since either one alone makes the next fetch fail.
    announcements_->failing = false;
    announcements_->failCode.clear();
    announcements_->answer =
        QStringLiteral(R"({"items": %1, "pagination": {"page": 1, "per_page": 20, "total": 0, "has_more": false}})")
            .arg(items);
  }
  Q_INVOKABLE void failAnnouncements(const QString& code, const QString& message) {
    // Set apart from the code so that a failure without a code is still a failure.
    announcements_->failing = true;
    announcements_->failCode = code;
    announcements_->failMessage = message;
  }
  Q_INVOKABLE void holdAnnouncements(bool held) { announcements_->held = held; }
  Q_INVOKABLE int announcementFetches() const { return announcements_->fetches; }
  // A new remote, so a new repository that remembers no page.
  Q_INVOKABLE void resetAnnouncements(const QString& failCode = {}) {
    // The fetch counter belongs to the remote, so it starts again from zero, and a hold set
    // earlier does not carry over.
    announcements_ = std::make_shared<Announcements>();
    announcements_->failing = !failCode.isEmpty();
    announcements_->failCode = failCode;
    container_.notifier(kalvento::state::kalventoAnnouncementRemoteProvider)->setState(announcements_);
  }
  Q_INVOKABLE void setSupport(const QString& url, bool fails = false, bool opens = true) {
    supportUrl_ = url;
    supportFails_ = fails;
    opener_->works = opens;
  }
  Q_INVOKABLE QStringList opened() const { return opener_->opened; }
  // The confirmation's answer; a restart that throws, or one that ends with
  // the core still unconnected.
  Q_INVOKABLE void setRestart(bool answer, bool fails, bool quietFail = false) {
    // The answer goes to every confirmation. For the restart, fails is checked first, so quietFail
    // matters only when fails is false.
    answer_ = answer;
    restartFails_ = fails;
    restartQuietFail_ = quietFail;
  }
  Q_INVOKABLE QStringList questions() const { return questions_; }
  Q_INVOKABLE int restarts() const { return restarts_; }
  // The connection set-up: tunnel mode, system proxy, TUN in use, running.
  Q_INVOKABLE void setConnection(const QString& mode, bool systemProxy, bool tun, bool running) {
    // Changes only the mode and keeps the other fields of the configuration; an unknown name falls
    // back to rule. The core status is not touched here, unlike in setRunning.
    container_.notifier(kalvento::state::patchVantorConfigProvider)->update([&](const kalvento::PatchVantorConfig& p) {
      return p.copyWith(&kalvento::PatchVantorConfig::mode, [&](kalvento::Mode& m) {
        m = kalvento::enumByName<kalvento::Mode>(mode).value_or(kalvento::Mode::rule);
      });
    });
    container_.notifier(kalvento::state::networkSettingProvider)->update([&](const kalvento::NetworkProps& n) {
      kalvento::NetworkProps next = n;
      next.systemProxy = systemProxy;
      return next;
    });
    container_.notifier(kalvento::state::realTunEnableProvider)->setState(tun);
    // Having a run time is what means running; the 1 is just a value to be present.
    container_.notifier(kalvento::state::runTimeProvider)->setState(running ? std::optional<qint64>(1) : std::nullopt);
  }


  // Groups: [{name, type, testUrl, all: [{name, type}]}].
  Q_INVOKABLE void setGroups(const QVariantList& groups) {
    // Builds the whole list anew, so groups from an earlier call are gone. With {name: "A", all:
    // [{name: "n1"}]} the result is one visible Selector group holding one proxy of type ss.
    QList<kalvento::Group> out;
    for (const QVariant& v : groups) {
      const QVariantMap m = v.toMap();
      kalvento::Group g;
      g.name = m.value("name").toString();
      g.type = kalvento::enumByName<kalvento::GroupType>(m.value("type", "Selector").toString().toStdString())
                   .value_or(kalvento::GroupType::Selector);
      // Set only when the key is there, so a test can tell a missing address or choice from an
      // empty one.
      if (m.contains("testUrl")) g.testUrl = m.value("testUrl").toString();
      if (m.contains("now")) g.now = m.value("now").toString();
      g.hidden = m.value("hidden", false).toBool();
      for (const QVariant& p : m.value("all").toList()) {
        const QVariantMap pm = p.toMap();
        g.all.append(kalvento::Proxy{pm.value("name").toString(), pm.value("type", "ss").toString(), std::nullopt});
      }
      out.append(g);
    }
    container_.notifier(kalvento::state::groupsProvider)->setState(kalvento::cells::Shared<QList<kalvento::Group>>(out));
  }
  // The current profile; id 0: none.
  Q_INVOKABLE void setProfile(double id, const QString& group = {}, const QVariantMap& selected = {}) {
    // The id is a double because QML's numbers are; whole numbers up to 2^53 reach the 64-bit id
    // unchanged.
    if (id == 0) {
      // Only the current id is cleared; the list of profiles stays as it was.
      container_.notifier(kalvento::state::currentProfileIdProvider)->setState(std::nullopt);
      return;
    }
    kalvento::Profile p;
    p.id = static_cast<qint64>(id);
    if (!group.isEmpty()) p.currentGroupName = group;
    for (auto it = selected.begin(); it != selected.end(); ++it) p.selectedMap.set(it.key(), it.value().toString());
    // The list is set before the id, so whoever reacts to the new id finds its profile there.
    container_.notifier(kalvento::state::profilesProvider)->setState({p});
    container_.notifier(kalvento::state::currentProfileIdProvider)->setState(p.id);
  }
  Q_INVOKABLE QString stored(const QString& group) const {
    // The marker keeps a group without a stored choice apart from one whose stored name is empty.
    return container_.read(kalvento::state::proxyNameProvider(group)).value_or("<none>");
  }
  // The line state; the message stands for the presentation's title.
  Q_INVOKABLE void setDashboardLine(const QString& status, const QVariantMap& plan = {}, const QString& message = {},
                           bool revision = false) {
    kalvento::KalventoLineState l;
    // An unknown name leaves the state's default status, where setLine would use unknown.
    l.status = kalvento::enumByName<kalvento::KalventoLineStatus>(status.toStdString()).value_or(l.status);
    if (!message.isEmpty()) l.message = message;
    if (revision) l.revision = QStringLiteral("r1");
    // An empty map means a line without a plan. To get a plan with default values, a test has to
    // pass at least one key.
    if (!plan.isEmpty()) {
      kalvento::KalventoPlan p;
      if (plan.contains("name")) p.name = plan.value("name").toString();
      // A plan without a status counts as active, but a status that is not recognised becomes
      // none.
      const QString st = plan.value("status", "active").toString();
      p.status = st == "active" ? kalvento::KalventoPlanStatus::active
                 : st == "expired" ? kalvento::KalventoPlanStatus::expired
                 : st == "trafficExhausted" ? kalvento::KalventoPlanStatus::trafficExhausted
                                            : kalvento::KalventoPlanStatus::none;
      // Byte counts left out become 0. The remaining bytes are not worked out from the other two,
      // so a test has to give all three to have them agree.
      p.usedBytes = plan.value("used").toLongLong();
      p.totalBytes = plan.value("total").toLongLong();
      p.remainingBytes = plan.value("remaining").toLongLong();
      if (plan.contains("expires")) p.expiresAt = plan.value("expires").toDateTime();
      l.plan = p;
    }
    container_.notifier(kalvento::state::kalventoLineStateProvider)->setState(l);
  }
  // Also the last step of the fake updateStatus and of resetConnection. The core is set connected
  // even when switching off, and the run time is written last, so its listeners find the other two
  // cells ready.
  Q_INVOKABLE void setRunning(bool on) {
    container_.notifier(kalvento::state::macosProxyReadyProvider)->setState(true);
    container_.notifier(kalvento::state::coreStatusProvider)->setState(kalvento::CoreStatus::connected);
    container_.notifier(kalvento::state::runTimeProvider)->setState(on ? std::optional<qint64>(1) : std::nullopt);
  }
  // The connection's run time, as its 1 s tick sets it.
  Q_INVOKABLE void setRunTime(double ms) {
    container_.notifier(kalvento::state::runTimeProvider)->setState(static_cast<qint64>(ms));
  }
  Q_INVOKABLE void addTraffic(double up, double down) {
    container_.notifier(kalvento::state::trafficsProvider)->addTraffic({static_cast<qint64>(up), static_cast<qint64>(down)});
  }
  Q_INVOKABLE void setMethod(bool systemProxy, bool tun) {
    // Works on a copy of the settings, so the other network settings are kept. TUN lives in a cell
    // of its own, which lets a test set both methods or neither.
    auto n = container_.read(kalvento::state::networkSettingProvider);
    n.systemProxy = systemProxy;
    container_.notifier(kalvento::state::networkSettingProvider)->setState(n);
    container_.notifier(kalvento::state::realTunEnableProvider)->setState(tun);
  }
  Q_INVOKABLE void setDelay(const QString& name, const QString& url, int value) {
    container_.notifier(kalvento::state::delayDataSourceProvider)->setDelay(kalvento::Delay{name, url, value});
  }
  Q_INVOKABLE QVariant delay(const QString& name, const QString& url) const {
    // An address or node without a result ends as an invalid QVariant, which QML sees as
    // undefined. A stored -1 or 0 stays a number, so timed out and never tested can be told apart.
    const auto m = container_.read(kalvento::state::delayDataSourceProvider);
    const auto v = m->value(url).value(name);
    return v ? QVariant(*v) : QVariant();
  }
  Q_INVOKABLE int sortNum() const { return container_.read(kalvento::state::sortNumProvider); }
  // Lists every request since the last resetDelays, including those already answered;
  // pendingDelays counts only the open ones.
  Q_INVOKABLE QStringList delayRequests() const { return delays_->requests; }
  Q_INVOKABLE int pendingDelays() const { return static_cast<int>(delays_->pending.size()); }
  // Answers the oldest pending request of that node (value -1: timed out).
  Q_INVOKABLE bool answerDelay(const QString& name, int value, bool newest = false) {
    // Walks from the front, or from the back for the newest. With requests pending for a, b, a,
    // asking for a takes index 0, or index 2 with newest. An empty list starts the backward walk
    // at -1 and ends it at once.
    for (qsizetype i = newest ? delays_->pending.size() - 1 : 0; i >= 0 && i < delays_->pending.size(); i += newest ? -1 : 1) {
      if (delays_->pending[i].first != name) continue;
      // Copied out and removed before it is completed: the resumed caller may request another
      // delay and so change the list.
      auto done = delays_->pending[i].second;
      delays_->pending.removeAt(i);
      done.complete(value);
      return true;
    }
    // No request of that node was open, so a test can repeat the call until one has arrived.
    return false;
  }
  Q_INVOKABLE void resetDelays() {
    // Open requests are ended before the requests and results are cleared, so a timeout written by
    // a caller resumed here is wiped as well.
    delays_->timeOutPending();
    delays_->requests.clear();
    container_.notifier(kalvento::state::delayDataSourceProvider)->setState({});
  }
  Q_INVOKABLE QVariantList statusCalls() const {
    QVariantList out;
    for (bool b : statusCalls_) out.append(b);
    return out;
  }
  // The waiting callback ignores the value; what matters is that it resumes and then applies the
  // running state it was asked for.
  Q_INVOKABLE void finishStatus() { status_.complete(true); }
  Q_INVOKABLE void setClock(const QString& status) { clockStatus_ = status; }
  Q_INVOKABLE int clockChecks() const { return clockChecks_; }
  // Forgets the recorded calls and the clock's answer, then leaves the connection off with a
  // connected core. A status call still waiting is not finished by this.
  Q_INVOKABLE void resetConnection() {
    statusCalls_.clear();
    clockChecks_ = 0;
    clockStatus_.clear();
    setRunning(false);
  }
  Q_INVOKABLE void setAuth(const QString& status, const QString& code = {}, const QString& message = {},
                           bool account = false, bool canRetry = false, bool retrying = false) {
    KalventoAuthState s;
    // The 9 has to match the number of KalventoAuthStatus names. A name that is not found leaves
    // the default status.
    for (int i = 0; i < 9; ++i)
      if (kalvento::EnumInfo<KalventoAuthStatus>::kNames[i] == status.toStdString())
        s.status = static_cast<KalventoAuthStatus>(i);
    if (!code.isEmpty()) s.errorCode = code;
    if (!message.isEmpty()) s.errorMessage = message;
    if (account) s.account = QJsonObject{{"id", 1}, {"email", "u@example.test"}};
    s.canRetryRestore = canRetry;
    s.retryingRestore = retrying;
    // Written straight into the controller's cell, so no repository method runs here and the
    // login, logout and restore counters stay as they were.
    container_.notifier(kalvento::state::kalventoAuthControllerProvider)->setState(s);
  }
  Q_INVOKABLE int restores() const { return repo_->restores; }
  Q_INVOKABLE int logouts() const { return repo_->logouts; }
  Q_INVOKABLE int logins() const { return repo_->logins; }
  // The theme as "mode,pureBlack,primaryColor"; pureBlack and the colour set apart.
  Q_INVOKABLE QString theme() const {
    // The colour is lower-case hex without a prefix, or "none": after setThemeExtras the text ends
    // in ",true,ff112233". A test can thus check that changing the mode keeps the other two.
    const kalvento::ThemeProps t = container_.read(kalvento::state::themeSettingProvider);
    return kalvento::name(t.themeMode) + "," + (t.pureBlack ? "true" : "false") + "," +
           (t.primaryColor ? QString::number(*t.primaryColor, 16) : QStringLiteral("none"));
  }
  Q_INVOKABLE void setThemeExtras() {
    // Starts from the current settings, so the theme mode stays as it was.
    kalvento::ThemeProps t = container_.read(kalvento::state::themeSettingProvider);
    t.pureBlack = true;
    t.primaryColor = 0xFF112233u;
    container_.notifier(kalvento::state::themeSettingProvider)->setState(t);
  }
  Q_INVOKABLE void setCore(const QString& status) {
    const auto s = kalvento::enumByName<kalvento::CoreStatus>(status.toStdString());
    // An unknown name changes nothing, so a misspelt status leaves the previous one in place.
    if (s) container_.notifier(kalvento::state::coreStatusProvider)->setState(*s);
  }
  Q_INVOKABLE int warmUps() const { return api_->warmUps; }
  // Sets the number directly, without going through selectLoginEndpoint; 0 or less removes the
  // pin.
  Q_INVOKABLE void pin(int n) { api_->pinned = n > 0 ? std::optional<int>(n) : std::nullopt; }

 private:
  // Mutable so that the const getters can read cells through it. The two overrides start the tests
  // with no profiles and none selected.
  mutable kalvento::cells::Container container_{{kalvento::state::profilesProvider.overrideWithValue({}),
                                                 kalvento::state::currentProfileIdProvider.overrideWithValue(std::nullopt)}};
  std::shared_ptr<DelayCore> delays_ = std::make_shared<DelayCore>();
  QList<bool> statusCalls_;
  kalvento::Completer<bool> status_;
  QString clockStatus_;
  int clockChecks_ = 0;
  std::shared_ptr<Repository> repo_ = std::make_shared<Repository>();
  std::shared_ptr<Api> api_ = std::make_shared<Api>();
  std::shared_ptr<Opener> opener_ = std::make_shared<Opener>();
  std::shared_ptr<Announcements> announcements_ = std::make_shared<Announcements>();
  kalvento::ManualScheduler clock_;
  // Declared before tun_ and tunAuth_ because both take it in their initialisers, and members are
  // built in the order of declaration.
  kalvento::ChannelRegistry channels_;
  TunChannel tun_{channels_};
  kalvento::MacosTunAuthorization tunAuth_{channels_};
  QList<int> selected_;
  bool selectWorks_ = true, selectHeld_ = false;
  std::optional<kalvento::ConnectionFailure> lastFailure_;
  QString supportUrl_;
  bool supportFails_ = false, answer_ = true, restartFails_ = false, restartQuietFail_ = false;
  int syncs_ = 0, restarts_ = 0, lineSerial_ = 0;
  QStringList questions_;
};

}  // namespace

// Qt Quick Test calls these slots by name through the meta-object, so their names and signatures
// are fixed and a renamed one would simply not run.
class Setup : public QObject {
  Q_OBJECT
 public slots:
  // Set before any page is loaded, so the pages see the scale of 0 from their start.
  void applicationAvailable() { kalvento::widgets::Theme::setDefaultMotionScale(0); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    kalvento::AppLocalizationDelegate::install(engine);
    kalvento::installServiceImages(*engine);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The engine is the parent and deletes the fake with itself. Being a context property, one
    // object serves all pages of this engine, so state left by one test is there for the next
    // unless it is reset.
    engine->rootContext()->setContextProperty(QStringLiteral("FakeService"), new FakeService(engine));
    const QString screens = qEnvironmentVariable("KALVENTO_SCREENS_DIR");
    // ScreensDir is set in either case: without the variable it is an empty string and no
    // directory is made.
    if (!screens.isEmpty()) QDir().mkpath(screens);
    engine->rootContext()->setContextProperty(QStringLiteral("ScreensDir"), screens);
  }
};

// Expands to the program's main function. The moc file included after it is needed because the
// Q_OBJECT classes are defined in a source file and not in a header.
QUICK_TEST_MAIN_WITH_SETUP(service, Setup)

#include "service_quick_test_main.moc"
