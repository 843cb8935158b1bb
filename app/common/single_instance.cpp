/*
 * Keeps the app to one copy per user, carries a later copy's arguments to the first, and checks
 * the core executable's digest. The copy that takes the flock may call InstanceServer::listen; one
 * told heldElsewhere can call forwardArguments, which sends a JSON line and waits for "ok". Both
 * ends check the peer's uid before reading or sending anything. The sockets live in a directory
 * that is checked again on each runtimeDirectory() call, while the core's socket path is chosen
 * once per process.
 */
#include "common/single_instance.h"

#include <nettle/sha2.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/app_error.h"
#include "common/app_path.h"
#include "common/file_ext.h"

// Defined only where a program is linked, from the core built beside it, so the
// library never waits for the core's link. A program without it knows no core.
extern const char* const kKalventoExpectedCoreDigest __attribute__((weak));

namespace kalvento {

namespace {

// Bounds the unread bytes of one connection; a peer that goes over it is cut off without an
// answer.
constexpr qint64 kMaxForwardedBytes = 64 * 1024;
constexpr qsizetype kMaxSocketPath = 107;  // sun_path less its terminating zero

QString fallbackRuntimeDirectory() { return QStringLiteral("/tmp/kalvento-%1").arg(::getuid()); }

// A directory only we can enter: ours, not a link, mode 0700.
void EnsurePrivateDirectory(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  // EEXIST is no error yet: the checks below judge a directory that was already there.
  if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) {
    throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot create %1: %2").arg(path, strerror(errno)));
  }
  struct stat st;
  // lstat does not follow links, so a link fails S_ISDIR even when it points to a directory of
  // ours.
  if (::lstat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("unsafe socket directory: ") + path);
  }
  // A directory of ours with a wider mode is tightened, not refused: 0755 becomes 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(p.constData(), 0700) != 0) {
    throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot restrict ") + path);
  }
}

}  // namespace

QString runtimeDirectory() {
  const QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // A relative value counts as unset. The uid in the fallback's name keeps users who share /tmp
  // apart.
  const QString dir = !base.isEmpty() && QDir::isAbsolutePath(base) ? base + QStringLiteral("/kalvento")
                                                                    : fallbackRuntimeDirectory();
  EnsurePrivateDirectory(dir);
  return dir;
}

QString unixSocketPath() {
  // Worked out on the first call and kept, so every caller in the process gets the same path. If
  // the lambda throws, nothing is kept and the next call tries again.
  static const QString path = [] {
    QByteArray random(16, Qt::Uninitialized);
    // Four 32-bit values fill the 16 bytes, which become 32 hex digits. The name is then 16 + 32 +
    // 5 = 53 bytes, leaving 54 for the directory: /run/user/1000/kalvento takes 23 and fits.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), 4);
    const QString name = QStringLiteral("/KalventoDivid1_") + QString::fromLatin1(random.toHex()) + QStringLiteral(".sock");
    QString dir = runtimeDirectory();
    // A socket path holds at most 107 bytes; the name is random, so the shared
    // fallback directory serves a runtime directory too deep for it.
    if (QFile::encodeName(dir + name).size() > kMaxSocketPath) {
      dir = fallbackRuntimeDirectory();
      EnsurePrivateDirectory(dir);
    }
    return dir + name;
  }();
  return path;
}

QString instanceSocketPath() { return runtimeDirectory() + QStringLiteral("/instance.sock"); }

// The kernel supplies these credentials, not the peer. A failed query, as on a closed descriptor,
// counts as another user.
bool peerIsSameUser(qintptr socketDescriptor) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return len == sizeof(cred) && cred.uid == ::getuid();
}

LockOutcome SingleInstanceLock::tryAcquire(const QString& lockFilePath) {
  // A holder must not open the file again: flock belongs to the open file description, so a second
  // one would conflict with our own lock.
  if (fd_ >= 0) return {LockOutcome::acquired, {}};
  try {
    FileExt::ensurePrivateDirectory(QFileInfo(lockFilePath).absolutePath());
  } catch (const AppError& e) {
    return {LockOutcome::failed, e.message()};
  }
  // O_CLOEXEC keeps the descriptor out of programs we start; one that inherited it would keep the
  // lock alive after we exit.
  const int fd = ::open(QFile::encodeName(lockFilePath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return {LockOutcome::failed, QStringLiteral("cannot open %1: %2").arg(lockFilePath, QString::fromLocal8Bit(strerror(errno)))};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {LockOutcome::heldElsewhere, {}};
    return {LockOutcome::failed, QStringLiteral("cannot lock %1: %2").arg(lockFilePath, QString::fromLocal8Bit(strerror(err)))};
  }
  fd_ = fd;  // never closed: the lock lasts as long as the process
  return {LockOutcome::acquired, {}};
}

LockOutcome SingleInstanceLock::tryAcquire() {
  // The path is worked out inside the try, so an AppError from that also becomes a failed outcome.
  try {
    return tryAcquire(appPath().lockFilePath());
  } catch (const AppError& e) {
    return {LockOutcome::failed, e.message()};
  }
}

SingleInstanceLock& singleInstanceLock() {
  static SingleInstanceLock instance;
  return instance;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
  // Must be set before listen, which applies it when it creates the socket.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::onConnection);
}

bool InstanceServer::listen(const QString& path) {
  // A killed copy leaves its socket file behind, and binding to an existing path fails.
  QLocalServer::removeServer(path);
  if (!server_.listen(path)) return false;
  ::chmod(QFile::encodeName(path).constData(), 0600);
  return true;
}

void InstanceServer::onConnection() {
  // One signal may stand for several waiting connections, so the queue is drained.
  while (QLocalSocket* s = server_.nextPendingConnection()) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    // Checked before readyRead is connected, so nothing another user sends is parsed.
    if (!peerIsSameUser(s->socketDescriptor())) {
      s->abort();
      continue;
    }
    connect(s, &QLocalSocket::readyRead, this, [this, s] {
      // Tested before looking for the line end, so a peer that never sends a newline still meets
      // the limit.
      if (s->bytesAvailable() > kMaxForwardedBytes) {
        s->abort();
        return;
      }
      // Part of a line stays buffered until a later readyRead completes it.
      if (!s->canReadLine()) return;
      const QJsonDocument doc = QJsonDocument::fromJson(s->readLine());
      QStringList args;
      // Anything but a JSON array gives an empty list, and an entry that is not a string becomes
      // an empty one; both are still acknowledged and emitted.
      for (const QJsonValue& v : doc.array()) args.append(v.toString());
      // Answered before the signal, so the sender does not wait for the slots to run.
      s->write("ok\n");
      s->flush();
      emit argumentsReceived(args);
    });
  }
}

// timeoutMs bounds each wait, not the whole call, so connecting, writing and reading can together
// take longer.
bool forwardArguments(const QString& path, const QStringList& arguments, int timeoutMs) {
  QLocalSocket s;
  s.connectToServer(path);
  if (!s.waitForConnected(timeoutMs)) return false;
  if (!peerIsSameUser(s.socketDescriptor())) return false;
  // JSON escapes a newline inside an argument, so the one added below can only mean the end of the
  // message.
  QByteArray line = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
  line += '\n';
  s.write(line);
  if (!s.waitForBytesWritten(timeoutMs)) return false;
  while (!s.canReadLine()) {
    if (!s.waitForReadyRead(timeoutMs)) return false;
  }
  return s.readLine() == "ok\n";
}

QString expectedCoreDigest() {
  // An undefined weak symbol has a null address, so the address must be tested before the value is
  // read.
  if (&kKalventoExpectedCoreDigest == nullptr) return {};
  return QString::fromLatin1(kKalventoExpectedCoreDigest);
}

bool isCoreDigestCompatible(const QString& digest, const QString& expected) {
  static const QRegularExpression form(QStringLiteral("^[a-f0-9]{64}$"));
  // Without this check an empty digest would equal an empty expected one and pass.
  if (!form.match(expected).hasMatch()) return false;
  return digest == expected;
}

bool isCoreBuildCompatible(const QString& digest) { return isCoreDigestCompatible(digest, expectedCoreDigest()); }

std::optional<QString> fileSha256(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // Nettle's SHA-256 uses the processor's SHA instructions, as OpenSSL's
  // does: the core is some 100 MB and is hashed on every start. Nettle is
  // the host's own digest library, loaded before main in any case.
  sha256_ctx ctx;
  sha256_init(&ctx);
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (;;) {
    const qint64 n = f.read(chunk.data(), chunk.size());
    // A read error gives no digest, rather than the digest of the part read so far.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha256_update(&ctx, static_cast<std::size_t>(n), reinterpret_cast<const uint8_t*>(chunk.constData()));
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  // The length is passed because the raw digest may contain zero bytes. Its 32 bytes become 64
  // lower-case digits, the form isCoreDigestCompatible asks for.
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

void verifyCoreBuild(const QString& corePath) {
  const std::optional<QString> digest = fileSha256(corePath);
  // An unreadable core is a FileError; a wrong digest, or a build without an expected one, is a
  // STATE_ERROR.
  if (!digest) throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot read the core at ") + corePath);
  if (!isCoreBuildCompatible(*digest)) {
    throw AppError(QStringLiteral("STATE_ERROR"),
                   QStringLiteral("Core build identity missing or mismatched; rebuild with the platform formal build script."));
  }
}

}  // namespace kalvento
