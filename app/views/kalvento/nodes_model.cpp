/*
 * Feeds the nodes page from the state container: a change in a watched provider queues one
 * refresh, which reads everything again and updates the rows and page flags. Rows are display
 * copies, while the proxies they were built from stay in a parallel list, so a row number from the
 * view finds the node to choose or test. Choices and delay tests are handed to actions and a
 * tester; apart from the flag for a full test run, their results come back only through the
 * watched providers.
 */
#include "views/kalvento/nodes_model.h"

#include <QMetaObject>

#include "actions/actions.h"
#include "models/enums.h"
#include "state/catalogue.h"
#include "state/collection_cells.h"
#include "state/group_cells.h"
#include "state/profile_cells.h"
#include "state/settings_cells.h"
#include "views/kalvento/dashboard.h"
#include "views/kalvento/delay_tests.h"
#include "views/kalvento/line_source.h"
#include "views/kalvento/nodes.h"

namespace kalvento {

QString kalventoNodeFlagSource(const QString& name) {
  // A region code has two capitals, each mapped to its regional indicator: "HK" gives
  // "1f1ed-1f1f0.svg". The default, 1f310, is the globe's code point.
  const QString code = kalventoNodeRegion(name);
  QString file = QStringLiteral("1f310");
  if (!code.isEmpty())
    file = QString::number(0x1F1E6 + (code[0].unicode() - 'A'), 16) + QLatin1Char('-') +
           QString::number(0x1F1E6 + (code[1].unicode() - 'A'), 16);
  return QStringLiteral("qrc:/qt/qml/Kalvento/Service/flags/") + file + QStringLiteral(".svg");
}

KalventoNodesListModel::KalventoNodesListModel(QObject* parent)
    : QAbstractListModel(parent), context_(KalventoServiceContext::current()) {
  // Without a container nothing is watched and refresh() also returns early, so the model stays
  // empty with its default flags.
  if (!context_.container) return;
  cells::Container& c = *context_.container;
  auto later = [this](const auto&, const auto&) { scheduleRefresh(); };
  watches_.push_back(c.listen(state::currentGroupsStateProvider, later));
  watches_.push_back(c.listen(state::groupsProvider, later));
  watches_.push_back(c.listen(state::currentProfileProvider, later));
  watches_.push_back(c.listen(state::currentProfileIdProvider, later));
  watches_.push_back(c.listen(state::delayDataSourceProvider, later));
  watches_.push_back(c.listen(state::kalventoLineStateProvider, later));
  watches_.push_back(c.listen(state::loadingProvider(LoadingTag::proxies), later));
  watches_.push_back(c.listen(state::appSettingProvider, later));
  // Called directly, not queued, so the rows are there when the constructor returns.
  refresh();
}

int KalventoNodesListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, so a valid parent, which is itself a row, has no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QHash<int, QByteArray> KalventoNodesListModel::roleNames() const {
  return {{NameRole, "name"},         {KeyRole, "key"},          {TitleRole, "title"},
          {DetailRole, "detail"},     {FlagRole, "flag"},        {HomeRole, "home"},
          {SelectedRole, "selected"}, {DelayRole, "delay"},      {DelayLabelRole, "delayLabel"},
          {DelayColorRole, "delayColor"}, {TestingRole, "testing"}};
}

QVariant KalventoNodesListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const KalventoNodeRow& r = rows_[index.row()];
  switch (role) {
    case NameRole: return kalventoServiceText(r.name);
    // Both parts are cut separately, so the key holds at most two texts of 256 units, each with
    // its ellipsis, and the dot.
    case KeyRole: return kalventoServiceText(groupName()) + QLatin1Char('.') + kalventoServiceText(r.name);
    case TitleRole: return r.title;
    case DetailRole: return r.detail;
    case FlagRole: return r.flag;
    case HomeRole: return r.home;
    case SelectedRole: return r.selected;
    // A node without a measurement gives an invalid QVariant, which keeps it apart from 0, the
    // value TestingRole reports as a running test.
    case DelayRole: return r.delay ? QVariant(*r.delay) : QVariant();
    case DelayLabelRole: return kalventoDelayLabel(r.delay);
    case DelayColorRole: return colorOf(r.delay);
    case TestingRole: return r.delay == std::optional<int>(0);
    default: return {};
  }
}

bool KalventoNodesListModel::selectable() const {
  return group_ && (group_->type == GroupType::Selector || isComputedSelected(group_->type));
}

QString KalventoNodesListModel::currentTitle() const {
  if (current_name_.isEmpty()) return QStringLiteral("等待选择节点");
  // Searches all members of the group, not only the shown ones, so a current node that the filter
  // hides is found too. A name outside the group is only cut to the limit.
  if (group_)
    for (const Proxy& p : group_->all)
      if (p.name == current_name_) return kalventoNodeTitle(p);
  return kalventoServiceText(current_name_);
}

bool KalventoNodesListModel::currentHome() const { return kalventoIsHomeNode(current_name_); }
QString KalventoNodesListModel::currentDelayLabel() const { return kalventoDelayLabel(current_delay_); }
QColor KalventoNodesListModel::currentDelayColor() const { return colorOf(current_delay_); }
bool KalventoNodesListModel::plainGreen() const { return kalventoPlainGreenPlatform(context_.platform.name); }

QColor KalventoNodesListModel::colorOf(std::optional<int> delay) const {
  return kalventoDelayColor(delay, muted_, plainGreen());
}

void KalventoNodesListModel::setMutedColor(const QColor& c) {
  // Setting the same colour again emits nothing, which keeps a QML binding from causing needless
  // updates.
  if (c == muted_) return;
  muted_ = c;
  // With no rows the last index would be -1, so the signal is skipped. Only the colour role
  // depends on this value.
  if (!rows_.isEmpty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {DelayColorRole});
  emit changed();
}

int KalventoNodesListModel::columnsFor(double width) { return kalventoNodeColumns(width); }

void KalventoNodesListModel::scheduleRefresh() {
  // Several providers often change together; the flag folds their notifications into one refresh.
  if (refresh_pending_) return;
  refresh_pending_ = true;
  QMetaObject::invokeMethod(this, [this] {
    // Cleared before refresh() so that a change reported during it queues another run instead of
    // being lost. Qt drops the queued call if the model is destroyed first.
    refresh_pending_ = false;
    refresh();
  }, Qt::QueuedConnection);
}

void KalventoNodesListModel::refresh() {
  if (!context_.container) return;
  cells::Container& c = *context_.container;
  const std::optional<qint64> profileId = c.read(state::currentProfileIdProvider);
  // No profile at all counts as the account line. For any other profile the banner stays off and
  // the list shows; on the account line both can show at once, when a configuration exists but the
  // status is not ready.
  account_line_ = !profileId || *profileId == kKalventoLineProfileId;
  const KalventoLineState line = c.read(state::kalventoLineStateProvider);
  show_banner_ = account_line_ && line.status != KalventoLineStatus::ready;
  show_list_ = !account_line_ || line.hasConfiguration();
  loading_ = c.read(state::loadingProvider(LoadingTag::proxies));

  const QList<Group> groups = c.read(state::currentGroupsStateProvider).value;
  const std::optional<Profile> profile = c.read(state::currentProfileProvider);
  group_ = resolveKalventoNodeGroup(groups, profile ? profile->currentGroupName : std::nullopt);
  nodes_ = group_ ? kalventoRealNodes(*group_) : QList<Proxy>{};
  // The current node is settled before the rows are built, because each row's selected flag
  // compares against it.
  current_name_.clear();
  current_delay_.reset();
  if (group_) {
    current_name_ = c.read(state::selectedProxyNameProvider(group_->name)).value_or(QString());
    if (!current_name_.isEmpty()) current_delay_ = c.read(state::delayProvider({current_name_, group_->testUrl}));
  }

  QList<KalventoNodeRow> next;
  next.reserve(nodes_.size());
  for (const Proxy& p : nodes_) {
    KalventoNodeRow r;
    r.name = p.name;
    r.title = kalventoNodeTitle(p);
    r.detail = kalventoNodeDetail(p);
    r.home = kalventoIsHomeNode(p.name);
    // Home nodes get no flag image, since "回家" is among the CN texts and would give them that
    // flag.
    r.flag = r.home ? QString() : kalventoNodeFlagSource(p.name);
    r.selected = p.name == current_name_;
    r.delay = c.read(state::delayProvider({p.name, group_->testUrl}));
    next.append(std::move(r));
  }

  // Names must agree in number and order. If they do, only differing rows are announced, so one
  // new delay among 50 nodes updates one delegate; otherwise the whole model is reset and all rows
  // count as changed.
  bool sameRows = next.size() == rows_.size();
  for (qsizetype i = 0; sameRows && i < next.size(); ++i) sameRows = next[i].name == rows_[i].name;
  if (!sameRows) {
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
    row_changes_ += static_cast<int>(rows_.size());
  } else {
    for (qsizetype i = 0; i < next.size(); ++i) {
      if (next[i] == rows_[i]) continue;
      rows_[i] = next[i];
      ++row_changes_;
      emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
    }
  }
  emit changed();
}

void KalventoNodesListModel::select(int row) {
  if (!context_.container || !group_ || row < 0 || row >= nodes_.size()) return;
  cells::Container& c = *context_.container;
  // The comparison uses proxyNameProvider, not the selectedProxyNameProvider that marks the
  // current row. An empty choice passes the check below and is sent on to release the node. Rows
  // are not touched here; the mark moves with a later refresh.
  const std::optional<QString> choice =
      kalventoNodeChoice(group_->type, c.read(state::proxyNameProvider(group_->name)), nodes_[row].name);
  if (!choice) return;
  auto profiles = c.notifier(state::profilesActionProvider);
  auto proxies = c.notifier(state::proxiesActionProvider);
  if (profiles->installed()) profiles->action().updateCurrentSelectedMap(group_->name, *choice);
  if (proxies->installed()) proxies->action().changeProxyDebounce(group_->name, *choice);
}

void KalventoNodesListModel::testNode(int row) {
  // Does not look at testing_, so a single node can be tested during a full run.
  if (!group_ || row < 0 || row >= nodes_.size()) return;
  KalventoDelayTester* tester = KalventoServiceContext::current().delayTester();
  if (!tester) return;
  state::detachWrite(tester->proxyDelayTest(nodes_[row], group_->testUrl), QStringLiteral("proxyDelayTest"));
}

QCoro::Task<void> KalventoNodesListModel::runTestAll(QList<Proxy> nodes, std::optional<QString> url) {
  // The model may be destroyed while the test is awaited. This copy of the shared flag outlives
  // it, and the destructor sets it to false, so members are touched afterwards only if it still
  // holds true. The nodes and URL are parameters by value for the same reason.
  const std::shared_ptr<bool> alive = alive_;
  KalventoDelayTester* tester = KalventoServiceContext::current().delayTester();
  std::exception_ptr failure;
  if (tester) {
    try {
      QCoro::Task<void> testing = tester->delayTest(std::move(nodes), std::move(url));
      co_await std::move(testing);
    } catch (...) {
      // Kept until testing_ is cleared; if it left at once, a failed run would block every later
      // testAll().
      failure = std::current_exception();
    }
  }
  if (*alive) {
    testing_ = false;
    emit changed();
  }
  if (failure) std::rethrow_exception(failure);
}

void KalventoNodesListModel::testAll() {
  if (testing_ || nodes_.isEmpty() || !group_) return;
  // Must be set before runTestAll(), because a QCoro task starts running at the call. With no
  // tester it finishes right there and clears the flag; setting it afterwards would leave it true
  // for good.
  testing_ = true;
  emit changed();
  state::detachWrite(runTestAll(nodes_, group_->testUrl), QStringLiteral("delayTest"));
}

}  // namespace kalvento
