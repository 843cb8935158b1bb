/*
 * Answers two method names by running the blocking support calls on a private pool and awaiting
 * their result. Each outcome crosses back as a variant, which the resumed coroutine turns into a
 * reply or a ChannelError.
 */
#include "tun_authorization.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrent>
#include <variant>

#include "actions/native_channels.h"
#include "privileged_support.h"

namespace kalvento {

KalventoTunAuthorization::KalventoTunAuthorization(std::shared_ptr<KalventoPrivilegedSupport> support)
    : support_(std::move(support)) {
  queue_.setMaxThreadCount(1);
}

KalventoTunAuthorization::~KalventoTunAuthorization() { queue_.waitForDone(); }

QCoro::Task<Json> KalventoTunAuthorization::perform(QString method) {
  const bool status = method == QStringLiteral("status");
  if (!status && method != QStringLiteral("authorize")) throw ChannelNotImplemented(method);
  using Outcome = std::variant<Json, std::string>;  // the reply, or a failure code
  // Failures travel as values, since QtConcurrent would replace a foreign exception with
  // QUnhandledException and the code would be lost. The lambda captures its own shared_ptr and
  // bool, so it needs nothing from this object.
  QFuture<Outcome> done = QtConcurrent::run(&queue_, [support = support_, status]() -> Outcome {
    try {
      if (status) return support->status();
      return Json(support->install());
    } catch (const KalventoProxyFailure& f) {
      return f.code;
    } catch (const std::exception&) {
      return std::string("TUN_AUTH_FAILED");
    }
  });
  const Outcome outcome = co_await done;
  if (const auto* code = std::get_if<std::string>(&outcome)) throw ChannelError(QString::fromStdString(*code), {});
  co_return std::get<Json>(outcome);
}

}  // namespace kalvento
