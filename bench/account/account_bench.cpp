// See CMakeLists.txt for what is measured and the targets.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "actions/native_channels.h"
#include "bench/stats.h"
#include "service/account_records.h"
#include "system_proxy.h"

using namespace kalvento;

namespace {

// Makes an order page with values that vary by index: order 95 costs 15.95, has product 1 and is
// dated the 12th at 08:35. The pagination block is fixed text that says 1000, so it fits only n =
// 1000, as Decoding() passes.
std::string OrdersText(int n) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    // snprintf cuts what does not fit, which would break the JSON; a longer template may need a
    // larger buffer.
    char line[768];
    std::snprintf(line, sizeof line,
                  R"(%s{"id":"%032x","type":"plan_purchase","status":"completed","auto_renew":false,)"
                  R"("amount":{"amount":"%d.%02d","currency":"CNY"},"product":{"id":%d,"name":"月付基础套餐"},)"
                  R"("renew_at":null,"created_at":"2026-11-%02dT08:%02d:00Z","completed_at":"2026-11-%02dT08:%02d:30.125Z",)"
                  R"("price_breakdown":{"discount_amount":"0.00","balance_applied_amount":"10.00","payable_amount":"0.00","paid_amount":"0.00"}})",
                  i ? "," : "", i, 10 + i % 90, i % 100, 1 + i % 5, 1 + i % 28, i % 60, 1 + i % 28, i % 60);
    items += line;
  }
  return R"({"items":[)" + items + R"(],"pagination":{"page":1,"per_page":1000,"total":1000,"has_more":false,"truncated":false}})";
}

std::string TrafficText() {
  std::string daily;
  // The totals are summed from the days, so the report agrees with itself. Download reaches 465 *
  // 8 MiB, about 3.9e9, too much for a 32-bit int.
  long long up = 0, down = 0;
  for (int d = 1; d <= 30; ++d) {
    const long long u = 1048576LL * d, w = 8388608LL * d;
    up += u;
    down += w;
    char line[200];
    std::snprintf(line, sizeof line, R"(%s{"date":"2026-11-%02d","upload_bytes":%lld,"download_bytes":%lld,"total_bytes":%lld})",
                  d > 1 ? "," : "", d, u, w, u + w);
    daily += line;
  }
  char totals[200];
  std::snprintf(totals, sizeof totals, R"({"upload_bytes":%lld,"download_bytes":%lld,"total_bytes":%lld})", up, down,
                up + down);
  return std::string(R"({"from":"2026-11-01","to":"2026-11-30","timezone":"Asia/Shanghai","totals":)") + totals +
         R"(,"daily":[)" + daily + "]}";
}

// Mean wall time of one call: 40,000,000 ns over 20 calls gives 2 ms. `reps` must not be 0.
template <class F>
double TimeMs(int reps, F&& f) {
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < reps; ++i) f();
  return t.nsecsElapsed() / 1e6 / reps;
}

// Takes a size from each parse, so the compiler cannot drop the work as unused; main() also tests
// it.
size_t sink = 0;

void Decoding(int rounds) {
  const std::string orders = OrdersText(1000), traffic = TrafficText();
  // Holds a pointer to the text, so the strings above must outlive the table. The small document
  // gets more repetitions, as one decode is too short to time well.
  struct Doc {
    const char* name;
    const std::string* text;
    int reps;
    std::function<void()> ours;
  };
  const Doc docs[] = {
      {"1,000-order page", &orders, 20,
       [&] { sink += KalventoOrderPage::fromJson(ServiceJson::parse(orders)).items.size(); }},
      {"30-day traffic report", &traffic, 2000,
       [&] { sink += KalventoTrafficReport::fromJson(ServiceJson::parse(traffic)).daily.size(); }},
  };
  for (const Doc& d : docs) {
    // Both sides parse the same text equally often, so the ratio shows what building the typed
    // records adds. The target is only printed and does not affect the exit code.
    const auto [bare, ours] = bench::bestInTurn(
        rounds, [&] { return TimeMs(d.reps, [&] { sink += nlohmann::json::parse(*d.text).size(); }); },
        [&] { return TimeMs(d.reps, d.ours); });
    std::printf("%s (%zu bytes): decoded %.3f ms, bare parse %.3f ms, ratio %.2f (target <= 1.5)\n", d.name,
                d.text->size(), ours, bare, bare > 0 ? ours / bare : 0);
  }
}

// False also when gsettings cannot start or takes over a minute.
bool Run(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("gsettings"), args);
  return p.waitForFinished(60'000) && p.exitCode() == 0;
}

// What a connect writes, set by hand: the listener, then the keys.
double ByHand(quint16 port) {
  QElapsedTimer t;
  t.start();
  QTcpServer listener;
  listener.listen(QHostAddress::LocalHost, port);
  const QString s = QStringLiteral("org.gnome.system.proxy"), p = QString::number(port);
  for (const char* child : {".http", ".https", ".socks"}) {
    Run({QStringLiteral("set"), s + QLatin1String(child), QStringLiteral("host"), QStringLiteral("127.0.0.1")});
    Run({QStringLiteral("set"), s + QLatin1String(child), QStringLiteral("port"), p});
  }
  Run({QStringLiteral("set"), s, QStringLiteral("ignore-hosts"), QStringLiteral("['localhost', '10.0.0.0/8']")});
  // The mode goes last, so that the manual proxy is not switched on with hosts and ports still
  // unset.
  Run({QStringLiteral("set"), s, QStringLiteral("mode"), QStringLiteral("manual")});
  // Read before the reset, so only the listener and the eight gsettings runs count.
  const double ms = t.nsecsElapsed() / 1e6;
  Run({QStringLiteral("reset-recursively"), s});
  return ms;
}

// The same connect through the gate: listener, proxy through the GNOME
// backend (every key read back, the ownership file written), checks.
double ThroughTheGate(KalventoSystemProxy& proxy, quint16 port) {
  QTcpServer listener;
  MacosConnectionGate::Steps steps;
  // The steps capture locals by reference, so this function must not return before the gate has
  // finished.
  steps.startListener = [&]() -> QCoro::Task<bool> { co_return listener.listen(QHostAddress::LocalHost, port); };
  steps.applyProxy = [&]() -> QCoro::Task<bool> {
    proxy.start(port, {"localhost", "10.*"});
    co_return true;
  };
  // Undoes the proxy settings itself and answers true, which leaves the listener to `rollback`.
  steps.needsRollback = [&]() -> QCoro::Task<bool> {
    proxy.restore();
    co_return true;
  };
  steps.rollback = [&]() -> QCoro::Task<void> {
    listener.close();
    co_return;
  };
  steps.stillWanted = [&] { return listener.isListening(); };
  steps.commit = [] {};
  QElapsedTimer t;
  t.start();
  bool done = false;
  // Takes the steps by value, so the coroutine owns its copy while suspended. `done` is set once
  // the gate returns, and the loop below runs the events it waits for.
  auto drive = [](MacosConnectionGate::Steps s, bool& done) -> QCoro::Task<void> {
    co_await MacosConnectionGate::run(std::move(s));
    done = true;
  };
  drive(steps, done);
  while (!done) QCoreApplication::processEvents();
  const double ms = t.nsecsElapsed() / 1e6;
  proxy.restore();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Seven rounds by default; text that is not a number gives 0 and so becomes 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  Decoding(rounds);
  // The runs below write real proxy settings, so they need the private session. Skipping counts as
  // success.
  if (!macos::GnomeProxyStore::available() || qEnvironmentVariable("GSETTINGS_BACKEND") != u"dconf") {
    std::printf("gate connect: skipped, run inside macos/Runner/testing/private_session.sh\n");
    return 0;
  }
  QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/account-bench.XXXXXX"));
  // Declared after `dir`, so it is destroyed first, while its lock and ownership files still
  // exist.
  KalventoSystemProxy proxy({std::make_shared<macos::GnomeProxyStore>(dir.filePath(QStringLiteral("lock")).toStdString()),
                             dir.filePath(QStringLiteral("ownership.json")).toStdString(), nullptr, nullptr});
  QTcpServer probe;
  // Port 0 lets the system pick a free port, closed again so that both ways can listen on it in
  // turn.
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  std::vector<double> ours, hand;
  for (int i = 0; i < rounds; ++i) {
    // The two alternate, so a slow spell of the machine touches both.
    hand.push_back(ByHand(port));
    ours.push_back(ThroughTheGate(proxy, port));
  }
  const double o = bench::median(ours), h = bench::median(hand);
  std::printf("connect through the gate: %.1f ms, listener and gsettings by hand: %.1f ms, ratio %.2f (target <= 0.7)\n",
              o, h, h > 0 ? o / h : 0);
  // Exit code 1 if nothing was decoded.
  return sink == 0;
}
