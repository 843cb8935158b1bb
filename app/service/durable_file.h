#pragma once

// Small files the service client keeps: written whole to a file beside the
// target, synced, renamed over it, and the directory synced, so that a crash
// leaves the old content or the new one, never a torn file.

#include <QByteArray>
#include <QString>
#include <optional>

namespace kalvento {

// Writes the bytes and makes them durable (the file is the caller's own:
// owner read and write only). Throws FILE_ERROR.
void writeDurable(const QString& path, const QByteArray& bytes);
void syncDirectory(const QString& dir);
void renameOrThrow(const QString& from, const QString& to);
// The content of a regular file of at most limit bytes; none otherwise.
std::optional<QByteArray> readFileBounded(const QString& path, qint64 limit);

}  // namespace kalvento
