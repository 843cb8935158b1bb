/*
 * Feeds the header's button row from the app's state cells and passes its two actions back.
 * Subscriptions made in the constructor turn changes of the core status, theme mode and line state
 * into one changed() signal, upon which the getters read the current values again. The
 * announcements subscription comes and goes with watchAnnouncements. Without a container there are
 * no subscriptions and the getters return fixed defaults.
 */
#include "views/kalvento/header_model.h"

#include "service/announcements.h"
#include "state/app_state.h"
#include "state/settings_cells.h"
#include "views/kalvento/line_source.h"

namespace kalvento {

KalventoHeaderModel::KalventoHeaderModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  if (!context_.container) return;
  core_ = context_.container->listen(state::coreStatusProvider, [this](const auto&, CoreStatus) { emit changed(); });
  // Only the mode rebuilds the row, not the other theme settings.
  theme_ = context_.container->listen(
      cells::select(state::themeSettingProvider, [](const ThemeProps& t) { return t.themeMode; }),
      [this](const auto&, ThemeMode) { emit changed(); });
  // The re-sync button follows the line: spinning while it synchronises.
  line_ = context_.container->listen(state::kalventoLineStateProvider, [this](const auto&, const auto&) { emit changed(); });
}

QString KalventoHeaderModel::coreStatus() const {
  if (!context_.container) return name(CoreStatus::disconnected);
  return name(context_.container->read(state::coreStatusProvider));
}

QString KalventoHeaderModel::themeMode() const {
  if (!context_.container) return name(ThemeMode::system);
  return name(context_.container->read(state::themeSettingProvider).themeMode);
}

void KalventoHeaderModel::setWatchAnnouncements(bool watch) {
  // Setting the same value again neither subscribes twice nor signals. Without a container the
  // flag stays false.
  if (watch == watching_ || !context_.container) return;
  watching_ = watch;
  if (watch)
    announcements_ = context_.container->listen(state::kalventoAnnouncementsProvider,
                                                [this](const auto&, const auto&) { emit changed(); });
  else
    announcements_.reset();
  // Sent after the flag and the subscription are updated, because hasAnnouncements() depends on
  // the flag.
  emit changed();
}

bool KalventoHeaderModel::hasAnnouncements() const {
  if (!watching_ || !context_.container) return false;
  const cells::AsyncValue<KalventoAnnouncementPage> page =
      context_.container->read(state::kalventoAnnouncementsProvider);
  // While the page is loading or has failed without data, this is false; value is dereferenced
  // after hasData() has confirmed it.
  return page.hasData() && !page.value->items.isEmpty();
}

void KalventoHeaderModel::setThemeMode(const QString& mode) {
  const auto parsed = enumByName<ThemeMode>(mode.toStdString());
  if (!parsed || !context_.container) return;
  // The whole settings value is copied and one field replaced, so the other theme settings survive
  // the write. An unknown mode name has already returned above.
  ThemeProps next = context_.container->read(state::themeSettingProvider);
  next.themeMode = *parsed;
  context_.container->notifier(state::themeSettingProvider)->setState(std::move(next));
}

void KalventoHeaderModel::resync() {
  // A sync that is already running is left alone, so repeated clicks do not start a second one.
  if (context_.startLineSync && !lineSyncing()) context_.startLineSync();
}

}  // namespace kalvento
