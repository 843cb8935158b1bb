/*
 * Chooses the screen of the service side and repeats the session restore while the auth state is
 * offline. The state is not stored here: it is read through the context on each query, and the
 * watcher reports its changes. Such a change, or one of the foreground flag, goes through
 * scheduleRestore, which stops the single timer and arms it again only if a retry is due. When the
 * timer fires it counts the attempt and starts a restore, and the state change that follows leads
 * back to scheduleRestore. The static helpers gather the characters and icon names for the first
 * home frame, and the notice model offers reconnecting and signing out by hand.
 */
#include "views/kalvento/auth_gate_model.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>

#include "common/navigation.h"
#include "l10n/localizations.h"
#include "views/kalvento/access_forms.h"
#include "views/kalvento/dashboard.h"

namespace kalvento {

KalventoAuthGateModel::KalventoAuthGateModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  // Each wait is armed separately by scheduleRestore, because its length depends on the attempts
  // so far.
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Counted before the restore starts, so the scheduling that follows it already uses the longer
    // wait.
    attempts_ += 1;
    emit changed();
    restore();
  });
  // Scheduling comes first, so whoever reads attempts or retryPending on changed() sees the new
  // values.
  watch_ = watchAuthState(context_, [this] {
    scheduleRestore();
    emit changed();
  });
}

KalventoAuthState KalventoAuthGateModel::state() const { return currentAuthState(context_); }

QString KalventoAuthGateModel::screen() const {
  const KalventoAuthState s = state();
  if (s.status == KalventoAuthStatus::active) return QStringLiteral("home");
  // Offline with a known account still opens home; without one there is nothing to show there.
  if (s.status == KalventoAuthStatus::offline) return s.account ? QStringLiteral("home") : QStringLiteral("restore");
  return QStringLiteral("login");
}

bool KalventoAuthGateModel::awaitingUser() const {
  switch (state().status) {
    case KalventoAuthStatus::signedOut:
    case KalventoAuthStatus::sessionExpired:
    case KalventoAuthStatus::suspended:
    case KalventoAuthStatus::error:
      return true;
    default:
      return false;
  }
}

namespace {
// The source's '...', "..." and `...` literals; a comment's quotes are
// skipped along with the comment.
QStringList literals(const QString& source) {
  QStringList out;
  QChar quote;
  QString current;
  for (qsizetype i = 0; i < source.size(); ++i) {
    const QChar c = source[i];
    if (!quote.isNull()) {
      // The backslash and the character after it are both dropped: "a\"b" gives ab, and the inner
      // quote does not end the literal.
      if (c == u'\\') {
        ++i;
      } else if (c == quote || c == u'\n') {
        // A line end closes a literal as its quote does, so an unpaired quote cannot swallow the
        // rest of the file.
        out.append(current);
        current.clear();
        quote = QChar();
      } else {
        current += c;
      }
    } else if (c == u'"' || c == u'\'' || c == u'`') {
      quote = c;
    } else if (c == u'/' && i + 1 < source.size() && source[i + 1] == u'/') {
      i = source.indexOf(u'\n', i);
      // Without this break the loop would step from -1 back to 0 and scan the source again without
      // end.
      if (i < 0) break;
    }
  }
  return out;
}

QStringList fileLiterals(const QStringList& qmlUrls) {
  constexpr qsizetype kMaxSource = 1 << 20;
  QStringList out;
  for (const QString& url : qmlUrls) {
    const QUrl u(url);
    // A resource URL such as qrc:/a/B.qml becomes the path :/a/B.qml; a file that cannot be opened
    // adds no texts.
    QFile f(u.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + u.path() : u.toLocalFile());
    if (f.open(QIODevice::ReadOnly)) out += literals(QString::fromUtf8(f.read(kMaxSource)));
  }
  return out;
}
}  // namespace

QString KalventoAuthGateModel::fixedText(const QStringList& qmlUrls) {
  QStringList texts = fileLiterals(qmlUrls) + l10n::currentTexts();
  for (const NavigationItem& item : Navigation::getItems(true)) texts.append(labelText(item.label));
  // One hour from each band of kalventoGreeting, so all four greetings are covered.
  for (int hour : {0, 6, 12, 18}) texts.append(kalventoGreeting(hour));
  // The connection card's rows that are not the catalogue's.
  for (const KalventoCardInputs& in : {KalventoCardInputs{.lineUnavailable = true}, KalventoCardInputs{.connected = true},
                                       KalventoCardInputs{.busy = true}}) {
    const KalventoCardTexts card = kalventoConnectionCardTexts(in, {});
    texts += {card.status, card.title, card.description};
  }
  QSet<QChar> chars;
  for (const QString& t : texts)
    for (QChar c : t)
      if (!c.isSpace() && !c.isSurrogate() && c.isPrint()) chars.insert(c);
  // Printable ASCII without the space: 0x21 to 0x7E.
  for (char16_t c = 0x21; c < 0x7F; ++c) chars.insert(QChar(c));
  // A QSet has no fixed order; sorting gives the same string for the same set of characters.
  QList<QChar> sorted(chars.begin(), chars.end());
  std::sort(sorted.begin(), sorted.end());
  return QString(sorted.constData(), sorted.size());
}

QStringList KalventoAuthGateModel::fixedIcons(const QStringList& qmlUrls) {
  // Matches "arrow_back" but not "Home" or "a__b". An ordinary lower-case word matches too, so the
  // result can hold names that are not icons.
  static const QRegularExpression iconName(QStringLiteral("^[a-z][a-z0-9]*(_[a-z0-9]+)*$"));
  static const QRegularExpression style(QStringLiteral("_(outlined|rounded|sharp)$"));
  QSet<QString> names;
  for (const NavigationItem& item : Navigation::getItems(true)) names.insert(QString(item.icon).remove(style));
  for (const QString& l : fileLiterals(qmlUrls))
    if (iconName.match(l).hasMatch()) names.insert(l);
  QStringList out(names.begin(), names.end());
  out.sort();
  return out;
}

void KalventoAuthGateModel::setForeground(bool v) {
  if (foreground_ == v) return;
  foreground_ = v;
  emit foregroundChanged();
  scheduleRestore();
  emit changed();
}

void KalventoAuthGateModel::setRetryBase(int ms) {
  // At least 1 ms, so the doubling never starts from zero. A wait already running keeps its old
  // length.
  base_ms_ = std::max(1, ms);
  emit changed();
}

void KalventoAuthGateModel::firstFrame() {
  if (state().status == KalventoAuthStatus::unknown) restore();
  // Covers a state that was offline before this model began to watch, for which no change would
  // arrive.
  scheduleRestore();
}

void KalventoAuthGateModel::restore() {
  if (!context_.container) return;
  // A QCoro task starts at once and runs on after its Task object is gone, so dropping it does not
  // cancel the restore.
  QCoro::Task<void> running = context_.container->notifier(state::kalventoAuthControllerProvider)->restore();
  (void)running;
}

void KalventoAuthGateModel::scheduleRestore() {
  // Stopped first, so every early return below leaves no retry pending. In the background the
  // count is kept, and the return to the foreground starts a full wait again.
  timer_.stop();
  const KalventoAuthState s = state();
  if (s.status != KalventoAuthStatus::offline) {
    attempts_ = 0;
    return;
  }
  if (!foreground_) return;
  if (!s.canRetryRestore || s.retryingRestore) return;
  if (attempts_ >= kMaxRetries) return;
  // With the base of 5000 ms, attempts 0, 1 and 2 give 5000, 10000 and 20000; at 3 the check above
  // ends the series until the state leaves offline.
  timer_.setInterval(base_ms_ * (1 << attempts_));
  timer_.start();
}

}  // namespace kalvento

namespace kalvento {

KalventoRestoreNoticeModel::KalventoRestoreNoticeModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  watch_ = watchAuthState(context_, [this] { emit changed(); });
}

KalventoAuthState KalventoRestoreNoticeModel::state() const { return currentAuthState(context_); }

void KalventoRestoreNoticeModel::reconnect() {
  if (!context_.container || !shown() || retrying()) return;
  QCoro::Task<void> running = context_.container->notifier(state::kalventoAuthControllerProvider)->restore();
  (void)running;
}

void KalventoRestoreNoticeModel::signInAgain() {
  if (!context_.container || retrying()) return;
  QCoro::Task<bool> running = context_.container->notifier(state::kalventoAuthControllerProvider)->logout();
  (void)running;
}

}  // namespace kalvento
