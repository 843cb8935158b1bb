#include "common/file_ext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/app_error.h"

namespace kalvento::FileExt {

namespace {

[[noreturn]] void Fail(const QString& what, const QString& path, const QString& reason) {
  throw FileError(QStringLiteral("FILE_ERROR"), what + QStringLiteral(" ") + path + QStringLiteral(": ") + reason);
}

void MakeParent(const QString& path) { makePrivateDirectories(QFileInfo(path).absolutePath()); }

}  // namespace

void makePrivateDirectories(const QString& dir) {
  const QString clean = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
  if (QFileInfo(clean).isDir()) return;
  // Down from the deepest existing ancestor, each missing level made 0700
  // (the umask can only narrow that).
  QStringList missing;
  QString at = clean;
  while (!QFileInfo::exists(at) && !QFileInfo(at).isSymLink()) {
    missing.prepend(at);
    const QString up = QFileInfo(at).absolutePath();
    if (up == at) break;
    at = up;
  }
  for (const QString& d : missing) {
    if (::mkdir(QFile::encodeName(d).constData(), 0700) != 0 && errno != EEXIST) {
      Fail(QStringLiteral("cannot create directory"), d, QString::fromLocal8Bit(std::strerror(errno)));
    }
  }
  if (!QFileInfo(clean).isDir()) Fail(QStringLiteral("cannot create directory"), clean, QStringLiteral("not a directory"));
}

void ensurePrivateDirectory(const QString& dir) {
  makePrivateDirectories(dir);
  const QByteArray p = QFile::encodeName(dir);
  struct stat st {};
  if (::stat(p.constData(), &st) != 0) Fail(QStringLiteral("cannot inspect"), dir, QString::fromLocal8Bit(std::strerror(errno)));
  if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0 && ::chmod(p.constData(), 0700) != 0) {
    Fail(QStringLiteral("cannot restrict"), dir, QString::fromLocal8Bit(std::strerror(errno)));
  }
}

QString safeWriteAsBytes(const QString& path, const QByteArray& bytes) {
  MakeParent(path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) Fail(QStringLiteral("cannot open"), path, file.errorString());
  // Before any byte is written: new files would get 0666 less the umask, and
  // an existing file's modes would be carried over.
  if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    const QString reason = file.errorString();
    file.cancelWriting();
    Fail(QStringLiteral("cannot restrict"), path, reason);
  }
  if (file.write(bytes) != bytes.size()) {
    const QString reason = file.errorString();
    file.cancelWriting();
    Fail(QStringLiteral("cannot write"), path, reason);
  }
  if (!file.commit()) Fail(QStringLiteral("cannot commit"), path, file.errorString());
  return path;
}

QString safeWriteAsString(const QString& path, const QString& text) { return safeWriteAsBytes(path, text.toUtf8()); }

namespace {

QByteArray ReadSource(const QString& source) {
  QFile in(source);
  if (!QFileInfo(source).isFile()) {
    throw FileError(QStringLiteral("FILE_NOT_FOUND"), QStringLiteral("no file to copy at ") + source);
  }
  if (!in.open(QIODevice::ReadOnly)) Fail(QStringLiteral("cannot read"), source, in.errorString());
  QByteArray bytes = in.readAll();
  if (in.error() != QFileDevice::NoError) Fail(QStringLiteral("cannot read"), source, in.errorString());
  return bytes;
}

}  // namespace

void safeCopy(const QString& source, const QString& target) { safeWriteAsBytes(target, ReadSource(source)); }

namespace {

QString Errno() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Every byte to the descriptor: the reason it stopped short, or empty.
QString WriteAll(int fd, const QByteArray& bytes) {
  for (qsizetype done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? Errno() : QStringLiteral("nothing written");
    done += n;
  }
  return QString();
}

// Threads that flush a batch's files at once.
constexpr std::size_t kFlushThreads = 16;

}  // namespace

void syncDirectory(const QString& dir) {
  const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail(QStringLiteral("cannot open"), dir, Errno());
  const int rc = ::fsync(fd);
  const QString reason = rc != 0 ? Errno() : QString();
  ::close(fd);
  if (rc != 0) Fail(QStringLiteral("cannot flush"), dir, reason);
}

void writeSide(const QString& side, const QByteArray& bytes) {
  MakeParent(side);
  // The side name is the writer's own: a link planted there is refused.
  const int fd = ::open(QFile::encodeName(side).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) Fail(QStringLiteral("cannot open"), side, Errno());
  const auto failWith = [&](const QString& what, const QString& reason) {
    ::close(fd);
    Fail(what, side, reason);
  };
  if (::fchmod(fd, 0600) != 0) failWith(QStringLiteral("cannot restrict"), Errno());
  if (const QString reason = WriteAll(fd, bytes); !reason.isEmpty()) failWith(QStringLiteral("cannot write"), reason);
  if (::fdatasync(fd) != 0) failWith(QStringLiteral("cannot flush"), Errno());
  ::close(fd);
}

void publishSide(const QString& side, const QString& path, bool flushName) {
  if (::rename(QFile::encodeName(side).constData(), QFile::encodeName(path).constData()) != 0)
    Fail(QStringLiteral("cannot replace"), path, Errno());
  if (flushName) syncDirectory(QFileInfo(path).absolutePath());
}

namespace {

// Writes the bytes at path from its start, 0600; made is set once the name
// exists, also when a later step fails.
void WriteNew(const QString& path, const QByteArray& bytes, bool& made) {
  const QByteArray name = QFile::encodeName(path);
  // No link is followed: the name is ours to create in our own directory.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) Fail(QStringLiteral("cannot open"), path, Errno());
  made = true;
  const auto failWith = [&](const QString& what, const QString& reason) {
    ::close(fd);
    Fail(what, path, reason);
  };
  // A file that existed keeps its modes through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) failWith(QStringLiteral("cannot restrict"), Errno());
  if (const QString reason = WriteAll(fd, bytes); !reason.isEmpty()) failWith(QStringLiteral("cannot write"), reason);
  ::close(fd);
}

// A source opened for a second name of its own file: a link at its name
// is not followed, and a pipe there is not waited on.
struct Source {
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  int error = 0;  // open's, when there is no descriptor
  struct stat st {};
  bool regular = false;
  bool plain = false;  // a plain file of ours, which a name can be given to
};

void OpenSource(const QString& source, Source& out) {
  out.fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (out.fd < 0) {
    out.error = errno;
    return;
  }
  out.regular = ::fstat(out.fd, &out.st) == 0 && S_ISREG(out.st.st_mode);
  out.plain = out.regular && out.st.st_uid == ::getuid();
}

// A new name for the opened source's own inode; false (nothing made) when
// it cannot be one: another file system, not a plain file of ours.
bool LinkOpened(const Source& source, const QString& target) {
  if (!source.plain) return false;
  const QByteArray to = QFile::encodeName(target);
  const struct stat& st = source.st;
  // Linked through the descriptor: the file checked is the file linked. The
  // shared inode is then made private for both names (the old one is never
  // read again once the conversion is recorded).
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(source.fd);
  bool linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) == 0;
  // A name made by an earlier batch of the same conversion: kept when it is
  // this very file, made again otherwise.
  if (!linked && errno == EEXIST) {
    struct stat at {};
    if (::lstat(to.constData(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino) {
      linked = true;
    } else if (::unlink(to.constData()) == 0) {
      linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) == 0;
    }
  }
  if (linked && (st.st_mode & 07777) != 0600 && ::fchmod(source.fd, 0600) != 0) {
    ::unlink(to.constData());
    linked = false;
  }
  return linked;
}

bool LinkName(const QString& source, const QString& target) {
  Source opened;
  OpenSource(source, opened);
  return LinkOpened(opened, target);
}

// fn(i) for every i below n, on this thread and up to kFlushThreads - 1 more
// (one more for each four items).
void Spread(std::size_t n, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  const auto some = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t extra = std::min<std::size_t>(kFlushThreads - 1, n / 4);
  for (std::size_t t = 0; t < extra; ++t) {
    try {
      helpers.emplace_back(some);
    } catch (const std::system_error&) {
      break;  // fewer threads: the rest run on this one
    }
  }
  some();
  for (std::thread& t : helpers) t.join();
}

}  // namespace

struct NewFiles::LaterItem {
  bool write = false;  // bytes to target, else a copy of source
  bool ifPresent = false;
  QString source;
  QString target;
  QByteArray bytes;
  // What making it left.
  bool linked = false;
  bool made = false;
  std::exception_ptr failure;
};

struct NewFiles::Later {
  std::mutex mutex;
  std::condition_variable ready;
  // A deque: an item taken keeps its place while more are handed over.
  std::deque<LaterItem> items;
  std::size_t taken = 0;
  bool closed = false;   // nothing more comes
  bool dropped = false;  // the batch goes unfinished: nothing more is made
  std::thread maker;
};

NewFiles::NewFiles() : later_(std::make_unique<Later>()) {}

NewFiles::~NewFiles() {
  if (!finished_) {
    settleLater(true);
    discard();
  }
}

void NewFiles::makeRoomFor(const QString& path) {
  if (finished_) Fail(QStringLiteral("cannot write"), path, QStringLiteral("the batch is finished"));
  directoryFor(path);
}

void NewFiles::directoryFor(const QString& path) {
  const QString dir = QFileInfo(path).absolutePath();
  const std::lock_guard lock(later_->mutex);
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) {
    makePrivateDirectories(dir);
    dirs_.push_back(dir);
  }
}

void NewFiles::write(const QString& path, const QByteArray& bytes) {
  makeRoomFor(path);
  bool made = false;
  try {
    WriteNew(path, bytes, made);
  } catch (...) {
    if (made) created_.push_back(path);
    throw;
  }
  created_.push_back(path);
}

void NewFiles::copy(const QString& source, const QString& target) {
  makeRoomFor(target);
  if (LinkName(source, target)) {
    // The bytes are the source's, as durable as it already was: only the
    // new name needs flushing, with its directory at the end.
    linked_.push_back(target);
    return;
  }
  write(target, ReadSource(source));
}

void NewFiles::copyLater(const QString& source, const QString& target) {
  handOver(false, false, source, target, {});
}

void NewFiles::copyLaterIfPresent(const QString& source, const QString& target) {
  handOver(false, true, source, target, {});
}

void NewFiles::writeLater(const QString& path, QByteArray bytes) {
  handOver(true, false, {}, path, std::move(bytes));
}

void NewFiles::handOver(bool write, bool ifPresent, const QString& source, const QString& target, QByteArray bytes) {
  if (finished_) Fail(QStringLiteral("cannot write"), target, QStringLiteral("the batch is finished"));
  {
    const std::lock_guard lock(later_->mutex);
    LaterItem& item = later_->items.emplace_back();
    item.write = write;
    item.ifPresent = ifPresent;
    item.source = source;
    item.target = target;
    item.bytes = std::move(bytes);
  }
  later_->ready.notify_one();
}

void NewFiles::makeLaterBeside() {
  if (finished_ || later_->maker.joinable()) return;
  try {
    later_->maker = std::thread([this] { makeLater(true); });
  } catch (const std::system_error&) {
    // Made by finish() then.
  }
}

void NewFiles::make(LaterItem& item) {
  try {
    if (item.write) {
      directoryFor(item.target);
      WriteNew(item.target, item.bytes, item.made);
      item.bytes = QByteArray();
      return;
    }
    Source source;
    OpenSource(item.source, source);
    // What QFileInfo::isFile calls no file is passed over: nothing there (a
    // link is followed), a directory, a pipe.
    if (item.ifPresent &&
        (source.fd < 0 ? source.error == ENOENT || !QFileInfo(item.source).isFile() : !source.regular))
      return;
    directoryFor(item.target);
    item.linked = LinkOpened(source, item.target);
    if (!item.linked) WriteNew(item.target, ReadSource(item.source), item.made);
  } catch (...) {
    item.failure = std::current_exception();
  }
}

// In the order handed over, one after another: links into one directory
// wait for each other on its lock, and more threads only added their start
// and, on a busy machine, their turns for a core (200 links: about 5 ms
// alone, 8-14 ms on 8-16).
void NewFiles::makeLater(bool wait) {
  Later& later = *later_;
  for (;;) {
    LaterItem* item = nullptr;
    {
      std::unique_lock lock(later.mutex);
      if (wait) later.ready.wait(lock, [&] { return later.closed || later.taken < later.items.size(); });
      if (later.dropped || later.taken == later.items.size()) return;
      item = &later.items[later.taken++];
    }
    make(*item);
  }
}

std::exception_ptr NewFiles::settleLater(bool dropped) {
  Later& later = *later_;
  {
    const std::lock_guard lock(later.mutex);
    later.closed = true;
    later.dropped = later.dropped || dropped;
  }
  later.ready.notify_all();
  if (later.maker.joinable()) later.maker.join();
  if (!dropped) makeLater(false);
  // Every name made is the batch's before any failure is told.
  std::exception_ptr first;
  for (std::size_t i = 0; i < later.taken; ++i) {
    const LaterItem& item = later.items[i];
    if (item.linked) linked_.push_back(item.target);
    if (item.made) created_.push_back(item.target);
    if (item.failure && !first) first = item.failure;
  }
  later.items.clear();
  later.taken = 0;
  return first;
}

void NewFiles::flushAll() {
  // Every file and directory at the end, side by side: flushed one after
  // another, each waited for a journal commit of its own; together they
  // share a few. A file is reopened for its flush, so no descriptor is held
  // meanwhile.
  struct Flush {
    const QString* path;
    bool directory;
  };
  std::vector<Flush> all;
  for (const QString& f : created_) all.push_back({&f, false});
  for (const QString& d : dirs_) all.push_back({&d, true});
  std::vector<int> errors(all.size(), 0);
  Spread(all.size(), [&](std::size_t i) {
    const int flags = all[i].directory ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::open(QFile::encodeName(*all[i].path).constData(), flags);
    if (fd < 0 || (all[i].directory ? ::fsync(fd) : ::fdatasync(fd)) != 0) errors[i] = errno;
    if (fd >= 0) ::close(fd);
  });
  for (std::size_t i = 0; i < all.size(); ++i)
    if (errors[i] != 0) Fail(QStringLiteral("cannot flush"), *all[i].path, QString::fromLocal8Bit(std::strerror(errors[i])));
}

void NewFiles::finish() {
  if (finished_) return;
  if (const std::exception_ptr failure = settleLater(false)) std::rethrow_exception(failure);
  // The files and their new names.
  flushAll();
  finished_ = true;
}

void NewFiles::discard() noexcept {
  for (const QString& path : created_) ::unlink(QFile::encodeName(path).constData());
  for (const QString& path : linked_) ::unlink(QFile::encodeName(path).constData());
  created_.clear();
  linked_.clear();
}

void safeDelete(const QString& path, bool recursive) {
  const QFileInfo info(path);
  if (!info.exists() && !info.isSymLink()) return;
  if (info.isDir() && !info.isSymLink()) {
    QDir dir(path);
    const bool ok = recursive ? dir.removeRecursively() : QDir().rmdir(path);
    if (!ok) Fail(QStringLiteral("cannot delete"), path, recursive ? QStringLiteral("remove failed")
                                                                   : QStringLiteral("directory not empty or not removable"));
    return;
  }
  QFile file(path);
  if (!file.remove()) Fail(QStringLiteral("cannot delete"), path, file.errorString());
}

}  // namespace kalvento::FileExt
