#pragma once

// What the app's state asks of the core: the check of a document before it
// replaces a profile's file, and a profile's document as the core parses it.
// The core bridge implements it over the control socket; the state layer
// reaches it through coreControllerProvider and knows nothing else of the core.

#include <QString>
#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "common/app_error.h"
#include "models/record.h"

namespace kalvento {

// The core gave no answer: not connected within 10 s, or no reply within the
// request's time limit. Never taken for an acceptance.
inline constexpr char kCoreNoAnswer[] = "CORE_NO_ANSWER";
// The core answered with a failure; the message is the core's own text.
inline constexpr char kCoreFailure[] = "CORE_FAILURE";

// A getConfig reply as the interface gives it: an object, with the core's
// "rule" under "rules". Anything but an object throws kCoreFailure.
inline Json configFromCore(Json reply) {
  if (!reply.is_object()) throw AppError(QString::fromLatin1(kCoreFailure), QStringLiteral("getConfig: not an object"));
  if (reply.contains("rule")) {
    Json rules = std::move(reply["rule"]);
    reply.erase("rule");
    reply["rules"] = std::move(rules);
  }
  return reply;
}

class CoreController {
 public:
  virtual ~CoreController() = default;

  // The core's verdict on the document at path (the request's data): the
  // empty text when it accepts it, its message otherwise. No answer throws
  // AppError kCoreNoAnswer.
  virtual QCoro::Task<QString> validateConfig(QString path) = 0;

  // The stored document of the profile (its file in the profiles directory)
  // read and parsed by the core: a JSON object of configuration keys, with
  // the core's "rule" moved to "rules". A failure the core reports throws
  // AppError kCoreFailure with the core's message text; no answer throws
  // kCoreNoAnswer.
  virtual QCoro::Task<Json> getConfig(qint64 profileId) = 0;
};

}  // namespace kalvento
