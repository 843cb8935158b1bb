/*
 * Builds a ZIP of redacted logs and state for a user to save, tracks whether the last run ended in
 * order, and filters log entries by level and source. buildDiagnosticBundle encodes the in-app
 * entries, has a pool thread read and redact the log files, writes a manifest naming what went in
 * and what was skipped, and hands the lot to ZipOf. DiagnosticSession works apart from that: start
 * looks for the marker before writing its own, and close removes it. Its findings reach a bundle
 * through the DiagnosticContext a caller passes in.
 */
#include "common/diagnostics.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/app_error.h"
#include "common/app_logger.h"
#include "common/file_ext.h"
#include "common/lazy_library.h"
#include "common/redaction.h"

namespace kalvento {

namespace {

// The limit applies to each file, not the whole bundle. The comparison is strict, so a file of
// exactly 2,097,152 bytes is still read and one byte more is skipped.
constexpr qint64 kBundleFileLimit = 2'097'152;

const char* const kBundleNotes =
    "此诊断包由用户手动保存，客户端不会上传。\n"
    "发送给客服时，请同时说明问题现象、发生时间和操作步骤。\n"
    "manifest.json 包含版本和导出时的状态；logs 包含经过脱敏的日志。\n"
    "未正常退出可能由断电或强制结束造成，不代表已经确认崩溃原因。\n"
    "日志可能仍含节点名称或访问域名，发送前可自行查看。\n";

// One archive member: its path inside the ZIP, with forward slashes for folders, and its finished
// bytes. Log text is redacted before it gets here; ZipOf writes what it is given.
struct BundleEntry {
  QString name;
  QByteArray bytes;
};

// libarchive is opened when a bundle is first made: the first screen never
// needs it, nor the libraries under it.
struct ArchiveApi {
  decltype(&archive_write_new) writeNew = nullptr;
  decltype(&archive_write_free) writeFree = nullptr;
  decltype(&archive_write_set_format_zip) setFormatZip = nullptr;
  decltype(&archive_write_set_options) setOptions = nullptr;
  decltype(&archive_write_open) open = nullptr;
  decltype(&archive_error_string) errorString = nullptr;
  decltype(&archive_entry_new) entryNew = nullptr;
  decltype(&archive_entry_free) entryFree = nullptr;
  decltype(&archive_entry_set_pathname_utf8) setPathname = nullptr;
  decltype(&archive_entry_set_filetype) setFiletype = nullptr;
  decltype(&archive_entry_set_perm) setPerm = nullptr;
  decltype(&archive_entry_set_size) setSize = nullptr;
  decltype(&archive_entry_set_mtime) setMtime = nullptr;
  decltype(&archive_write_header) writeHeader = nullptr;
  decltype(&archive_write_data) writeData = nullptr;
  decltype(&archive_write_close) close = nullptr;
  QString missing;  // why no bundle can be made, when none can
};

// The lookup runs once per process and its result is kept, failure included: if the library is
// absent at the first bundle, later bundles fail with the same message and do not try again.
const ArchiveApi& Archive() {
  static const ArchiveApi api = [] {
    static LazyLibrary library("libarchive.so.13");
    ArchiveApi a;
    bool all = true;
    // The function type comes from the field passed in, so a field and its symbol name must be
    // kept in step by hand; the compiler cannot check the string.
    const auto take = [&](auto& fn, const char* name) {
      fn = library.function<std::remove_reference_t<decltype(fn)>>(name);
      all = all && fn;
    };
    take(a.writeNew, "archive_write_new");
    take(a.writeFree, "archive_write_free");
    take(a.setFormatZip, "archive_write_set_format_zip");
    take(a.setOptions, "archive_write_set_options");
    take(a.open, "archive_write_open");
    take(a.errorString, "archive_error_string");
    take(a.entryNew, "archive_entry_new");
    take(a.entryFree, "archive_entry_free");
    take(a.setPathname, "archive_entry_set_pathname_utf8");
    take(a.setFiletype, "archive_entry_set_filetype");
    take(a.setPerm, "archive_entry_set_perm");
    take(a.setSize, "archive_entry_set_size");
    take(a.setMtime, "archive_entry_set_mtime");
    take(a.writeHeader, "archive_write_header");
    take(a.writeData, "archive_write_data");
    take(a.close, "archive_write_close");
    if (!all) a.missing = library.error();
    return a;
  }();
  return api;
}

// A ZIP of regular 0644 files with UTF-8 names, in the given order.
QByteArray ZipOf(const std::vector<BundleEntry>& entries) {
  const ArchiveApi& z = Archive();
  if (!z.missing.isEmpty()) throw AppError(QStringLiteral("ARCHIVE_ERROR"), z.missing);
  std::unique_ptr<archive, decltype(z.writeFree)> a(z.writeNew(), z.writeFree);
  z.setFormatZip(a.get());
  // Without this option the names would depend on the process locale, and the Chinese name of the
  // notes file could be lost or garbled.
  z.setOptions(a.get(), "zip:hdrcharset=UTF-8");
  QByteArray out;
  // libarchive hands over output in chunks; each is appended to the byte array passed as client
  // data. Returning n reports the whole chunk as taken.
  const auto write = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<QByteArray*>(client)->append(static_cast<const char*>(buf), static_cast<qsizetype>(n));
    return static_cast<la_ssize_t>(n);
  };
  if (z.open(a.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    throw AppError(QStringLiteral("ARCHIVE_ERROR"), QString::fromUtf8(z.errorString(a.get())));
  }
  // One time is taken for the whole archive, so all members carry the same modification time.
  const time_t now = std::time(nullptr);
  for (const BundleEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(z.entryFree)> entry(z.entryNew(), z.entryFree);
    const QByteArray name = e.name.toUtf8();
    z.setPathname(entry.get(), name.constData());
    z.setFiletype(entry.get(), AE_IFREG);
    z.setPerm(entry.get(), 0644);
    z.setSize(entry.get(), e.bytes.size());
    z.setMtime(entry.get(), now, 0);
    // The header carries the name, type, mode, size and time, so all of them are set before this
    // call. A mere warning from libarchive also counts as failure here, since anything but
    // ARCHIVE_OK throws.
    if (z.writeHeader(a.get(), entry.get()) != ARCHIVE_OK ||
        z.writeData(a.get(), e.bytes.constData(), static_cast<size_t>(e.bytes.size())) < 0) {
      throw AppError(QStringLiteral("ARCHIVE_ERROR"), QString::fromUtf8(z.errorString(a.get())));
    }
  }
  // Closing writes the ZIP's central directory. Returning the buffer before this would give a file
  // that archive tools cannot list.
  if (z.close(a.get()) != ARCHIVE_OK) {
    throw AppError(QStringLiteral("ARCHIVE_ERROR"), QString::fromUtf8(z.errorString(a.get())));
  }
  return out;
}

// What one pass over the log directory found. Each skipped item pairs the name it would have had
// in the archive with a reason, either size_limit or read_failed.
struct ReadLogs {
  std::vector<BundleEntry> entries;
  std::vector<std::pair<QString, QString>> skipped;
};

ReadLogs ReadLogFiles(const QString& dir) {
  ReadLogs out;
  // Looks for app.log and then app.log.1 to app.log.4. A missing file is passed over without a
  // record, so gaps in the rotation are normal and do not show up as skipped.
  for (int i = 0; i <= 4; ++i) {
    const QString suffix = i == 0 ? QString() : QStringLiteral(".%1").arg(i);
    const QString path = dir + QStringLiteral("/app.log") + suffix;
    const QString name = QStringLiteral("logs/app.log") + suffix;
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) continue;
    // The size is checked before opening, so an oversized log is not loaded into memory.
    if (info.size() > kBundleFileLimit) {
      out.skipped.emplace_back(name, QStringLiteral("size_limit"));
      continue;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
      out.skipped.emplace_back(name, QStringLiteral("read_failed"));
      continue;
    }
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) {
      out.skipped.emplace_back(name, QStringLiteral("read_failed"));
      continue;
    }
    // Bytes that are not valid UTF-8 become replacement characters here, so the redacted text can
    // always be encoded again and a damaged log does not stop the bundle.
    out.entries.push_back({name, redactDiagnosticText(QString::fromUtf8(bytes)).toUtf8()});
  }
  return out;
}

}  // namespace

// The ordered JSON type keeps the keys in the sequence written here, which makes the manifest easy
// to read and compare.
nlohmann::ordered_json DiagnosticContext::toJson() const {
  nlohmann::ordered_json j;
  j["os_version"] = osVersion.toStdString();
  j["architecture"] = architecture.toStdString();
  j["core_status"] = coreStatus.toStdString();
  j["proxy_mode"] = proxyMode.toStdString();
  j["system_proxy_enabled"] = systemProxyEnabled;
  j["tun_requested"] = tunRequested;
  j["tun_active"] = tunActive;
  j["connection_started"] = connectionStarted;
  j["failed_log_writes"] = failedLogWrites;
  j["dropped_log_lines"] = droppedLogLines;
  j["truncated_log_lines"] = truncatedLogLines;
  // Three outcomes are kept apart: true, false, and null when no session start got as far as
  // looking for the marker.
  j["previous_unclean_exit"] = previousUncleanExit ? nlohmann::ordered_json(*previousUncleanExit) : nullptr;
  j["session_storage_failed"] = sessionStorageFailed;
  return j;
}

// The level is written by name and the payload alone is redacted. Lines are joined rather than
// terminated, so there is no final newline and an empty list gives an empty text.
QString _encodeSessionLogs(const QList<Log>& entries) {
  QStringList lines;
  for (const Log& e : entries) {
    lines.append(e.dateTime + QLatin1Char(' ') + name(e.logLevel) + QLatin1Char(' ') + redactDiagnosticText(e.payload));
  }
  return lines.join(QLatin1Char('\n'));
}

// The parameters are taken by value because the coroutine suspends while the logs are read;
// references to a caller's temporaries could be dead when it resumes.
QCoro::Task<QByteArray> buildDiagnosticBundle(QString appVersion, QString buildNumber,
                                              std::optional<QString> logsDirectory, QList<Log> entries,
                                              std::optional<DiagnosticContext> context) {
  std::vector<BundleEntry> contents = {{QStringLiteral("logs/session.log"), _encodeSessionLogs(entries).toUtf8()}};
  std::vector<std::pair<QString, QString>> skipped;
  if (logsDirectory) {
    const QString dir = *logsDirectory;
    QFuture<ReadLogs> reading = QtConcurrent::run([dir] { return ReadLogFiles(dir); });
    ReadLogs logs = co_await reading;
    for (auto& e : logs.entries) contents.push_back(std::move(e));
    skipped = std::move(logs.skipped);
  }
  nlohmann::ordered_json manifest;
  manifest["format_version"] = 2;
  manifest["generated_at"] = logTimestamp(std::chrono::system_clock::now()).toStdString();
  manifest["app_version"] = appVersion.toStdString();
  manifest["build_number"] = buildNumber.toStdString();
  manifest["platform"] = "linux";
  if (context) manifest["runtime"] = context->toJson();
  manifest["redacted"] = true;
  manifest["skipped_files"] = nlohmann::ordered_json::object();
  for (const auto& [name, reason] : skipped) manifest["skipped_files"][name.toStdString()] = reason.toStdString();
  manifest["contents"] = nlohmann::ordered_json::array();
  // Names are collected before the loop below moves the entries away. The manifest and the notes
  // are not in this list.
  for (const BundleEntry& e : contents) manifest["contents"].push_back(e.name.toStdString());
  manifest["excluded"] = {"account_data", "credentials", "subscription_content", "client_configuration"};
  std::vector<BundleEntry> all = {{QStringLiteral("manifest.json"), QByteArray::fromStdString(manifest.dump(2))},
                                  {QString::fromUtf8("说明.txt"), QByteArray(kBundleNotes)}};
  for (auto& e : contents) all.push_back(std::move(e));
  co_return ZipOf(all);
}

// Nothing is thrown to the caller: any failure sets storage_failed_. The marker must be looked for
// before it is written, or every run would seem to follow an unclean one. If writing fails, the
// answer about the previous run is kept but marker_ stays empty, so close has nothing to remove.
void DiagnosticSession::start(const QString& logsDirectory) {
  try {
    FileExt::makePrivateDirectories(logsDirectory);
    const QString marker = logsDirectory + QStringLiteral("/session.active");
    previous_unclean_exit_ = QFileInfo::exists(marker);
    FileExt::safeWriteAsBytes(marker, logTimestamp(std::chrono::system_clock::now()).toUtf8());
    marker_ = marker;
  } catch (...) {
    storage_failed_ = true;
  }
}

// A marker that has already vanished counts as closed. If removal fails, marker_ is kept, so
// another call tries again.
void DiagnosticSession::close() {
  if (!marker_) return;
  if (QFileInfo::exists(*marker_) && !QFile::remove(*marker_)) {
    storage_failed_ = true;
    return;
  }
  marker_.reset();
}

DiagnosticSession& diagnosticSession() {
  static DiagnosticSession instance;
  return instance;
}

// The order of the tests matters: an API entry also contains the general tag and may start with
// [APP], so the narrowest match comes first. Text with none of the tags is taken as core output.
DiagnosticLogSource diagnosticSource(const Log& entry) {
  if (entry.payload.contains(QLatin1String("[KALVENTO] event=api_"))) return DiagnosticLogSource::api;
  if (entry.payload.contains(QLatin1String("[KALVENTO]"))) return DiagnosticLogSource::subscription;
  if (entry.payload.startsWith(QLatin1String("[APP]"))) return DiagnosticLogSource::app;
  return DiagnosticLogSource::core;
}

bool DiagnosticLogFilter::matches(const Log& entry) const {
  if (!levels.isEmpty() && !levels.contains(entry.logLevel)) return false;
  return source == DiagnosticLogSource::all || diagnosticSource(entry) == source;
}

// An absent argument keeps the current value. To clear the level choice, pass an empty set, which
// matches every level.
DiagnosticLogFilter DiagnosticLogFilter::copyWith(std::optional<QSet<LogLevel>> newLevels,
                                                  std::optional<DiagnosticLogSource> newSource) const {
  return {newSource.value_or(source), newLevels.value_or(levels)};
}

QList<Log> filteredBy(const QList<Log>& entries, const DiagnosticLogFilter& filter) {
  QList<Log> out;
  for (const Log& e : entries) {
    if (filter.matches(e)) out.append(e);
  }
  return out;
}

}  // namespace kalvento
