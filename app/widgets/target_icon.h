#pragma once

#include <QHash>
#include <optional>
#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "common/file_cache.h"

namespace kalvento::widgets {

// A download that later askers for the same URL wait on.
class IconDownload : public QObject {
  Q_OBJECT
 public:
  std::optional<HttpResponse> response;
  bool settled = false;  // the download ended or ran out of time
 signals:
  void done();
};

// The one cache of downloaded target icons. Downloads are at most 2 MiB and
// 30 s, and one URL is fetched once however many icons show it.
class IconCache : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static IconCache* create(class QQmlEngine*, class QJSEngine*);
  static IconCache& instance();
  // Tests and the app's start give the directory and, in tests, the fetch.
  void setOptions(FileCache::Options options);
  FileCache& cache();
  Q_INVOKABLE int downloadsStarted() const { return downloads_started_; }
  // How long a download may take in all (tests shorten it).
  Q_INVOKABLE void setTimeLimit(int ms) { time_limit_ms_ = ms > 0 ? ms : kTimeLimitMs; }
  static constexpr int kTimeLimitMs = 30'000;
  // Downloads under way (tests).
  Q_INVOKABLE int pending() const { return static_cast<int>(pending_.size()); }

 private:
  explicit IconCache(QObject* parent = nullptr) : QObject(parent) {}
  QCoro::Task<HttpResponse> fetchOnce(QString url);

  std::unique_ptr<FileCache> cache_;
  FileCache::Fetch fetch_;
  QHash<QString, std::shared_ptr<IconDownload>> pending_;
  int downloads_started_ = 0;
  int time_limit_ms_ = kTimeLimitMs;
};

// The image of a proxy group's or rule's target icon: inline data, or a file
// of the icon cache for an http(s) URL. `hasImage` false: the owner shows
// the default glyph (an empty, unusable or failed source).
class TargetIconImage : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY imageChanged)
  // The file shown now (empty for inline data or none), for tests.
  Q_PROPERTY(QString shownFile READ shownFile NOTIFY imageChanged)

 public:
  explicit TargetIconImage(QQuickItem* parent = nullptr);
  ~TargetIconImage() override;
  void paint(QPainter* painter) override;
  QString source() const { return source_; }
  void setSource(const QString& source);
  bool hasImage() const { return !image_.isNull(); }
  QString shownFile() const { return shown_file_; }

 signals:
  void sourceChanged();
  void imageChanged();

 private:
  void show(QImage image, const QString& file);
  void loadFile(const CachedFile& file);
  int side() const;

  QString source_;
  QImage image_;
  QString shown_file_;
  QPointer<FileRecordStream> stream_;
  quint64 generation_ = 0;
};

}  // namespace kalvento::widgets
