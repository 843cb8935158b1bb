/*
 * Wraps what the app asks of the desktop system: running commands, changing the default link's DNS
 * servers, sizing the window, pausing frames and reading app links. The DNS code finds the link
 * through the runner, then reads or sets its servers by parsing command output. An update that
 * adds the resolver remembers the earlier list, and a later restore uses that list up. Pausing is
 * delayed through a throttler, and resuming cancels a pending pause before it touches the frames.
 */
#include "common/platform_helpers.h"

#include <QProcess>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>

#include "common/app_logger.h"

namespace kalvento {

namespace {

class ProcessRunner : public CommandRunner {
 public:
  QCoro::Task<CommandResult> run(QString program, QStringList arguments) override {
    // The process is created and waited for inside the worker, so the blocking waits never hold up
    // the caller, which is suspended until the result is ready.
    QFuture<CommandResult> done = QtConcurrent::run([program, arguments] {
      QProcess p;
      // Error output stays out of the text that the callers parse.
      p.setProcessChannelMode(QProcess::SeparateChannels);
      // A program that reads its input gets end-of-file at once.
      p.setStandardInputFile(QProcess::nullDevice());
      p.start(program, arguments);  // an argument list: no shell involved
      CommandResult r;
      // Returns the defaults, exit code -1 and no output, when the program cannot be started.
      if (!p.waitForStarted(10000)) return r;
      p.waitForFinished(30000);
      r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
      r.out = QString::fromUtf8(p.readAllStandardOutput());
      return r;
    });
    co_return co_await done;
  }
};

}  // namespace

CommandRunner& processRunner() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static ProcessRunner* runner = new ProcessRunner;
  return *runner;
}

QCoro::Task<std::optional<QString>> SystemDns::defaultServiceName() {
  const QStringList args = {"-o", "route", "show", "default"};
  const CommandResult r = co_await runner_.run(QStringLiteral("ip"), args);
  // "default via 192.168.1.1 dev wlan0 proto dhcp metric 600"
  for (const QString& line : r.out.split(QLatin1Char('\n'))) {
    const QStringList parts = line.simplified().split(QLatin1Char(' '));
    const qsizetype dev = parts.indexOf(QStringLiteral("dev"));
    // In the sample line "dev" is at index 3, so index 4, "wlan0", is returned. The first matching
    // line wins.
    if (parts.value(0) == QLatin1String("default") && dev >= 0 && dev + 1 < parts.size()) co_return parts[dev + 1];
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QStringList>> SystemDns::systemDns() {
  const std::optional<QString> link = co_await defaultServiceName();
  if (!link) co_return std::nullopt;
  co_return co_await readServers(*link);
}

QCoro::Task<std::optional<QStringList>> SystemDns::readServers(QString link) {
  const QStringList args = {QStringLiteral("dns"), link};
  const CommandResult r = co_await runner_.run(QStringLiteral("resolvectl"), args);
  // "Link 2 (wlan0): 192.168.1.1 1.1.1.1"
  const QString text = r.out.trimmed();
  // Searching for "):" rather than a colon leaves the colons of IPv6 addresses alone. A link
  // without servers gives an empty list, which differs from none, the answer for a failed or
  // unreadable reply.
  const qsizetype colon = text.indexOf(QStringLiteral("):"));
  if (r.exitCode != 0 || colon < 0) co_return std::nullopt;
  QStringList servers = text.mid(colon + 2).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  co_return servers;
}

QCoro::Task<void> SystemDns::restoreServers(QString link, QStringList servers) {
  // Back to the link's own configuration first: when the remembered servers
  // are what the network gives the link (DHCP, the link's settings), that is
  // the whole restore, and nothing stays pinned that a later network change
  // should replace. Only servers the revert does not bring back are set.
  const QStringList revert = {QStringLiteral("revert"), link};
  co_await runner_.run(QStringLiteral("resolvectl"), revert);
  const std::optional<QStringList> now = co_await readServers(link);
  if (servers.isEmpty() || (now && *now == servers)) co_return;
  const QStringList args = QStringList{QStringLiteral("dns"), link} + servers;
  co_await runner_.run(QStringLiteral("resolvectl"), args);
}

QCoro::Task<void> SystemDns::updateDns(bool restore) {
  const std::optional<QString> link = co_await defaultServiceName();
  // Leaving before original_ is touched keeps the remembered list for a restore once a default
  // link is back.
  if (!link) co_return;
  if (restore) {
    if (!original_) co_return;
    // The list is taken out before the await, so a second restore finds nothing even while this
    // one is suspended.
    const QStringList servers = *std::exchange(original_, std::nullopt);
    co_await restoreServers(*link, servers);
    co_return;
  }
  const std::optional<QStringList> current = co_await readServers(*link);
  // With the resolver already present, original_ is left alone; overwriting it would remember a
  // list that includes the resolver.
  if (!current || current->contains(QLatin1String(kPublicResolver))) co_return;
  original_ = *current;  // the servers as they were, before the resolver
  const QStringList args = QStringList{QStringLiteral("dns"), *link} + *current + QStringList{QLatin1String(kPublicResolver)};
  co_await runner_.run(QStringLiteral("resolvectl"), args);
}

WindowGeometry windowGeometry(int storedWidth, int storedHeight, int osMajorVersion) {
  WindowGeometry g;
  g.size = storedWidth > 0 && storedHeight > 0 ? QSize(storedWidth, storedHeight) : QSize(680, 580);
  g.hiddenTitleBar = osMajorVersion > 10;
  return g;
}

Render::Render(std::function<void()> pauseFrames, std::function<void()> resumeFrames, Scheduler& scheduler)
    : throttler_(scheduler), pause_frames_(std::move(pauseFrames)), resume_frames_(std::move(resumeFrames)) {}

void Render::pause() {
  throttler_.call(FunctionTag::renderPause, [this] { doPause(); }, kPauseDelay);
}

void Render::resume() {
  throttler_.cancel(FunctionTag::renderPause);
  doResume();
}

void Render::active() {
  // Resuming first drops any pending pause, so the new one counts its full 5 s from now.
  resume();
  pause();
}

void Render::doPause() {
  // Together with the check in doResume(), this runs the hooks on a change of state, not on
  // repeated calls.
  if (paused_) return;
  paused_ = true;
  if (pause_frames_) pause_frames_();
  commonPrint().log(QStringLiteral("pause"));
}

void Render::doResume() {
  if (!paused_) return;
  paused_ = false;
  if (resume_frames_) resume_frames_();
  commonPrint().log(QStringLiteral("resume"));
}

std::optional<QString> installConfigUrl(const QString& link) {
  const QUrl url(link);
  if (!url.isValid() || url.host() != QLatin1String("install-config")) return std::nullopt;
  const QUrlQuery query(url);
  // A "url" parameter that is present but empty passes, giving an empty string rather than none.
  if (!query.hasQueryItem(QStringLiteral("url"))) return std::nullopt;
  // Full decoding turns an encoded "%3A%2F%2F" back into "://".
  return query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
}

}  // namespace kalvento
