/*
 * Puts a downloaded configuration in force as the official profile, and takes it out again. apply
 * captures the present state, stages the new file and entry, activates them, and rolls back if a
 * step fails or the request is no longer current. The runtime does this through the hooks in h_
 * and one file, which stage overwrites in place, so capture has to come first. capture and stage
 * do their file work on a worker, while rollback writes on the calling thread.
 */
#include "service/official_profile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>

#include <unistd.h>

namespace kalvento {

// Builds the entry afresh, carrying over from an existing one just its group, order, selections
// and unfolded set. The update interval is one day, but autoUpdate is off.
Profile officialProfileEntry(const std::optional<Profile>& existing, const QDateTime& now) {
  Profile p;
  p.id = kOfficialProfileId;
  p.label = QString::fromUtf8(kOfficialProfileLabel);
  p.url.clear();
  p.lastUpdateDate = now;
  p.autoUpdateDuration = std::chrono::seconds(86'400);
  p.autoUpdate = false;
  p.overwriteType = OverwriteType::standard;
  if (existing) {
    p.currentGroupName = existing->currentGroupName;
    p.order = existing->order;
    p.selectedMap = existing->selectedMap;
    p.unfoldSet = existing->unfoldSet;
  }
  return p;
}

QCoro::Task<KalventoProfileApplyResult> DefaultKalventoProfileAdapter::apply(KalventoCachedConfig configuration,
                                                                              std::function<bool()> isCurrent) {
  setSwitching(true);
  // Stays empty if capture throws; nothing has been changed by then, so no rollback is tried.
  std::optional<KalventoProfileSnapshot> snapshot;
  bool ok = false;
  try {
    snapshot = co_await runtime_.capture();
    const Profile entry = co_await runtime_.stage(std::move(configuration));
    // isCurrent is asked before activation and again after it, as a newer request may arrive
    // during either wait. An outdated one counts as failed and is rolled back, because the file is
    // already replaced.
    if (isCurrent()) ok = co_await runtime_.activate(entry);
    ok = ok && isCurrent();
  } catch (...) {
    ok = false;
  }
  if (ok) {
    setSwitching(false);
    co_return KalventoProfileApplyResult{};
  }
  // The rollback sits outside the handler above because C++ allows no co_await inside a catch
  // block.
  bool restored = false;
  if (snapshot) {
    try {
      restored = co_await runtime_.rollback(*snapshot);
    } catch (...) {
      restored = false;
    }
  }
  setSwitching(false);
  throw KalventoProfileApplyException(restored);
}

QCoro::Task<void> DefaultKalventoProfileAdapter::deactivate() {
  setSwitching(true);
  try {
    co_await runtime_.deactivate();
  } catch (...) {
    setSwitching(false);
    throw;
  }
  setSwitching(false);
}

namespace {

// flush hands Qt's buffer to the system and fsync then forces it to disk, so the order matters.
// Any failing step throws.
void writeFlushed(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  // The line holds the nodes' passwords: the owner's alone, before any byte.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || f.write(bytes) != bytes.size() || !f.flush() ||
      ::fsync(f.handle()) != 0)
    throw KalventoProfileApplyException(false);
}

}  // namespace

std::optional<Profile> PelloraKalventoProfileRuntime::officialEntry() const {
  return getProfile(h_.profiles(), kOfficialProfileId);
}

// A missing file is a valid state, kept as no bytes, and makes rollback delete the file. An
// unreadable or oversized one throws, which stops apply before anything is changed.
QCoro::Task<KalventoProfileSnapshot> PelloraKalventoProfileRuntime::capture() {
  KalventoProfileSnapshot s;
  s.previousProfile = officialEntry();
  s.previousCurrentProfileId = h_.currentProfileId();
  // The line's megabytes are read on a worker.
  struct Read {
    bool ok = true;
    std::optional<QByteArray> bytes;
  };
  QFuture<Read> reading = QtConcurrent::run([file = h_.profileFile] {
    Read r;
    const QFileInfo info(file);
    if (!info.exists()) return r;
    QFile f(file);
    r.ok = info.size() <= kMaxLineConfigBytes && f.open(QIODevice::ReadOnly);
    // Asks for one byte over the limit, so a file that grew after the size check is caught on the
    // next line.
    if (r.ok) r.bytes = f.read(kMaxLineConfigBytes + 1);
    r.ok = r.ok && r.bytes->size() <= kMaxLineConfigBytes;
    return r;
  });
  const Read read = co_await reading;
  if (!read.ok) throw KalventoProfileApplyException(false);
  s.previousBytes = read.bytes;
  co_return s;
}

QCoro::Task<Profile> PelloraKalventoProfileRuntime::stage(KalventoCachedConfig configuration) {
  const std::optional<Profile> existing = officialEntry();
  // Megabytes and an fsync, the encoding too: on a worker; a failure comes
  // back as false.
  const QString file = h_.profileFile;
  QFuture<bool> writing = QtConcurrent::run([file, yaml = configuration.yaml] {
    const QByteArray bytes = yaml.toUtf8();
    // The limit applies to the UTF-8 bytes, not the string's length: a Chinese character of length
    // 1 usually takes 3 bytes.
    if (bytes.isEmpty() || bytes.size() > kMaxLineConfigBytes) return false;
    try {
      writeFlushed(file, bytes);
      return true;
    } catch (...) {
      return false;
    }
  });
  const bool written = co_await writing;
  if (!written) throw KalventoProfileApplyException(false);
  co_return officialProfileEntry(existing, h_.now ? h_.now() : QDateTime::currentDateTime());
}

// The entry is stored before its id becomes current, and both precede the save, so the saved id
// has an entry behind it.
QCoro::Task<bool> PelloraKalventoProfileRuntime::activate(Profile entry) {
  co_await h_.putAndWait(entry);
  h_.setCurrentProfileId(entry.id);
  co_await h_.saveConfig();
  co_return co_await h_.applyCurrentProfile();
}

// Restores file, entry, current id and saved config, then applies the result. False does not mean
// nothing was put back: with no previous current profile there is nothing to apply, and the answer
// is false as well.
QCoro::Task<bool> PelloraKalventoProfileRuntime::rollback(KalventoProfileSnapshot s) {
  if (!s.previousBytes) QFile::remove(h_.profileFile);
  else writeFlushed(h_.profileFile, *s.previousBytes);
  if (!s.previousProfile) co_await h_.delAndWait(kOfficialProfileId);
  else co_await h_.putAndWait(*s.previousProfile);
  h_.setCurrentProfileId(s.previousCurrentProfileId);
  co_await h_.saveConfig();
  if (!s.previousCurrentProfileId) co_return false;
  const bool applied = co_await h_.applyCurrentProfile();
  // Only the old official line coming back counts as restored.
  co_return applied && *s.previousCurrentProfileId == kOfficialProfileId && s.previousProfile.has_value();
}

QCoro::Task<void> PelloraKalventoProfileRuntime::deactivate() {
  // If the official profile is current, the first other profile in the list takes over, or none if
  // there is no other. This happens before the entry is deleted, so the current id does not point
  // at a removed profile.
  if (h_.currentProfileId() == kOfficialProfileId) {
    std::optional<qint64> next;
    for (const Profile& p : h_.profiles()) {
      if (p.id != kOfficialProfileId) {
        next = p.id;
        break;
      }
    }
    h_.setCurrentProfileId(next);
  }
  co_await h_.delAndWait(kOfficialProfileId);
  co_await h_.saveConfig();
  QFile::remove(h_.profileFile);
  // A non-empty reply is the error text. It is thrown last, when the profile has already been
  // removed and the config saved.
  const QString reply = co_await h_.deleteFile(h_.providersDirectory);
  if (!reply.isEmpty()) throw AppError(QStringLiteral("STATE_ERROR"), reply);
}

}  // namespace kalvento
