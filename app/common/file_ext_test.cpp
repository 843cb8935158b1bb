#include "common/file_ext.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "common/app_error.h"

namespace kalvento {
namespace {

QByteArray Read(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

class FileExtTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  QString At(const QString& rel) const { return dir_.filePath(rel); }
};

TEST_F(FileExtTest, WriteCreatesParentsAndReplacesWholeContent) {
  const QString path = At("a/b/c/file.txt");
  EXPECT_EQ(FileExt::safeWriteAsString(path, QStringLiteral("grüße, long text")), path);
  EXPECT_EQ(Read(path), QStringLiteral("grüße, long text").toUtf8());
  FileExt::safeWriteAsBytes(path, "short");
  EXPECT_EQ(Read(path), "short");
  // New files are not writable by others; no side file remains.
  const auto perms = QFileInfo(path).permissions();
  EXPECT_FALSE(perms & QFileDevice::WriteOther);
  EXPECT_FALSE(perms & QFileDevice::WriteGroup);
  EXPECT_EQ(QDir(At("a/b/c")).entryList(QDir::Files | QDir::Hidden), QStringList{"file.txt"});
}

unsigned ModeOf(const QString& path) {
  struct stat st;
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0xFFFFu;
}

// What the app writes may hold secrets (profiles, settings, bundles): files
// 0600 whatever the umask and the old file's modes, new directories 0700,
// directories that exist left alone.
TEST_F(FileExtTest, WrittenAndCopiedFilesAreTheUsersAlone) {
  const mode_t saved = ::umask(0);  // the most open umask there is
  FileExt::safeWriteAsString(At("new/deeper/profile.yaml"), "secret: 1");
  ::umask(saved);
  EXPECT_EQ(ModeOf(At("new/deeper/profile.yaml")), 0600u);
  EXPECT_EQ(ModeOf(At("new/deeper")), 0700u);
  EXPECT_EQ(ModeOf(At("new")), 0700u);
  QDir().mkdir(At("shared"));
  ::chmod(QFile::encodeName(At("shared")).constData(), 0755);
  FileExt::safeWriteAsBytes(At("shared/old.yaml"), "a");
  ::chmod(QFile::encodeName(At("shared/old.yaml")).constData(), 0644);
  FileExt::safeWriteAsBytes(At("shared/old.yaml"), "b");
  EXPECT_EQ(ModeOf(At("shared/old.yaml")), 0600u);
  EXPECT_EQ(ModeOf(At("shared")), 0755u);  // not ours to change
  ::chmod(QFile::encodeName(At("shared/old.yaml")).constData(), 0644);
  FileExt::safeCopy(At("shared/old.yaml"), At("copies/c.yaml"));
  EXPECT_EQ(ModeOf(At("copies/c.yaml")), 0600u);
  EXPECT_EQ(ModeOf(At("copies")), 0700u);
  // The data root: made private, or narrowed when it is open to others.
  FileExt::ensurePrivateDirectory(At("root"));
  EXPECT_EQ(ModeOf(At("root")), 0700u);
  ::chmod(QFile::encodeName(At("root")).constData(), 0755);
  FileExt::ensurePrivateDirectory(At("root"));
  EXPECT_EQ(ModeOf(At("root")), 0700u);
}

TEST_F(FileExtTest, FailedWriteKeepsTheOldFile) {
  const QString path = At("file.txt");
  FileExt::safeWriteAsBytes(path, "original");
  // A file-size limit stands in for a full disk: the write fails part way.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(FileExt::safeWriteAsBytes(path, QByteArray(100000, 'x')), FileError);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(Read(path), "original");
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"file.txt"});
}

TEST_F(FileExtTest, WriteIntoADirectoryFails) {
  QDir().mkpath(At("taken"));
  EXPECT_THROW(FileExt::safeWriteAsBytes(At("taken"), "x"), FileError);
  EXPECT_TRUE(QFileInfo(At("taken")).isDir());
}

TEST_F(FileExtTest, CopyReplacesTarget) {
  FileExt::safeWriteAsBytes(At("src.yaml"), "new content");
  FileExt::safeWriteAsBytes(At("dst/target.yaml"), "old and longer content");
  FileExt::safeCopy(At("src.yaml"), At("dst/target.yaml"));
  EXPECT_EQ(Read(At("dst/target.yaml")), "new content");
  FileExt::safeCopy(At("src.yaml"), At("fresh/dir/copy.yaml"));
  EXPECT_EQ(Read(At("fresh/dir/copy.yaml")), "new content");
  EXPECT_EQ(Read(At("src.yaml")), "new content");
}

TEST_F(FileExtTest, CopyFromMissingSourceIsReported) {
  FileExt::safeWriteAsBytes(At("target"), "kept");
  try {
    FileExt::safeCopy(At("missing/source"), At("target"));
    FAIL() << "copied a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), "FILE_NOT_FOUND");
  }
  EXPECT_FALSE(QFileInfo::exists(At("missing/source")));
  EXPECT_FALSE(QFileInfo::exists(At("missing")));
  EXPECT_EQ(Read(At("target")), "kept");
}

// A batch of new files: all written and private once finished; a failure part
// way, or a batch dropped before finish, leaves none of its files behind.
TEST_F(FileExtTest, NewFilesAreAllWrittenOrNoneRemain) {
  FileExt::safeWriteAsBytes(At("src/p.yaml"), "proxies: []");
  {
    const mode_t saved = ::umask(0);
    FileExt::NewFiles files;
    for (int i = 0; i < 100; ++i) files.write(At(QStringLiteral("out/%1.js").arg(i)), QByteArray::number(i));
    files.copy(At("src/p.yaml"), At("docs/1.yaml"));
    files.finish();
    ::umask(saved);
  }
  EXPECT_EQ(Read(At("out/0.js")), "0");
  EXPECT_EQ(Read(At("out/99.js")), "99");
  EXPECT_EQ(Read(At("docs/1.yaml")), "proxies: []");
  EXPECT_EQ(ModeOf(At("out/42.js")), 0600u);
  EXPECT_EQ(ModeOf(At("docs")), 0700u);

  // A link at a target is not followed: the batch fails and removes what it wrote.
  ASSERT_TRUE(QDir().mkpath(At("fail")));
  ASSERT_TRUE(QFile::link(At("src/p.yaml"), At("fail/b.js")));
  {
    FileExt::NewFiles files;
    files.write(At("fail/a.js"), "a");
    EXPECT_THROW(files.write(At("fail/b.js"), "b"), FileError);
  }
  EXPECT_FALSE(QFileInfo::exists(At("fail/a.js")));
  EXPECT_EQ(Read(At("src/p.yaml")), "proxies: []");
  {
    FileExt::NewFiles files;
    files.write(At("dropped/a.js"), "a");
    EXPECT_THROW(files.copy(At("src/missing.yaml"), At("dropped/m.yaml")), FileError);
  }
  EXPECT_FALSE(QFileInfo::exists(At("dropped/a.js")));
  EXPECT_FALSE(QFileInfo::exists(At("dropped/m.yaml")));
  // Each file is opened again by name for its flush: a link put in its place
  // meanwhile fails the batch, and the link's target stays as it was.
  {
    FileExt::NewFiles files;
    files.write(At("late/a.js"), "a");
    files.write(At("late/b.js"), "b");
    ASSERT_TRUE(QFile::remove(At("late/b.js")));
    ASSERT_TRUE(QFile::link(At("src/p.yaml"), At("late/b.js")));
    EXPECT_THROW(files.finish(), FileError);
  }
  EXPECT_FALSE(QFileInfo::exists(At("late/a.js")));
  EXPECT_FALSE(QFileInfo(At("late/b.js")).isSymLink());
  EXPECT_EQ(Read(At("src/p.yaml")), "proxies: []");
}

ino_t InodeOf(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// A copy in a batch is a second name for a plain source file of ours, made
// private with it; a link at the source is copied, never linked or changed;
// a failed batch removes the new names and keeps the sources.
TEST_F(FileExtTest, NewFilesLinkPlainSourcesAndCopyTheRest) {
  ASSERT_TRUE(QDir().mkpath(At("old")));
  {
    QFile open(At("old/open.yaml"));
    ASSERT_TRUE(open.open(QIODevice::WriteOnly));
    open.write("proxies: [open]");
  }
  ASSERT_EQ(::chmod(QFile::encodeName(At("old/open.yaml")).constData(), 0644), 0);
  ASSERT_TRUE(QFile::link(At("old/open.yaml"), At("old/alias.yaml")));
  {
    FileExt::NewFiles files;
    files.copy(At("old/open.yaml"), At("new/1.yaml"));
    files.copy(At("old/alias.yaml"), At("new/2.yaml"));
    files.finish();
  }
  EXPECT_EQ(Read(At("new/1.yaml")), "proxies: [open]");
  EXPECT_EQ(InodeOf(At("new/1.yaml")), InodeOf(At("old/open.yaml")));
  EXPECT_EQ(ModeOf(At("new/1.yaml")), 0600u);
  EXPECT_EQ(ModeOf(At("new")), 0700u);
  EXPECT_EQ(Read(At("new/2.yaml")), "proxies: [open]");
  EXPECT_FALSE(QFileInfo(At("new/2.yaml")).isSymLink());
  EXPECT_NE(InodeOf(At("new/2.yaml")), InodeOf(At("old/open.yaml")));
  EXPECT_EQ(ModeOf(At("new/2.yaml")), 0600u);
  EXPECT_TRUE(QFileInfo(At("old/alias.yaml")).isSymLink());

  // A later step fails: the linked name goes, its source stays whole.
  {
    FileExt::NewFiles files;
    files.copy(At("old/open.yaml"), At("failed/1.yaml"));
    files.write(At("failed/2.js"), "x");
    EXPECT_THROW(files.copy(At("old/missing.yaml"), At("failed/3.yaml")), FileError);
  }
  EXPECT_FALSE(QFileInfo::exists(At("failed/1.yaml")));
  EXPECT_FALSE(QFileInfo::exists(At("failed/2.js")));
  EXPECT_EQ(Read(At("old/open.yaml")), "proxies: [open]");
}

// A batch of the same work again: a target that is the source's own name
// already stays that file; any other file there is replaced by a name of
// the source.
TEST_F(FileExtTest, NewFilesCopyOverNamesOfAnEarlierBatch) {
  ASSERT_TRUE(QDir().mkpath(At("old")));
  FileExt::safeWriteAsBytes(At("old/a.yaml"), "proxies: [a]");
  {
    FileExt::NewFiles files;
    files.copy(At("old/a.yaml"), At("new/1.yaml"));
    files.finish();
  }
  FileExt::safeWriteAsBytes(At("new/2.yaml"), "something else");
  {
    FileExt::NewFiles files;
    files.copy(At("old/a.yaml"), At("new/1.yaml"));
    files.copy(At("old/a.yaml"), At("new/2.yaml"));
    files.finish();
  }
  for (const char* name : {"new/1.yaml", "new/2.yaml"}) {
    EXPECT_EQ(Read(At(name)), "proxies: [a]") << name;
    EXPECT_EQ(InodeOf(At(name)), InodeOf(At("old/a.yaml"))) << name;
  }
  EXPECT_EQ(Read(At("old/a.yaml")), "proxies: [a]");
}

// Copies handed over for later are made when the batch finishes, linked or
// written as copy makes them; one that fails there fails the batch and
// leaves none of its names.
TEST_F(FileExtTest, NewFilesCopyLaterAtTheFinish) {
  ASSERT_TRUE(QDir().mkpath(At("old")));
  FileExt::safeWriteAsBytes(At("old/a.yaml"), "proxies: [a]");
  ASSERT_TRUE(QFile::link(At("old/a.yaml"), At("old/alias.yaml")));
  {
    FileExt::NewFiles files;
    for (int i = 0; i < 40; ++i) files.copyLater(At("old/a.yaml"), At(QStringLiteral("new/%1.yaml").arg(i)));
    files.copyLater(At("old/alias.yaml"), At("new/alias.yaml"));
    EXPECT_FALSE(QFileInfo::exists(At("new/0.yaml")));
    files.finish();
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(InodeOf(At(QStringLiteral("new/%1.yaml").arg(i))), InodeOf(At("old/a.yaml"))) << i;
  EXPECT_EQ(Read(At("new/alias.yaml")), "proxies: [a]");
  EXPECT_NE(InodeOf(At("new/alias.yaml")), InodeOf(At("old/a.yaml")));

  {
    FileExt::NewFiles files;
    files.write(At("failed/x.js"), "x");
    for (int i = 0; i < 40; ++i) files.copyLater(At("old/a.yaml"), At(QStringLiteral("failed/%1.yaml").arg(i)));
    files.copyLater(At("old/alias.yaml"), At("failed/alias.yaml"));
    files.copyLater(At("old/missing.yaml"), At("failed/missing.yaml"));
    EXPECT_THROW(files.finish(), FileError);
  }
  EXPECT_TRUE(QDir(At("failed")).entryList(QDir::Files).isEmpty());
  EXPECT_EQ(Read(At("old/a.yaml")), "proxies: [a]");
}

// Once asked, what is handed over for later is made beside the caller as
// it comes, and finish waits for the last of it; a source that may be
// missing is passed over, directory and all, when it is no file (a pipe is
// not waited on); one that fails fails the batch, and a batch dropped
// meanwhile leaves none of its names.
TEST_F(FileExtTest, NewFilesMadeBesideTheCaller) {
  ASSERT_TRUE(QDir().mkpath(At("old/dir")));
  FileExt::safeWriteAsBytes(At("old/a.yaml"), "proxies: [a]");
  ASSERT_TRUE(QFile::link(At("old/a.yaml"), At("old/alias.yaml")));
  ASSERT_TRUE(QFile::link(At("old/gone.yaml"), At("old/dangling.yaml")));
  ASSERT_EQ(::mkfifo(QFile::encodeName(At("old/pipe.yaml")).constData(), 0600), 0);
  {
    FileExt::NewFiles files;
    files.makeLaterBeside();
    files.writeLater(At("scripts/1.js"), "one");
    for (int i = 0; i < 40; ++i) files.copyLaterIfPresent(At("old/a.yaml"), At(QStringLiteral("new/%1.yaml").arg(i)));
    files.copyLaterIfPresent(At("old/alias.yaml"), At("new/alias.yaml"));
    const QStringList noFiles = {At("old/missing.yaml"), At("old/dangling.yaml"), At("old/dir"), At("old/pipe.yaml")};
    for (int i = 0; i < noFiles.size(); ++i)
      files.copyLaterIfPresent(noFiles[i], At(QStringLiteral("skipped/%1.yaml").arg(i)));
    files.writeLater(At("scripts/2.js"), "two");
    // Made without finish: the last one handed over appears by itself.
    QElapsedTimer waited;
    waited.start();
    while (!QFileInfo::exists(At("scripts/2.js")) && waited.elapsed() < 30000) QThread::msleep(1);
    EXPECT_TRUE(QFileInfo::exists(At("scripts/2.js")));
    files.finish();
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(InodeOf(At(QStringLiteral("new/%1.yaml").arg(i))), InodeOf(At("old/a.yaml"))) << i;
  EXPECT_EQ(Read(At("new/alias.yaml")), "proxies: [a]");
  EXPECT_FALSE(QFileInfo(At("new/alias.yaml")).isSymLink());
  EXPECT_EQ(Read(At("scripts/1.js")), "one");
  EXPECT_EQ(ModeOf(At("scripts/2.js")), 0600u);
  EXPECT_FALSE(QFileInfo::exists(At("skipped")));

  // An immediate copy of a pipe is refused at once, as a missing file is.
  {
    FileExt::NewFiles files;
    EXPECT_THROW(files.copy(At("old/pipe.yaml"), At("pipe/p.yaml")), FileError);
  }
  EXPECT_FALSE(QFileInfo::exists(At("pipe/p.yaml")));

  {
    FileExt::NewFiles files;
    files.makeLaterBeside();
    for (int i = 0; i < 40; ++i) files.copyLater(At("old/a.yaml"), At(QStringLiteral("failed/%1.yaml").arg(i)));
    files.copyLater(At("old/missing.yaml"), At("failed/missing.yaml"));
    files.writeLater(At("failed/x.js"), "x");
    EXPECT_THROW(files.finish(), FileError);
  }
  EXPECT_TRUE(QDir(At("failed")).entryList(QDir::Files).isEmpty());
  {
    FileExt::NewFiles files;
    files.makeLaterBeside();
    for (int i = 0; i < 200; ++i) files.copyLater(At("old/a.yaml"), At(QStringLiteral("dropped/%1.yaml").arg(i)));
    files.writeLater(At("dropped/x.js"), "x");
  }
  EXPECT_TRUE(QDir(At("dropped")).entryList(QDir::Files).isEmpty());
  EXPECT_EQ(Read(At("old/a.yaml")), "proxies: [a]");
}

TEST_F(FileExtTest, Delete) {
  EXPECT_NO_THROW(FileExt::safeDelete(At("nothing/here")));
  FileExt::safeWriteAsBytes(At("d/e/f"), "x");
  EXPECT_THROW(FileExt::safeDelete(At("d")), FileError);
  EXPECT_TRUE(QFileInfo::exists(At("d/e/f")));
  FileExt::safeDelete(At("d/e/f"));
  EXPECT_FALSE(QFileInfo::exists(At("d/e/f")));
  FileExt::safeWriteAsBytes(At("d/e/g"), "x");
  FileExt::safeDelete(At("d"), true);
  EXPECT_FALSE(QFileInfo::exists(At("d")));
  QDir().mkpath(At("empty"));
  FileExt::safeDelete(At("empty"));
  EXPECT_FALSE(QFileInfo::exists(At("empty")));
}

}  // namespace
}  // namespace kalvento
