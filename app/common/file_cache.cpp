/*
 * Stores downloads on disk and reports them to listeners as a short stream of records. Each URL
 * hashes to a base name shared by two files: the bytes, and a JSON record with the URL and expiry
 * time. getFileStreamV2 defers RunFileStream to the event loop; that coroutine emits what lookup
 * finds and calls download when there is no record or it has expired. A record that lookup rejects
 * counts as none, so a successful download overwrites it. Independently of the cache, the
 * converter and sink at the end turn byte chunks into integer lists.
 */
#include "common/file_cache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include "common/file_ext.h"

namespace kalvento {

namespace {

// The server's max-age in seconds, when its Cache-Control gives one.
std::optional<qint64> MaxAge(const HttpResponse& r) {
  const std::optional<QByteArray> v = r.header("cache-control");
  if (!v) return std::nullopt;
  // The name must start the value or follow a comma or whitespace, so "x-max-age=5" does not
  // match, while "public, max-age=60" gives 60.
  static const QRegularExpression re(QStringLiteral("(?:^|[,\\s])max-age\\s*=\\s*\"?(\\d+)"));
  const QRegularExpressionMatch m = re.match(QString::fromLatin1(*v).toLower());
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 n = m.captured(1).toLongLong(&ok);
  // Digits too many for 64 bits count as no max-age, and the default validity applies.
  return ok ? std::optional<qint64>(n) : std::nullopt;
}

// Parameters are taken by value so that the coroutine's frame owns them across the suspension. The
// QPointer turns null if the stream is deleted meanwhile, hence the check before each use.
QCoro::Task<void> RunFileStream(FileCache cache, QString url, std::function<void()> callback,
                                QPointer<FileRecordStream> stream) {
  std::optional<CachedFile> cached;
  try {
    cached = cache.lookup(url);
  } catch (const std::exception&) {
    // An unreadable record is as good as none: the download replaces it.
  }
  if (cached && stream) emit stream->record(*cached);
  // A record whose validTill equals the current time is still fresh; only a later clock triggers
  // the download.
  if (!cached || cached->validTill < cache.now()) {
    try {
      const CachedFile fresh = co_await cache.download(url);
      if (stream) emit stream->record(fresh);
      // Runs between the fresh record and closed(), even if the stream has gone by then.
      if (!cached && callback) callback();
    } catch (const std::exception&) {
      // Offline or refused: the listener keeps what it was given.
    }
  }
  if (stream) {
    emit stream->closed();
    stream->deleteLater();
  }
}

}  // namespace

FileCache::FileCache(Options options) {
  if (!options.fetch) {
    options.fetch = [](QString url) { return request().getFileResponseForUrl(url, Request::kMaxIconBytes); };
  }
  if (!options.now) options.now = [] { return QDateTime::currentDateTimeUtc(); };
  options_ = std::make_shared<const Options>(std::move(options));
}

// The hex digest keeps slashes, queries and long URLs out of the file name; callers add the
// suffix. It is static and takes the options so that download can use it without the cache object.
QString FileCache::base(const Options& options, const QString& url) {
  return options.directory + QLatin1Char('/') +
         QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<CachedFile> FileCache::lookup(const QString& url) const {
  const QString b = base(*options_, url);
  QFile record(b + QStringLiteral(".json"));
  if (!record.exists()) return std::nullopt;
  if (!record.open(QIODevice::ReadOnly)) {
    throw FileError(QStringLiteral("CACHE_UNREADABLE"), record.fileName() + QStringLiteral(": ") + record.errorString());
  }
  // Unparsable JSON yields an empty object, which the validTill check below rejects.
  const QJsonObject o = QJsonDocument::fromJson(record.readAll()).object();
  const QString data = b + QStringLiteral(".file");
  if (o.value(QStringLiteral("url")).toString() != url || !o.value(QStringLiteral("validTill")).isDouble() ||
      !QFileInfo::exists(data)) {
    throw FileError(QStringLiteral("CACHE_DAMAGED"), record.fileName() + QStringLiteral(": damaged cache record"));
  }
  return CachedFile{url, data,
                    QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(o.value(QStringLiteral("validTill")).toDouble()),
                                                   Qt::UTC)};
}

// Nothing after the co_await touches this object, only the coroutine's own url and options. A
// fetch that throws leaves the stored files as they were, because both writes come after it.
// Validity counts from the end of the fetch: 12:00:00 with max-age=60 gives 12:01:00.
QCoro::Task<CachedFile> FileCache::download(QString url) {
  const std::shared_ptr<const Options> options = options_;  // the cache may go while the fetch runs
  const HttpResponse r = co_await options->fetch(url);
  const QString b = base(*options, url);
  const QDateTime validTill =
      options->now().addSecs(MaxAge(r).value_or(static_cast<qint64>(options->defaultValidity.count())));
  // The file before its record, so a record never names a missing file.
  FileExt::safeWriteAsBytes(b + QStringLiteral(".file"), r.body);
  QJsonObject o;
  o.insert(QStringLiteral("url"), url);
  // JSON numbers are read back as doubles, which hold millisecond times exactly up to 2^53.
  o.insert(QStringLiteral("validTill"), static_cast<double>(validTill.toMSecsSinceEpoch()));
  FileExt::safeWriteAsBytes(b + QStringLiteral(".json"), QJsonDocument(o).toJson(QJsonDocument::Compact));
  co_return CachedFile{url, b + QStringLiteral(".file"), validTill.toUTC()};
}

FileRecordStream* getFileStreamV2(FileCache& cache, const QString& url, std::function<void()> callback) {
  auto* stream = new FileRecordStream;
  QPointer<FileRecordStream> guard(stream);
  // The caller connects to the stream before anything is emitted. The copy
  // shares the cache's options, so the caller may drop its cache meanwhile.
  QTimer::singleShot(0, stream, [cache, url, callback = std::move(callback), guard] {
    // The task object dies with this lambda, but the coroutine runs on until it finishes.
    QCoro::Task<void> running = RunFileStream(cache, url, callback, guard);
  });
  return stream;
}

void ByteListSink::add(const QByteArray& chunk) {
  if (closed_) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("add after close"));
  downstream_.add(uint8ListToListIntConverter().convert(chunk));
}

void ByteListSink::close() {
  if (closed_) return;
  // Set before the downstream call, so a callback that re-enters close() returns at once.
  closed_ = true;
  if (downstream_.close) downstream_.close();
}

QList<int> Uint8ListToListIntConverter::convert(const QByteArray& bytes) const {
  QList<int> out;
  out.reserve(bytes.size());
  // Bytes as unsigned values: 0xFF is 255, never -1.
  for (const char c : bytes) out.append(static_cast<unsigned char>(c));
  return out;
}

const Uint8ListToListIntConverter& uint8ListToListIntConverter() {
  // Built on the first call and shared by later ones; the converter has no state, so sharing it
  // needs no lock.
  static const Uint8ListToListIntConverter instance;
  return instance;
}

}  // namespace kalvento
