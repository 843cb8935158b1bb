/*
 * Runs a user script's main() on a JSON configuration and returns the object it gives back.
 * handleEvaluate builds the program text and hands it to a pool thread, where RunScript evaluates
 * it while a second thread watches the time limit. The outcome comes back as plain data, and
 * handleEvaluate turns it into a result, an exception or the unchanged input.
 */
#include "common/script_eval.h"

#include <QJSEngine>
#include <QJSValue>
#include <QThread>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/app_error.h"

namespace kalvento {

namespace {

// At most one field is set; none set means the input is kept.
struct ScriptOutcome {
  std::optional<std::string> json;  // JSON.stringify of main's value, none when it gave no object
  std::optional<QString> error;
  bool timed_out = false;
};

ScriptOutcome RunScript(const QString& program, std::chrono::milliseconds limit) {
  ScriptOutcome out;
  QJSEngine engine;  // no installExtensions: nothing of the host is reachable
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool interrupted = false;
  // The watchdog: setInterrupted may be called from any thread.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // Returns false only when the limit passed with finished still unset.
    if (!cv.wait_for(lock, limit, [&] { return finished; })) {
      interrupted = true;
      engine.setInterrupted(true);
    }
  });
  QJSValue value = engine.evaluate(program, QStringLiteral("override.js"));
  QJSValue text;
  if (!value.isError() && value.isObject() && !value.isArray() && !value.isCallable()) {
    QJSValue stringify = engine.globalObject().property(QStringLiteral("JSON")).property(QStringLiteral("stringify"));
    // Serialising can run script code too, such as a toJSON method, so it happens before the
    // watchdog is released.
    text = stringify.call({value});
  }
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  // After the join, interrupted can be read without the lock, and the thread no longer uses the
  // local engine.
  watchdog.join();
  // Tested first, because an interrupted evaluation also yields an error value.
  if (interrupted) {
    out.timed_out = true;
    return out;
  }
  if (value.isError()) {
    out.error = value.toString();
    return out;
  }
  if (text.isError()) {
    out.error = text.toString();
  } else if (text.isString()) {
    out.json = text.toString().toStdString();
  }
  return out;
}

}  // namespace

QCoro::Task<nlohmann::ordered_json> handleEvaluate(QString script, nlohmann::ordered_json& config,
                                                   std::chrono::milliseconds limit) {
  if (!config.contains("proxy-providers") || config["proxy-providers"].is_null()) {
    config["proxy-providers"] = nlohmann::ordered_json::object();
  }
  const QString program = QStringLiteral("      ") + script + QStringLiteral("\n      main(") +
                          QString::fromStdString(config.dump()) + QStringLiteral(")\n    ");
  // Copied before the first suspension, so the caller's reference is not used afterwards.
  nlohmann::ordered_json input = config;
  QFuture<ScriptOutcome> running = QtConcurrent::run([program, limit] { return RunScript(program, limit); });
  const ScriptOutcome outcome = co_await running;
  if (outcome.timed_out) {
    throw AppError(QStringLiteral("SCRIPT_TIMEOUT"),
                   QStringLiteral("script interrupted after %1 ms").arg(static_cast<qint64>(limit.count())));
  }
  if (outcome.error) throw AppError(QStringLiteral("SCRIPT_ERROR"), *outcome.error);
  if (!outcome.json) co_return input;
  if (outcome.json->size() > kScriptResultLimit) {
    throw AppError(QStringLiteral("SCRIPT_ERROR"),
                   QStringLiteral("script result of %1 bytes exceeds %2").arg(outcome.json->size()).arg(kScriptResultLimit));
  }
  // With exceptions off, bad JSON gives a discarded value.
  nlohmann::ordered_json result = nlohmann::ordered_json::parse(*outcome.json, nullptr, false);
  if (result.is_discarded() || !result.is_object()) co_return input;
  co_return result;
}

}  // namespace kalvento
