#include "common/file_ext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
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

void safeCopy(const QString& source, const QString& target) {
  QFile in(source);
  if (!QFileInfo(source).isFile()) {
    throw FileError(QStringLiteral("FILE_NOT_FOUND"), QStringLiteral("no file to copy at ") + source);
  }
  if (!in.open(QIODevice::ReadOnly)) Fail(QStringLiteral("cannot read"), source, in.errorString());
  const QByteArray bytes = in.readAll();
  if (in.error() != QFileDevice::NoError) Fail(QStringLiteral("cannot read"), source, in.errorString());
  safeWriteAsBytes(target, bytes);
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
