/*
 * Supplies the separate steps of replacing a file durably, and a bounded read to load it again.
 * None of the functions calls another, so the caller has to keep the order: write, rename, then
 * sync the directory.
 */
#include "service/durable_file.h"

#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <unistd.h>

#include "common/app_error.h"

namespace kalvento {

void writeDurable(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    throw AppError(QStringLiteral("FILE_ERROR"), QStringLiteral("Cannot write ") + QFileInfo(path).fileName());
  // flush() moves QFile's own buffer to the descriptor first; fsync() alone would miss bytes still
  // held in the process.
  if (f.write(bytes) != bytes.size() || !f.flush() || ::fsync(f.handle()) != 0)
    throw AppError(QStringLiteral("FILE_ERROR"), QStringLiteral("Cannot write ") + QFileInfo(path).fileName());
}

void syncDirectory(const QString& dir) {
  const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: neither a directory that cannot be opened nor a failed sync is reported to the
  // caller.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void renameOrThrow(const QString& from, const QString& to) {
  if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
    throw AppError(QStringLiteral("FILE_ERROR"), QStringLiteral("Cannot rename ") + QFileInfo(from).fileName());
}

std::optional<QByteArray> readFileBounded(const QString& path, qint64 limit) {
  QFile f(path);
  if (!QFileInfo(path).isFile() || QFileInfo(path).size() > limit || !f.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = f.read(limit + 1);
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

}  // namespace kalvento
