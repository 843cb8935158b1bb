#include "common/file_cache.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "testing/app_test_util.h"
#include "testing/scripted_http_server.h"

namespace kalvento {
namespace {

// A cache in a fresh directory that downloads from a scripted server on a
// clock the test moves.
class FileCacheTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  testing::ScriptedServer server;
  Request client;
  QDateTime clock = QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);
  FileCache cache{FileCache::Options{dir.path(), [this](QString url) { return client.getFileResponseForUrl(url); },
                                     [this] { return clock; }}};
  QString icon = server.url("/icon.png").toString();

  // What one stream gives: its records in order, and the callback runs
  // seen when it closes.
  struct Seen {
    QList<CachedFile> records;
    int callbacksAtClose = -1;
  };
  Seen Stream(const QString& url) {
    Seen seen;
    int callbacks = 0;
    bool closed = false;
    FileRecordStream* s = getFileStreamV2(cache, url, [&] { ++callbacks; });
    QObject::connect(s, &FileRecordStream::record, [&](const CachedFile& f) { seen.records.append(f); });
    QObject::connect(s, &FileRecordStream::closed, [&] {
      closed = true;
      seen.callbacksAtClose = callbacks;
    });
    EXPECT_TRUE(testing::Eventually([&] { return closed; }, 15000));
    return seen;
  }
};

TEST_F(FileCacheTest, FirstDownloadThenCachedThenStaleAndFresh) {
  server.routes["/icon.png"] = testing::Answer(200, QByteArray("\x89PNG\0one", 8), {{"Cache-Control", "public, max-age=60"}});
  const Seen first = Stream(icon);
  ASSERT_EQ(first.records.size(), 1);
  EXPECT_EQ(first.callbacksAtClose, 1);  // a new file: the callback follows it
  EXPECT_EQ(testing::ReadAll(first.records[0].path), QByteArray("\x89PNG\0one", 8));
  EXPECT_EQ(first.records[0].validTill, clock.addSecs(60));
  EXPECT_EQ(first.records[0].url, icon);

  // Still valid: the cached record alone, nothing asked.
  clock = clock.addSecs(59);
  const Seen second = Stream(icon);
  EXPECT_EQ(second.records, first.records);
  EXPECT_EQ(second.callbacksAtClose, 0);
  EXPECT_EQ(server.targets.size(), 1);

  // Stale: the old record first, then the fresh one; no callback, it was known.
  clock = clock.addSecs(2);
  server.routes["/icon.png"] = testing::Answer(200, "two");
  const Seen third = Stream(icon);
  ASSERT_EQ(third.records.size(), 2);
  EXPECT_EQ(third.records[0].validTill, first.records[0].validTill);
  EXPECT_EQ(third.records[1].validTill, clock.addSecs(7 * 24 * 3600));  // no max-age: seven days
  EXPECT_EQ(testing::ReadAll(third.records[1].path), "two");
  EXPECT_EQ(third.callbacksAtClose, 0);
}

TEST_F(FileCacheTest, FailuresOnlyShortenTheStream) {
  // Nothing cached and the server refuses: an empty stream, no callback.
  const Seen missing = Stream(server.url("/missing.png").toString());
  EXPECT_TRUE(missing.records.isEmpty());
  EXPECT_EQ(missing.callbacksAtClose, 0);

  // A stale record and a failing download: the stale record alone.
  server.routes["/icon.png"] = testing::Answer(200, "one", {{"Cache-Control", "max-age=1"}});
  ASSERT_EQ(Stream(icon).records.size(), 1);
  clock = clock.addSecs(5);
  server.routes["/icon.png"] = testing::Answer(503, "busy");
  const Seen stale = Stream(icon);
  ASSERT_EQ(stale.records.size(), 1);
  EXPECT_EQ(testing::ReadAll(stale.records[0].path), "one");

  // A damaged record reads as none: the file is downloaded again.
  for (const QString& name : QDir(dir.path()).entryList({"*.json"})) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{not json");
  }
  EXPECT_THROW(cache.lookup(icon), FileError);
  server.routes["/icon.png"] = testing::Answer(200, "three");
  const Seen repaired = Stream(icon);
  ASSERT_EQ(repaired.records.size(), 1);
  EXPECT_EQ(testing::ReadAll(repaired.records[0].path), "three");
  EXPECT_EQ(repaired.callbacksAtClose, 1);
  EXPECT_EQ(cache.lookup(icon), repaired.records[0]);
}

// The cache's default fetch takes icons of a few MiB at most; an icon past
// its limit is never written.
TEST_F(FileCacheTest, AnIconPastItsLimitLeavesNothingInTheCache) {
  FileCache bounded{FileCache::Options{dir.path(), [this](QString url) { return client.getFileResponseForUrl(url, 1024); },
                                       [this] { return clock; }}};
  server.routes["/huge.png"] = testing::Streamed(QByteArray(4096, 'x'));
  bool closed = false;
  int records = 0;
  FileRecordStream* s = getFileStreamV2(bounded, server.url("/huge.png").toString());
  QObject::connect(s, &FileRecordStream::record, [&] { ++records; });
  QObject::connect(s, &FileRecordStream::closed, [&] { closed = true; });
  ASSERT_TRUE(testing::Eventually([&] { return closed; }, 15000));
  EXPECT_EQ(records, 0);
  EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

// The stream's download holds what it needs: the cache it came from may go first.
TEST_F(FileCacheTest, AStreamOutlivesItsCache) {
  server.routes["/late.png"] = testing::Answer(200, "late", {}, 100);
  auto owned = std::make_unique<FileCache>(
      FileCache::Options{dir.path(), [this](QString url) { return client.getFileResponseForUrl(url); }, [this] { return clock; }});
  QList<CachedFile> records;
  bool closed = false;
  FileRecordStream* s = getFileStreamV2(*owned, server.url("/late.png").toString());
  QObject::connect(s, &FileRecordStream::record, [&](const CachedFile& f) { records.append(f); });
  QObject::connect(s, &FileRecordStream::closed, [&] { closed = true; });
  owned.reset();
  ASSERT_TRUE(testing::Eventually([&] { return closed; }, 15000));
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(testing::ReadAll(records[0].path), "late");
  EXPECT_TRUE(records[0].path.startsWith(dir.path() + "/"));
}

TEST(Uint8ListToListIntConverter, ChunksPassOnAsUnsignedIntegers) {
  QList<QList<int>> got;
  bool closed = false;
  ByteListSink sink = uint8ListToListIntConverter().startChunkedConversion(
      {[&](QList<int> l) { got.append(std::move(l)); }, [&] { closed = true; }});
  sink.add(QByteArray("\x00\x7f\x80\xff", 4));
  sink.add(QByteArray());
  sink.add("A");
  EXPECT_FALSE(closed);
  sink.close();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, (QList<QList<int>>{{0, 127, 128, 255}, {}, {65}}));
  EXPECT_THROW(sink.add("x"), AppError);
}

}  // namespace
}  // namespace kalvento
