/*
 * Feeds the logger's lines into the log store and turns the stored lines into a diagnostic
 * archive. attachLogStore routes emitted entries to Logs::add; the export flushes the logger,
 * copies the lines, takes a snapshot of the run, builds the bytes and offers them for saving. The
 * flush must come first, because it can still add a line along that same route.
 */
#include "state/log_store.h"

#include <QPointer>
#include <QSysInfo>

#include "common/app_path.h"
#include "common/utils.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento::state {

void Logs::add(Log entry) {
  if (!mounted()) return;
  Appending<Log>::add(std::move(entry));
}

namespace {
DiagnosticContext snapshot(cells::Container& c, const RotatingLogWriter* writer, const DiagnosticSession& session) {
  DiagnosticContext d;
  d.osVersion = QSysInfo::prettyProductName();
  d.architecture = QSysInfo::kernelType() + QLatin1Char('_') + QSysInfo::currentCpuArchitecture();
  d.coreStatus = name(c.read(coreStatusProvider));
  const PatchVantorConfig patch = c.read(patchVantorConfigProvider);
  d.proxyMode = name(patch.mode);
  d.systemProxyEnabled = c.read(networkSettingProvider).systemProxy;
  d.tunRequested = patch.tun.enable;
  const bool started = c.read(isStartProvider);
  // Verification alone is not enough: TUN counts as active only while the connection is started.
  d.tunActive = c.read(macosTunVerifiedProvider) && started;
  d.connectionStarted = started;
  if (writer) {
    d.failedLogWrites = writer->failedWrites();
    d.droppedLogLines = writer->droppedLines();
    d.truncatedLogLines = writer->truncatedLines();
  }
  // An unknown previous exit is reported as false, the same as an orderly one.
  d.previousUncleanExit = session.previousUncleanExit().value_or(false);
  d.sessionStorageFailed = session.storageFailed();
  return d;
}
}  // namespace

QCoro::Task<bool> Logs::exportDiagnosticBundle(QString version, QString buildNumber) {
  std::shared_ptr<Logs> self = shared_from_this();  // held while the dialog is open
  cells::Container& c = container();
  const std::shared_ptr<DiagnosticExportHost> installed = c.read(diagnosticExportHostProvider);
  // Works on a copy, so the defaults filled in below never change the installed host.
  DiagnosticExportHost host = installed ? *installed : DiagnosticExportHost{};
  CommonPrint& logger = host.logger ? *host.logger : commonPrint();
  const DiagnosticSession& session = host.session ? *host.session : diagnosticSession();
  if (!installed) {
    host.logsDirectory = appPath().logsDirPath();
    host.downloadsDirectory = appPath().downloadDirPath();
  }
  if (!host.choose) throw AppError(QStringLiteral("NO_SAVE_DIALOG"), QStringLiteral("no save dialog to offer"));

  // A pending repeat summary reaches the store before the lines are taken.
  co_await logger.flush();
  // The store may have been unmounted during the flush, so this is checked before its state is
  // read.
  if (!mounted()) throw AppError(QStringLiteral("UNMOUNTED"), QStringLiteral("unmounted: ") + cellText());
  const QList<Log> lines = state().list();
  const DiagnosticContext context = snapshot(c, logger.writer(), session);
  const QByteArray bytes =
      co_await buildDiagnosticBundle(version, buildNumber, host.logsDirectory, lines, context);
  const std::optional<QString> path =
      co_await saveFile(Utils::diagnosticBundleFile(), bytes, host.downloadsDirectory, host.choose);
  // False means the dialog was dismissed.
  co_return path.has_value();
}

void attachLogStore(cells::Container& container, CommonPrint& logger) {
  // Turns null when the container is destroyed, so the logger may outlive it.
  QPointer<cells::Container> c(&container);
  logger.attach([c](const Log& entry) {
    if (!c) return;
    c->notifier(logsProvider)->add(entry);
  });
}

}  // namespace kalvento::state
