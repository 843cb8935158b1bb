/*
 * Checks the bundle by writing it to disk and reading it back with unzip and Python's zipfile, so
 * the archive is judged by other programs than the library that made it. Further tests run several
 * DiagnosticSession objects over one directory to stand for successive runs, and sort sample log
 * entries by source and level. Temporary directories hold all files and vanish with each test.
 */
#include "common/diagnostics.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "testing/peer.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using json = nlohmann::ordered_json;
using testing::Await;

// A failed ASSERT leaves this helper but not the calling test. The file is closed by the QFile
// destructor, so the bytes are on disk once the call returns.
void Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Closing the write channel gives the tool an end of input, so one that reads stdin cannot wait
// for ever. The exit code is checked, with stderr as the message, before the output is returned.
QString RunTool(const QString& program, const QStringList& args, const QByteArray& input = {}) {
  QProcess p;
  p.start(program, args);
  EXPECT_TRUE(p.waitForStarted(10000));
  p.write(input);
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return QString::fromUtf8(p.readAllStandardOutput());
}

class BundleTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  // Both paths are built from dir_, which must therefore stay declared first.
  QString logs_ = dir_.filePath("logs");
  QString zip_ = dir_.filePath("bundle.zip");

  json Inspect() {
    // python3's zipfile: names in order, the UTF-8 flag, the mode bits and the texts.
    const QString script =
        "import json, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "out = []\n"
        "for i in z.infolist():\n"
        "    out.append({'name': i.filename, 'utf8': bool(i.flag_bits & 0x800) or i.filename.isascii(),\n"
        "                'mode': (i.external_attr >> 16), 'text': z.read(i).decode('utf-8')})\n"
        "print(json.dumps(out))\n";
    return json::parse(RunTool(QString::fromLatin1(testing::kPython), {"-c", script, zip_}).toStdString());
  }
};

// The files cover the cases of the reader: app.log with things to redact, app.log.1 at exactly the
// limit, app.log.2 above it, app.log.3 absent, and app.log.4 with a byte that is not UTF-8.
TEST_F(BundleTest, EntriesInOrderRedactedAndSkippedBySize) {
  QDir().mkpath(logs_);
  Write(logs_ + "/app.log", "2026 info [APP] fetch https://sub.example.com/link/abcdefgh password: x\n");
  Write(logs_ + "/app.log.1", QByteArray(2'097'152, 'a'));
  Write(logs_ + "/app.log.2", QByteArray(3 * 1024 * 1024, 'b'));
  Write(logs_ + "/app.log.4", "open /home/me/.config\xff\n");
  DiagnosticContext ctx;
  ctx.proxyMode = "rule";
  ctx.failedLogWrites = 2;
  const QList<Log> entries = {{LogLevel::info, "token=abc", "2026-01-02 03:04:05"},
                              {LogLevel::error, "[APP] boom", "2026-01-02 03:04:06"}};
  Write(zip_, Await(buildDiagnosticBundle("1.2.3", "45", logs_, entries, ctx)));
  const QString listing = RunTool("unzip", {"-l", zip_});
  const QStringList want = {"manifest.json", QString::fromUtf8("说明.txt"), "logs/session.log", "logs/app.log",
                            "logs/app.log.1", "logs/app.log.4"};
  // Each search starts after the previous hit, so the names must appear in this sequence and not
  // merely be present.
  qsizetype at = 0;
  for (const QString& name : want) {
    const qsizetype found = listing.indexOf(QRegularExpression("\\s" + QRegularExpression::escape(name) + "\\n"), at);
    ASSERT_GE(found, 0) << name.toStdString() << " in order in:\n" << listing.toStdString();
    at = found + 1;
  }
  const json files = Inspect();
  ASSERT_EQ(files.size(), want.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i]["name"], want[i].toStdString());
    EXPECT_TRUE(files[i]["utf8"].get<bool>()) << files[i]["name"];
    // Octal 0100000 marks a regular file and 0644 the permissions; the script gets both from the
    // upper 16 bits of the external attributes.
    EXPECT_EQ(files[i]["mode"], 0100644) << files[i]["name"];
  }
  const json manifest = json::parse(files[0]["text"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format_version", "generated_at", "app_version", "build_number", "platform",
                                            "runtime", "redacted", "skipped_files", "contents", "excluded"}));
  EXPECT_EQ(manifest["platform"], "linux");
  // app.log.3 does not exist and so must appear neither here nor in the contents.
  EXPECT_EQ(manifest["skipped_files"], json({{"logs/app.log.2", "size_limit"}}));
  EXPECT_EQ(manifest["contents"], json({"logs/session.log", "logs/app.log", "logs/app.log.1", "logs/app.log.4"}));
  EXPECT_EQ(manifest["runtime"]["failed_log_writes"], 2);
  EXPECT_TRUE(manifest["runtime"]["previous_unclean_exit"].is_null());
  // One for each key that toJson writes; a new field there needs this number raised.
  EXPECT_EQ(manifest["runtime"].size(), 13u);
  EXPECT_EQ(files[2]["text"], "2026-01-02 03:04:05 info token=<REDACTED>\n2026-01-02 03:04:06 error [APP] boom");
  EXPECT_EQ(files[3]["text"], "2026 info [APP] fetch <URL> password=<REDACTED>\n");
  EXPECT_EQ(files[5]["text"], "open <LOCAL_PATH>\n");
  // The notes are five lines, each ending in a newline.
  EXPECT_EQ(QString::fromStdString(files[1]["text"].get<std::string>()).count('\n'), 5);
}

// The least a bundle can hold: manifest, notes and an empty session log. With no context the
// runtime key is left out altogether, not set to null.
TEST_F(BundleTest, WithoutLogsDirectoryOrContext) {
  Write(zip_, Await(buildDiagnosticBundle("unknown", "unknown", std::nullopt, {})));
  const json files = Inspect();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2]["text"], "");
  const json manifest = json::parse(files[0]["text"].get<std::string>());
  EXPECT_FALSE(manifest.contains("runtime"));
  EXPECT_EQ(manifest["contents"], json({"logs/session.log"}));
  EXPECT_EQ(manifest["skipped_files"], json::object());
}

// A session has no destructor that closes it, so simply not calling close on the first one leaves
// the marker as a killed process would.
TEST(DiagnosticSession, AKilledRunIsReportedAtTheNextStart) {
  QTemporaryDir dir;
  const QString logs = dir.filePath("logs");
  DiagnosticSession first;
  first.start(logs);
  EXPECT_EQ(first.previousUncleanExit(), false);
  // The process ends here without close: the marker stays.
  DiagnosticSession second;
  second.start(logs);
  EXPECT_EQ(second.previousUncleanExit(), true);
  second.close();
  EXPECT_FALSE(QFile::exists(logs + "/session.active"));
  DiagnosticSession third;
  third.start(logs);
  EXPECT_EQ(third.previousUncleanExit(), false);
  EXPECT_FALSE(third.storageFailed());
  QTemporaryDir other;
  Write(other.filePath("file"), "x");
  DiagnosticSession broken;
  // The parent of this path is a regular file, so the directory cannot be made. Start fails before
  // it looks for a marker, which is why the previous exit stays unknown instead of false.
  broken.start(other.filePath("file/logs"));
  EXPECT_TRUE(broken.storageFailed());
  EXPECT_EQ(broken.previousUncleanExit(), std::nullopt);
}

TEST(DiagnosticLogFilter, SourcesAndLevels) {
  // This entry carries all three marks, so it checks that the API test comes before the other two.
  const Log api{LogLevel::info, "[APP] [KALVENTO] event=api_response status=200", ""};
  const Log sub{LogLevel::info, "[APP] [KALVENTO] event=refresh", ""};
  const Log app{LogLevel::error, "[APP] resume", ""};
  const Log core{LogLevel::warning, "dial failed", ""};
  EXPECT_EQ(diagnosticSource(api), DiagnosticLogSource::api);
  EXPECT_EQ(diagnosticSource(sub), DiagnosticLogSource::subscription);
  EXPECT_EQ(diagnosticSource(app), DiagnosticLogSource::app);
  EXPECT_EQ(diagnosticSource(core), DiagnosticLogSource::core);
  const QList<Log> all = {api, sub, app, core};
  const DiagnosticLogFilter start;
  EXPECT_EQ(filteredBy(all, start).size(), 4);
  // Giving one argument must leave the other setting alone: the first call narrows the levels for
  // all sources, the second narrows the source for all levels.
  EXPECT_EQ(filteredBy(all, start.copyWith(QSet<LogLevel>{LogLevel::error})), QList<Log>{app});
  EXPECT_EQ(filteredBy(all, start.copyWith(std::nullopt, DiagnosticLogSource::core)), QList<Log>{core});
}

}  // namespace
}  // namespace kalvento
