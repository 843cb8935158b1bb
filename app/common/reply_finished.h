#pragma once

#include <QNetworkReply>
#include <QObject>
#include <coroutine>

namespace kalvento {

// Resumes the coroutine when the reply has finished.
struct ReplyFinished {
  QNetworkReply* reply;
  bool await_ready() const { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> h) {
    QObject::connect(reply, &QNetworkReply::finished, reply, [h] { h.resume(); }, Qt::SingleShotConnection);
  }
  void await_resume() const noexcept {}
};

}  // namespace kalvento
