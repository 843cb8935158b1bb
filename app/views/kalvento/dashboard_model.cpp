/*
 * Feeds a QML dashboard from one Snapshot of application state. Provider listeners queue a
 * refresh, which reads the providers into a new Snapshot, compares it with the held one and
 * signals only the part that differs; most getters then just format what the Snapshot holds.
 * Traffic samples have their own lighter refresh and signal, so a new sample does not re-evaluate
 * the card. Connecting and the clock check are coroutines that can outlive the model, so they hold
 * a shared flag and test it after a suspension before touching members.
 */
#include "views/kalvento/dashboard_model.h"

#include <QMetaObject>
#include <QCoroSignal>

#include "actions/actions.h"
#include "common/formatting.h"
#include "l10n/localizations.h"
#include "service/auth_controller.h"
#include "state/catalogue.h"
#include "state/collection_cells.h"
#include "state/group_cells.h"
#include "state/profile_cells.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "views/kalvento/access_forms.h"
#include "views/kalvento/dashboard.h"
#include "views/kalvento/delay_tests.h"
#include "views/kalvento/line_source.h"
#include "views/kalvento/nodes.h"
#include "views/kalvento/nodes_model.h"

namespace kalvento {

// The state the getters read, replaced whole by refresh(). The defaults are what QML sees when
// there is no container.
struct KalventoDashboardModel::Snapshot {
  bool offline = false;
  KalventoLineState line;
  bool connected = false, needsAttention = false, running = false, init = false;
  bool hasProfile = false, accountLine = false;
  std::optional<Group> group;
  QString nodeName;
  bool nodeExists = false;
  std::optional<int> nodeDelay;
  Mode mode = Mode::rule;
  bool systemProxy = false, tun = false;
  QList<Traffic> traffic;
  // Everything the card's texts and states read, the samples aside.
  bool sameCard(const Snapshot& o) const {
    // A field added to Snapshot and read by a property notified through changed() must be compared
    // here as well. Otherwise its new value is stored without a signal and the bindings keep the
    // old text.
    return offline == o.offline && line == o.line && connected == o.connected && needsAttention == o.needsAttention &&
           running == o.running && init == o.init && hasProfile == o.hasProfile && accountLine == o.accountLine &&
           group == o.group && nodeName == o.nodeName && nodeExists == o.nodeExists && nodeDelay == o.nodeDelay &&
           mode == o.mode && systemProxy == o.systemProxy && tun == o.tun;
  }
};

namespace {
// The plot's samples: the newest 30.
QList<Traffic> lastSamples(cells::Container& c) {
  // With 45 samples held the copy starts at index 15 and takes 15 to 44, oldest first. With 12 the
  // start is clamped to 0 and all 12 are taken.
  const auto ring = c.read(state::trafficsProvider);
  QList<Traffic> out;
  out.reserve(std::min<qsizetype>(ring.size(), 30));
  for (qsizetype i = std::max<qsizetype>(0, ring.size() - 30); i < ring.size(); ++i) out.append(ring[i]);
  return out;
}
}  // namespace

// Without a container nothing is watched and the default Snapshot stays; only the greeting timer
// runs. With one, the listeners are set up first and a direct refresh() then fills the Snapshot,
// so the getters have real values before the event loop turns.
KalventoDashboardModel::KalventoDashboardModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()), s_(std::make_unique<Snapshot>()) {
  // clockTick is the greeting's notify signal, so at 30 s a greeting that changes on the hour
  // shows up about half a minute late at worst.
  minute_.setInterval(30'000);
  connect(&minute_, &QTimer::timeout, this, &KalventoDashboardModel::clockTick);
  minute_.start();
  if (!context_.container) return;
  cells::Container& c = *context_.container;
  // The old and new values are ignored, because refresh() reads every provider afresh. One handler
  // therefore serves listeners of different value types.
  auto later = [this](const auto&, const auto&) { scheduleRefresh(); };
  watches_.push_back(watchAuthState(context_, [this] { scheduleRefresh(); }));
  watches_.push_back(c.listen(state::kalventoLineStateProvider, later));
  watches_.push_back(c.listen(state::isStartProvider, later));
  watches_.push_back(c.listen(state::connectionNeedsAttentionProvider, later));
  // The card shows whether it runs, not for how long: no refresh each second.
  watches_.push_back(c.listen(
      cells::select(state::runTimeProvider, [](const std::optional<qint64>& t) { return t.has_value(); }), later));
  watches_.push_back(c.listen(state::currentGroupsStateProvider, later));
  watches_.push_back(c.listen(state::groupsProvider, later));
  watches_.push_back(c.listen(state::currentProfileProvider, later));
  watches_.push_back(c.listen(state::currentProfileIdProvider, later));
  watches_.push_back(c.listen(state::delayDataSourceProvider, later));
  watches_.push_back(c.listen(state::patchVantorConfigProvider, later));
  watches_.push_back(c.listen(state::networkSettingProvider, later));
  watches_.push_back(c.listen(state::realTunEnableProvider, later));
  // A sample a second: the samples read again, nothing else.
  watches_.push_back(c.listen(state::trafficsProvider, [this](const auto&, const auto&) {
    coalesce(traffic_pending_, &KalventoDashboardModel::refreshTraffic);
  }));
  watches_.push_back(c.listen(state::initProvider, later));
  refresh();
}

// Suspended coroutines hold their own copy of this flag and read it when they resume, by which
// time the model's members are gone.
KalventoDashboardModel::~KalventoDashboardModel() { *alive_ = false; }

// The queued call runs after the current turn, so a burst of provider changes costs one run. The
// flag is cleared before the run, so a change made during it queues another. The flag is captured
// by reference and must be a member of this object; Qt drops the queued call if the object is
// destroyed first.
void KalventoDashboardModel::coalesce(bool& pending, void (KalventoDashboardModel::*run)()) {
  if (pending) return;
  pending = true;
  QMetaObject::invokeMethod(this, [this, &pending, run] {
    pending = false;
    (this->*run)();
  }, Qt::QueuedConnection);
}

void KalventoDashboardModel::scheduleRefresh() { coalesce(refresh_pending_, &KalventoDashboardModel::refresh); }

void KalventoDashboardModel::refresh() {
  if (!context_.container) return;
  cells::Container& c = *context_.container;
  Snapshot s;
  s.offline = currentAuthState(context_).status == KalventoAuthStatus::offline;
  s.line = c.read(state::kalventoLineStateProvider);
  s.connected = c.read(state::isStartProvider);
  s.needsAttention = c.read(state::connectionNeedsAttentionProvider);
  s.running = c.read(state::runTimeProvider).has_value();
  s.init = c.read(state::initProvider);
  const std::optional<qint64> id = c.read(state::currentProfileIdProvider);
  const std::optional<Profile> profile = c.read(state::currentProfileProvider);
  s.hasProfile = profile.has_value();
  // No profile id counts as not being the account line.
  s.accountLine = id && *id == kKalventoLineProfileId;
  s.group = resolveKalventoNodeGroup(c.read(state::currentGroupsStateProvider).value,
                                     profile ? profile->currentGroupName : std::nullopt);
  // Without a group the node name stays empty, nodeExists false and the delay unset, which also
  // blocks the node's delay test.
  if (s.group) {
    s.nodeName = c.read(state::selectedProxyNameProvider(s.group->name)).value_or(QString());
    // The selected name can be missing from the group's list; the name is still shown then, but
    // nodeExists stays false.
    for (const Proxy& p : s.group->all) s.nodeExists = s.nodeExists || p.name == s.nodeName;
    if (!s.nodeName.isEmpty()) s.nodeDelay = c.read(state::delayProvider({s.nodeName, s.group->testUrl}));
  }
  s.mode = c.read(state::patchVantorConfigProvider).mode;
  s.systemProxy = c.read(state::networkSettingProvider).systemProxy;
  s.tun = c.read(state::realTunEnableProvider);
  s.traffic = lastSamples(c);
  // A new sample each second redraws the plot and the rates, and only those:
  // the card's bindings are evaluated again only when what they read changed.
  const bool card = !first_refresh_done_ || !s.sameCard(*s_);
  // A card change also signals traffic, because the plot and the rates depend on connected. On a
  // disconnect with no new sample they would otherwise keep showing the last figures.
  const bool traffic = card || s.traffic != s_->traffic;
  // The first refresh signals even when what it read equals the default Snapshot.
  first_refresh_done_ = true;
  *s_ = std::move(s);
  // Signalled only after the new Snapshot is in place, since bindings call the getters from inside
  // the emit.
  if (card) emit changed();
  if (traffic) emit trafficChanged();
}


// Replaces just the samples in the held Snapshot. The other fields stay as the last refresh() left
// them, so its next comparison still finds any card change.
void KalventoDashboardModel::refreshTraffic() {
  if (!context_.container) return;
  QList<Traffic> samples = lastSamples(*context_.container);
  if (samples == s_->traffic) return;
  s_->traffic = std::move(samples);
  emit trafficChanged();
}

// Converted to local time first, so a UTC value is greeted by the hour on the user's clock.
QString KalventoDashboardModel::greetingAt(const QDateTime& localTime) {
  return kalventoGreeting(localTime.toLocalTime().time().hour());
}
QString KalventoDashboardModel::greeting() const { return greetingAt(QDateTime::currentDateTime()); }

// Both limits grow with the text scale. At scale 1.5 they are 1380 and 810, so a width of 1000
// gives "summaryRow", while at scale 1 it gives "row".
QString KalventoDashboardModel::cardsLayout(double width, double textScale) {
  if (width >= 920 * textScale) return QStringLiteral("row");
  if (width >= 540 * textScale) return QStringLiteral("summaryRow");
  return QStringLiteral("stacked");
}

double KalventoDashboardModel::cardHeight(bool compact, double width, double textScale) {
  return kalventoConnectionCardHeight(compact, width, textScale);
}

bool KalventoDashboardModel::offline() const { return s_->offline; }
QString KalventoDashboardModel::lineStatus() const { return name(s_->line.status); }
bool KalventoDashboardModel::connected() const { return s_->connected; }
bool KalventoDashboardModel::running() const { return s_->running; }

// The order of the cases matters. Running wins over everything, a missing profile blocks, and a
// profile other than the account line is never held back by the line's state. Only the account
// line's own profile asks canConnect, which also takes the offline flag into account.
bool KalventoDashboardModel::lineUnavailable() const {
  if (s_->running) return false;  // a running connection can always be stopped
  if (!s_->hasProfile) return true;
  if (!s_->accountLine) return false;
  return !s_->line.canConnect(s_->offline);
}

namespace {
// Falls back to the English catalogue when none is found for the object. Both lists fill
// KalventoCardMessages by position and every field is a QString, so a swapped pair would compile
// and show the wrong text.
KalventoCardMessages messagesFor(const QObject* place, const PlatformInfo& platform) {
  const auto l = AppLocalizations::maybeOf(place);
  if (l)
    return {l->connectionNeedsAttention(), l->connectionTunUnavailable(), l->connectionPendingHint(platform.device()),
            l->connectionNodeUnavailable(), l->kalventoStartTunHint(), l->kalventoStartSystemProxyHint(),
            l->kalventoStartLocalProxyHint()};
  const AppLocalizations en = AppLocalizations::load(LocaleParts{QStringLiteral("en"), std::nullopt, std::nullopt});
  return {en.connectionNeedsAttention(), en.connectionTunUnavailable(), en.connectionPendingHint(platform.device()),
          en.connectionNodeUnavailable(), en.kalventoStartTunHint(), en.kalventoStartSystemProxyHint(),
          en.kalventoStartLocalProxyHint()};
}
}  // namespace

KalventoCardTexts KalventoDashboardModel::texts() const {
  const bool unavailable = lineUnavailable();
  QString lineTitle;
  // The context's own title function is preferred; without one the line's message is used, or an
  // empty title if there is none.
  if (unavailable) lineTitle = context_.lineTitle ? context_.lineTitle(s_->line) : s_->line.message.value_or(QString());
  // Filled by position, with several bools side by side, so the order must follow
  // KalventoCardInputs exactly.
  KalventoCardInputs in{unavailable, lineTitle, s_->needsAttention, busy_, s_->connected,
                        s_->nodeDelay, s_->tun, s_->systemProxy};
  return kalventoConnectionCardTexts(in, messagesFor(this, context_.platform));
}

QString KalventoDashboardModel::statusText() const {
  return texts().status;
}
QString KalventoDashboardModel::title() const {
  return texts().title;
}
QString KalventoDashboardModel::description() const {
  return texts().description;
}

QString KalventoDashboardModel::dotTone() const {
  if (lineUnavailable()) return QStringLiteral("amber");
  return s_->connected ? QStringLiteral("green") : QStringLiteral("accent");
}

QString KalventoDashboardModel::methodLabel() const {
  const auto l = AppLocalizations::maybeOf(this);
  return kalventoConnectionMethodLabel(s_->systemProxy, s_->tun,
                                       l ? l->virtualAdapterMode() : QStringLiteral("Virtual adapter mode"));
}
QString KalventoDashboardModel::modeLabel() const { return kalventoModeLabel(s_->mode); }
QString KalventoDashboardModel::mode() const { return name(s_->mode); }

QString KalventoDashboardModel::preselectedMethod() const {
  // Tested first, because the next branch would otherwise report "systemProxy" when both are on.
  if (s_->systemProxy && s_->tun) return {};
  if (s_->systemProxy) return QStringLiteral("systemProxy");
  if (s_->tun) return QStringLiteral("tun");
  return QStringLiteral("localProxy");
}

bool KalventoDashboardModel::hasNodeGroup() const { return s_->group.has_value(); }
QString KalventoDashboardModel::nodeName() const {
  return s_->nodeName.isEmpty() ? QStringLiteral("暂无可用节点") : kalventoServiceText(s_->nodeName);
}
// The flag and the home mark are worked out from the raw name, not from the placeholder or the
// converted text that nodeName() shows.
QString KalventoDashboardModel::nodeFlag() const { return kalventoNodeFlagSource(s_->nodeName); }
bool KalventoDashboardModel::nodeHome() const { return kalventoIsHomeNode(s_->nodeName); }
QString KalventoDashboardModel::nodeDelayLabel() const { return kalventoDelayLabel(s_->nodeDelay); }
QColor KalventoDashboardModel::nodeDelayColor() const {
  return kalventoDelayColor(s_->nodeDelay, muted_, kalventoPlainGreenPlatform(context_.platform.name));
}
// A delay of 0 stands for a test in progress. No delay at all is not testing, so such a node can
// still be tested.
bool KalventoDashboardModel::nodeTesting() const { return s_->nodeDelay == std::optional<int>(0); }
bool KalventoDashboardModel::canTestNode() const { return s_->nodeExists && !nodeTesting(); }

// The colour goes into nodeDelayColor(), so a change has to signal the card. An equal colour is
// ignored, which spares the bindings a needless round.
void KalventoDashboardModel::setMutedColor(const QColor& c) {
  if (c == muted_) return;
  muted_ = c;
  emit changed();
}

QVariantList KalventoDashboardModel::samples() const {
  QVariantList out;
  if (!s_->connected) return out;
  for (const Traffic& t : s_->traffic) out.append(QPointF(static_cast<double>(t.up), static_cast<double>(t.down)));
  return out;
}

// The newest sample is the last. Samples can remain after a disconnect, so connected is checked
// too and the rate drops to 0.
QString KalventoDashboardModel::uploadRate() const {
  return kalventoTrafficRate(s_->connected && !s_->traffic.isEmpty() ? static_cast<double>(s_->traffic.last().up) : 0);
}
QString KalventoDashboardModel::downloadRate() const {
  return kalventoTrafficRate(s_->connected && !s_->traffic.isEmpty() ? static_cast<double>(s_->traffic.last().down)
                                                                      : 0);
}

bool KalventoDashboardModel::hasPlan() const { return s_->line.plan.has_value(); }
bool KalventoDashboardModel::planLoading() const {
  const KalventoLineStatus st = s_->line.status;
  return st == KalventoLineStatus::unknown || st == KalventoLineStatus::notSynced || st == KalventoLineStatus::syncing;
}
QString KalventoDashboardModel::planName() const {
  const auto& p = s_->line.plan;
  if (!p || !p->name || p->name->isEmpty()) return QStringLiteral("当前套餐");
  return kalventoServiceText(*p->name);
}
QString KalventoDashboardModel::planStatusText() const {
  return kalventoPlanStatusText(s_->line.plan ? s_->line.plan->status : KalventoPlanStatus::none);
}
QColor KalventoDashboardModel::planStatusColor() const {
  return kalventoPlanStatusColor(s_->line.plan ? s_->line.plan->status : KalventoPlanStatus::none);
}
// The value and the unit are the two sides of the first space in the formatted size: "1.5 GB"
// gives "1.5" here and "GB" in remainingUnit(). Both rely on formatKalventoBytes putting a space
// between them.
QString KalventoDashboardModel::remainingValue() const {
  const QString t = formatKalventoBytes(s_->line.plan ? s_->line.plan->remainingBytes : 0);
  return t.section(QLatin1Char(' '), 0, 0);
}
QString KalventoDashboardModel::remainingUnit() const {
  const QString t = formatKalventoBytes(s_->line.plan ? s_->line.plan->remainingBytes : 0);
  return t.section(QLatin1Char(' '), 1);
}
double KalventoDashboardModel::usedShare() const { return s_->line.plan ? kalventoUsedShare(*s_->line.plan) : 0; }
QString KalventoDashboardModel::usedText() const {
  return QStringLiteral("已用 ") + formatKalventoBytes(s_->line.plan ? s_->line.plan->usedBytes : 0);
}
QString KalventoDashboardModel::totalText() const {
  return QStringLiteral("共 ") + formatKalventoBytes(s_->line.plan ? s_->line.plan->totalBytes : 0);
}
QString KalventoDashboardModel::expiryText() const {
  return formatKalventoDate(s_->line.plan ? s_->line.plan->expiresAt : std::nullopt) + QStringLiteral(" 到期");
}

// Built on first use and kept until resetClock(), because the kept result and the record of having
// warned live in the gate. The check function is copied into the lambda, so the lambda does not
// refer to the model; with no function the answer is empty.
KalventoClockGate& KalventoDashboardModel::clock() {
  if (!clock_) {
    auto check = context_.checkClock;
    clock_ = std::make_unique<KalventoClockGate>(
        [check]() -> QCoro::Task<std::optional<KalventoClockCheckResult>> {
          if (!check) co_return std::nullopt;
          QCoro::Task<std::optional<KalventoClockCheckResult>> asking = check();
          co_return co_await std::move(asking);
        });
  }
  return *clock_;
}

QCoro::Task<void> KalventoDashboardModel::checkClock() {
  // Copied before the first suspension, because alive_ itself cannot be read once the model is
  // gone.
  const std::shared_ptr<bool> alive = alive_;
  QCoro::Task<bool> asking = clock().shouldWarn();
  const bool warn = co_await std::move(asking);
  if (!*alive || !warn) co_return;
  // Set before the signal, because a handler may close the warning at once and call
  // clockWarningClosed() inside the emit.
  warning_open_ = true;
  emit clockWarningRequested();
  // If the warning was already closed during the emit, clockWarningDone has gone by and waiting
  // for it would never end. Otherwise the coroutine, and a connect waiting on it, pauses here
  // until the dialog closes.
  if (warning_open_) co_await qCoro(this, &KalventoDashboardModel::clockWarningDone);
}

void KalventoDashboardModel::clockWarningClosed() {
  // A close with no warning open, or a second close, does nothing. The flag is cleared before the
  // signal, which may resume the waiting coroutine.
  if (!warning_open_) return;
  warning_open_ = false;
  emit clockWarningDone();
}

// The next check builds a new gate, so the kept result is dropped along with the record of the
// warning.
void KalventoDashboardModel::resetClock() { clock_.reset(); }

// Uses the same gate as the check in runToggle(), so a warning given here is not repeated on a
// connect until resetClock().
void KalventoDashboardModel::firstFrame() { state::detachWrite(checkClock(), QStringLiteral("clockCheck")); }

// Takes the state at the click and asks updateStatus for its opposite. A failure is held until
// busy_ is cleared and is then rethrown, so the button works again and the caller still learns of
// the error.
QCoro::Task<void> KalventoDashboardModel::runToggle(bool running) {
  const std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    // The clock is checked only on the way to connecting, and not while offline or on a stale
    // cached line. Disconnecting goes straight to the switch.
    if (!running && s_->line.status != KalventoLineStatus::staleCache && !s_->offline) {
      QCoro::Task<void> checking = checkClock();
      co_await std::move(checking);
      // The model went away during the check: nothing is switched, and there is no busy state left
      // to clear.
      if (!*alive) co_return;
    }
    if (context_.updateStatus) {
      // Read after the clock check rather than at the click, so it reflects any refresh made while
      // the warning was open.
      const bool isInit = !s_->init;
      QCoro::Task<void> switching = context_.updateStatus(!running, isInit);
      co_await std::move(switching);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after success and failure alike; the flag is tested because the model may have been
  // destroyed during the switch.
  if (*alive) {
    busy_ = false;
    emit changed();
  }
  if (failure) std::rethrow_exception(failure);
}

// busy_ is set before the coroutine starts, so a second click during the clock check or the switch
// is ignored. The running state is passed by value, so a refresh in the meantime cannot turn a
// connect into a disconnect.
void KalventoDashboardModel::toggle() {
  if (busy_ || lineUnavailable()) return;
  busy_ = true;
  emit changed();
  state::detachWrite(runToggle(s_->running), QStringLiteral("updateStatus"));
}

void KalventoDashboardModel::testNode() {
  if (!canTestNode() || !s_->group) return;
  // The tester is looked up at each call instead of being taken from the context_ stored at
  // construction; with none, the request is dropped.
  KalventoDelayTester* tester = KalventoServiceContext::current().delayTester();
  if (!tester) return;
  Proxy node;
  // canTestNode() has established that the name is in the group, so a match is found. If several
  // proxies share the name, the last one is tested.
  for (const Proxy& p : s_->group->all)
    if (p.name == s_->nodeName) node = p;
  state::detachWrite(tester->proxyDelayTest(node, s_->group->testUrl), QStringLiteral("proxyDelayTest"));
}

void KalventoDashboardModel::openNodes() {
  if (!context_.container || !s_->group) return;
  context_.container->notifier(state::currentPageLabelProvider)->setState(PageLabel::proxies);
}

void KalventoDashboardModel::openAccount() {
  if (!context_.container) return;
  context_.container->notifier(state::currentPageLabelProvider)->setState(PageLabel::account);
}

// An unknown name or the current mode is ignored. s_->mode is not written here; refresh() reads it
// back from the configuration provider once the change arrives there.
void KalventoDashboardModel::chooseMode(const QString& mode) {
  const auto picked = enumByName<Mode>(mode.toStdString());
  if (!picked || *picked == s_->mode || !context_.container) return;
  auto setup = context_.container->notifier(state::setupActionProvider);
  // Without an installed action the choice is dropped and the shown mode stays as it was.
  if (setup->installed()) setup->action().changeMode(*picked);
}

}  // namespace kalvento
