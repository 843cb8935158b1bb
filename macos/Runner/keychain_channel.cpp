/*
 * Turns the session channel's method names into reads, writes and deletes on two store items. A
 * request first passes the identity check, then any argument checks, and only then goes to the
 * store through onWorker(), which runs it on a one-thread pool while the coroutine waits. The
 * store's status comes back to handle(), which makes it a JSON reply or throws a ChannelError.
 */
#include "keychain_channel.h"

#include <QTimer>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>

#include "actions/native_channels.h"
#include "system_proxy.h"

namespace kalvento {

using macos::KeychainCancel;
using macos::KeychainRead;
using macos::KeychainStatus;

namespace {

[[noreturn]] void InvalidData() { throw ChannelError(QStringLiteral("KEYCHAIN_INVALID_DATA"), QString()); }

[[noreturn]] void KeychainFailed(const KeychainStatus& s) {
  // The store's own message is not passed on, so the number in the details is what tells one
  // failure from another.
  throw ChannelError(QStringLiteral("KEYCHAIN_ERROR"), QStringLiteral("Keychain operation failed"), Json(s.code));
}

// A stored text: non-empty, valid UTF-8, within the limit.
bool UsableText(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kKeychainDataLimit) return false;
  const QByteArray raw = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  // Stateless makes a sequence cut off at the end count as an error: "ok" followed by a lone 0xC3
  // byte is refused.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Decoding happens on the conversion to QString, so this must come before hasError() is read.
  const QString text = decode(raw);
  return !decode.hasError();
}

}  // namespace

// With one thread, store calls run one after another in the order they were queued.
KalventoKeychain::KalventoKeychain(Options options) : options_(std::move(options)) { worker_.setMaxThreadCount(1); }
KalventoKeychain::~KalventoKeychain() { worker_.waitForDone(); }

// The store's call on the worker; past the limit its cancel ends it there.
template <class R, class F>
QCoro::Task<R> KalventoKeychain::onWorker(F call) {
  // Shared by the worker's closure and the timer's, so it lives as long as either may use it.
  auto cancel = std::make_shared<KeychainCancel>();
  QFuture<R> done = QtConcurrent::run(&worker_, [cancel, call = std::move(call)] { return call(*cancel); });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [cancel] { cancel->cancel(); });
  // The time runs from queueing, so waiting behind an earlier call counts: after 8 s in the queue,
  // a 10 s limit leaves 2 s.
  limit.start(options_.limit);
  // Cancelling does not end this wait by itself; the result arrives once the store's call has
  // returned.
  R result = co_await done;
  co_return result;
}

QCoro::Task<Json> KalventoKeychain::handle(QString method, Json arguments) {
  // Without a runningIdentity function the identity is empty and the call is refused.
  const QString identity = options_.runningIdentity ? options_.runningIdentity() : QString();
  if (identity != QLatin1String(kAppIdentity))
    throw ChannelError(QStringLiteral("KEYCHAIN_IDENTITY_MISMATCH"), QString());
  const bool snapshot = method == u"readAccountSnapshot" || method == u"writeAccountSnapshot";
  const std::string account = snapshot ? kAccountSnapshotAccount : kRefreshTokenAccount;
  std::shared_ptr<macos::Keychain> store = options_.store;
  const std::string service = kKeychainService;

  if (method == u"read" || method == u"readAccountSnapshot") {
    std::function<KeychainRead(KeychainCancel&)> reader = [store, service, account](KeychainCancel& c) {
      return store->read(service, account, c);
    };
    QCoro::Task<KeychainRead> reading = onWorker<KeychainRead>(std::move(reader));
    const KeychainRead got = co_await std::move(reading);
    if (got.status.kind == KeychainStatus::not_found) co_return Json(nullptr);
    if (got.status.kind == KeychainStatus::failed) KeychainFailed(got.status);
    // Checked again on reading, since another program may have written the item.
    if (!UsableText(got.data)) InvalidData();
    co_return Json(got.data);
  }
  if (method == u"write" || method == u"writeAccountSnapshot") {
    const char* key = snapshot ? "value" : "token";
    if (!arguments.is_object()) InvalidData();
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) InvalidData();
    const std::string text = it->get<std::string>();
    if (text.empty() || text.size() > kKeychainDataLimit) InvalidData();
    std::function<KeychainStatus(KeychainCancel&)> writer = [store, service, account, text](KeychainCancel& c) {
      return store->write(service, account, text, c);
    };
    QCoro::Task<KeychainStatus> writing = onWorker<KeychainStatus>(std::move(writer));
    const KeychainStatus s = co_await std::move(writing);
    if (s.kind == KeychainStatus::failed) KeychainFailed(s);
    co_return Json(nullptr);
  }
  if (method == u"clear") {
    // Both deletes are one job, so no other call of this object runs between them.
    std::function<KeychainStatus(KeychainCancel&)> clearer = [store, service](KeychainCancel& c) {
      const KeychainStatus token = store->remove(service, kRefreshTokenAccount, c);
      // A failed first delete leaves the snapshot as it was.
      if (token.kind == KeychainStatus::failed) return token;
      return store->remove(service, kAccountSnapshotAccount, c);
    };
    QCoro::Task<KeychainStatus> clearing = onWorker<KeychainStatus>(std::move(clearer));
    const KeychainStatus s = co_await std::move(clearing);
    // not_found is no failure here, so clearing an empty store also answers null.
    if (s.kind == KeychainStatus::failed) KeychainFailed(s);
    co_return Json(nullptr);
  }
  throw ChannelNotImplemented(QString::fromLatin1(kSessionChannel) + u' ' + method);
}

}  // namespace kalvento
