#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/request.h"

namespace kalvento {

// A downloaded file of the cache: where it lies and until when it is fresh.
struct CachedFile {
  QString url;
  QString path;
  QDateTime validTill;
  bool operator==(const CachedFile&) const = default;
};

// Downloaded files (icons) kept in a directory under names derived from
// their URLs, each with the time its download stays valid: the server's
// Cache-Control max-age, else seven days. Copies share one set of options,
// and a download under way holds them, so it may outlive the cache it came from.
class FileCache {
 public:
  using Fetch = std::function<QCoro::Task<HttpResponse>(QString)>;
  struct Options {
    QString directory;
    Fetch fetch;  // default: request().getFileResponseForUrl, at most Request::kMaxIconBytes
    std::function<QDateTime()> now;                    // default: the current time
    std::chrono::seconds defaultValidity{7 * 24 * 3600};
  };
  explicit FileCache(Options options);

  // The record of the URL, or none; throws FileError on a damaged record.
  std::optional<CachedFile> lookup(const QString& url) const;
  // Downloads the URL into the cache and gives the fresh record.
  QCoro::Task<CachedFile> download(QString url);
  QDateTime now() const { return options_->now(); }

 private:
  static QString base(const Options& options, const QString& url);
  std::shared_ptr<const Options> options_;
};

// The records of one URL as the cache gives them: record() zero, one or two
// times, then closed(); the stream deletes itself after closing.
class FileRecordStream : public QObject {
  Q_OBJECT

 signals:
  void record(const kalvento::CachedFile& file);
  void closed();
};

// Returns the stream at once; on the next turn of the event loop it emits
// the cached record, then, when there was none or it is stale, the fresh
// download, and callback after the download when there had been none.
// Failures of the cache or the download only shorten the stream.
FileRecordStream* getFileStreamV2(FileCache& cache, const QString& url, std::function<void()> callback = {});

// Byte arrays passed on as lists of the same integers, 0 to 255, chunk by chunk.
struct IntListSink {
  std::function<void(QList<int>)> add;
  std::function<void()> close;
};

class ByteListSink {
 public:
  explicit ByteListSink(IntListSink downstream) : downstream_(std::move(downstream)) {}
  // Throws AppError once the sink is closed.
  void add(const QByteArray& chunk);
  void close();

 private:
  IntListSink downstream_;
  bool closed_ = false;
};

class Uint8ListToListIntConverter {
 public:
  QList<int> convert(const QByteArray& bytes) const;
  ByteListSink startChunkedConversion(IntListSink downstream) const { return ByteListSink(std::move(downstream)); }
};

const Uint8ListToListIntConverter& uint8ListToListIntConverter();

}  // namespace kalvento
