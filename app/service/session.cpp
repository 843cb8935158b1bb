/*
 * Runs the client's signed-in state: sign-in, token refresh, restore at start, sign-out and the
 * bearer requests that depend on them. Tokens from the service pass a shape check, go to the
 * secret store through a serial queue, and only then become the session's own. The thread running
 * through it is the generation number from the API client: sign-in, sign-out and a rejected
 * session each start a new one, and work begun under an older number ends in SESSION_CHANGED.
 * Refreshes share one flight, and a refresh that was sent but not clearly answered blocks further
 * refreshes with that token.
 */
#include "service/session.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QPromise>
#include <QCoroFuture>

namespace kalvento {

namespace {

KalventoApiException apiError(const char* code, const char* message, std::optional<int> status = std::nullopt) {
  return KalventoApiException(QString::fromLatin1(code), QString::fromUtf8(message), status);
}
KalventoApiException sessionMoved() { return apiError("SESSION_CHANGED", "登录状态已变更，请在当前账户重试"); }

// Gives 64 lowercase hex digits. The snapshot carries this digest instead of the token, so the two
// store items can be matched without the token appearing twice.
QString fingerprint(const QString& token) {
  return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

struct Tokens {
  QString access, refresh;
};

// Both tokens must be non-empty strings. The refresh token is measured in UTF-8 bytes, not
// characters, against the bound that readRefreshToken applies: 4,096 bytes pass and 4,097 throw,
// so a token accepted here can also be read back later.
Tokens tokensOf(const QJsonObject& session) {
  const QJsonValue a = session.value(QStringLiteral("access_token"));
  const QJsonValue r = session.value(QStringLiteral("refresh_token"));
  if (!a.isString() || !r.isString() || a.toString().isEmpty() || r.toString().isEmpty() ||
      r.toString().toUtf8().size() > KalventoSessionStore::kMaxTokenBytes)
    throw apiError("INVALID_RESPONSE", "登录会话响应格式不正确");
  return {a.toString(), r.toString()};
}

// The account record's required members, else the account answer is unusable.
QJsonObject accountOf(const QJsonObject& account) {
  // Types are checked strictly: an id sent as the string "7" fails where the number 7 passes.
  // Members beyond these four are neither checked nor removed.
  if (!account.value(QStringLiteral("id")).isDouble() || !account.value(QStringLiteral("email")).isString() ||
      !account.value(QStringLiteral("status")).isString() || !account.value(QStringLiteral("balance")).isObject())
    throw apiError("INVALID_RESPONSE", "账户响应格式不正确");
  return account;
}

}  // namespace

// ---- the store ----------------------------------------------------------------

QCoro::Task<std::optional<QString>> KalventoSessionStore::readRefreshToken() {
  std::optional<QString> token = co_await store_.read(kTokenItem);
  if (!token) {
    // Nothing remembered: with no snapshot either the store is as a clear
    // leaves it, and the next sign-in need not wait for another.
    const std::optional<QString> snapshot = co_await store_.read(kSnapshotItem);
    knownClear_ = !snapshot;
  }
  if (token && token->toUtf8().size() > kMaxTokenBytes)
    throw AppError(QStringLiteral("KEYCHAIN_INVALID_DATA"), QStringLiteral("Stored refresh token is too large"));
  // An empty item counts as no token, yet knownClear_ stays as it was, because the item itself
  // still exists in the store.
  if (token && token->isEmpty()) co_return std::nullopt;
  co_return token;
}

QCoro::Task<void> KalventoSessionStore::writeRefreshToken(QString token) {
  if (token.isEmpty()) throw ArgumentError(QStringLiteral("refreshToken"));
  // Dropped before the write, not after: a write that fails may still have changed the store, so a
  // later clear must not be skipped.
  knownClear_ = false;
  co_await store_.write(kTokenItem, token);
}

// Returns nothing when the snapshot is missing or belongs to another token, and throws when it is
// too large or not a JSON object. The caller passes the token it has just read, which decides
// whether the snapshot applies.
QCoro::Task<std::optional<AccountSnapshot>> KalventoSessionStore::readAccountSnapshot(QString refreshToken) {
  const std::optional<QString> text = co_await store_.read(kSnapshotItem);
  if (!text || text->isEmpty()) co_return std::nullopt;
  const QByteArray bytes = text->toUtf8();
  if (bytes.size() > kMaxSnapshotBytes)
    throw AppError(QStringLiteral("KEYCHAIN_INVALID_DATA"), QStringLiteral("Invalid secure account snapshot"));
  const QJsonDocument doc = QJsonDocument::fromJson(bytes);
  if (!doc.isObject())
    throw AppError(QStringLiteral("KEYCHAIN_INVALID_DATA"), QStringLiteral("Invalid secure account snapshot"));
  const QJsonObject o = doc.object();
  // Also covers an interrupted save: if a new token was written but the old snapshot is still
  // there, the digests differ and neither the old account nor its uncertain mark is applied to the
  // new token. A missing digest reads as an empty string and cannot match.
  if (o.value(QStringLiteral("session_sha256")).toString() != fingerprint(refreshToken)) co_return std::nullopt;
  AccountSnapshot s;
  if (o.value(QStringLiteral("account")).isObject()) {
    // An unusable account costs only the account. The uncertain mark below is still read, since
    // losing it would let a possibly spent token be sent again.
    try {
      s.account = accountOf(o.value(QStringLiteral("account")).toObject());
    } catch (const KalventoApiException&) {
      s.account.reset();
    }
  }
  // Only a JSON true counts; a missing member, a number or the string "true" reads as false.
  s.refreshUncertain = o.value(QStringLiteral("refresh_uncertain")) == QJsonValue(true);
  co_return s;
}

QCoro::Task<void> KalventoSessionStore::writeAccountSnapshot(QString refreshToken, AccountSnapshot snapshot) {
  const QJsonObject o{{"session_sha256", fingerprint(refreshToken)},
                      {"account", snapshot.account ? QJsonValue(*snapshot.account) : QJsonValue(QJsonValue::Null)},
                      {"refresh_uncertain", snapshot.refreshUncertain}};
  const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
  // Measured on the compact UTF-8 text, the same measure the read uses, so an oversized snapshot
  // fails here and leaves the stored one in place.
  if (text.size() > kMaxSnapshotBytes)
    throw AppError(QStringLiteral("KEYCHAIN_INVALID_DATA"), QStringLiteral("Account snapshot is too large"));
  QString value = QString::fromUtf8(text);
  knownClear_ = false;
  co_await store_.write(kSnapshotItem, std::move(value));
}

QCoro::Task<void> KalventoSessionStore::clear() {
  // Stays false if either removal throws, so a half-finished clear is not taken for a complete
  // one.
  knownClear_ = false;
  co_await store_.remove(kTokenItem);
  co_await store_.remove(kSnapshotItem);
  knownClear_ = true;
}

// ---- the session --------------------------------------------------------------

KalventoSession::KalventoSession(KalventoApiClient& api, KalventoSessionStore& store, QObject* parent)
    : QObject(parent), api_(api), store_(store), keychain_([&api] { return api.sessionGeneration(); }) {}

KalventoSession::~KalventoSession() = default;

void KalventoSession::cancelSessionRequests() {
  // The member list is emptied before any cancel: a request that reacts at once by removing its
  // handle then changes the member, not the list being walked.
  const QList<CancelHandle> requests = std::exchange(sessionRequests_, {});
  for (CancelHandle c : requests) c.cancel();
}

// Forgets the session in memory and returns the new generation; the store is left to the caller,
// who must queue the wipe under the returned number.
qint64 KalventoSession::beginSession() {
  // The generation moves before the cancels, so a cancelled request that resumes finds itself
  // stale and reports SESSION_CHANGED instead of a network failure.
  const qint64 g = api_.beginSession();
  cancelSessionRequests();
  access_.reset();
  refresh_.reset();
  remembered_ = false;
  refreshUncertain_ = false;
  account_.reset();
  // From here on nothing is loaded from the store on demand, so a session that was just ended
  // cannot come back from a token still waiting to be wiped.
  storedPending_ = false;
  // Detaches a running refresh, so that the new session starts its own flight instead of joining
  // one that carries the old token.
  refreshFlight_.reset();
  return g;
}

// Needed after a co_await before session members are read or written: while a coroutine is
// suspended, another may have called beginSession.
void KalventoSession::fence(qint64 g) const {
  if (api_.sessionGeneration() != g) throw sessionMoved();
}

// Forms a chain of futures: with calls A, B and C, B waits for A's future and C for B's. An action
// must not call run on the same queue and await it, because the inner call would wait for the
// future of the outer one, which finishes only after its action.
QCoro::Task<void> KeychainQueue::run(qint64 g, std::function<QCoro::Task<void>()> action) {
  const QFuture<void> previous = tail_;
  auto mine = std::make_shared<QPromise<void>>();
  mine->start();
  // Replaced before the first suspension, so a call arriving while this one waits lines up behind
  // it.
  tail_ = mine->future();
  // Finishes the promise on every way out, including a throw from the generation checks or the
  // action. Otherwise each later operation would wait forever.
  struct Release {
    std::shared_ptr<QPromise<void>> p;
    ~Release() { p->finish(); }
  } release{mine};
  if (previous.isValid() && !previous.isFinished()) co_await qCoro(previous).waitForFinished();
  if (generation_() != g) throw sessionMoved();
  co_await action();
  // The action has already taken effect at this point; the throw only keeps the caller from going
  // on with a session that has been replaced.
  if (generation_() != g) throw sessionMoved();
}

// The session's store access passes through here, so a wipe queued after a save also runs after it
// and has the last word.
QCoro::Task<void> KalventoSession::storage(qint64 g, std::function<QCoro::Task<void>()> action) {
  co_await keychain_.run(g, std::move(action));
}

QCoro::Task<void> KalventoSession::saveSnapshot(qint64 g, QString token, bool uncertain) {
  // Copied now, not when the queue reaches the write, so a later change to account_ does not slip
  // into this snapshot.
  const AccountSnapshot snapshot{account_, uncertain};
  std::function<QCoro::Task<void>()> write = [this, token, snapshot]() -> QCoro::Task<void> {
    co_await store_.writeAccountSnapshot(token, snapshot);
  };
  try {
    co_await storage(g, std::move(write));
  } catch (const KalventoApiException&) {
    throw;
  } catch (const AppError&) {
    throw apiError("SECURE_STORAGE_FAILED", "无法保存登录状态，请重试");
  }
}

// Adopts a new token pair: check, store, then memory. It does not start a new generation on
// success, so requests under g go on with the new tokens. A storage failure ends the whole
// session, even though the service had accepted it.
QCoro::Task<void> KalventoSession::acceptTokens(QJsonObject session, qint64 g, bool remember) {
  const Tokens tokens = tokensOf(session);
  // Runs later from the queue and reads account_ at that time, so callers set the account before
  // they call acceptTokens.
  std::function<QCoro::Task<void>()> keep = [this, tokens, remember]() -> QCoro::Task<void> {
    if (!remember) {
      // A sign-in has just cleared the store: one more round trip to the
      // secret service would change nothing.
      if (!store_.knownClear()) co_await store_.clear();
      co_return;
    }
    co_await store_.writeRefreshToken(tokens.refresh);
    AccountSnapshot snapshot{account_, false};
    co_await store_.writeAccountSnapshot(tokens.refresh, std::move(snapshot));
  };
  // A flag carries the outcome out of the handler, because C++ does not allow co_await inside a
  // catch block and the wipe below has to be awaited.
  bool kept = true;
  try {
    co_await storage(g, std::move(keep));
  } catch (const KalventoApiException&) {
    throw;
  } catch (const AppError&) {
    kept = false;
  }
  if (!kept) {
    // Nothing half-kept: the session and whatever reached the store go.
    if (api_.sessionGeneration() == g) {
      // The wipe is queued under the new generation; under g the queue would now refuse to run it.
      const qint64 next = beginSession();
      std::function<QCoro::Task<void>()> wipe = [this]() -> QCoro::Task<void> { co_await store_.clear(); };
      bool cleared = true;
      try {
        co_await storage(next, std::move(wipe));
      } catch (const AppError&) {
        cleared = false;
      }
      if (!cleared)
        logKalventoApiEvent(QStringLiteral("secure_storage_clear_failed"), {{"reason", "SECURE_STORAGE_FAILED"}});
    }
    throw apiError("SECURE_STORAGE_FAILED", "无法安全保存登录状态，请重试");
  }
  fence(g);
  // Reached only once the store step has succeeded, so memory does not hold a token pair the store
  // failed to take.
  access_ = tokens.access;
  refresh_ = tokens.refresh;
  remembered_ = remember;
  storedPending_ = false;
}

// Returns whether a refresh token is at hand, reading the store only when memory has none. It
// fills in the refresh token, account and uncertain mark but no access token, so a refresh must
// follow before bearer requests can go out.
QCoro::Task<bool> KalventoSession::loadStoredSession(qint64 g) {
  if (refresh_) co_return true;
  // The queued action returns nothing, so its results come back through these shared holders.
  // Members are set only after the queue has confirmed the generation.
  auto token = std::make_shared<std::optional<QString>>();
  auto snapshot = std::make_shared<std::optional<AccountSnapshot>>();
  std::function<QCoro::Task<void>()> load = [this, token, snapshot]() -> QCoro::Task<void> {
    std::optional<QString> read = co_await store_.readRefreshToken();
    if (read) {
      QString key = *read;
      std::optional<AccountSnapshot> s = co_await store_.readAccountSnapshot(std::move(key));
      *snapshot = std::move(s);
    }
    *token = std::move(read);
  };
  try {
    co_await storage(g, std::move(load));
  } catch (const KalventoApiException&) {
    throw;
  } catch (const AppError&) {
    throw apiError("SECURE_STORAGE_FAILED", "无法读取登录状态，请重试");
  }
  // Not reached when the read fails, so a store that was briefly unavailable can be tried again.
  storedPending_ = false;
  if (!*token) co_return false;
  refresh_ = **token;
  remembered_ = true;
  account_ = *snapshot ? (*snapshot)->account : std::nullopt;
  refreshUncertain_ = *snapshot && (*snapshot)->refreshUncertain;
  co_return true;
}

// Callers that arrive during a refresh wait for its outcome instead of sending the same token a
// second time.
QCoro::Task<void> KalventoSession::refreshSingleFlight(qint64 g) {
  fence(g);
  if (const std::shared_ptr<Flight<bool>> flight = refreshFlight_) {
    co_await Flight<bool>::wait(flight);
    co_return;
  }
  const std::function<QCoro::Task<bool>()> work = [this, g]() -> QCoro::Task<bool> {
    co_await performRefresh(g);
    co_return true;
  };
  co_await runFlight(refreshFlight_, work);
}

// Trades the refresh token for a new pair. For a remembered session the stored mark goes through
// three stages: set before sending, cleared by acceptTokens together with the new token, or
// cleared below when the failure shows the old token is still usable. An uncertain session is
// refused before anything is sent.
QCoro::Task<void> KalventoSession::performRefresh(qint64 g) {
  if (refreshUncertain_) throw apiError("RESTORE_REFRESH_UNCERTAIN", "暂时无法确认登录状态，请重新登录");
  if (!refresh_ && storedPending_) {
    co_await loadStoredSession(g);
    if (refreshUncertain_) throw apiError("RESTORE_REFRESH_UNCERTAIN", "暂时无法确认登录状态，请重新登录");
  }
  if (!refresh_ || refresh_->isEmpty()) throw apiError("AUTH_REQUIRED", "请重新登录", 401);
  // Both values are copied because the members may change during the awaits, while the snapshot
  // must stay bound to the token actually sent.
  const QString token = *refresh_;
  const bool remember = remembered_;
  auto sent = std::make_shared<bool>(false);
  std::function<QCoro::Task<void>()> beforeSend = [this, g, token, remember]() -> QCoro::Task<void> {
    // Marked before the request may reach the service: should its answer
    // be lost, no later start sends the token again.
    if (remember) co_await saveSnapshot(g, token, true);
  };
  // Sent only once the connection carries it: a failed lookup or connect
  // leaves the token as good as it was.
  std::function<void()> onSent = [sent] { *sent = true; };
  std::optional<KalventoApiException> failure;
  try {
    QJsonObject body{{"refresh_token", token}};
    const QJsonObject data =
        co_await sessionPost(QStringLiteral("/session/refresh"), g, std::move(body), std::move(beforeSend), std::move(onSent));
    co_await acceptTokens(KalventoApiClient::requiredMap(data, QStringLiteral("session")), g, remember);
    co_return;
  } catch (const KalventoApiException& e) {
    failure = e;
  }
  const KalventoApiException& e = *failure;
  // Tested before the generation: when acceptTokens fails to store the new pair it calls
  // beginSession itself, so the next check would turn the storage error into SESSION_CHANGED.
  if (e.code() == QLatin1String("SECURE_STORAGE_FAILED")) throw e;
  if (api_.sessionGeneration() != g) throw sessionMoved();
  // The request left but no usable answer came, so the service may already have replaced the
  // token. The stored mark stays set, and the member stops further attempts in this run. With
  // *sent still false, as after a failed host lookup, the token remains good.
  if (*sent && e.isRestoreUnavailable()) {
    refreshUncertain_ = true;
    throw apiError("RESTORE_REFRESH_UNCERTAIN", "暂时无法确认登录状态，请重新登录");
  }
  // Takes back the mark set by beforeSend. Without this, a start after a mere lookup failure would
  // load the mark as true and demand a new sign-in. Rejected sessions are skipped because the next
  // call wipes the store anyway.
  if (remember && !e.isSessionInvalid() && !e.isAccountDisabled()) co_await saveSnapshot(g, token, false);
  co_await invalidateOnRejection(g, e);
  throw e;
}

// Ends the session when the service has declared it invalid or the account disabled; for other
// errors it does nothing. Afterwards g is stale, so callers throw their own error and do not fence
// again.
QCoro::Task<void> KalventoSession::invalidateOnRejection(qint64 g, KalventoApiException e) {
  if (api_.sessionGeneration() != g || !(e.isSessionInvalid() || e.isAccountDisabled())) co_return;
  const qint64 next = beginSession();
  std::function<QCoro::Task<void>()> wipe = [this]() -> QCoro::Task<void> { co_await store_.clear(); };
  // A failed wipe is logged, not thrown, so that the caller can still report the rejection that
  // led here.
  try {
    co_await storage(next, std::move(wipe));
  } catch (const KalventoApiException& x) {
    if (x.code() != QLatin1String("SESSION_CHANGED"))
      logKalventoApiEvent(QStringLiteral("secure_storage_clear_failed"), {{"reason", e.code()}});
  } catch (const AppError&) {
    logKalventoApiEvent(QStringLiteral("secure_storage_clear_failed"), {{"reason", e.code()}});
  }
  if (api_.sessionGeneration() != next) throw sessionMoved();
}

// Picks a login root by race and posts to the winner, each phase under its own limit. A race of 5
// s leaves the POST its full 20 s; the longest total is about 32 s. The handle sits in
// sessionRequests_ meanwhile, so beginSession and close can stop either phase.
QCoro::Task<QJsonObject> KalventoSession::sessionPost(QString path, qint64 g, QJsonObject body,
                                                      std::function<QCoro::Task<void>()> beforeSend,
                                                      std::function<void()> onSent) {
  CancelHandle token;
  sessionRequests_.append(token);
  Scheduler& timers = api_.scheduler();
  // Which limit, if any, cancelled the token.
  auto raceOver = std::make_shared<bool>(false);
  auto postOver = std::make_shared<bool>(false);
  // Limit and session change both act through the same handle, so the cancellation alone does not
  // tell them apart. The flag set just before the cancel does.
  std::optional<Scheduler::TimerId> limit = timers.start(kRaceLimit, [token, raceOver]() mutable {
    *raceOver = true;
    token.cancel();
  });
  std::optional<QString> root;
  std::optional<KalventoApiException> failure;
  try {
    QCoro::Task<QString> race = api_.selectSessionEndpoint(g, token, api_.pinnedLoginRoot(), std::nullopt);
    root = co_await std::move(race);
    // The exchange empties limit before the fence, so if that throws, the cleanup below does not
    // cancel the same timer twice.
    timers.cancel(*std::exchange(limit, std::nullopt));
    fence(g);
    // Started before sendJson is called, so time spent in beforeSend, such as waiting for the
    // store to clear, counts towards the 20 s.
    limit = timers.start(kPostLimit, [token, postOver]() mutable {
      *postOver = true;
      token.cancel();
    });
    KalventoApiClient::SendOptions o;
    o.data = std::move(body);
    o.sessionGeneration = g;
    o.fixedBaseUrl = *root;
    o.canRefreshConfiguration = false;
    o.cancel = token;
    o.beforeSend = std::move(beforeSend);
    o.onSent = std::move(onSent);
    QCoro::Task<QJsonObject> post = api_.sendJson(QStringLiteral("POST"), path, std::move(o));
    QJsonObject data = co_await std::move(post);
    if (limit) timers.cancel(*limit);
    // Cancelled and removed on success as on failure, so sessionRequests_ lists just the requests
    // still under way.
    token.cancel();
    sessionRequests_.removeAll(token);
    co_return data;
  } catch (const LoginEndpointsUnavailable&) {
    failure = apiError("LOGIN_ENDPOINTS_UNAVAILABLE", "暂时无法连接登录服务，请检查网络或更换接入点");
  } catch (const SessionProbeRejected& r) {
    failure = r.error;
  } catch (const KalventoApiException& e) {
    failure = e;
    // An expired limit replaces the cancellation error with one the user can act on. An expired
    // race counts only while no root was chosen. A 429 does not cool the root down, since the
    // service there did answer.
    if (*postOver || (*raceOver && !root)) {
      failure = *postOver ? apiError("REQUEST_TIMEOUT", "连接超时，请检查网络后重试")
                          : apiError("LOGIN_ENDPOINTS_UNAVAILABLE", "暂时无法连接登录服务，请检查网络或更换接入点");
    } else if (root && e.status != 429) {
      static const QStringList transport = {"HOST_LOOKUP_FAILED", "NETWORK_UNAVAILABLE", "REQUEST_TIMEOUT",
                                            "TLS_CERTIFICATE_INVALID", "INVALID_RESPONSE", "HTTP_ERROR"};
      // The winner that then failed cools down like a failed probe.
      if (transport.contains(e.code()) && api_.sessionGeneration() == g) api_.loginEndpointSelector().failed(*root);
    }
  } catch (...) {
    if (limit) timers.cancel(*limit);
    token.cancel();
    sessionRequests_.removeAll(token);
    throw;
  }
  if (limit) timers.cancel(*limit);
  token.cancel();
  sessionRequests_.removeAll(token);
  // A changed session outranks whatever error the cancelled request produced.
  if (api_.sessionGeneration() != g) throw sessionMoved();
  throw *failure;
}

// Does not throw: the outcome goes into the flight, where both login and the POST's beforeSend can
// wait for it.
QCoro::Task<void> KalventoSession::clearForSignIn(qint64 g, std::shared_ptr<Flight<bool>> cleared) {
  // knownClear is asked when the action runs, not when it is queued, because an earlier operation
  // in the queue may still write to the store.
  std::function<QCoro::Task<void>()> wipe = [this]() -> QCoro::Task<void> {
    if (!store_.knownClear()) co_await store_.clear();
  };
  try {
    co_await storage(g, std::move(wipe));
    cleared->complete(true);
    co_return;
  } catch (const KalventoApiException&) {
    cleared->fail(std::current_exception());
  } catch (const AppError&) {
    cleared->fail(std::make_exception_ptr(apiError("SECURE_STORAGE_FAILED", "无法清除本机登录状态，请重试")));
  } catch (...) {
    cleared->fail(std::current_exception());
  }
  // A store that cannot be cleared ends the sign-in at once.
  if (api_.sessionGeneration() == g) cancelSessionRequests();
}

// Starts a new session at once, so even a failed sign-in ends the previous one and clears what was
// remembered. The result is the account; the tokens stay inside the session.
QCoro::Task<QJsonObject> KalventoSession::login(QString email, QString otp, QString password, bool remember) {
  const qint64 g = beginSession();
  // The store is cleared while the login-root race runs: the race only
  // reads the service, and the POST with the password leaves once the store
  // is clear.
  auto cleared = std::make_shared<Flight<bool>>();
  QCoro::Task<void> clearing = clearForSignIn(g, cleared);
  // A QCoro task runs until its first suspension when called, so the clear may already be over
  // here. If it failed, the wait throws before any request is started.
  if (cleared->settled()) {
    QCoro::Task<bool> verdict = Flight<bool>::wait(cleared);
    co_await std::move(verdict);
  }
  // Email and code are trimmed, the password is sent exactly as given; a code of spaces alone is
  // left out.
  QJsonObject body{{"email", email.trimmed()}, {"password", password}};
  if (!otp.trimmed().isEmpty()) body.insert(QStringLiteral("otp"), otp.trimmed());
  std::function<QCoro::Task<void>()> storeClear = [cleared]() -> QCoro::Task<void> {
    QCoro::Task<bool> verdict = Flight<bool>::wait(cleared);
    co_await std::move(verdict);
  };
  QJsonObject data;
  std::exception_ptr failure;
  // The error is held back, because a failed clear cancels the request and the request's own error
  // would then hide the real cause.
  try {
    QCoro::Task<QJsonObject> posting = sessionPost(QStringLiteral("/sessions"), g, std::move(body), std::move(storeClear));
    data = co_await std::move(posting);
  } catch (...) {
    failure = std::current_exception();
  }
  // The store's verdict comes first, as when the race waited for the clear.
  QCoro::Task<bool> verdict = Flight<bool>::wait(cleared);
  co_await std::move(verdict);
  co_await std::move(clearing);
  if (failure) std::rethrow_exception(failure);
  const QJsonObject session = KalventoApiClient::requiredMap(data, QStringLiteral("session"));
  const QJsonObject account = accountOf(KalventoApiClient::requiredMap(data, QStringLiteral("account")));
  fence(g);
  // Set before acceptTokens, whose snapshot takes the account from this member; beginSession had
  // emptied it, so a later assignment would store a null account.
  account_ = account;
  co_await acceptTokens(session, g, remember);
  fence(g);
  co_return account;
}

// Local sign-out comes first and must succeed; the remote one is attempted afterwards, and an API
// error there is only logged. The user is thus signed out on this device even when offline.
QCoro::Task<void> KalventoSession::logout() {
  // Copied before beginSession empties the members. An uncertain refresh token is left out, since
  // it must not be sent again.
  const std::optional<QString> access = access_;
  const std::optional<QString> refresh = refreshUncertain_ ? std::nullopt : refresh_;
  const qint64 g = beginSession();
  std::function<QCoro::Task<void>()> wipe = [this]() -> QCoro::Task<void> { co_await store_.clear(); };
  try {
    co_await storage(g, std::move(wipe));
  } catch (const KalventoApiException&) {
    throw;
  } catch (const AppError&) {
    throw apiError("SECURE_STORAGE_FAILED", "无法清除本机登录状态，请重试");
  }
  if (!access) co_return;
  try {
    KalventoApiClient::SendOptions o;
    o.accessToken = access;
    o.sessionGeneration = g;
    try {
      co_await api_.sendJson(QStringLiteral("DELETE"), QStringLiteral("/session"), o);
    } catch (const KalventoApiException& e) {
      if (e.status != 401 || !refresh) throw;
      o.accessToken.reset();  // retried below with a fresh token
    }
    if (!o.accessToken) {
      QJsonObject body{{"refresh_token", *refresh}};
      // Goes straight to sessionPost, not through refreshSingleFlight: the new tokens serve only
      // to authorise the DELETE and must not bring the session back into memory or the store.
      const QJsonObject data = co_await sessionPost(QStringLiteral("/session/refresh"), g, std::move(body));
      o.accessToken = tokensOf(KalventoApiClient::requiredMap(data, QStringLiteral("session"))).access;
      co_await api_.sendJson(QStringLiteral("DELETE"), QStringLiteral("/session"), o);
    }
  } catch (const KalventoApiException& e) {
    logKalventoApiEvent(QStringLiteral("logout_remote_failed"), {{"code", e.code()}});
  }
}

// False means there is nothing to restore, while an exception means there was a session but it
// could not be confirmed. Since access tokens are not stored, a restore from the store always
// needs a refresh.
QCoro::Task<bool> KalventoSession::restoreSession() {
  if (refreshUncertain_ && remembered_) throw apiError("RESTORE_REFRESH_UNCERTAIN", "暂时无法确认登录状态，请重新登录");
  if (access_ && remembered_) co_return true;
  if (!storedPending_ && !refresh_) co_return false;
  const qint64 g = api_.sessionGeneration();
  const bool found = co_await loadStoredSession(g);
  if (!found) co_return false;
  co_await refreshSingleFlight(g);
  fence(g);
  co_return true;
}

std::optional<KalventoRestoreUnavailable> KalventoSession::restoreUnavailable(const KalventoApiException& e) const {
  // A session that was not remembered is simply not restored.
  if (!remembered_ || !e.isRestoreUnavailable()) return std::nullopt;
  // Retry is ruled out once the refresh is uncertain, because performRefresh would refuse it
  // without sending anything.
  return KalventoRestoreUnavailable(e, account_, !refreshUncertain_);
}

// Sends with the current access token and, on a 401, once more with a newer one. Suppose two
// requests go out with token A and both get 401: the first refreshes to B, and the second, finding
// B in place of A, resends without another refresh. A second 401 goes to the caller.
template <class T>
QCoro::Task<T> KalventoSession::authenticated(std::function<QCoro::Task<T>(KalventoApiClient::SendOptions)> send,
                                              KalventoApiClient::SendOptions options) {
  const qint64 g = api_.sessionGeneration();
  if (!access_) co_await refreshSingleFlight(g);
  fence(g);
  const std::optional<QString> sentWith = access_;
  options.accessToken = access_;
  options.sessionGeneration = g;
  std::optional<KalventoApiException> first;
  try {
    // Options are passed as a copy, because the retry needs them intact.
    co_return co_await send(options);
  } catch (const KalventoApiException& e) {
    if (e.status != 401) throw;
    first = e;
  }
  fence(g);
  // A token a concurrent refresh already replaced is used as it is.
  if (access_ == sentWith) co_await refreshSingleFlight(g);
  fence(g);
  options.accessToken = access_;
  T data = co_await send(options);
  // An answer that arrives after the session changed is dropped, so one account's data is not
  // handed to the next.
  fence(g);
  co_return data;
}

QCoro::Task<QJsonObject> KalventoSession::authenticatedJson(QString method, QString path,
                                                            KalventoApiClient::SendOptions options) {
  // The sender is a local: g++ 12 mishandles temporaries that share a full
  // expression with co_await.
  std::function<QCoro::Task<QJsonObject>(KalventoApiClient::SendOptions)> send =
      [this, method, path](KalventoApiClient::SendOptions o) { return api_.sendJson(method, path, std::move(o)); };
  QJsonObject data = co_await authenticated<QJsonObject>(std::move(send), std::move(options));
  co_return data;
}

QCoro::Task<KalventoTextResponse> KalventoSession::authenticatedText(QString path, KalventoApiClient::SendOptions options,
                                                                     QStringList allowedOrigins, qint64 maxBytes) {
  std::function<QCoro::Task<KalventoTextResponse>(KalventoApiClient::SendOptions)> send =
      [this, path, allowedOrigins, maxBytes](KalventoApiClient::SendOptions o) {
        return api_.sendText(path, std::move(o), allowedOrigins, maxBytes);
      };
  KalventoTextResponse text = co_await authenticated<KalventoTextResponse>(std::move(send), std::move(options));
  co_return text;
}

namespace {
KalventoApiClient::SendOptions requiring(const char* member, std::optional<QString> traceId) {
  KalventoApiClient::SendOptions o;
  o.traceId = std::move(traceId);
  const QString key = QString::fromLatin1(member);
  // Called for its check alone; the callers take the member out again from the returned payload.
  o.validatePayload = [key](const QJsonObject& d) { KalventoApiClient::requiredMap(d, key); };
  return o;
}
}  // namespace

QCoro::Task<QJsonObject> KalventoSession::getPlanPayload(std::optional<QString> traceId) {
  KalventoApiClient::SendOptions o = requiring("plan", traceId);
  const QJsonObject data = co_await authenticatedJson(QStringLiteral("GET"), QStringLiteral("/plan"), std::move(o));
  co_return KalventoApiClient::requiredMap(data, QStringLiteral("plan"));
}

QCoro::Task<QJsonObject> KalventoSession::getSubscriptionPayload(std::optional<QString> traceId) {
  KalventoApiClient::SendOptions o = requiring("subscription", traceId);
  const QJsonObject data = co_await authenticatedJson(QStringLiteral("GET"), QStringLiteral("/subscription"), std::move(o));
  co_return KalventoApiClient::requiredMap(data, QStringLiteral("subscription"));
}

QCoro::Task<KalventoTextResponse> KalventoSession::getSubscriptionConfig(std::optional<QString> root,
                                                                         std::optional<QString> traceId,
                                                                         QStringList allowedOrigins, qint64 maxBytes) {
  KalventoApiClient::SendOptions o;
  o.traceId = std::move(traceId);
  o.fixedBaseUrl = std::move(root);
  KalventoTextResponse text =
      co_await authenticatedText(QStringLiteral("/subscription/config"), std::move(o), std::move(allowedOrigins), maxBytes);
  co_return text;
}

QCoro::Task<void> KalventoSession::changePassword(QString confirmation, QString currentPassword, QString newPassword) {
  // Taken before the request. A token refresh inside authenticatedJson keeps the generation, so g
  // still holds afterwards unless the session itself was replaced.
  const qint64 g = api_.sessionGeneration();
  KalventoApiClient::SendOptions o;
  o.data = QJsonObject{{"current_password", currentPassword}, {"new_password", newPassword}, {"confirmation", confirmation}};
  const QJsonObject data = co_await authenticatedJson(QStringLiteral("POST"), QStringLiteral("/account/password"), o);
  co_await acceptTokens(KalventoApiClient::requiredMap(data, QStringLiteral("session")), g, remembered_);
}

// Fetches the account and brings memory and snapshot up to date. A rejection by the service ends
// the session here; other failures, such as a lost connection, leave it as it was.
QCoro::Task<QJsonObject> KalventoSession::getAccount() {
  const qint64 g = api_.sessionGeneration();
  KalventoApiClient::SendOptions o;
  o.validatePayload = [](const QJsonObject& d) { accountOf(KalventoApiClient::requiredMap(d, QStringLiteral("account"))); };
  std::optional<KalventoApiException> failure;
  QJsonObject data;
  try {
    data = co_await authenticatedJson(QStringLiteral("GET"), QStringLiteral("/account"), std::move(o));
  } catch (const KalventoApiException& e) {
    failure = e;
  }
  if (failure) {
    co_await invalidateOnRejection(g, *failure);
    throw *failure;
  }
  fence(g);
  const QJsonObject account = accountOf(KalventoApiClient::requiredMap(data, QStringLiteral("account")));
  // Compared only when an account is already known. With id 7 in the snapshot and 9 in the answer,
  // the tokens belong to someone other than the stored account, so the answer is not adopted.
  if (account_ && account_->value(QStringLiteral("id")) != account.value(QStringLiteral("id"))) {
    const KalventoApiException mismatch = apiError("AUTH_TOKEN_INVALID", "登录账户与保存的会话不一致，请重新登录");
    co_await invalidateOnRejection(g, mismatch);
    throw mismatch;
  }
  account_ = account;
  // Uses refresh_ as it is now, since the request may have refreshed it, and passes the current
  // uncertain flag on so that saving the account does not erase the mark.
  if (remembered_ && refresh_) co_await saveSnapshot(g, *refresh_, refreshUncertain_);
  co_return account;
}

}  // namespace kalvento
