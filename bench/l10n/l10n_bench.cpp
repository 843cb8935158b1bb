// Two figures of the message catalogue, each a ratio against a baseline in
// the same run:
//  1. A lookup in the current locale (a typed accessor, and a label by its
//     own name) against a bare QHash<QString, QString> lookup of the key.
//  2. A locale change seen by 1,000 QML bindings to L10n texts against a
//     plain property change signalled to 1,000 bindings.

#include <QGuiApplication>
#include <QHash>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/stats.h"
#include "l10n/intl.h"
#include "l10n/localizations.h"

using namespace kalvento;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;

// f receives n and loops itself, so the cost of calling f is spread over all n operations. A run
// of 20 ms for 2,000,000 lookups gives 10 ns.
template <class F>
double nsPer(int n, F f) {
  const auto t0 = Clock::now();
  f(n);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

// Returns the accessor's time and the by-name time, each divided by the bare QHash time. Leaves
// the Russian locale loaded.
std::pair<double, double> lookupFigures() {
  // Must come before the next line and before the hash is filled, since both take their texts from
  // the current locale.
  AppLocalizations::load({QStringLiteral("ru"), std::nullopt, QStringLiteral("RU")});
  const AppLocalizations l = currentAppLocalizations();
  // The same eight keys on each side, with the Russian texts as values.
  using Get = QString (*)(const AppLocalizations&);
  // In the same order as keys below, and exactly eight, because the loops pick an entry with i &
  // 7.
  const Get getters[] = {
      [](const AppLocalizations& a) { return a.add(); },     [](const AppLocalizations& a) { return a.cancel(); },
      [](const AppLocalizations& a) { return a.settings(); }, [](const AppLocalizations& a) { return a.logs(); },
      [](const AppLocalizations& a) { return a.proxies(); },  [](const AppLocalizations& a) { return a.save(); },
      [](const AppLocalizations& a) { return a.delete_(); },  [](const AppLocalizations& a) { return a.justNow(); }};
  const QStringList keys{"add", "cancel", "settings", "logs", "proxies", "save", "delete", "justNow"};
  QHash<QString, QString> hash;
  // The hash takes every message of the catalogue, not just the eight looked up, so the baseline
  // searches a table of realistic size.
  for (int i = 0; i < l10n::kMessageCount; ++i) {
    const QString key = QString::fromUtf16(l10n::kMessageKeys[i]);
    hash.insert(key, l10n::lookupKey(key));
  }
  constexpr int kLookups = 2'000'000;
  // Collects the sizes of all results and is printed at the end, so the compiler cannot drop the
  // lookups as unused.
  qsizetype sink = 0;
  // Rounds taken in turn, the best of each side: warm-up and noise fall out.
  double bare = 1e18, accessor = 1e18, byName = 1e18;
  for (int r = 0; r < 3 * kRounds; ++r) {
    bare = std::min(bare, nsPer(kLookups, [&](int n) {
      for (int i = 0; i < n; ++i) sink += hash.value(keys[i & 7]).size();
    }));
    // The call through a function pointer is part of the accessor's figure.
    accessor = std::min(accessor, nsPer(kLookups, [&](int n) {
      for (int i = 0; i < n; ++i) sink += getters[i & 7](l).size();
    }));
    byName = std::min(byName, nsPer(kLookups, [&](int n) {
      for (int i = 0; i < n; ++i) sink += labelText(keys[i & 7]).size();
    }));
  }
  std::printf("lookup: bare QHash %.1f ns, accessor %.1f ns, by name %.1f ns (sink %lld)\n", bare, accessor, byName,
              static_cast<long long>(sink));
  std::printf("lookup: accessor / QHash = %.2f, by name / QHash = %.2f (target <= 2)\n", accessor / bare,
              byName / bare);
  return {accessor / bare, byName / bare};
}

// A plain property, the baseline of the bindings.
class Plain : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
 public:
  QString text() const { return text_; }
  // Signals without comparing old and new text, so every call makes the bindings evaluate again.
  void set(QString t) {
    text_ = std::move(t);
    emit textChanged();
  }
 signals:
  void textChanged();

 private:
  QString text_;
};

// Returns the time of a locale load divided by that of a plain property change, or -1 when the QML
// does not compile or a binding shows the wrong text.
double bindingFigures() {
  constexpr int kBindings = 1000;
  // Has to stay even. The first round counts next from 1 to 50 and so ends on texts[0], and the
  // following round, on the other side, opens with texts[1]. With an odd count a side could be
  // given the text it already shows, and that change would cost less.
  constexpr int kChanges = 50;
  QQmlEngine engine;
  AppLocalizationDelegate::install(&engine);
  QQmlComponent plainItem(&engine), l10nItem(&engine);
  plainItem.setData("import QtQuick\nItem { property string v: src.text }", QUrl());
  l10nItem.setData("import QtQuick\nimport Kalvento.L10n\nItem { property string v: L10n.cancel }", QUrl());
  if (!plainItem.isReady() || !l10nItem.isReady()) {
    std::fprintf(stderr, "%s%s\n", qPrintable(plainItem.errorString()), qPrintable(l10nItem.errorString()));
    return -1;
  }
  Plain plain;
  std::vector<std::unique_ptr<QObject>> plainItems, l10nItems;
  for (int i = 0; i < kBindings; ++i) {
    // Every plain item has a context of its own in which src names the shared object. The context
    // must outlive the item's bindings, so it becomes the item's child and is deleted with it;
    // that can only be done once the item exists.
    auto* ctx = new QQmlContext(engine.rootContext());
    ctx->setContextProperty(QStringLiteral("src"), &plain);
    QObject* item = plainItem.create(ctx);
    ctx->setParent(item);
    plainItems.emplace_back(item);
    l10nItems.emplace_back(l10nItem.create());
  }
  const LocaleParts en{QStringLiteral("en"), std::nullopt, std::nullopt};
  const LocaleParts ru{QStringLiteral("ru"), std::nullopt, std::nullopt};
  // Indexed by the same odd flag that picks ru over en below, so the expected text follows from
  // next alone.
  const QString texts[] = {QStringLiteral("Cancel"), QStringLiteral("Отмена")};
  auto follows = [](const std::vector<std::unique_ptr<QObject>>& items, const QString& want) {
    return std::all_of(items.begin(), items.end(), [&](const auto& i) { return i->property("v").toString() == want; });
  };
  int next = 0;
  // Microseconds per change, averaged over kChanges. The signals are delivered within the call on
  // this thread, so the time includes updating the bindings.
  auto round = [&](auto change) {
    const auto t0 = Clock::now();
    for (int c = 0; c < kChanges; ++c) change(++next & 1);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kChanges;
  };
  bool ok = true;
  const auto [baseline, ours] = bench::bestInTurn(
      kRounds,
      [&] {
        // The check comes after t is taken, so reading 1,000 properties back is not timed. It
        // proves only the last change of the round.
        const double t = round([&](int odd) { plain.set(texts[odd]); });
        ok = ok && follows(plainItems, texts[next & 1]);
        return t;
      },
      [&] {
        const double t = round([&](int odd) { AppLocalizations::load(odd ? ru : en); });
        ok = ok && follows(l10nItems, texts[next & 1]);
        return t;
      });
  if (!ok) std::fprintf(stderr, "bindings did not follow\n");
  std::printf("locale change: %d bindings: plain property %.0f us, locale load %.0f us\n", kBindings, baseline, ours);
  std::printf("locale change: load / plain = %.2f (target <= 2)\n", ours / baseline);
  return ok ? ours / baseline : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Lets the bench run without a display, while a platform set by the user is kept. It must
  // precede the QGuiApplication, which reads the variable when constructed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const auto [accessor, byName] = lookupFigures();
  const double bindings = bindingFigures();
  // The test for bindings > 0 is needed because the -1 of a failed run would otherwise pass as
  // below 2.
  const bool ok = accessor <= 2.0 && byName <= 2.0 && bindings > 0 && bindings <= 2.0;
  std::printf("%s\n", ok ? "within targets" : "OUTSIDE targets");
  return ok ? 0 : 1;
}

#include "l10n_bench.moc"
