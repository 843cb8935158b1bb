#include "common/file_ext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "common/app_error.h"

namespace kalvento::FileExt {

namespace {

[[noreturn]] void Fail(const QString& what, const QString& path, const QString& reason) {
  throw FileError(QStringLiteral("FILE_ERROR"), what + QStringLiteral(" ") + path + QStringLiteral(": ") + reason);
}

void MakeParent(const QString& path) {
  const QString dir = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(dir)) Fail(QStringLiteral("cannot create directory for"), path, QStringLiteral("mkpath failed"));
}

}  // namespace

QString safeWriteAsBytes(const QString& path, const QByteArray& bytes) {
  MakeParent(path);
  const bool existed = QFileInfo::exists(path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) Fail(QStringLiteral("cannot open"), path, file.errorString());
  if (!existed) {
    // Files the app writes are never group- or world-writable.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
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
