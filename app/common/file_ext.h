#pragma once

#include <QByteArray>
#include <QString>

namespace kalvento {

// File helpers that create missing parent directories and never leave a
// half-written file: content goes to a temporary file in the same directory,
// is flushed and then renamed over the target. What the app writes may hold
// secrets: files are 0600 and the directories made for them 0700. Failures
// throw FileError with the system's reason.
namespace FileExt {

// Makes the directory and every missing parent with mode 0700; directories
// that exist already are left as they are.
void makePrivateDirectories(const QString& dir);
// A directory only the app uses (the data root): made like above, and an
// existing one of ours that is open to others is narrowed to 0700.
void ensurePrivateDirectory(const QString& dir);

// Writes the bytes (the text as UTF-8), replacing the file's whole content;
// the file ends up 0600 also when it existed with other modes. Returns the path.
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
