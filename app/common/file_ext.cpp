#include "common/file_ext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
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

NewFiles::~NewFiles() {
  if (!finished_) discard();
}

void NewFiles::makeRoomFor(const QString& path) {
  if (finished_) Fail(QStringLiteral("cannot write"), path, QStringLiteral("the batch is finished"));
  const QString dir = QFileInfo(path).absolutePath();
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) {
    makePrivateDirectories(dir);
    dirs_.push_back(dir);
  }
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

// A new name for the source's own inode; false (nothing made) when it
// cannot be one: another file system, not a plain file of ours.
bool LinkName(const QString& source, const QString& target) {
  const QByteArray from = QFile::encodeName(source);
  const QByteArray to = QFile::encodeName(target);
  // Only a plain file of ours, never a link: the new name shares its inode.
  const int fd = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
  // Linked through the descriptor: the file checked is the file linked. The
  // shared inode is then made private for both names (the old one is never
  // read again once the conversion is recorded).
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
  bool linked = plain && ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) == 0;
  // A name made by an earlier batch of the same conversion: kept when it is
  // this very file, made again otherwise.
  if (plain && !linked && errno == EEXIST) {
    struct stat at {};
    if (::lstat(to.constData(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino) {
      linked = true;
    } else if (::unlink(to.constData()) == 0) {
      linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) == 0;
    }
  }
  if (linked && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    ::unlink(to.constData());
    linked = false;
  }
  ::close(fd);
  return linked;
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
  makeRoomFor(target);
  later_.emplace_back(source, target);
}

void NewFiles::copyAllLater() {
  struct Outcome {
    bool linked = false;
    bool made = false;
    std::exception_ptr failure;
  };
  // One after another: links into one directory wait for each other on its
  // lock, and more threads only added their start and, on a busy machine,
  // their turns for a core (200 links: about 5 ms alone, 8-14 ms on 8-16).
  std::vector<Outcome> out(later_.size());
  for (std::size_t i = 0; i < later_.size(); ++i) {
    const auto& [source, target] = later_[i];
    try {
      out[i].linked = LinkName(source, target);
      if (!out[i].linked) WriteNew(target, ReadSource(source), out[i].made);
    } catch (...) {
      out[i].failure = std::current_exception();
    }
  }
  // Every name made is the batch's before any failure is told.
  for (std::size_t i = 0; i < later_.size(); ++i) {
    if (out[i].linked) linked_.push_back(later_[i].second);
    if (out[i].made) created_.push_back(later_[i].second);
  }
  later_.clear();
  for (const Outcome& o : out)
    if (o.failure) std::rethrow_exception(o.failure);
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
  copyAllLater();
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
