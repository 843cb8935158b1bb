#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace kalvento {

// The app's private directory for local sockets: $XDG_RUNTIME_DIR/kalvento
// (or /tmp/kalvento-<uid> without one), made with mode 0700 and refused when
// it is a link, not ours or open to others. Throws FileError.
QString runtimeDirectory();
// The socket between the app and the core: a new random name for every run,
// inside runtimeDirectory().
QString unixSocketPath();
// Where the first copy of the app listens for the arguments of later ones.
QString instanceSocketPath();

// True when the process at the other end of a connected Unix socket runs as
// this user (SO_PEERCRED).
bool peerIsSameUser(qintptr socketDescriptor);

// What taking the single-instance lock came to.
struct LockOutcome {
  enum Kind { acquired, heldElsewhere, failed };
  Kind kind = failed;
  QString error;  // why it failed
};

// At most one copy of the app per user: an exclusive lock on Kalvento.lock,
// held until the process ends.
class SingleInstanceLock {
 public:
  // Makes the lock's directory (the data root: 0700) when it is missing, then
  // takes the lock. heldElsewhere only when another process holds it; every
  // other obstacle is failed, with the reason. Never throws.
  LockOutcome tryAcquire(const QString& lockFilePath);
  LockOutcome tryAcquire();  // at the data root's lock file path
  // True when this process holds the lock now.
  bool acquire(const QString& lockFilePath) { return tryAcquire(lockFilePath).kind == LockOutcome::acquired; }
  bool acquire() { return tryAcquire().kind == LockOutcome::acquired; }

 private:
  int fd_ = -1;
};

SingleInstanceLock& singleInstanceLock();

// The first copy's end of the channel: it hears the arguments (links to open)
// that later copies forward before they exit. Only peers of the same user are
// heard; the socket file has mode 0600.
class InstanceServer : public QObject {
  Q_OBJECT

 public:
  explicit InstanceServer(QObject* parent = nullptr);
  // Call only while holding the single-instance lock: a stale socket is removed.
  bool listen(const QString& path);

 signals:
  void argumentsReceived(const QStringList& arguments);

 private:
  void onConnection();
  QLocalServer server_;
};

// A later copy hands its arguments to the first one; false when there is no
// first copy listening, it is not ours, or it did not take them in time.
bool forwardArguments(const QString& path, const QStringList& arguments, int timeoutMs = 3000);

// The core executable's identity: the lower-case hexadecimal SHA-256 fixed
// into this build (empty when the build has none).
QString expectedCoreDigest();
// True only for exactly the expected digest, and never when the build holds
// no valid one.
bool isCoreBuildCompatible(const QString& digest);
// The same against a given expected digest: one that is not 64 lower-case
// hexadecimal digits matches nothing.
bool isCoreDigestCompatible(const QString& digest, const QString& expected);
// The SHA-256 of a whole file, read as a stream; none when it cannot be read.
std::optional<QString> fileSha256(const QString& path);
// Throws the start-up state error unless the core at path is the one this
// build ships with.
void verifyCoreBuild(const QString& corePath);

}  // namespace kalvento
