/*
 * Shows an icon given as inline data or as a URL, and shares downloads between the icons that want
 * the same one. A new source is classified first: inline data is decoded at once, while a URL goes
 * through the process-wide file cache, whose fetch function joins a running download or starts
 * one. The resulting file is decoded, stored as the current image and painted. A generation
 * counter ties a file to the source that asked for it.
 */
#include "widgets/target_icon.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTimer>
#include <QCoroSignal>

#include "common/app_error.h"
#include "common/request.h"
#include "widgets/geometry.h"

namespace kalvento::widgets {

IconCache* IconCache::create(QQmlEngine*, QJSEngine*) {
  IconCache* c = &instance();
  // Without this the QML engine would take ownership and delete an object that C++ code still
  // uses.
  QQmlEngine::setObjectOwnership(c, QQmlEngine::CppOwnership);
  return c;
}

IconCache& IconCache::instance() {
  // Allocated once and not deleted, so its lifetime does not depend on the destruction order at
  // exit.
  static IconCache* cache = new IconCache;
  return *cache;
}

void IconCache::setOptions(FileCache::Options options) {
  // The real fetch is kept aside and the cache is given fetchOnce instead, so its downloads pass
  // through the sharing below.
  fetch_ = options.fetch ? options.fetch
                         : [](QString url) { return request().getFileResponseForUrl(url, kMaxIconBytes); };
  options.fetch = [this](QString url) { return fetchOnce(std::move(url)); };
  pending_.clear();
  downloads_started_ = 0;
  cache_ = std::make_unique<FileCache>(std::move(options));
}

FileCache& IconCache::cache() {
  // Built on first use, so options set earlier take precedence over this default directory.
  if (!cache_) {
    FileCache::Options o;
    o.directory = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/icons");
    QDir().mkpath(o.directory);
    setOptions(std::move(o));
  }
  return *cache_;
}

namespace {

// The fetch on its own: whichever comes first, its end or the time limit,
// settles the download; a late answer is dropped.
QCoro::Task<void> RunIconFetch(FileCache::Fetch fetch, QString url, std::shared_ptr<IconDownload> p) {
  std::optional<HttpResponse> response;
  try {
    HttpResponse r = co_await fetch(url);
    // A body over the limit leaves the response empty, which waiters see as a failed download.
    if (r.body.size() <= kMaxIconBytes) response = std::move(r);
  } catch (const std::exception&) {
    // Offline or refused: the icon keeps its fallback.
  }
  if (p->settled) co_return;
  p->settled = true;
  p->response = std::move(response);
  emit p->done();
}

}  // namespace

QCoro::Task<HttpResponse> IconCache::fetchOnce(QString url) {
  std::shared_ptr<IconDownload> p = pending_.value(url);
  if (!p) {
    p = std::make_shared<IconDownload>();
    pending_.insert(url, p);
    ++downloads_started_;
    // The lambda holds the download alive until the timer fires, even if everyone else has let go
    // of it.
    QTimer::singleShot(time_limit_ms_, p.get(), [p] {
      if (p->settled) return;
      p->settled = true;
      emit p->done();
    });
    // The task is not awaited: it goes on after this handle is gone and reports through the done
    // signal.
    QCoro::Task<void> running = RunIconFetch(fetch_, url, p);
  }
  // The fetch may have settled already without suspending. Its signal would then be over, and
  // waiting for it would not end.
  if (!p->settled) co_await qCoro(p.get(), &IconDownload::done);
  // The entry may belong to a newer download if setOptions cleared the table meanwhile, so it is
  // removed only if it is still this one. Failures are not remembered, and a later request tries
  // again.
  if (pending_.value(url) == p) pending_.remove(url);
  if (!p->response) throw AppError(QStringLiteral("NETWORK_EXCEPTION"), QStringLiteral("icon download failed"));
  // A copy: returning the shared response itself would move it away from later waiters.
  HttpResponse copy = *p->response;
  co_return copy;
}

TargetIconImage::TargetIconImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

TargetIconImage::~TargetIconImage() {
  if (stream_) stream_->disconnect(this);
}

// The decoding size in pixels: 24 gives 48, 200 is capped at 256, and an item without a size yet
// uses 64.
int TargetIconImage::side() const {
  const double s = std::max(width(), height());
  return std::clamp(static_cast<int>(s > 0 ? s * 2 : 64), 1, 256);  // twice the size for sharp scaling
}

void TargetIconImage::show(QImage image, const QString& file) {
  image_ = std::move(image);
  shown_file_ = file;
  emit imageChanged();
  update();
}

void TargetIconImage::setSource(const QString& source) {
  if (source == source_) return;
  source_ = source;
  // Raised before anything else, so files still on their way for the old source no longer match.
  ++generation_;
  if (stream_) stream_->disconnect(this);
  stream_ = nullptr;
  // Clears the old icon at once, so it is not shown while the new one loads or if that fails.
  show({}, {});
  emit sourceChanged();
  const IconSource s = classifyIconSource(source);
  if (s.kind == IconSource::inlineData) {
    show(decodeIcon(s.data, side()), {});
  } else if (s.kind == IconSource::download) {
    const quint64 generation = generation_;
    const QString url = s.url;
    stream_ = getFileStreamV2(IconCache::instance().cache(), url, [url] {
      qInfo().noquote() << "The icon has been recorded:" << url;
    });
    connect(stream_, &FileRecordStream::record, this, [this, generation](const CachedFile& file) {
      // A file of an earlier source is never shown.
      if (generation == generation_) loadFile(file);
    });
  }
}

void TargetIconImage::loadFile(const CachedFile& file) {
  QFile f(file.path);
  if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxIconBytes) return show({}, {});
  const QByteArray bytes = f.readAll();
  QImage image;
  if (file.url.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
    QSvgRenderer renderer(bytes);
    if (renderer.isValid()) {
      image = QImage(side(), side(), QImage::Format_ARGB32_Premultiplied);
      // A new QImage has undefined contents, so it is cleared before the drawing is rendered on
      // it.
      image.fill(Qt::transparent);
      QPainter p(&image);
      renderer.render(&p);
    }
  } else {
    image = decodeIcon(bytes, side());
  }
  show(image, image.isNull() ? QString() : file.path);
}

void TargetIconImage::paint(QPainter* painter) {
  if (image_.isNull()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  // Fits the image inside the item and centres it: 64 by 32 in a 32 by 32 item is drawn 32 by 16,
  // 8 pixels down.
  const QSizeF target = QSizeF(image_.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
  const QRectF r((width() - target.width()) / 2, (height() - target.height()) / 2, target.width(), target.height());
  painter->drawImage(r, image_);
}

}  // namespace kalvento::widgets

