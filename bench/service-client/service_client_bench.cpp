// The service client against the stand-in service (testing/standin):
//   refresh burst: 50 bearer GETs in flight whose access token has expired;
//     all meet 401 and share one POST /session/refresh (target: exactly one),
//     so the burst costs about one round trip more than the same 50 GETs
//     with a valid token (figures of the same run);
//   sequential GETs on one kept-alive connection against one curl process
//     fetching the same URLs over its own kept-alive connection (target:
//     ours >= 1.0x curl's rate), with Qt's network access manager alone
//     beside them (its network thread puts two thread hand-overs into every
//     round trip, which is why the client no longer stands on it) and the
//     CPU per GET of each side and of the stand-in for it; a third argument
//     names the sides to run (ours, qt, curl), to profile one alone;
//   memory per request in flight: resident memory and the heap in use with
//     200 requests held by the stand-in's "hang" fault (six on the wire, the
//     rest queued), less the figures before, per request.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "bench/cores.h"
#include "bench/qt_wait.h"
#include "bench/stats.h"
#include "common/credential_store.h"
#include "service/session.h"
#include "service/standin_fixture.h"
#include "testing/build_path.h"

using namespace kalvento;

using bench::spin;

namespace {


std::string loadAverage() {
  QFile f(QStringLiteral("/proc/loadavg"));
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("?\n");
}

// User and system time of every thread of this process (RUSAGE_CHILDREN:
// of the children waited for, the curl runs).
double processCpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int countRequests(kalvento::testing::Standin& s, const QString& method, const QString& path) {
  int n = 0;
  for (const auto& e : s.log()) {
    const QJsonObject o = e.toObject();
    n += o.value("method").toString() == method && o.value("path").toString().endsWith(path);
  }
  return n;
}

// Runs n tasks at once and waits for all; the milliseconds it took.
template <class Make>
double burst(int n, Make make, int& failures) {
  QElapsedTimer t;
  t.start();
  auto left = std::make_shared<int>(n);
  auto failed = std::make_shared<int>(0);
  std::vector<QCoro::Task<void>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back([](QCoro::Task<QJsonObject> job, std::shared_ptr<int> left,
                       std::shared_ptr<int> failed) -> QCoro::Task<void> {
      try {
        co_await std::move(job);
      } catch (...) {
        ++*failed;
      }
      --*left;
    }(make(), left, failed));
  }
  spin([&] { return *left == 0; });
  failures = *failed;
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // The stand-in on two cores of its own: ours and curl share the rest, so
  // the server's turns never land on the side being timed.
  const bench::ServerCores server = bench::KeepCoresApart(2);
  QCoreApplication app(argc, argv);
  const int sequential = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
  // A third argument names the sequential sides to run (ours, qt, curl,
  // comma-separated), for profiling one of them alone.
  const QStringList only = argc > 3 ? QString::fromLocal8Bit(argv[3]).split(',') : QStringList{};
  std::printf("load at start: %s", loadAverage().c_str());
  auto owner = std::make_unique<kalvento::testing::Standin>();
  kalvento::testing::Standin& standin = *owner;
  // Started from this thread with the server's cores, which it inherits.
  cpu_set_t clients;
  CPU_ZERO(&clients);
  ::sched_getaffinity(0, sizeof clients, &clients);
  const cpu_set_t serverMask = server.Mask();
  if (server.pinned()) ::sched_setaffinity(0, sizeof serverMask, &serverMask);
  const bool started = standin.start();
  ::sched_setaffinity(0, sizeof clients, &clients);
  std::printf("stand-in on cores %s\n", server.pinned() ? server.Set().c_str() : "shared");
  if (!started) {
    std::fprintf(stderr, "stand-in: %s\n", qPrintable(standin.error()));
    return 1;
  }
  const QString root = standin.roots().first();
  standin.control("POST", "/__ctl/accounts", {{"email", "bench@example.test"}, {"password", "pass-word-1"}});

  KalventoApiClient::Options o;
  o.fallbackRoot = root;
  o.trustAnchors = standin.trustAnchors();
  KalventoApiClient api(o);
  MemoryCredentialStore keychain;
  KalventoSessionStore store(keychain);
  KalventoSession session(api, store);

  bool signedIn = false;
  auto login = [](KalventoSession& s, bool& done) -> QCoro::Task<void> {
    co_await s.login("bench@example.test", "", "pass-word-1", false);
    done = true;
  }(session, signedIn);
  if (!spin([&] { return signedIn; })) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }

  // ---- refresh burst ----
  const auto get = [&session] { return session.getAccount(); };
  int failures = 0;
  burst(50, get, failures);  // warm the connections
  const double valid = burst(50, get, failures);
  standin.control("POST", "/__ctl/expire", {{"kind", "access"}});
  const int refreshesBefore = countRequests(standin, "POST", "/session/refresh");
  int expiredFailures = 0;
  const double expired = burst(50, get, expiredFailures);
  const int refreshes = countRequests(standin, "POST", "/session/refresh") - refreshesBefore;
  std::printf("refresh burst: 50 GETs valid %.1f ms, all meeting 401 %.1f ms (+%.1f ms), refreshes %d "
              "(target 1), failures %d\n",
              valid, expired, expired - valid, refreshes, failures + expiredFailures);

  // ---- sequential GETs vs curl ----
  // Rounds in turn, the side going first alternating, each round's ratio
  // printed; the figure is the median ratio. Qt's network access manager
  // alone (the same GETs, headers and trust, nothing read from the answers)
  // is what the request frame would stand on with it.
  const QString path = QStringLiteral("/registration/config");
  const QString url = root + "/api/client/v1" + path;
  // The stand-in's CPU time for each side: a request that makes the server
  // work more costs that side rate without any cost of its own.
  const pid_t standinPid = static_cast<pid_t>(standin.processId());
  struct Side {
    Side(const char* key, const char* name, std::function<void()> run, bool child = false)
        : key(key), name(name), run(std::move(run)), child(child) {}
    const char* key;
    const char* name;
    std::function<void()> run;
    bool child;  // a process of its own: its CPU is RUSAGE_CHILDREN
    std::vector<double> rates;
    double cpu = 0, loop = 0, server = 0;
  };
  QNetworkAccessManager plainNam;
  QSslConfiguration plainSsl = QSslConfiguration::defaultConfiguration();
  plainSsl.addCaCertificates(standin.trustAnchors());
  QTemporaryDir dir(QString::fromStdString(kalvento::testing::BuildPath(".")) + "/bench-curl-XXXXXX");
  QFile ca(dir.filePath("ca.pem"));
  ca.open(QIODevice::WriteOnly);
  for (const QSslCertificate& c : standin.trustAnchors()) ca.write(c.toPem());
  ca.close();
  // One output for each URL: curl writes the answers of URLs without one to
  // its standard output, a pipe to this process.
  QStringList args = {"-s", "--cacert", ca.fileName()};
  for (int i = 0; i < sequential; ++i) args << "-o" << "/dev/null" << url;
  std::vector<Side> sides;
  sides.emplace_back("ours", "ours", [&api, sequential] {
                     bool done = false;
                     auto run = [](KalventoApiClient& api, int n, bool& done) -> QCoro::Task<void> {
                       for (int i = 0; i < n; ++i) co_await api.getRegistrationConfigPayload();
                       done = true;
                     }(api, sequential, done);
                     spin([&] { return done; });
                   });
  sides.emplace_back("qt", "Qt alone", [&plainNam, &plainSsl, &url, sequential] {
                     int left = sequential;
                     std::function<void()> next = [&] {
                       QNetworkRequest request{QUrl(url)};
                       request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
                       request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
                       request.setRawHeader("Accept", "application/json");
                       request.setRawHeader("User-Agent", "Kalvento-Desktop");
                       request.setRawHeader("Content-Type", "application/json");
                       request.setRawHeader("X-Request-ID", QByteArray(32, 'a'));
                       request.setSslConfiguration(plainSsl);
                       QNetworkReply* reply = plainNam.get(request);
                       QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
                         reply->readAll();
                         reply->deleteLater();
                         if (--left > 0) next();
                       });
                     };
                     next();
                     spin([&] { return left == 0; });
                   });
  sides.emplace_back("curl", "curl", [&args] {
                     QProcess curl;
                     curl.start("curl", args);
                     curl.waitForFinished(300000);
                   }, true);
  const auto measure = [&](Side& side) {
    if (!only.isEmpty() && !only.contains(QLatin1String(side.key))) {
      side.rates.push_back(0);
      return;
    }
    const double cpu = processCpuSeconds(side.child ? RUSAGE_CHILDREN : RUSAGE_SELF), loop = kalvento::bench::cpuOfThisThread(),
                 server = bench::cpuOf(standinPid);
    QElapsedTimer t;
    t.start();
    side.run();
    side.rates.push_back(sequential / (static_cast<double>(t.nsecsElapsed()) / 1e9));
    side.cpu += processCpuSeconds(side.child ? RUSAGE_CHILDREN : RUSAGE_SELF) - cpu;
    side.loop += kalvento::bench::cpuOfThisThread() - loop;
    side.server += bench::cpuOf(standinPid) - server;
  };
  std::vector<double> ratios, plainRatios;
  Side &ours = sides[0], &plain = sides[1], &curl = sides[2];
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0)
      for (Side& side : sides) measure(side);
    else
      for (auto side = sides.rbegin(); side != sides.rend(); ++side) measure(*side);
    ratios.push_back(curl.rates.back() > 0 ? ours.rates.back() / curl.rates.back() : 0.0);
    plainRatios.push_back(curl.rates.back() > 0 ? plain.rates.back() / curl.rates.back() : 0.0);
    std::printf("  round %d (%s first): ours %.0f/s, Qt alone %.0f/s, curl %.0f/s, ratio %.2f (Qt alone %.2f)\n",
                r + 1, r % 2 ? "curl" : "ours", ours.rates.back(), plain.rates.back(), curl.rates.back(),
                ratios.back(), plainRatios.back());
  }
  std::printf("sequential GETs (%d a round, %d rounds): ours %.0f/s, Qt alone %.0f/s, curl %.0f/s (medians), ratio "
              "%.2f, from %.2f to %.2f (target >= 1.0); Qt alone %.2f\n",
              sequential, rounds, bench::median(ours.rates), bench::median(plain.rates), bench::median(curl.rates),
              bench::median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), bench::median(plainRatios));
  const double gets = static_cast<double>(rounds) * sequential;
  for (const Side& side : sides)
    std::printf("  CPU per GET, %s: %.0f us%s; the stand-in's %.0f us\n", side.name, side.cpu / gets * 1e6,
                side.child ? " (start and handshake included)"
                           : qPrintable(QStringLiteral(" (all threads; the event loop's thread %1 us)")
                                            .arg(side.loop / gets * 1e6, 0, 'f', 0)),
                side.server / gets * 1e6);
  std::fflush(stdout);

  // ---- memory per request in flight ----
  const int inFlight = 200;
  standin.fault(root, "GET /registration/config", "hang");
  const int seen = countRequests(standin, "GET", path);
  const long before = bench::residentKiB();
  const size_t heapBefore = mallinfo2().uordblks;
  std::vector<QCoro::Task<QJsonObject>> held;
  for (int i = 0; i < inFlight; ++i) held.push_back(api.getRegistrationConfigPayload());
  // The client opens at most six connections to one origin; the rest wait in
  // its queue, which is memory in flight too.
  // Measured after 2 s of the loop and before the stand-in's log is read:
  // one read of the whole log is megabytes of JSON in this process.
  const int open = std::min(inFlight, 6);
  spin([] { return false; }, 2000);
  const long during = bench::residentKiB();
  const size_t heapDuring = mallinfo2().uordblks;
  const bool arrived = spin([&] { return countRequests(standin, "GET", path) >= seen + open; }, 60000);
  std::printf("memory in flight: %d requests%s, %.1f KiB each (resident; the heap in use %.1f KiB each)\n", inFlight,
              arrived ? "" : " (not all arrived)", static_cast<double>(during - before) / inFlight,
              static_cast<double>(static_cast<long long>(heapDuring) - static_cast<long long>(heapBefore)) / 1024.0 /
                  inFlight);
  std::printf("load at end: %s", loadAverage().c_str());
  std::fflush(stdout);
  // The held requests never end: stop the stand-in and leave without
  // unwinding them.
  owner.reset();
  dir.remove();  // no destructor runs past _exit
  _exit(0);
}
