#pragma once

// Short status messages over the whole app, one at a time, in the order
// they were asked for: each shows three seconds, a dismissal brings the next
// at once.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

#include "common/timing.h"
#include "models/state.h"
#include "state/cells.h"

namespace kalvento {

// A button offered with a message.
struct MessageAction {
  QString label;
  std::function<void()> callback;
};

class StatusManager : public QObject {
  Q_OBJECT
  // The message on screen; an empty id when none is.
  Q_PROPERTY(QString messageId READ messageId NOTIFY messagesChanged)
  Q_PROPERTY(QString text READ text NOTIFY messagesChanged)
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY messagesChanged)
  // Where the overlay's column starts below the window's top.
  Q_PROPERTY(double overlayTop READ overlayTop NOTIFY overlayTopChanged)

 public:
  // Waiting messages beyond this are dropped: a burst of failures must not
  // keep the overlay busy for minutes.
  static constexpr int kMaxWaiting = 16;

  explicit StatusManager(Scheduler& scheduler = realScheduler(), QObject* parent = nullptr);
  ~StatusManager() override;

  // Queues the text; an empty one, or one already waiting, is dropped.
  void message(const QString& text, std::optional<MessageAction> action = std::nullopt);
  // A text that no longer holds goes, on screen or waiting.
  void withdraw(const QString& text);

  const QList<CommonMessage>& messages() const { return messages_; }
  int waiting() const { return static_cast<int>(queue_.size()); }
  QString messageId() const { return messages_.isEmpty() ? QString() : messages_.last().id; }
  QString text() const { return messages_.isEmpty() ? QString() : messages_.last().text; }
  QString actionLabel() const {
    return messages_.isEmpty() ? QString() : messages_.last().actionState.value_or(QString());
  }

  // The overlay follows the app bar's offset in the container (plus the
  // window's top inset, none on the desktop, and 8).
  void followOverlayOffset(cells::Container& container, double topInset = 0);
  double overlayTop() const { return overlay_top_; }

  // The user swiped the message away.
  Q_INVOKABLE void dismiss(const QString& id) { cancelMessage(id); }
  // The user pressed its button: the message goes first, then the action runs.
  Q_INVOKABLE void pressAction(const QString& id);

 signals:
  void messagesChanged();
  void overlayTopChanged();

 private:
  void processQueue();
  void removeMessage(const QString& id);
  void cancelMessage(const QString& id);
  void publish(QList<CommonMessage> next);

  Scheduler& scheduler_;
  QList<CommonMessage> messages_;
  std::deque<CommonMessage> queue_;
  QHash<QString, Scheduler::TimerId> timers_;
  QHash<QString, std::function<void()>> callbacks_;
  bool showing_ = false;
  double overlay_top_ = 56 + 8;
  cells::Subscription offset_;
};

}  // namespace kalvento
