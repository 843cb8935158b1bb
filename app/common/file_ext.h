#pragma once

#include <QByteArray>
#include <QString>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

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

// A replacement in two steps, for a writer that orders it after other work:
// writeSide puts the bytes in a side file (0600, flushed; its directory is
// made like above), which any thread may do while that work goes on;
// publishSide renames it over the target and flushes the directory, so the
// new content has outlasted a power cut when it returns. Without flushName
// the directory is the caller's to flush: until then a power cut may keep
// the old file (never a part of either).
void writeSide(const QString& side, const QByteArray& bytes);
void publishSide(const QString& side, const QString& path, bool flushName = true);
// The names in a directory on disk.
void syncDirectory(const QString& dir);

// Copies the file at source over target. A missing source is reported
// (code "FILE_NOT_FOUND") and nothing is created at either path.
void safeCopy(const QString& source, const QString& target);

// Writes many files no one reads yet (fresh names that nothing refers to until
// the caller records them) without a temporary file and a flush each: the
// files are written in place, then all are flushed at the end with their
// directories, many at once so that a few journal commits carry them. A copy is
// a second name for the source's own file where it can be (a plain file of
// ours on the same file system; it is made 0600): its bytes are already as
// durable as the source's and only the name is flushed, with its directory.
// A failure removes the names this batch made and throws; a crash before
// finish() can leave only files nothing names. Not copyable; the destructor
// of an unfinished batch removes what it wrote.
class NewFiles {
 public:
  NewFiles();
  NewFiles(const NewFiles&) = delete;
  NewFiles& operator=(const NewFiles&) = delete;
  ~NewFiles();

  void write(const QString& path, const QByteArray& bytes);
  // The source's bytes at target, linked or written; a missing source throws
  // "FILE_NOT_FOUND" like safeCopy. The new name must not be written in
  // place afterwards (a linked one would change the source too). A target
  // that is a name of the source already (a batch of the same work before)
  // is kept; another file there is replaced, as write writes over one.
  void copy(const QString& source, const QString& target);
  // copy and write, made by finish() with the others (or at once beside the
  // caller, below): a caller that hands over many goes on meanwhile. Their
  // failures, and their directories' failures, are finish's.
  void copyLater(const QString& source, const QString& target);
  void writeLater(const QString& path, QByteArray bytes);
  // copyLater of a source that may be no file (missing, a directory): then
  // nothing is made for it, not even its directory.
  void copyLaterIfPresent(const QString& source, const QString& target);
  // What is handed over for later is made from now on by a thread of the
  // batch's own as it comes, beside the caller's work (without a thread,
  // by finish()).
  void makeLaterBeside();
  // Every file handed over and every file and directory of the batch on
  // disk; throws on the first failure.
  void finish();

 private:
  struct Later;
  struct LaterItem;
  // Refuses a finished batch; makes and records the directory of a new name.
  void makeRoomFor(const QString& path);
  void directoryFor(const QString& path);
  void handOver(bool write, bool ifPresent, const QString& source, const QString& target, QByteArray bytes);
  void make(LaterItem& item);
  void makeLater(bool wait);
  // Ends the making of what was handed over (dropped: nothing more is made)
  // and takes every name made into the batch; the first failure.
  std::exception_ptr settleLater(bool dropped);
  void flushAll();
  void discard() noexcept;

  std::vector<QString> created_;  // the files written, flushed at the end and removed on a failure
  std::vector<QString> linked_;   // the names linked to a source, removed on a failure
  std::vector<QString> dirs_;     // their directories, flushed at the end (under later_'s lock)
  std::unique_ptr<Later> later_;  // what was handed over for later
  bool finished_ = false;
};

// Deletes a file or directory when it exists; a non-empty directory needs
// recursive.
void safeDelete(const QString& path, bool recursive = false);

}  // namespace FileExt

}  // namespace kalvento
