/*
 * Moves messages from a waiting queue to a visible list that holds one at a time. A new text is
 * queued and processQueue shows the head if nothing is on screen, starting its timer. Expiry,
 * dismissal and withdrawal of the shown message all end in removeMessage, which frees the screen
 * and calls processQueue again. An entry in timers_ marks the message on screen, while callbacks_
 * keeps an action by id from queueing until its message goes.
 */
#include "manager/status_manager.h"

#include <QStringList>
#include <algorithm>

#include "common/app_logger.h"
#include "state/layout_cells.h"

namespace kalvento {

StatusManager::StatusManager(Scheduler& scheduler, QObject* parent) : QObject(parent), scheduler_(scheduler) {}

StatusManager::~StatusManager() {
  // No removal may run once the manager is gone.
  for (const Scheduler::TimerId id : std::as_const(timers_)) scheduler_.cancel(id);
  timers_.clear();
  queue_.clear();
  callbacks_.clear();
}

void StatusManager::message(const QString& text, std::optional<MessageAction> action) {
  if (text.isEmpty()) return;
  // Only the queue is searched, so a text that is on screen now can be queued once more.
  const bool queued = std::any_of(queue_.begin(), queue_.end(), [&](const CommonMessage& m) { return m.text == text; });
  if (queued) return;
  if (static_cast<int>(queue_.size()) >= kMaxWaiting) {
    commonPrint().log(QStringLiteral("message dropped, too many waiting: ") + text, LogLevel::warning);
    return;
  }
  CommonMessage m = CommonMessage::create(text, action ? std::optional<QString>(action->label) : std::nullopt);
  if (action && action->callback) callbacks_.insert(m.id, std::move(action->callback));
  queue_.push_back(std::move(m));
  commonPrint().log(QStringLiteral("message: ") + text);
  processQueue();
}

void StatusManager::processQueue() {
  if (showing_ || queue_.empty()) return;
  // Set before publishing: a slot on messagesChanged may call message(), which must then only
  // queue.
  showing_ = true;
  CommonMessage next = std::move(queue_.front());
  queue_.pop_front();
  const QString id = next.id;
  const milliseconds duration = next.duration;
  QList<CommonMessage> list = messages_;
  list.append(std::move(next));
  publish(std::move(list));
  timers_.insert(id, scheduler_.start(duration, [this, id] {
    // The timer has already fired, so its entry goes first and removeMessage finds nothing to
    // cancel.
    timers_.remove(id);
    removeMessage(id);
  }));
}

void StatusManager::removeMessage(const QString& id) {
  if (auto it = timers_.find(id); it != timers_.end()) {
    scheduler_.cancel(*it);
    timers_.erase(it);
  }
  QList<CommonMessage> list = messages_;
  list.removeIf([&](const CommonMessage& m) { return m.id == id; });
  callbacks_.remove(id);
  publish(std::move(list));
  // Cleared only after the removal is published, so a message added by a slot in between waits its
  // turn in the queue.
  showing_ = false;
  processQueue();
}

void StatusManager::cancelMessage(const QString& id) {
  std::erase_if(queue_, [&](const CommonMessage& m) { return m.id == id; });
  // Without this check, cancelling a waiting or unknown id would free the screen and bring up a
  // second message beside the shown one.
  if (timers_.contains(id)) {
    removeMessage(id);
  } else {
    callbacks_.remove(id);
  }
}

void StatusManager::withdraw(const QString& text) {
  // Ids are collected first because cancelling changes both containers. Waiting copies go before
  // the shown one, so its removal cannot bring up another copy of the same text.
  QStringList ids;
  for (const CommonMessage& m : queue_)
    if (m.text == text) ids << m.id;
  for (const CommonMessage& m : std::as_const(messages_))
    if (m.text == text) ids << m.id;
  for (const QString& id : std::as_const(ids)) cancelMessage(id);
}

void StatusManager::pressAction(const QString& id) {
  // Copied out before the cancel erases it; an unknown id gives an empty function.
  std::function<void()> callback = callbacks_.value(id);
  cancelMessage(id);
  if (callback) callback();
}

void StatusManager::followOverlayOffset(cells::Container& container, double topInset) {
  const auto place = [this, topInset](double offset) {
    // An offset of 56 with no inset gives 64, the initial value, so nothing is emitted.
    const double top = offset + topInset + 8;
    if (top == overlay_top_) return;
    overlay_top_ = top;
    emit overlayTopChanged();
  };
  offset_ = container.listen(state::overlayTopOffsetProvider,
                             [place](const auto&, double offset) { place(offset); }, true);
}

void StatusManager::publish(QList<CommonMessage> next) {
  const bool same = next == messages_;
  // Stored before the signal, so slots read the new list.
  messages_ = std::move(next);
  if (!same) emit messagesChanged();
}

}  // namespace kalvento
