#include "common/file_ext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

// Open files held by a batch before they are flushed: bounds the descriptors.
constexpr std::size_t kMaxOpen = 64;

}  // namespace

NewFiles::~NewFiles() {
  if (!finished_) discard();
}

void NewFiles::write(const QString& path, const QByteArray& bytes) {
  if (finished_) Fail(QStringLiteral("cannot write"), path, QStringLiteral("the batch is finished"));
  const QString dir = QFileInfo(path).absolutePath();
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) {
    makePrivateDirectories(dir);
    dirs_.push_back(dir);
  }
  if (open_.size() >= kMaxOpen) flushOpen();
  const QByteArray name = QFile::encodeName(path);
  // No link is followed: the name is ours to create in our own directory.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) Fail(QStringLiteral("cannot open"), path, Errno());
  created_.push_back(path);
  open_.push_back({fd, path});
  // A file that existed keeps its modes through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) Fail(QStringLiteral("cannot restrict"), path, Errno());
  for (qsizetype done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(QStringLiteral("cannot write"), path, n < 0 ? Errno() : QStringLiteral("nothing written"));
    done += n;
  }
  // Write-back starts now for every file; the flushes later mostly wait on
  // what is under way.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void NewFiles::copy(const QString& source, const QString& target) { write(target, ReadSource(source)); }

void NewFiles::flushOpen() {
  std::vector<Open> files = std::move(open_);
  open_.clear();
  QString failed, reason;
  for (const Open& f : files) {
    if (failed.isEmpty() && ::fdatasync(f.fd) != 0) {
      failed = f.path;
      reason = Errno();
    }
    ::close(f.fd);
  }
  if (!failed.isEmpty()) Fail(QStringLiteral("cannot flush"), failed, reason);
}

void NewFiles::finish() {
  if (finished_) return;
  flushOpen();
  // The new names themselves.
  for (const QString& dir : dirs_) {
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail(QStringLiteral("cannot open"), dir, Errno());
    const int rc = ::fsync(fd);
    const QString reason = rc != 0 ? Errno() : QString();
    ::close(fd);
    if (rc != 0) Fail(QStringLiteral("cannot flush"), dir, reason);
  }
  finished_ = true;
}

void NewFiles::discard() noexcept {
  for (const Open& f : open_) ::close(f.fd);
  open_.clear();
  for (const QString& path : created_) ::unlink(QFile::encodeName(path).constData());
  created_.clear();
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
