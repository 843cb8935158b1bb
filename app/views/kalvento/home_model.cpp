/*
 * Gives the home screen its navigation data and writes page and size changes back to the state
 * cells. The model keeps a copy of the navigation state, filled once at construction and replaced
 * on each notification, and most getters answer from that copy. Writes do not touch the copy; it
 * follows when the navigation cell reports the change. The rail is a filtered, reordered view of
 * the same items, so its indexes differ from those of the full list.
 */
#include "views/kalvento/home_model.h"

#include "l10n/localizations.h"
#include "state/layout_cells.h"

namespace kalvento {

namespace {
// The order here is the order of the rail.
constexpr PageLabel kPrimary[] = {PageLabel::dashboard, PageLabel::proxies, PageLabel::store, PageLabel::account,
                                  PageLabel::settings};

bool isPrimary(PageLabel l) { return std::find(std::begin(kPrimary), std::end(kPrimary), l) != std::end(kPrimary); }

// "label" is the enum's name, the key that setPage() and indexOfLabel() accept; "text" is the
// wording for display.
QVariantMap entry(const NavigationItem& item) {
  const QString text = name(item.label);
  return {{QStringLiteral("label"), text},
          {QStringLiteral("icon"), item.icon},
          {QStringLiteral("keep"), item.keep},
          {QStringLiteral("text"), labelText(item.label)}};
}
}  // namespace

QList<NavigationItem> kalventoPrimaryNavigationItems(const QList<NavigationItem>& items) {
  QList<NavigationItem> out;
  // The outer loop runs over the primary pages, so their order wins over that of the input. A page
  // without an item is skipped, and duplicates are kept.
  for (PageLabel label : kPrimary)
    for (const auto& item : items)
      if (item.label == label) out.append(item);
  return out;
}

// The result is an index into the list passed in, so for the rail that must be the filtered list.
int kalventoPrimaryNavigationIndex(PageLabel current, const QList<NavigationItem>& items) {
  const PageLabel label = isPrimary(current) ? current : PageLabel::settings;
  for (qsizetype i = 0; i < items.size(); ++i)
    if (items[i].label == label) return static_cast<int>(i);
  return 0;
}

KalventoHomeModel::KalventoHomeModel(QObject* parent) : QObject(parent), context_(KalventoServiceContext::current()) {
  if (!context_.container) return;
  // Read before listening, so the getters have real values before the first notification.
  state_ = context_.container->read(state::navigationStateProvider);
  watch_ = context_.container->listen(state::navigationStateProvider,
                                      [this](const auto&, const NavigationState& next) {
                                        // Compared before state_ is overwritten, since afterwards
                                        // both sides would be equal.
                                        const bool items = next.navigationItems != state_.navigationItems;
                                        // Stored before the signals, because bindings call the
                                        // getters while a signal is being sent. The item list is
                                        // announced first, so an index read on changed() refers to
                                        // the new list.
                                        state_ = next;
                                        if (items) emit itemsChanged();
                                        emit changed();
                                      });
  settings_watch_ = context_.container->listen(
      cells::select(state::appSettingProvider, [](const AppSettingProps& a) { return a.isAnimateToPage; }),
      [this](const auto&, bool) { emit changed(); });
}

QVariantList KalventoHomeModel::items() const {
  QVariantList out;
  for (const auto& item : state().navigationItems) out.append(entry(item));
  return out;
}

QVariantList KalventoHomeModel::railItems() const {
  QVariantList out;
  for (const auto& item : kalventoPrimaryNavigationItems(state().navigationItems)) out.append(entry(item));
  return out;
}

QString KalventoHomeModel::currentLabel() const { return name(state().pageLabel); }

int KalventoHomeModel::railIndex() const {
  const NavigationState& s = state();
  // With dashboard, profiles and settings as items, settings is at 2 in the full list but at 1 in
  // the rail, which leaves profiles out.
  return kalventoPrimaryNavigationIndex(s.pageLabel, kalventoPrimaryNavigationItems(s.navigationItems));
}

bool KalventoHomeModel::mobile() const { return state().viewMode == ViewMode::mobile; }

bool KalventoHomeModel::animateToPage() const {
  if (!context_.container) return false;
  return context_.container->read(state::appSettingProvider).isAnimateToPage;
}

int KalventoHomeModel::indexOfLabel(const QString& label) const {
  const auto& items = state().navigationItems;
  for (qsizetype i = 0; i < items.size(); ++i)
    if (name(items[i].label) == label) return static_cast<int>(i);
  return -1;
}

void KalventoHomeModel::setPage(const QString& label) {
  if (!context_.container) return;
  // Names that match no page are ignored, so the current page stays.
  const auto parsed = enumByName<PageLabel>(label.toStdString());
  if (!parsed) return;
  context_.container->notifier(state::currentPageLabelProvider)->setState(*parsed);
}

void KalventoHomeModel::setViewSize(double width, double height) {
  if (!context_.container) return;
  context_.container->notifier(state::viewSizeProvider)->setState(QSizeF(width, height));
}

void KalventoHomeModel::setPagesWidth(double width) {
  if (!context_.container) return;
  const double view = context_.container->read(state::viewWidthProvider);
  // A view of 1000 with pages 800 wide leaves 200 for the side. Pages wider than the view give 0
  // instead of a negative width. The view width is the one known at this call, so a later resize
  // needs a new call.
  context_.container->notifier(state::sideWidthProvider)->setState(std::max(0.0, view - width));
}

}  // namespace kalvento
