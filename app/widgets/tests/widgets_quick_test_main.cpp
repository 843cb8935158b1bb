#include <QDir>
#include <QCoroSignal>
#include <QSet>
#include <QHash>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <unistd.h>

#include "common/request.h"
#include "l10n/localizations.h"
#include "state/cell_adapter.h"
#include "state/cells.h"
#include "widgets/target_icon.h"
#include "widgets/theme_singleton.h"

namespace {

// The icon server the target icons download from in these tests: files by
// URL with their max-age, a count of fetches, and URLs held back until released.
class FakeIcons : public QObject {
  Q_OBJECT
 public:
  explicit FakeIcons(QObject* parent) : QObject(parent) {}

  Q_INVOKABLE void serve(const QString& url, const QString& base64, int maxAge) {
    files_.insert(url, {QByteArray::fromBase64(base64.toLatin1()), maxAge});
  }
  Q_INVOKABLE void hold(const QString& url) { held_.insert(url); }
  Q_INVOKABLE void release(const QString& url) {
    held_.remove(url);
    emit released();
  }
  Q_INVOKABLE int fetches(const QString& url) const { return fetches_.value(url); }
  // A fresh cache directory, the clock moved by `skewSeconds`.
  Q_INVOKABLE void reset() {
    files_.clear();
    held_.clear();
    fetches_.clear();
    skew_ = 0;
    dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kalvento-icons-%1-XXXXXX").arg(getpid()));
    kalvento::FileCache::Options o;
    o.directory = dir_->path();
    o.now = [this] { return QDateTime::currentDateTimeUtc().addSecs(skew_); };
    o.fetch = [this](QString url) { return fetch(std::move(url)); };
    kalvento::widgets::IconCache::instance().setOptions(std::move(o));
    kalvento::widgets::IconCache::instance().setTimeLimit(0);
  }
  Q_INVOKABLE void advanceClock(int seconds) { skew_ += seconds; }

 signals:
  void released();

 private:
  QCoro::Task<kalvento::HttpResponse> fetch(QString url) {
    fetches_[url] += 1;
    while (held_.contains(url)) co_await qCoro(this, &FakeIcons::released);
    if (!files_.contains(url)) throw kalvento::AppError(QStringLiteral("NETWORK_EXCEPTION"), QStringLiteral("404"));
    kalvento::HttpResponse r;
    r.status = 200;
    r.body = files_.value(url).first;
    r.headers.append({"cache-control", "max-age=" + QByteArray::number(files_.value(url).second)});
    co_return r;
  }

  QHash<QString, QPair<QByteArray, int>> files_;
  QSet<QString> held_;
  QHash<QString, int> fetches_;
  qint64 skew_ = 0;
  std::unique_ptr<QTemporaryDir> dir_;
};

class Flag : public kalvento::cells::Notifier<bool> {
 public:
  bool build(kalvento::cells::Ref&) override { return true; }
};
const kalvento::cells::NotifierCell<Flag> flagCell("componentFlagProvider", kalvento::cells::Lifetime::autoDispose);
const kalvento::cells::DerivedCell<QString> flagLabelCell(
    "componentFlagLabelProvider", kalvento::cells::Lifetime::autoDispose,
    [](kalvento::cells::Ref& ref) { return ref.watch(flagCell) ? QStringLiteral("on") : QStringLiteral("off"); });

// App state as the components see it: adapters over cells of one container,
// each owned by the item it is made for, and the container's count of live
// subscriptions.
class FakeCells : public QObject {
  Q_OBJECT
 public:
  explicit FakeCells(QObject* parent) : QObject(parent) {}
  Q_INVOKABLE QObject* flag(QObject* owner) { return kalvento::cells::CellAdapter::make(container_, flagCell, owner); }
  Q_INVOKABLE QObject* label(QObject* owner) {
    return kalvento::cells::CellAdapter::make(container_, flagLabelCell, owner);
  }
  Q_INVOKABLE void set(bool value) { container_.notifier(flagCell)->setState(value); }
  Q_INVOKABLE int live() const { return container_.liveSubscriptions(); }
  Q_INVOKABLE void collect() { container_.collect(); }

 private:
  kalvento::cells::Container container_;
};

}  // namespace

// Every test's engine: the message catalogue, the component module, no
// motion (durations are checked as numbers, not waited for), the fake icons.
class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() { kalvento::widgets::Theme::setDefaultMotionScale(0); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    kalvento::AppLocalizationDelegate::install(engine);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    auto* icons = new FakeIcons(engine);
    icons->reset();
    engine->rootContext()->setContextProperty(QStringLiteral("FakeIcons"), icons);
    engine->rootContext()->setContextProperty(QStringLiteral("FakeCells"), new FakeCells(engine));
  }
};

QUICK_TEST_MAIN_WITH_SETUP(widgets, Setup)

#include "widgets_quick_test_main.moc"
