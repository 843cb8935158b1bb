// The app's start, as the probe runs main (app/testing/start_probe.cpp):
//   from the process's launch to the core connected and the start sequence
//   ended, on a fresh home and on one holding 200 legacy profiles (migrated
//   on each run), with the time of each stage from its "startup stage=" line;
//   target: <= 1.3x corectl's cold start of the same core in the same run
//   (corectl launched, the core started and initialised, one reply after);
//   the core's start alone, in this process, is shown beside it, and so is
//   the floor under the launch: the probe returning from main at once (its
//   libraries mapped and relocated, their initialisers run, nothing else);
//   the floor by library set beside it (programs that return from main at
//   once, linked against a growing share of the app library's dependencies:
//   what the loader and the kernel spend on those libraries alone);
//   the legacy conversion of that fixture (the map converted, the files
//   copied, the rows and settings written) against the sqlite3 shell
//   inserting the same rows in one transaction, each side timed from a
//   settled file system; target <= 2x.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <string>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/credential_store.h"
#include "common/file_ext.h"
#include "common/migration.h"
#include "common/preferences.h"
#include "database/database.h"
#include "state/global_state.h"
#include "testing/corectl/app_side.h"

using namespace std::chrono;
using namespace kalvento;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* const kStages[] = {"storage_validation", "native_runtime", "application_state", "ui_started"};

struct Launch {
  bool ok = false;
  double total = 0;            // launch to "attached"
  double stages[5] = {0};      // launch to each stage line, then to attached
};

// 200 profiles, each with a document and two added rules, 20 global rules
// (one disabled per profile) and 10 scripts.
Json LegacyFixture() {
  Json m = Json::object();
  m["proxiesStyle"] = Json::object();
  m["appSetting"] = {{"recoveryStrategy", "compatible"}};
  Json scripts = Json::array();
  for (int i = 0; i < 10; ++i)
    scripts.push_back({{"id", "s" + std::to_string(i)}, {"label", "script " + std::to_string(i)},
                       {"content", "function main(c){return c}"}});
  m["scripts"] = scripts;
  Json rules = Json::array();
  for (int i = 0; i < 20; ++i)
    rules.push_back({{"id", "g" + std::to_string(i)}, {"value", "DOMAIN-SUFFIX,g" + std::to_string(i) + ".example,DIRECT"}});
  m["rules"] = rules;
  Json profiles = Json::array();
  for (int i = 0; i < 200; ++i) {
    Json added = Json::array();
    for (int k = 0; k < 2; ++k)
      added.push_back({{"id", "a" + std::to_string(i) + "-" + std::to_string(k)},
                       {"value", "DOMAIN," + std::to_string(i) + "-" + std::to_string(k) + ".example,REJECT"}});
    profiles.push_back({{"id", "p" + std::to_string(i)},
                        {"label", "Profile " + std::to_string(i)},
                        {"url", "https://sub.example/" + std::to_string(i)},
                        {"overwrite",
                         {{"type", i % 2 ? "script" : "standard"},
                          {"standardOverwrite", {{"addedRules", added}, {"disabledRuleIds", {"g" + std::to_string(i % 20)}}}},
                          {"scriptOverwrite", {{"scriptId", "s" + std::to_string(i % 10)}}}}}});
  }
  m["profiles"] = profiles;
  m["currentProfileId"] = "p0";
  return m;
}

void WriteFixture(const QString& home) {
  QDir().mkpath(home + "/profiles");
  for (int i = 0; i < 200; ++i)
    FileExt::safeWriteAsString(home + QStringLiteral("/profiles/p%1.yaml").arg(i),
                               QStringLiteral("proxies:\n  - {name: n%1, type: socks5, server: 127.0.0.1, port: 1080}\n").arg(i));
  const Json prefs = {{"config", LegacyFixture().dump()}};
  FileExt::safeWriteAsBytes(home + "/shared_preferences.json", QByteArray::fromStdString(prefs.dump()));
}

Launch LaunchProbe(const QString& bin, const QString& root) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", root + "/home");
  // The app runs only from the platform's directories under HOME.
  env.insert("XDG_DATA_HOME", root + "/home/.local/share");
  env.insert("XDG_CONFIG_HOME", root + "/config");
  env.insert("XDG_CACHE_HOME", root + "/home/.cache");
  env.insert("XDG_RUNTIME_DIR", root + "/run");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  p.setProcessEnvironment(env);
  Launch out;
  QByteArray err;
  QElapsedTimer t;
  QObject::connect(&p, &QProcess::readyReadStandardError, [&] {
    err += p.readAllStandardError();
    for (int i = 0; i < 4; ++i)
      if (out.stages[i] == 0 && err.contains(QByteArray("startup stage=") + kStages[i]))
        out.stages[i] = static_cast<double>(t.nsecsElapsed()) / 1e6;
  });
  QObject::connect(&p, &QProcess::readyReadStandardOutput, [&] {
    if (out.stages[4] == 0 && p.peek(1 << 16).contains("attached core=connected")) {
      out.stages[4] = static_cast<double>(t.nsecsElapsed()) / 1e6;
      out.ok = true;
    }
  });
  t.start();
  p.start(bin + "/app_start_probe");
  if (!p.waitForStarted(10000)) return out;
  QElapsedTimer limit;
  limit.start();
  while (p.state() != QProcess::NotRunning && limit.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  if (p.state() != QProcess::NotRunning) p.kill(), p.waitForFinished(5000);
  out.total = out.stages[4];
  if (!out.ok) std::fprintf(stderr, "the probe did not connect:\n%s\n", err.constData());
  return out;
}

QCoro::Task<void> Convert(Preferences& prefs, Database& db, QString home, bool& done) {
  std::optional<Json> stored = co_await prefs.getConfigMap();
  Migration migration(prefs, home, conversionRecords(db));
  Migration::Restore restore = [&prefs, &db](MigrationData data) { return restoreMigrated(prefs, db, std::move(data)); };
  QCoro::Task<Config> converting = migration.migrationIfNeeded(std::move(stored), std::move(restore));
  co_await std::move(converting);
  done = true;
}

// One run of a program to its exit: the time from its spawn and the CPU
// time it used (user and system); none unless it exited 0.
struct Ran {
  double wall = 0, cpu = 0;
};
std::optional<Ran> RunToExit(const QString& program, const QStringList& args = {}) {
  std::vector<QByteArray> held{QFile::encodeName(program)};
  for (const QString& a : args) held.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& a : held) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage use{};
  if (::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return Ran{duration<double, std::milli>(steady_clock::now() - t0).count(), ms(use.ru_utime) + ms(use.ru_stime)};
}

// The one-minute load average, shown beside each round.
std::string Load() {
  QFile f(QStringLiteral("/proc/loadavg"));
  if (!f.open(QIODevice::ReadOnly)) return "?";
  return f.readLine().split(' ').value(0).toStdString();
}

// Each timed side starts on a settled file system: what the set-up before
// it wrote (the fixture, the other side's database closed and its log
// removed, whose freed blocks the mount discards at the journal's commit)
// is on disk first, so that neither side waits for the other's commits.
void SettleFileSystem(const QString& dir) {
  const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// Waits in the event loop as the app does, asleep until an event comes: a
// loop that polls takes a core from the workers it waits for.
void Spin(const bool& done) {
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("startup_bench"));
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // "conversion" runs the conversion's rounds alone (to set two builds of
  // the app's library against each other in one period).
  const bool launches = argc <= 2 || std::string(argv[2]) != "conversion";
  QTemporaryDir dir;
  const QString bin = dir.filePath("bin");
  QDir().mkpath(bin);
  QFile::copy(QStringLiteral(KALVENTO_START_PROBE), bin + "/app_start_probe");
  QFile::copy(QStringLiteral(KALVENTO_CORE_EXECUTABLE), bin + "/KalventoCore");
  QFile::setPermissions(bin + "/KalventoCore", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  std::vector<Launch> fresh, migrated;
  std::vector<double> theirs, corectl_runs, floor_runs, floor_cpu;
  // The floor by library set: name, program, and the runs' times.
  struct FloorSet {
    QString name, program;
    std::vector<double> wall, cpu;
  };
  std::vector<FloorSet> floor_sets;
  for (const QString& entry : QStringLiteral(KALVENTO_FLOOR_PROGRAMS).split(u',', Qt::SkipEmptyParts))
    floor_sets.push_back({entry.section(u'=', 0, 0), entry.section(u'=', 1), {}, {}});
  for (int i = 0; launches && i < runs; ++i) {
    // Which home goes first alternates: the first launch of a round follows
    // the last round's cores ending.
    for (bool legacy : {i % 2 == 1, i % 2 == 0}) {
      const QString root = dir.filePath(QStringLiteral("run%1%2").arg(i).arg(legacy ? "m" : "f"));
      for (const char* d : {"home", "data", "config", "cache", "run"}) QDir().mkpath(root + "/" + d);
      QFile::setPermissions(root + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      if (legacy) WriteFixture(root + "/home/.local/share/com.kalvento.macos.divid1");
      (legacy ? migrated : fresh).push_back(LaunchProbe(bin, root));
    }
    // corectl as a process: its launch, the core's start, the core's
    // initialisation in a home of its own and one reply after it, as the
    // app's start asks before it counts the core connected.
    {
      const QString home = dir.filePath(QStringLiteral("corectl%1").arg(i));
      QDir().mkpath(home);
      QProcess ctl;
      QElapsedTimer t;
      QByteArray out;
      double took = 0;
      QObject::connect(&ctl, &QProcess::readyReadStandardOutput, [&] {
        out += ctl.readAllStandardOutput();
        if (took == 0 && out.count('\n') >= 2) took = static_cast<double>(t.nsecsElapsed()) / 1e6;
      });
      t.start();
      ctl.start(QStringLiteral(KALVENTO_CORECTL),
                {"--core", bin + "/KalventoCore", "--home", home, "getIsInit", "null"});
      ctl.waitForStarted(10000);
      QElapsedTimer limit;
      limit.start();
      while (took == 0 && ctl.state() != QProcess::NotRunning && limit.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (took == 0) std::fprintf(stderr, "corectl gave no reply:\n%s\n", out.constData());
      corectl_runs.push_back(took);
      ctl.waitForFinished(10000);
    }
    // The floor: the probe's own launch, returning from main at once; and
    // the library sets under it.
    {
      const std::optional<Ran> bare = RunToExit(bin + "/app_start_probe", {"--probe-exit-at-main"});
      floor_runs.push_back(bare ? bare->wall : 0);
      floor_cpu.push_back(bare ? bare->cpu : 0);
      for (FloorSet& set : floor_sets) {
        const std::optional<Ran> ran = RunToExit(set.program);
        if (!ran) std::fprintf(stderr, "%s did not run\n", qPrintable(set.program));
        set.wall.push_back(ran ? ran->wall : 0);
        set.cpu.push_back(ran ? ran->cpu : 0);
      }
    }
    auto side = core::AppSide::ListenUnix();
    const auto t0 = steady_clock::now();
    const bool ok = side && (*side)->StartCore((bin + "/KalventoCore").toStdString(), {}, -1) &&
                    (*side)->Accept(milliseconds(20000));
    theirs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!ok) std::fprintf(stderr, "corectl's start failed\n");
    if (side) {
      (*side)->Signal(SIGTERM);
      (*side)->WaitCore(milliseconds(5000));
    }
  }
  if (launches) {
    const double corectl = median(corectl_runs);
    const double core_only = median(theirs);
    const double floor = median(floor_runs);
    for (auto* set : {&fresh, &migrated}) {
      std::vector<double> at[5];
      for (const Launch& l : *set)
        for (int s = 0; s < 5; ++s) at[s].push_back(l.stages[s]);
      const double total = median(at[4]);
      std::printf("%s home, median of %d (ms from launch): storage_validation %.1f, native_runtime %.1f, "
                  "application_state %.1f, ui_started %.1f, core connected and attached %.1f\n",
                  set == &fresh ? "fresh" : "migrated", runs, median(at[0]), median(at[1]), median(at[2]), median(at[3]),
                  total);
      std::printf("  corectl cold start (its launch to the reply after initVantor) %.1f ms; ratio %.2f (target <= 1.3)\n",
                  corectl, total / corectl);
      std::printf("  the core alone (started and accepted, in process) %.1f ms; ratio %.2f\n", core_only, total / core_only);
    }
    std::printf("floor: the probe's launch to its return from main %.1f ms (CPU %.1f ms), %.2fx corectl's whole cold "
                "start; load %s\n",
                floor, median(floor_cpu), floor / corectl, Load().c_str());
    std::printf("  by library set, returning from main at once (wall / CPU ms, median):");
    for (const FloorSet& set : floor_sets)
      std::printf(" %s %.1f / %.1f;", qPrintable(set.name), median(set.wall), median(set.cpu));
    std::printf(" and the app library on top (the probe) %.1f / %.1f\n", floor, median(floor_cpu));
  }

  // The conversion in process against the sqlite3 shell, alternating which
  // goes first. Like with like: each side is timed with its process running
  // and its database open (the shell from a line it prints once the file is
  // open to one it prints after the commit, so neither its launch nor its
  // closing checkpoint counts, as ours are not counted either); the shell's
  // file in the write-ahead log as ours, and its commit synced as ours is
  // (synchronous = FULL).
  const auto convert = [&](const QString& home) {
    WriteFixture(home);
    Preferences prefs(home + "/shared_preferences.json", std::make_shared<MemoryCredentialStore>());
    Database db(home + "/database.sqlite");
    // The file made and its schema written first.
    bool opened = false;
    [](Database& db, bool& opened) -> QCoro::Task<void> {
      QCoro::Task<int> v = db.userVersion();
      co_await std::move(v);
      opened = true;
    }(db, opened);
    Spin(opened);
    SettleFileSystem(home);
    bool done = false;
    const auto t0 = steady_clock::now();
    Convert(prefs, db, home, done);
    Spin(done);
    return duration<double, std::milli>(steady_clock::now() - t0).count();
  };
  // The rows the shell inserts: those of one conversion, as sqlite3 dumps them.
  QByteArray schema, rows;
  {
    const QString home = dir.filePath(QStringLiteral("conv-rows"));
    convert(home);
    QProcess dump;
    dump.start("sqlite3", {home + "/database.sqlite", ".dump"});
    dump.waitForFinished(30000);
    for (const QByteArray& line : dump.readAllStandardOutput().split('\n')) {
      if (line.startsWith("INSERT")) rows += line + '\n';
      else if (line.startsWith("CREATE")) schema += line + '\n';
    }
    std::printf("conversion rows: %lld\n", static_cast<long long>(rows.count('\n')));
  }
  const auto inShell = [&](const QString& home) {
    QDir().mkpath(home);
    const QString target = home + "/shell.sqlite";
    QProcess make;
    make.start("sqlite3", {target});
    make.waitForStarted();
    make.write("PRAGMA journal_mode = WAL;\n" + schema);
    make.closeWriteChannel();
    make.waitForFinished(30000);
    SettleFileSystem(home);
    QProcess insert;
    QByteArray out;
    std::optional<steady_clock::time_point> began, ended;
    QObject::connect(&insert, &QProcess::readyReadStandardOutput, [&] {
      out += insert.readAllStandardOutput();
      if (!began && out.contains("began\n")) began = steady_clock::now();
      if (!ended && out.contains("ended\n")) ended = steady_clock::now();
    });
    insert.start("sqlite3", {target});
    insert.waitForStarted();
    insert.write("PRAGMA synchronous = FULL;\n.print began\nBEGIN;\n" + rows + "COMMIT;\n.print ended\n");
    insert.closeWriteChannel();
    QElapsedTimer limit;
    limit.start();
    QTimer tick;  // wakes the wait to check the limit
    tick.start(100);
    while (!ended && insert.state() != QProcess::NotRunning && limit.elapsed() < 30000)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    insert.waitForFinished(30000);
    if (!began || !ended) {
      std::fprintf(stderr, "the shell did not finish:\n%s\n", insert.readAllStandardError().constData());
      return 0.0;
    }
    return duration<double, std::milli>(*ended - *began).count();
  };
  std::vector<double> ours, shell;
  for (int i = 0; i < runs; ++i) {
    const QString home = dir.filePath(QStringLiteral("conv%1").arg(i));
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = convert(home);
      b = inShell(home + "-shell");
    } else {
      b = inShell(home + "-shell");
      a = convert(home);
    }
    ours.push_back(a);
    shell.push_back(b);
    std::printf("  round %d (%s first): ours %.1f ms, sqlite3 shell %.1f ms, ratio %.2f; load %s\n", i,
                i % 2 == 0 ? "ours" : "the shell", a, b, a / b, Load().c_str());
  }
  std::printf("legacy conversion of 200 profiles, median of %d: ours %.1f ms; sqlite3 shell %.1f ms; ratio %.2f (target <= 2)\n",
              runs, median(ours), median(shell), median(ours) / median(shell));
  return 0;
}
