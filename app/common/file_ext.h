#pragma once

#include <QByteArray>
#include <QString>

namespace kalvento {

// File helpers that create missing parent directories and never leave a
// half-written file: content goes to a temporary file in the same directory,
// is flushed and then renamed over the target. Failures throw FileError with
// the system's reason.
namespace FileExt {

// Writes the bytes (the text as UTF-8), replacing the file's whole content;
// returns the path.
QString safeWriteAsBytes(const QString& path, const QByteArray& bytes);
QString safeWriteAsString(const QString& path, const QString& text);

// Copies the file at source over target. A missing source is reported
// (code "FILE_NOT_FOUND") and nothing is created at either path.
void safeCopy(const QString& source, const QString& target);

// Deletes a file or directory when it exists; a non-empty directory needs
// recursive.
void safeDelete(const QString& path, bool recursive = false);

}  // namespace FileExt

}  // namespace kalvento
