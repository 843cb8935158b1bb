/*
 * Backs the line banner, the support button and the recovery panels shown in QML. The banner
 * rereads the line state on every notification and counts them, which lets a dismissal apply to
 * one published state. The support model runs a single coroutine at a time, from fetching the
 * address to opening it, and reports failures as a message. The recovery functions keep no state:
 * they turn issue names into maps that QML can read.
 */
#include "views/kalvento/line_models.h"

#include <QPointer>

#include "l10n/localizations.h"
#include "service/user_messages.h"

namespace kalvento {

KalventoLineBannerModel::KalventoLineBannerModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  if (!context_.container) return;
  watch_ = context_.container->listen(state::kalventoLineStateProvider, [this](const auto&, const auto&) {
    ++published_;
    emit changed();
  });
}

KalventoLineState KalventoLineBannerModel::state() const {
  if (!context_.container) return {};
  return context_.container->read(state::kalventoLineStateProvider);
}

bool KalventoLineBannerModel::shown() const {
  // Dismissing at count 3 hides the banner while the count is 3. The next published state makes it
  // 4, and the banner returns unless the line is ready.
  if (dismissed_ == published_) return false;
  return state().status != KalventoLineStatus::ready;
}

QString KalventoLineBannerModel::subtitle() const {
  const KalventoLineState s = state();
  const KalventoLinePresentation p = presentKalventoLine(s);
  const std::optional<AppLocalizations> l = AppLocalizations::maybeOf(this);
  // Without localizations the presentation's own description is shown.
  if (!l) return p.description;
  if (s.status == KalventoLineStatus::staleCache) return l->clientSubscriptionUsingSaved();
  // A revision means there is already a line to go on with, so the text differs from that of a
  // first sync.
  if (s.status == KalventoLineStatus::syncing)
    return s.revision ? l->clientSubscriptionSyncingExisting() : l->clientSubscriptionSyncing();
  // An error code takes precedence over a warning code; the description is passed along as the
  // fallback text.
  const std::optional<QString> code = s.code ? s.code : s.warningCode;
  return kalventoUserMessage(code.value_or(QString()), p.description, l);
}

QString KalventoLineBannerModel::recoveryIssue() const {
  const auto issue = lineRecoveryIssue(state());
  return issue ? name(*issue) : QString();
}

void KalventoLineBannerModel::dismiss() {
  dismissed_ = published_;
  emit changed();
}

void KalventoLineBannerModel::resync() {
  if (syncing()) return;
  if (context_.startLineSync) context_.startLineSync();
}

void KalventoSupportModel::open() {
  if (busy_) return;
  // The coroutine runs up to its first wait within this call, so busy_ is already set when open()
  // returns and a second click is ignored. Dropping the task object does not stop the coroutine.
  QCoro::Task<void> running = run();
  (void)running;
}

QCoro::Task<void> KalventoSupportModel::run() {
  // The model can be deleted during the wait, so self is checked before any member is used again.
  // The context is a local copy for the same reason.
  QPointer<KalventoSupportModel> self(this);
  const KalventoServiceContext context = KalventoServiceContext::current();
  busy_ = true;
  emit busyChanged();
  std::optional<QString> configured;
  // An exception is swallowed on purpose: configured stays empty, which the first branch below
  // reports as a passing failure.
  try {
    if (context.supportUrl) configured = co_await context.supportUrl();
  } catch (...) {
  }
  if (!self) co_return;
  QString failure;
  if (!configured && context.supportUrl) {
    // The configuration could not be had at all: a passing failure, not a
    // missing address.
    failure = QStringLiteral("无法打开在线客服，请稍后重试");
  } else if (const std::optional<QUrl> url = kalventoSupportAddress(configured.value_or(QString())); !url) {
    failure = QStringLiteral("在线客服地址尚未配置");
  } else if (!context.opener || !context.opener->open(*url)) {
    failure = QStringLiteral("无法打开在线客服，请稍后重试");
  }
  // Opening the address runs outside code, so the model is checked once more before it signals.
  if (!self) co_return;
  if (!failure.isEmpty()) emit snack(failure);
  // Cleared before the signals, so a handler of busyChanged() or finished() can call open() again.
  busy_ = false;
  emit busyChanged();
  emit finished();
}

// An unrecognised code gives an empty string.
QString KalventoRecovery::issueForCode(const QString& code) const {
  const auto issue = kalventoRecoveryIssueForCode(code);
  return issue ? name(*issue) : QString();
}

QVariantMap KalventoRecovery::presentation(const QString& issue) const {
  // QML passes the issue as its enum name; an unknown name gives an empty map.
  const auto parsed = enumByName<KalventoRecoveryIssue>(issue);
  if (!parsed) return {};
  const KalventoRecoveryPresentation p =
      kalventoRecoveryPresentation(*parsed, KalventoServiceContext::current().platform);
  return {{"group", p.group},
          {"title", p.title},
          {"description", p.description},
          {"icon", p.icon},
          {"tone", p.tone == KalventoRecoveryTone::warning ? QStringLiteral("warning") : QStringLiteral("error")},
          {"steps", p.steps}};
}

QVariantMap KalventoRecovery::lineButtons(const QString& issue) const {
  const auto parsed = enumByName<KalventoRecoveryIssue>(issue);
  if (!parsed) return {};
  const KalventoLineRecoveryButtons b = kalventoLineRecoveryButtons(*parsed);
  QVariantMap out{{"primaryLabel", b.primaryLabel}, {"primary", name(b.primary)}};
  // The secondary keys are added when both the label and the action exist, so QML sees them as
  // undefined otherwise and never gets half a button.
  if (b.secondaryLabel && b.secondary) {
    out.insert("secondaryLabel", *b.secondaryLabel);
    out.insert("secondary", name(*b.secondary));
  }
  return out;
}

}  // namespace kalvento
