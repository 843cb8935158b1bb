/*
 * Remembers digests as text lines, each made of a file's stat fields and its digest, so that
 * finding the line again replaces hashing. lines_ holds what can be looked up, kept_ what was used
 * and fresh_ what was learned. matches tries noted, then hashes and calls add; write merges fresh_
 * and kept_ into the stored file. Callers run write after their checks pass, or discard when they
 * fail.
 */
#include "platform/macos/digest_notes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/macos/code_identity.h"

namespace kalvento::macos {

namespace {

std::string FileKey(const struct stat& st) {
  // The space after each number keeps neighbours apart: 1 and 23 cannot read the same as 12 and 3.
  std::string key;
  for (const long long n : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                            static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                            static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                            static_cast<long long>(st.st_ctim.tv_nsec)})
    key += std::to_string(n) + " ";
  return key;
}

std::string Line(const struct stat& st, const std::string& digest) { return FileKey(st) + digest + "\n"; }

std::chrono::nanoseconds Since(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void AddOnce(std::vector<std::string>& lines, std::string line) {
  if (!Has(lines, line)) lines.push_back(std::move(line));
}

}  // namespace

DigestNotes::DigestNotes(std::string directory, std::string file)
    : directory_(std::move(directory)), file_(std::move(file)) {
  struct stat dir {};
  // If this fails, device_ stays empty and notable refuses every file, so all of them are hashed.
  if (::lstat(directory_.c_str(), &dir) == 0) device_ = dir.st_dev;
  if (!RootOwnedPath(file_, false)) return;
  const std::optional<std::string> text = ReadSmallFile(file_, kLimit);
  if (!text) return;
  size_t from = 0;
  while (from < text->size()) {
    const size_t end = text->find('\n', from);
    // An unfinished last line is dropped. The others keep their newline, since Line builds them
    // with it and they are compared whole.
    if (end == std::string::npos) break;
    lines_.push_back(text->substr(from, end + 1 - from));
    from = end + 1;
  }
}

bool DigestNotes::notable(const struct stat& st) const {
  return device_ && st.st_dev == *device_ && RootOwned(st, false);
}

bool DigestNotes::noted(const struct stat& st, const std::string& digest) {
  if (!notable(st)) return false;
  std::string line = Line(st, digest);
  if (!Has(lines_, line)) return false;
  AddOnce(kept_, std::move(line));
  return true;
}

void DigestNotes::add(int fd, const struct stat& before, const timespec& began, const std::string& digest) {
  struct stat after {};
  if (!notable(before) || ::fstat(fd, &after) != 0 || FileKey(after) != FileKey(before)) return;
  // A file changed at 100.4 s and read from 101.2 s is not noted, as 101.4 is later than 101.2;
  // read from 101.4 s on, it is.
  if (Since(before.st_ctim) + kSettled > Since(began)) return;
  AddOnce(fresh_, Line(before, digest));
}

bool DigestNotes::matches(int fd, const std::string& recorded, std::chrono::steady_clock::time_point deadline) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (noted(st, recorded)) return true;
  // Taken before hashing and from the wall clock, so that it can be compared with the file's
  // change time.
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  const std::optional<std::string> d = DigestDescriptor(fd, deadline);
  if (!d || *d != recorded) return false;
  add(fd, st, began, *d);
  return true;
}

void DigestNotes::merge(const DigestNotes& check) {
  for (const std::string& line : check.kept_) AddOnce(kept_, line);
  for (const std::string& line : check.fresh_) AddOnce(fresh_, line);
}

void DigestNotes::write() {
  if (fresh_.empty()) return;
  // The new ones first: what no longer fits is the oldest.
  std::vector<std::string> lines;
  for (const std::vector<std::string>* from : {&fresh_, &kept_})
    for (const std::string& line : *from) AddOnce(lines, line);
  std::string text;
  std::vector<std::string> written;
  for (std::string& line : lines) {
    // Skips just this line, as a shorter one further on may still fit.
    if (text.size() + line.size() > kLimit) continue;
    text += line;
    written.push_back(std::move(line));
  }
  fresh_.clear();
  // Set before the file is stored, so a failed write still leaves the notes usable in memory.
  // Loaded notes that nobody used are dropped here.
  lines_ = kept_ = written;
  std::string staged = directory_ + "/.digest-notes.XXXXXX";
  // The text goes to a temporary file that rename puts in place in one step, so a reader finds the
  // old notes or the new, not half of them.
  const int out = ::mkostemp(staged.data(), O_CLOEXEC);
  if (out < 0) return;
  bool ok = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(out) == 0 && ok;
  if (!ok || ::rename(staged.c_str(), file_.c_str()) != 0) ::unlink(staged.c_str());
}

}  // namespace kalvento::macos
