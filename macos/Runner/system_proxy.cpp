/*
 * Answers the proxy channel's start, restore and recoveryRequired calls. perform takes the
 * identity on the caller's thread, runs call on a one-thread pool and turns a failure code into a
 * ChannelError after the await. call checks the identity, then the method and its arguments, and
 * chooses between the privileged launcher and the in-process engine. An ownership file of our own
 * keeps start and restore on the engine, since those records can only be given back from here.
 */
#include "system_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <variant>

#include "actions/native_channels.h"
#include "platform/macos/whole_file.h"

namespace kalvento {

namespace fs = std::filesystem;
using macos::NetworkService;
using macos::SystemProxySession;

// ---- the host's switch -------------------------------------------------------------

fs::path KalventoSystemProxy::defaultSnapshotPath() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return fs::path(data.toStdString()) / kAppIdentity / "system-proxy-ownership.json";
}

KalventoSystemProxy::KalventoSystemProxy(Options options)
    : options_(std::move(options)),
      engine_(options_.store, options_.snapshot.empty() ? defaultSnapshotPath() : options_.snapshot) {
  // The engine takes no lock of its own around its file and store, so one thread is what keeps two
  // calls from interleaving.
  queue_.setMaxThreadCount(1);
}

// Queued work holds this, so it has to finish before the members are destroyed.
KalventoSystemProxy::~KalventoSystemProxy() { queue_.waitForDone(); }

// ---- the channel -----------------------------------------------------------------------

namespace {

[[noreturn]] void Fail(const char* code) { FailProxy(code); }

struct StartArguments {
  int port = 0;
  std::vector<std::string> bypass;
};

StartArguments CheckStart(const Json& args) {
  if (!args.is_object()) Fail("PROXY_ARGUMENTS");
  const auto port = args.find("port");
  const auto bypass = args.find("bypass");
  if (port == args.end() || !port->is_number_integer()) Fail("PROXY_ARGUMENTS");
  // Compared wide: a huge unsigned value must not wrap into range.
  const bool in_range = port->is_number_unsigned()
                            ? port->get<unsigned long long>() >= 1 && port->get<unsigned long long>() <= 65535
                            : port->get<long long>() >= 1 && port->get<long long>() <= 65535;
  if (!in_range) Fail("PROXY_ARGUMENTS");
  if (bypass == args.end() || !bypass->is_array()) Fail("PROXY_ARGUMENTS");
  // The range check above makes this narrowing lossless; the bypass entries are then filled in one
  // by one.
  StartArguments out{port->get<int>(), {}};
  for (const auto& e : *bypass) {
    if (!e.is_string()) Fail("PROXY_ARGUMENTS");
    out.bypass.push_back(e.get<std::string>());
  }
  if (!SystemProxyEngine::validBypass(out.bypass)) Fail("PROXY_ARGUMENTS");
  return out;
}

}  // namespace

Json KalventoSystemProxy::call(const std::string& identity, const std::string& method, const Json& arguments) {
  if (identity != kAppIdentity) Fail("PROXY_IDENTITY");
  PrivilegedProxyRoute* launcher = options_.privileged.get();
  if (method == "start") {
    const StartArguments a = CheckStart(arguments);
    // The launcher's route while it is intact and we keep no file of our own.
    if (launcher && launcher->authorized() && !records()) {
      // The launcher takes one flat list, port first: 7890 with localhost and 10.* becomes "7890",
      // "localhost", "10.*".
      std::vector<std::string> args{std::to_string(a.port)};
      args.insert(args.end(), a.bypass.begin(), a.bypass.end());
      launcher->run("proxy-start", args);
    } else {
      start(a.port, a.bypass);
    }
    return true;
  }
  if (method == "restore") {
    if (launcher && launcher->authorized() && !records())
      launcher->run("proxy-restore", {});
    else
      restore();
    return true;
  }
  if (method == "recoveryRequired") {
    // Our own file is asked about first. This call may also remove it when nothing is left to give
    // back, and only then is the launcher asked about its records.
    if (recoveryRequired()) return true;
    if (launcher && launcher->authorized()) return launcher->run("proxy-recovery-required", {}) == "required";
    return false;
  }
  Fail("PROXY_METHOD");
  return nullptr;
}

QCoro::Task<Json> KalventoSystemProxy::perform(QString method, Json arguments) {
  const std::string identity = options_.runningIdentity ? options_.runningIdentity().toStdString() : std::string();
  using Outcome = std::variant<Json, std::string>;  // the reply, or a failure code
  QFuture<Outcome> done = QtConcurrent::run(&queue_, [this, identity, m = method.toStdString(),
                                                       a = std::move(arguments)]() -> Outcome {
    try {
      return call(identity, m, a);
    } catch (const KalventoProxyFailure& f) {
      // Failures travel as values of the variant. This type derives from std::exception, so it
      // must be caught first or its code would be lost to PROXY_STORAGE.
      return f.code;
    } catch (const std::exception&) {
      return std::string("PROXY_STORAGE");
    }
  });
  const Outcome outcome = co_await done;
  if (const auto* code = std::get_if<std::string>(&outcome))
    throw ChannelError(QString::fromStdString(*code), QStringLiteral("System proxy operation failed"));
  co_return std::get<Json>(outcome);
}

}  // namespace kalvento
