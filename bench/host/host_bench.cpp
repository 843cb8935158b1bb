// The host's costs, as ratios against baselines in the same run:
//   the system proxy's start then restore through GNOME's settings (every
//   key read back, the ownership file written and removed) against the same
//   keys set and reset by gsettings commands; target <= 0.5x;
//   Tellurio's cold start to its first frame on screen (the sign-in page of
//   a new user) against the qml runtime's first frame of an empty window
//   (qmlscene's beside it); target <= 1.5x; and the idle resident memory of
//   both, 2 s after that frame. Beside them the qml runtime showing the
//   sign-in page's kinds of draws alone (SignInDraws.qml): what the GL
//   driver's first frame of such a page costs before any of the app's code.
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
#include <functional>
#include <memory>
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

// The scene graph's own account of its frames, the same for every program
// and either render loop it runs: a frame counts once it was rendered and
// swapped (the threaded GL loop's "frame rendered" line), or drawn and
// flushed to the window (the software and basic loops', logged only for a
// frame drawn); not one the threaded loop skipped while the window was not
// yet ready to draw.
struct FrameLog {
  bool skipped = false;
  // True at the line that ends the first frame drawn.
  bool drawn(const QByteArray& line) {
    if (line.contains("syncAndRender: start")) skipped = false;
    if (line.contains("skipping render")) skipped = true;
    if (line.contains("Frame rendered with '")) return true;
    return line.contains("syncAndRender: frame rendered") && !skipped;
  }
};

// Launch to the first frame on screen; then the idle memory.
Shown ColdStart(const QString& program, const QStringList& args, const QString& home) {
  QProcess app;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("QT_LOGGING_RULES"),
             QStringLiteral("qt.scenegraph.renderloop.debug=true\nqt.scenegraph.time.renderloop.debug=true"));
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer t;
  t.start();
  app.start(program, args);
  Shown shown;
  FrameLog frames;
  bool found = false;
  while (!found && t.elapsed() < 60'000 && app.state() != QProcess::NotRunning) {
    if (!app.canReadLine() && !app.waitForReadyRead(100)) continue;
    while (!found && app.canReadLine()) found = frames.drawn(app.readLine());
  }
  if (found) {
    shown.ms = t.nsecsElapsed() / 1e6;
    // The log goes on while the program idles: read, not left to fill the pipe.
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 2000) {
      app.waitForReadyRead(50);
      app.readAll();
    }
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
  const QStringList emptyWindow{QStringLiteral(KALVENTO_EMPTY_WINDOW)};
  const QStringList signInDraws{QStringLiteral(KALVENTO_SIGN_IN_DRAWS)};
  struct Program {
    QString name, path;
    QStringList args;
    std::vector<double> ms;
    long rss = -1;
  };
  std::vector<Program> programs{{QStringLiteral("Tellurio"), QStringLiteral(KALVENTO_TELLURIO), {}, {}},
                                {QStringLiteral("qml runtime"), QStringLiteral("/usr/lib/qt6/bin/qml"), emptyWindow, {}},
                                {QStringLiteral("qmlscene"), QStringLiteral("/usr/lib/qt6/bin/qmlscene"), emptyWindow, {}},
                                {QStringLiteral("qml runtime, the sign-in page's draws alone"),
                                 QStringLiteral("/usr/lib/qt6/bin/qml"), signInDraws, {}}};
  constexpr size_t kSignInDraws = 3, kFirstOtherBuild = 4;
  // Other builds' Tellurio beside this one's, in the same rounds: two builds
  // compared under the same load.
  for (int i = 2; i < argc; ++i)
    programs.push_back({QString::fromLocal8Bit(argv[i]), QString::fromLocal8Bit(argv[i]), {}, {}});
  // Alternating, so that a change in the machine's load reaches every program.
  const auto rounds = [&](const char* what, const std::function<QString()>& home) {
    for (Program& p : programs) p.ms.clear();
    for (int i = 0; i < runs; ++i)
      for (Program& p : programs) {
        const Shown s = ColdStart(p.path, p.args, home());
        if (s.ms > 0) p.ms.push_back(s.ms), p.rss = s.rss;
      }
    const double to = Median(programs[0].ms), tq = Median(programs[1].ms), ts = Median(programs[2].ms);
    std::printf("cold start to the first frame, %s: Tellurio %.0f ms, qml runtime %.0f ms, ratio %.2f (target <= 1.5); "
                "qmlscene %.0f ms, ratio %.2f\n",
                what, to, tq, tq > 0 ? to / tq : 0, ts, ts > 0 ? to / ts : 0);
    const double td = Median(programs[kSignInDraws].ms);
    std::printf("  %s: %.0f ms, ratio %.2f to the empty window; Tellurio against it %.2f\n",
                qPrintable(programs[kSignInDraws].name), td, tq > 0 ? td / tq : 0, td > 0 ? to / td : 0);
    for (size_t i = kFirstOtherBuild; i < programs.size(); ++i) {
      const double other = Median(programs[i].ms);
      std::printf("  %s: %.0f ms, ratio %.2f to the qml runtime\n", qPrintable(programs[i].name), other,
                  tq > 0 ? other / tq : 0);
    }
  };
  // A start as a signed-out user's every start: one home, whose caches (the
  // GL driver's shaders, the compiled QML, fonts, the app's files) one start
  // of each program first filled; each of those ran on 2 s past its frame.
  QTemporaryDir shared(QDir::currentPath() + QStringLiteral("/host-bench-home.XXXXXX"));
  for (const Program& p : programs) ColdStart(p.path, p.args, shared.path());
  rounds("caches filled", [&] { return shared.path(); });
  std::printf("idle RSS: Tellurio %ld KiB, qml runtime %ld KiB, qmlscene %ld KiB\n", programs[0].rss, programs[1].rss,
              programs[2].rss);
  for (size_t i = kFirstOtherBuild; i < programs.size(); ++i)
    std::printf("  %s: %ld KiB\n", qPrintable(programs[i].name), programs[i].rss);
  // The very first start: every round a new home, nothing cached.
  std::vector<std::unique_ptr<QTemporaryDir>> homes;
  rounds("new home each time", [&] {
    homes.push_back(std::make_unique<QTemporaryDir>(QDir::currentPath() + QStringLiteral("/host-bench-home.XXXXXX")));
    return homes.back()->path();
  });
  wm.kill();
  wm.waitForFinished(5000);
  return 0;
}
