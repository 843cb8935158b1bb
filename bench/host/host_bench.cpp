// The host's costs, as ratios against baselines in the same run:
//   the system proxy's start then restore through GNOME's settings (every
//   key read back, the ownership file written and removed) against the same
//   keys set and reset by gsettings commands; target <= 0.5x;
//   Tellurio's cold start to its window mapped on the X server against the
//   qml runtime showing an empty window (qmlscene's beside it); target
//   <= 1.5x; and the idle
//   resident memory of both, 2 s after the window is up.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "system_proxy.h"

using namespace kalvento;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool Run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(60'000) && p.exitCode() == 0;
}

// The keys a start writes and a restore gives back, as gsettings commands.
double GsettingsRound() {
  QElapsedTimer t;
  t.start();
  const QString s = QStringLiteral("org.gnome.system.proxy");
  for (const char* child : {".http", ".https", ".socks"}) {
    Run(QStringLiteral("gsettings"), {QStringLiteral("set"), s + QLatin1String(child), QStringLiteral("host"),
                                      QStringLiteral("127.0.0.1")});
    Run(QStringLiteral("gsettings"),
        {QStringLiteral("set"), s + QLatin1String(child), QStringLiteral("port"), QStringLiteral("7890")});
  }
  Run(QStringLiteral("gsettings"),
      {QStringLiteral("set"), s, QStringLiteral("ignore-hosts"), QStringLiteral("['localhost', '10.0.0.0/8']")});
  Run(QStringLiteral("gsettings"), {QStringLiteral("set"), s, QStringLiteral("mode"), QStringLiteral("manual")});
  Run(QStringLiteral("gsettings"), {QStringLiteral("reset-recursively"), s});
  return t.nsecsElapsed() / 1e6;
}

double ProxyRound(KalventoSystemProxy& proxy) {
  QElapsedTimer t;
  t.start();
  proxy.start(7890, {"localhost", "10.*"});
  proxy.restore();
  return t.nsecsElapsed() / 1e6;
}

long RssKiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return -1;
}

struct Shown {
  double ms = -1;
  long rss = -1;
};

// Launch to a visible window named "Tellurio"; then the idle memory.
Shown ColdStart(const QString& program, const QStringList& args, const QString& home) {
  QProcess app;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QElapsedTimer t;
  t.start();
  app.start(program, args);
  Shown shown;
  // Asked every few milliseconds: xdotool's own --sync looks twice a second,
  // which counted whole half seconds for both programs.
  const auto visible = [] {
    QProcess search;
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QStringLiteral("^Tellurio$")});
    return search.waitForFinished(10'000) && search.exitStatus() == QProcess::NormalExit && search.exitCode() == 0;
  };
  bool found = false;
  while (!(found = visible()) && t.elapsed() < 60'000 && app.state() != QProcess::NotRunning) QThread::msleep(5);
  if (found) {
    shown.ms = t.nsecsElapsed() / 1e6;
    QThread::msleep(2000);
    shown.rss = RssKiB(app.processId());
  }
  app.kill();
  app.waitForFinished(10'000);
  return shown;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!macos::GnomeProxyStore::available() || qEnvironmentVariable("GSETTINGS_BACKEND") != u"dconf") {
    std::fprintf(stderr, "host_bench: run inside macos/Runner/testing/private_session.sh\n");
    return 2;
  }
  QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/host-bench.XXXXXX"));
  KalventoSystemProxy proxy({std::make_shared<macos::GnomeProxyStore>(dir.filePath(QStringLiteral("lock")).toStdString()),
                             dir.filePath(QStringLiteral("ownership.json")).toStdString(), nullptr, nullptr});
  std::vector<double> ours, baseline;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(ProxyRound(proxy));
    baseline.push_back(GsettingsRound());
  }
  const double po = Median(ours), pb = Median(baseline);
  std::printf("proxy start+restore: %.1f ms, gsettings commands: %.1f ms, ratio %.2f (target <= 0.5)\n", po, pb,
              pb > 0 ? po / pb : 0);

  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::printf("cold start: skipped, no X server (run under xvfb-run)\n");
    return 0;
  }
  QProcess wm;
  wm.start(QStringLiteral("openbox"), {});
  QThread::msleep(500);
  std::vector<double> tellurio, qml, scene;
  long tellurio_rss = -1, qml_rss = -1, scene_rss = -1;
  const QStringList emptyWindow{QStringLiteral(KALVENTO_EMPTY_WINDOW)};
  for (int i = 0; i < runs; ++i) {
    QTemporaryDir home(QDir::currentPath() + QStringLiteral("/host-bench-home.XXXXXX"));
    const Shown t = ColdStart(QStringLiteral(KALVENTO_TELLURIO), {}, home.path());
    const Shown q = ColdStart(QStringLiteral("/usr/lib/qt6/bin/qml"), emptyWindow, home.path());
    const Shown sc = ColdStart(QStringLiteral("/usr/lib/qt6/bin/qmlscene"), emptyWindow, home.path());
    if (t.ms > 0) tellurio.push_back(t.ms), tellurio_rss = t.rss;
    if (q.ms > 0) qml.push_back(q.ms), qml_rss = q.rss;
    if (sc.ms > 0) scene.push_back(sc.ms), scene_rss = sc.rss;
  }
  wm.kill();
  wm.waitForFinished(5000);
  const double to = Median(tellurio), tq = Median(qml), ts = Median(scene);
  std::printf("cold start to window: Tellurio %.0f ms, qml runtime %.0f ms, ratio %.2f (target <= 1.5); "
              "qmlscene %.0f ms, ratio %.2f\n",
              to, tq, tq > 0 ? to / tq : 0, ts, ts > 0 ? to / ts : 0);
  std::printf("idle RSS: Tellurio %ld KiB, qml runtime %ld KiB, qmlscene %ld KiB\n", tellurio_rss, qml_rss, scene_rss);
  return 0;
}
