/*
 * Turns the app's typed calls into requests to the core service and decodes what comes back. Most
 * calls go through text() or boolean(), which reduce a missing reply and one of the wrong type to
 * the same empty result; calls that need the reply's code, a time limit or a large document read
 * the reply themselves. Large documents are decoded on a worker thread while the calling coroutine
 * waits. Between calls the controller keeps only its options and the last traffic texts.
 */
#include "core/socket_core_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <nlohmann/json.hpp>

#include "common/app_logger.h"
#include "common/app_path.h"

namespace kalvento {

namespace {
// get_ref throws when the value is not a string, so callers check is_string() first.
QString str(const Json& j) { return QString::fromStdString(j.get_ref<const std::string&>()); }
JsonValue textData(const QString& t) { return Json(t.toStdString()); }

// The strict decoder of the core's JSON texts: malformed text throws a format error.
Json parseText(const std::string& text) {
  // An empty text is malformed too, so a caller for whom an empty answer is normal must test for
  // it before parsing.
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    throwFormatError(QString::fromUtf8(e.what()));
  }
}
Json parseText(const QString& text) { return parseText(text.toStdString()); }
}  // namespace

SocketCoreController::SocketCoreController(CoreService& service, Options options)
    : service_(service), options_(std::move(options)) {
  // Each empty field gets its default on its own, so a caller may set one directory and leave the
  // others out.
  if (options_.homeDir.isEmpty()) options_.homeDir = appPath().homeDirPath();
  if (options_.profilesDir.isEmpty()) options_.profilesDir = appPath().profilesPath();
  if (options_.assetsDir.isEmpty()) options_.assetsDir = AppPath::executableDirPath() + QStringLiteral("/assets/data");
}

SocketCoreController& coreController() {
  static SocketCoreController* c = new SocketCoreController(coreService());  // lives as long as the process
  return *c;
}

// An empty string is a real answer and is passed on; only a missing or non-text reply gives
// nullopt. The reply's code is not looked at here, so a text sent along with an error comes back
// like any other text.
QCoro::Task<std::optional<QString>> SocketCoreController::text(ActionMethod m, JsonValue data) {
  const auto reply = co_await service_.request(m, std::move(data));
  if (!reply || !reply->data.get().is_string()) co_return std::nullopt;
  co_return str(reply->data.get());
}

// False stands for a refusal, a missing reply and a non-boolean reply alike; callers can't tell
// them apart.
QCoro::Task<bool> SocketCoreController::boolean(ActionMethod m, JsonValue data) {
  const auto reply = co_await service_.request(m, std::move(data));
  co_return reply && reply->data.get().is_boolean() && reply->data.get().get<bool>();
}

// Runs to its end on the calling thread. A failure is logged and then thrown on, which leaves the
// files copied before it in place.
void SocketCoreController::initGeo() {
  try {
    if (!QDir().mkpath(options_.homeDir))
      throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot create ") + options_.homeDir);
    for (const QString& name : kGeoFiles) {
      const QString target = QDir(options_.homeDir).filePath(name);
      // A file already in the home is kept whatever its age or content, so a copy the core has
      // updated is not replaced by the shipped one.
      if (QFileInfo::exists(target)) continue;
      const QString asset = QDir(options_.assetsDir).filePath(name);
      if (!QFileInfo::exists(asset)) {
        // The build ships no copy: the core downloads it when a rule needs it.
        commonPrint().log(QStringLiteral("Geo data %1 is not shipped; the core fetches it when needed").arg(name));
        continue;
      }
      QFile in(asset);
      // The copy is written under a temporary name and renamed when complete. Written straight to
      // the target, an interrupted copy would pass the exists() test on the next start and stay
      // there cut short. A leftover .tmp does no harm, as Truncate empties it.
      QFile out(target + QStringLiteral(".tmp"));
      if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot copy %1: %2%3")
                                                          .arg(name, in.errorString(), out.errorString()));
      while (!in.atEnd()) {
        // Reads at most 1 MiB at a time, so a file of 2.5 MiB takes three rounds. An empty chunk
        // before the end means that the read failed; without that test the loop could go round
        // forever.
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() || out.write(chunk) != chunk.size())
          throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot copy %1: %2").arg(name, out.errorString()));
      }
      // Pushes out the buffered bytes, so that a failed write shows up before the rename gives the
      // file its final name.
      if (!out.flush()) throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot write ") + target);
      out.close();
      // QFile::rename does not overwrite: if the target has appeared in the meantime, this fails
      // and the temporary file is removed.
      if (!QFile::rename(out.fileName(), target)) {
        QFile::remove(out.fileName());
        throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot write ") + target);
      }
    }
  } catch (const std::exception& e) {
    commonPrint().log(QStringLiteral("Failed to initialize geo data: ") + QString::fromUtf8(e.what()), LogLevel::error);
    throw;
  }
}

QCoro::Task<bool> SocketCoreController::init(qint64 version) {
  // Comes before the request, so that the geodata is in place when the core starts to use its
  // home. If it throws, nothing is sent, and the error reaches the caller when it awaits the task.
  initGeo();
  const InitParams params{options_.homeDir, version};
  // The parameters travel as a JSON string that itself holds JSON text, not as a nested object.
  // setupConfig, updateConfig and changeProxy send theirs the same way.
  co_return co_await boolean(ActionMethod::initVantor, Json(params.toJson().dump()));
}

QCoro::Task<bool> SocketCoreController::isInit() { return boolean(ActionMethod::getIsInit); }
QCoro::Task<bool> SocketCoreController::requestGc() { return boolean(ActionMethod::forceGc); }

QCoro::Task<QString> SocketCoreController::validateConfig(QString path) {
  const auto reply = co_await text(ActionMethod::validateConfig, textData(path));
  // text() gives nullopt for a non-text reply as well, so that case ends here too.
  if (!reply) throw AppError(QString::fromLatin1(kCoreNoAnswer), QStringLiteral("CORE_VALIDATE_NO_RESPONSE"));
  co_return *reply;
}

QCoro::Task<QString> SocketCoreController::setupConfig(SetupParams params, std::function<void()> preloadInvoke) {
  // A QCoro task starts running when it is called, so the request is under way before
  // preloadInvoke runs. Awaiting it on this line would hold preloadInvoke back until the core had
  // answered.
  auto pending = text(ActionMethod::setupConfig, Json(params.toJson().dump()));
  if (preloadInvoke) preloadInvoke();
  const auto reply = co_await std::move(pending);
  co_return reply.value_or(QStringLiteral("CORE_SETUP_NO_RESPONSE"));
}

QCoro::Task<QString> SocketCoreController::updateConfig(UpdateParams params) {
  const auto reply = co_await text(ActionMethod::updateConfig, Json(params.toJson().dump()));
  co_return reply.value_or(QStringLiteral("CORE_UPDATE_NO_RESPONSE"));
}

QCoro::Task<Json> SocketCoreController::getConfig(qint64 profileId) {
  // Profile 7 is read from 7.yaml in the profiles directory.
  const QString path = QDir(options_.profilesDir).filePath(QString::number(profileId) + QStringLiteral(".yaml"));
  auto reply = co_await service_.request(ActionMethod::getConfig, textData(path));
  if (!reply) throw AppError(QString::fromLatin1(kCoreNoAnswer), QStringLiteral("getConfig: the core gave no answer"));
  // The code is checked before the data, so that a refusal by the core reaches the caller with the
  // core's own message and not as a complaint about the shape of the data.
  if (reply->code != ResultType::success)
    throw AppError(QString::fromLatin1(kCoreFailure), reply->toResult().message);
  // The worker holds the last reference, so that it also frees the reply.
  JsonValue data = std::move(reply->data);
  reply.reset();
  if (!data.get().is_object()) configFromCore(Json());  // throws
  // The map of a large profile is megabytes: taken on a worker (moved when
  // the reply was its last holder), and handed back by pointer (a future's
  // result is copied when read).
  QFuture<std::shared_ptr<Json>> taking = QtConcurrent::run(
      [data = std::move(data)]() mutable { return std::make_shared<Json>(configFromCore(std::move(data).take())); });
  const std::shared_ptr<Json> map = co_await taking;
  co_return std::move(*map);
}

QCoro::Task<ProxiesData> SocketCoreController::getProxies() {
  // What the group lists read: each group whole, every other proxy its name
  // and kind (a line's whole records are megabytes the app never reads).
  auto reply = co_await service_.request(ActionMethod::getProxies, textData(QStringLiteral("groups")));
  // No reply gives an empty report, while a reply that carries a failure throws below; a caller
  // has to handle both.
  if (!reply) co_return ProxiesData{};
  // The core's failure is no empty report: its caller would take it for a
  // core that has not loaded its groups yet.
  if (reply->code == ResultType::error || !reply->data.get().is_object()) {
    const Json& data = reply->data.get();
    throw AppError(QString::fromLatin1(kCoreFailure),
                   data.is_string() ? QString::fromStdString(data.get_ref<const std::string&>())
                                    : QStringLiteral("getProxies: the core answered with no report"));
  }
  // The reply's last reference goes to the worker, which also frees it.
  JsonValue data = std::move(reply->data);
  reply.reset();
  // Shared with the worker, which fills it in while this coroutine is suspended. The coroutine
  // reads it only after done completes, so the two never touch it at the same time and no lock is
  // needed.
  auto out = std::make_shared<ProxiesData>();
  Signal done;
  QThreadPool::globalInstance()->start([data = std::move(data), out, done, ctx = QPointer<QObject>(&service_)]() mutable {
    {
      // Each proxy's entry moves into the report; none is copied.
      JsonValue mine = std::move(data);
      *out = ProxiesData::fromJson(std::move(mine).take());
    }
    // Queued, so that the signal completes on the service's thread and not on the pool's. The
    // block above has ended by now, so the report is written and the rest of the reply is freed
    // before the waiting coroutine can go on.
    QMetaObject::invokeMethod(ctx.data(), [done]() mutable { done.complete(true); }, Qt::QueuedConnection);
  });
  co_await done;
  co_return std::move(*out);
}

QCoro::Task<QString> SocketCoreController::changeProxy(ChangeProxyParams params) {
  const auto reply = co_await text(ActionMethod::changeProxy, Json(params.toJson().dump()));
  co_return reply.value_or(QString());
}

// A missing, non-text or empty reply gives a default Traffic and leaves the remembered value
// alone.
QCoro::Task<Traffic> SocketCoreController::traffic(ActionMethod m, bool onlyProxy) {
  const auto reply = co_await service_.request(m, Json(onlyProxy));
  if (!reply || !reply->data.get().is_string()) co_return Traffic{};
  const std::string& text = reply->data.get().get_ref<const std::string&>();
  if (text.empty()) co_return Traffic{};
  // Asked each second, and mostly the same numbers as a second ago: a text
  // equal to the last is not read again.
  LastTraffic& last = m == ActionMethod::getTotalTraffic ? last_total_ : last_traffic_;
  if (text != last.text) {
    // Parsed before last is changed: if the text is malformed, this throws and last still holds a
    // text and value that belong together. Storing the text first would make the next equal text
    // return the old value.
    const Traffic read = Traffic::fromJson(parseText(text));
    last.text = text;
    last.value = read;
  }
  co_return last.value;
}
QCoro::Task<Traffic> SocketCoreController::getTraffic(bool onlyProxy) { return traffic(ActionMethod::getTraffic, onlyProxy); }
QCoro::Task<Traffic> SocketCoreController::getTotalTraffic(bool onlyProxy) {
  return traffic(ActionMethod::getTotalTraffic, onlyProxy);
}

// Posted rather than requested: the caller gets no task to await and no word on the outcome.
// startLog works the same way.
void SocketCoreController::resetTraffic() { service_.post(ActionMethod::resetTraffic); }

QCoro::Task<Delay> SocketCoreController::getDelay(QString url, QString proxyName) {
  const auto reply = co_await service_.request(ActionMethod::asyncTestDelay, testDelayData(proxyName, url), kDelayLimit);
  // An empty text must be caught here, since parseText would throw on it; -1 marks the failed
  // test.
  if (!reply || !reply->data.get().is_string() || reply->data.get().get_ref<const std::string&>().empty())
    co_return Delay{proxyName, url, -1};
  co_return Delay::fromJson(parseText(str(reply->data.get())));
}

QCoro::Task<QList<TrackerInfo>> SocketCoreController::getConnections() {
  const auto reply = co_await text(ActionMethod::getConnections);
  // Without a reply the empty text goes to the parser, which throws, so silence from the core is
  // not taken for an empty list.
  const Json snapshot = parseText(reply.value_or(QString()));
  QList<TrackerInfo> out;
  // contains() has to come first: on a const Json, operator[] with an absent key is undefined
  // behaviour. An object whose connections are absent or null gives an empty list.
  if (snapshot.is_object() && snapshot.contains("connections") && snapshot["connections"].is_array())
    for (const auto& c : snapshot["connections"]) out.append(TrackerInfo::fromJson(c));
  co_return out;
}

QCoro::Task<bool> SocketCoreController::closeConnections() { return boolean(ActionMethod::closeConnections); }
QCoro::Task<bool> SocketCoreController::resetConnections() { return boolean(ActionMethod::resetConnections); }
QCoro::Task<bool> SocketCoreController::closeConnection(QString id) {
  return boolean(ActionMethod::closeConnection, textData(id));
}

QCoro::Task<QList<ExternalProvider>> SocketCoreController::getExternalProviders() {
  const auto reply = co_await text(ActionMethod::getExternalProviders);
  QList<ExternalProvider> out;
  // No reply and an empty text both give an empty list; a text that is there but is no JSON array
  // throws.
  if (!reply || reply->isEmpty()) co_return out;
  const Json list = parseText(*reply);
  if (!list.is_array()) throwFormatError(QStringLiteral("getExternalProviders: not a list"));
  for (const auto& p : list) out.append(ExternalProvider::fromJson(p));
  co_return out;
}

QCoro::Task<std::optional<ExternalProvider>> SocketCoreController::getExternalProvider(QString name) {
  const auto reply = co_await text(ActionMethod::getExternalProvider, textData(name));
  if (!reply || reply->isEmpty()) co_return std::nullopt;
  co_return ExternalProvider::fromJson(parseText(*reply));
}

QCoro::Task<QString> SocketCoreController::updateGeoData(QString name) {
  const auto reply = co_await text(ActionMethod::updateGeoData, textData(name));
  co_return reply.value_or(QString());
}

void SocketCoreController::startLog() { service_.post(ActionMethod::startLog); }
QCoro::Task<bool> SocketCoreController::startListener() { return boolean(ActionMethod::startListener); }
QCoro::Task<bool> SocketCoreController::stopListener() { return boolean(ActionMethod::stopListener); }

QCoro::Task<qint64> SocketCoreController::getMemory() {
  const auto reply = co_await text(ActionMethod::getMemory);
  if (!reply || reply->isEmpty()) co_return 0;
  bool ok = false;
  // The whole text must be a decimal number: "1048576" gives 1048576, while "12 MB" gives 0.
  const qint64 n = reply->toLongLong(&ok);
  co_return ok ? n : 0;
}

QCoro::Task<Json> SocketCoreController::getTunStatus() {
  const auto reply = co_await text(ActionMethod::getTunStatus);
  // No reply is read as an empty status, so tunReady() answers false instead of throwing. A reply
  // that is malformed JSON still throws.
  const Json status = parseText(reply.value_or(QStringLiteral("{}")));
  co_return status.is_object() ? status : Json::object();
}

QCoro::Task<QString> SocketCoreController::deleteFile(QString path) {
  const auto reply = co_await text(ActionMethod::deleteFile, textData(path));
  co_return reply.value_or(QString());
}

QCoro::Task<bool> SocketCoreController::tunReady() {
  const Json status = co_await getTunStatus();
  // Accepts only a JSON true. With {"privileged":true,"active":1} the second flag counts as unset
  // and tunReady() gives false.
  const auto flag = [&](const char* key) { return status.contains(key) && status[key].is_boolean() && status[key].get<bool>(); };
  co_return flag("privileged") && flag("active");
}

QCoro::Task<void> SocketCoreController::destroy() {
  const bool ok = co_await service_.destroy();
  if (!ok) throw coreError(QStringLiteral("CORE_DESTROY_FAILED"));
}

}  // namespace kalvento
