/*
 * Races probes against the given roots and returns the first root that answers. select orders the
 * roots, opens a Race and launches one probe; a single stagger timer and each non-fatal failure
 * launch the next, with at most two counted as running. An open race ends in settle, which cancels
 * what is left and fills the result select waits on. Probe frames own the Race while timers hold
 * it weakly, and cool-downs and the preferred root sit in a Memory that outlasts single races.
 */
#include "service/login_endpoints.h"

#include <QList>
#include <algorithm>

#include "service/api_client.h"

namespace kalvento {

// One race's state. next indexes the first candidate not yet launched, and inFlight counts probes
// whose end has not been reported. tokens keeps the handles of ended probes too, so settle may
// cancel a handle a second time.
struct LoginEndpointSelector::Race {
  std::shared_ptr<Memory> memory;
  Probe probe;
  Fatal fatal;
  QStringList candidates;
  qsizetype next = 0;
  int inFlight = 0;
  bool open = true;
  OneShot<QString> result;
  QList<CancelHandle> tokens;
  std::optional<Scheduler::TimerId> overall, stagger;
};

// The scheduler is kept as a raw pointer and must outlive the selector and any probe still
// running, since the probe's frame reaches it through Memory.
LoginEndpointSelector::LoginEndpointSelector(Scheduler& scheduler) : memory_(std::make_shared<Memory>()) {
  memory_->scheduler = &scheduler;
}

void LoginEndpointSelector::Memory::succeeded(const QString& root) {
  preferred = root;
  cooldown.remove(root);
}

void LoginEndpointSelector::Memory::failed(const QString& root) {
  cooldown.insert(root, scheduler->now() + kCooldown);
  if (preferred == root) preferred.reset();
}

void LoginEndpointSelector::succeeded(const QString& root) { memory_->succeeded(root); }
void LoginEndpointSelector::failed(const QString& root) { memory_->failed(root); }

// Compares the time itself because expired entries stay in the map until candidates() purges them.
bool LoginEndpointSelector::coolingDown(const QString& root) const {
  const auto it = memory_->cooldown.constFind(root);
  return it != memory_->cooldown.constEnd() && *it > memory_->scheduler->now();
}

QStringList LoginEndpointSelector::candidates(const QStringList& roots) {
  Memory& m = *memory_;
  const auto now = m.scheduler->now();
  // Once expired entries are gone, a plain contains() below means "still cooling down".
  for (auto it = m.cooldown.begin(); it != m.cooldown.end();) {
    if (*it <= now) it = m.cooldown.erase(it);
    else ++it;
  }
  QStringList unique;
  for (const QString& r : roots)
    if (!unique.contains(r)) unique.append(r);
  QStringList candidates;
  for (const QString& r : unique)
    if (!m.cooldown.contains(r)) candidates.append(r);
  // A preferred root counts only if it was given and is not cooling down: with b preferred, a, b,
  // c becomes b, a, c.
  if (m.preferred && candidates.contains(*m.preferred)) {
    candidates.removeAll(*m.preferred);
    candidates.prepend(*m.preferred);
  }
  if (candidates.isEmpty() && !unique.isEmpty()) {
    // Every root cools down: the one that is free first is tried alone.
    const auto first = std::min_element(unique.begin(), unique.end(), [&m](const QString& a, const QString& b) {
      // Each root here has an entry, so value() reads a real time; on a tie the root given earlier
      // wins.
      return m.cooldown.value(a) < m.cooldown.value(b);
    });
    candidates = {*first};
  }
  return candidates;
}

QCoro::Task<QString> LoginEndpointSelector::select(QStringList roots, Probe probe, std::optional<CancelHandle> caller,
                                                   Fatal fatal) {
  Memory& m = *memory_;
  const QStringList candidates = this->candidates(roots);
  if (candidates.isEmpty()) throw LoginEndpointsUnavailable();

  auto race = std::make_shared<Race>();
  race->memory = memory_;
  race->probe = std::move(probe);
  race->fatal = std::move(fatal);
  race->candidates = candidates;
  const std::weak_ptr<Race> weak = race;
  const auto giveUp = [weak] {
    if (auto r = weak.lock()) settle(r, std::nullopt, std::make_exception_ptr(LoginEndpointsUnavailable()));
  };
  race->overall = m.scheduler->start(kOverallTimeout, giveUp);
  if (caller) caller->onCancel(giveUp);
  launch(race);
  // The first probe may end before launch returns and close the race; settle would then have run
  // too early to cancel a stagger timer started here.
  if (race->open) {
    race->stagger = m.scheduler->start(kStagger, [weak] {
      if (auto r = weak.lock()) {
        r->stagger.reset();
        launch(r);
      }
    });
  }
  const OneShot<QString> result = race->result;
  QString winner = co_await result;
  co_return winner;
}

void LoginEndpointSelector::launch(const std::shared_ptr<Race>& race) {
  if (!race->open || race->next >= race->candidates.size() || race->inFlight >= kMaxInFlight) return;
  const QString root = race->candidates[race->next++];
  // The token is listed and the place counted before the probe starts, since it may end, and be
  // counted down, within the call.
  CancelHandle token;
  race->tokens.append(token);
  ++race->inFlight;
  runProbe(race, root, token);  // runs on by itself; its end is reported to the race
}

// Takes its arguments by value because the frame outlives the call. The limit and the probe's own
// end share the ended flag, so whichever comes first reports and inFlight drops once per probe.
QCoro::Task<void> LoginEndpointSelector::runProbe(std::shared_ptr<Race> race, QString root, CancelHandle token) {
  // The probe's limit ends it for the race at once; whatever it does later
  // is not heard.
  auto ended = std::make_shared<bool>(false);
  const std::weak_ptr<Race> weak = race;
  const Scheduler::TimerId limit = race->memory->scheduler->start(kProbeTimeout, [weak, ended, root, token] {
    if (*ended) return;
    *ended = true;
    if (auto r = weak.lock())
      probeEnded(r, root, token,
                 std::make_exception_ptr(KalventoApiException(QStringLiteral("REQUEST_TIMEOUT"),
                                                              QStringLiteral("连接超时，请检查网络后重试"))));
  });
  std::exception_ptr error;
  try {
    // The callable lives in the Race this frame holds, so a lambda coroutine can still read its
    // captures after suspending.
    QCoro::Task<void> probe = race->probe(root, token);
    co_await std::move(probe);
  } catch (...) {
    error = std::current_exception();
  }
  if (*ended) co_return;
  *ended = true;
  race->memory->scheduler->cancel(limit);
  probeEnded(race, root, token, error);
}

void LoginEndpointSelector::probeEnded(const std::shared_ptr<Race>& race, const QString& root, CancelHandle token,
                                       std::exception_ptr error) {
  // Once the race is closed an end records nothing, so a loser cancelled by settle gets no
  // cool-down. A fatal failure does not cool its root down either.
  if (race->open) {
    if (!error) {
      race->memory->succeeded(root);
      settle(race, root, nullptr);
    } else if (race->fatal && race->fatal(error)) {
      settle(race, std::nullopt, error);
    } else {
      race->memory->failed(root);
    }
  }
  token.cancel();
  // The place is freed before launch, which refuses at two: with a and b running, a's failure
  // brings the count to 1 and c makes it 2 again.
  --race->inFlight;
  if (!race->open) return;
  if (race->next < race->candidates.size())
    launch(race);
  else if (race->inFlight == 0)
    settle(race, std::nullopt, std::make_exception_ptr(LoginEndpointsUnavailable()));
}

void LoginEndpointSelector::settle(const std::shared_ptr<Race>& race, std::optional<QString> root,
                                   std::exception_ptr error) {
  if (!race->open) return;
  // Closed before any token is cancelled, because a cancelled probe may resume at once and come
  // back through probeEnded.
  race->open = false;
  Scheduler& s = *race->memory->scheduler;
  if (race->overall) s.cancel(*std::exchange(race->overall, std::nullopt));
  if (race->stagger) s.cancel(*std::exchange(race->stagger, std::nullopt));
  // The probes still out stop here; their ends only count down.
  const QList<CancelHandle> tokens = std::exchange(race->tokens, {});
  for (CancelHandle t : tokens) t.cancel();
  if (root) race->result.fill(*root);
  else race->result.fail(error);
}

}  // namespace kalvento
