/*
 * Spreads changes between cells, recomputes them late and disposes of those nobody uses. A write
 * ends in announce, which marks dependants stale and tells listeners; ensureFresh later compares
 * versions and recomputes only where a dependency really moved. Work is bracketed by beginWork and
 * endWork, whose counter lives in the root container and is shared by its scopes. When it falls to
 * zero, endWork refreshes stale listened cells, then disposes of unused ones, so code after a
 * bracket must allow for its cell having been deleted.
 */
#include "state/cells.h"

#include <algorithm>

#include "common/app_logger.h"

namespace kalvento::cells {

ElementBase::ElementBase(Container& container, QString text, Lifetime lifetime)
    : container_(container), text_(std::move(text)), lifetime_(lifetime) {}

ElementBase::~ElementBase() = default;

// Brings the dependencies up to date in the order they were watched and stops at the first that
// really changed. If an edge saw version 3 and its dependency is now at 4, the cell recomputes,
// unless the edge has a projection that still gives an equal value.
void ElementBase::ensureFresh() {
  if (!stale_) return;
  stale_ = false;
  container_.beginWork();
  bool need = false;
  for (std::size_t i = 0; i < deps_.size(); ++i) {
    const quint64 epoch = deps_epoch_;
    deps_[i].dep->ensureFresh();
    // A listener that ran meanwhile may have read this cell and recomputed
    // it: its dependencies were rebuilt, and it is fresh.
    if (deps_epoch_ != epoch) {
      need = false;
      break;
    }
    Edge& edge = deps_[i];
    if (edge.dep->version_ == edge.seen) continue;
    if (edge.unchanged && edge.unchanged()) {
      edge.seen = edge.dep->version_;
      continue;
    }
    need = true;
    break;
  }
  if (need) recompute();
  container_.endWork();
}

void ElementBase::announce() {
  // Raised before anyone is told: dependants compare this number with the one they saw, and an old
  // number would look like no change.
  version_ += 1;
  container_.beginWork();
  // Dependants first, so a listener that reads one sees it fresh.
  for (ElementBase* d : dependents_) d->container_.markStale(d);
  emit changed();
  container_.endWork();
}

void ElementBase::addListener() {
  ++listeners_;
  ++container_.live_subscriptions_;
}

// An auto-dispose cell that loses its last subscriber while no other work is open is deleted
// inside this call.
void ElementBase::removeListener() {
  --listeners_;
  --container_.live_subscriptions_;
  if (subscribers() == 0) container_.wantDispose(this);
}

// Removes one dependents_ entry per edge, as a cell that watches a dependency twice is listed
// twice. A recompute takes its new edges before it drops the old ones, so a dependency watched by
// both runs goes from two entries to one and never reaches the zero that would dispose of it.
void ElementBase::clearDeps(std::vector<Edge>& edges) {
  for (Edge& edge : edges) {
    ElementBase* dep = edge.dep;
    auto it = std::find(dep->dependents_.begin(), dep->dependents_.end(), this);
    if (it != dep->dependents_.end()) dep->dependents_.erase(it);
    --dep->container_.live_subscriptions_;
    if (dep->subscribers() == 0) dep->container_.wantDispose(dep);
  }
  edges.clear();
}

void ElementBase::dispose() {
  disposed_ = true;
  container_.beginWork();
  for (auto& hook : on_dispose_) {
    try {
      hook();
    } catch (const std::exception& e) {
      commonPrint().log(QStringLiteral("%1 on dispose: %2").arg(text_, QString::fromUtf8(e.what())), LogLevel::warning);
    }
  }
  on_dispose_.clear();
  unmount();
  clearDeps(deps_);
  container_.removeElement(this);
  container_.endWork();
  delete this;
}

void NotifierBase::droppedLate(const char* what) const {
  commonPrint().log(QStringLiteral("%1: its instance is gone, a late %2 is dropped").arg(text_, QLatin1String(what)),
                    LogLevel::debug);
}

void listenerFailed(const ElementBase* e, const std::exception& failure) {
  commonPrint().log(QStringLiteral("a listener of %1 failed: %2").arg(e->text(), QString::fromUtf8(failure.what())),
                    LogLevel::warning);
}

Subscription::Subscription(ElementBase* e, QMetaObject::Connection c) : e_(e), c_(std::move(c)) {
  e->addListener();
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    e_ = std::exchange(o.e_, nullptr);
    c_ = std::exchange(o.c_, {});
  }
  return *this;
}

void Subscription::reset() {
  ElementBase* e = e_.data();
  // Emptied first, so a nested reset finds nothing to do. The disconnect then comes before
  // removeListener, which may delete the element.
  e_ = nullptr;
  if (!e) return;
  QObject::disconnect(c_);
  if (!e->disposed()) e->removeListener();
}

Container::Container(std::vector<Override> overrides, QObject* parent)
    : QObject(parent), overrides_(std::move(overrides)) {}

Container::Container(Container& parent, std::vector<Override> overrides)
    : QObject(&parent), parent_(&parent), overrides_(std::move(overrides)) {}

Container::~Container() {
  destroying_ = true;
  // Hooks first, while every instance still exists; then the edges go without
  // cascading, and the instances with them.
  std::vector<ElementBase*> all = std::move(all_);
  for (ElementBase* e : all) {
    e->disposed_ = true;
    for (auto& hook : e->on_dispose_) {
      try {
        hook();
      } catch (...) {
      }
    }
    e->on_dispose_.clear();
    e->unmount();
  }
  // A scope's instances may watch the parent's, which live on.
  for (ElementBase* e : all) e->clearDeps(e->deps_);
  for (ElementBase* e : all) delete e;
}

const Override* Container::overrideFor(const void* decl, const void* arg) const {
  for (const Override& o : overrides_) {
    if (o.cell != decl) continue;
    if (!arg && !o.matchesArg) return &o;
    if (arg && o.matchesArg && o.matchesArg(arg)) return &o;
  }
  return nullptr;
}

Container& Container::placeFor(const void* decl) {
  return const_cast<Container&>(std::as_const(*this).placeFor(decl));
}

// One override is enough to settle the place: a scope that overrides a single member of a family
// also holds the other members reached through it, built without a seed.
const Container& Container::placeFor(const void* decl) const {
  if (!parent_) return *this;
  for (const Override& o : overrides_)
    if (o.cell == decl) return *this;
  return parent_->placeFor(decl);
}

void Container::adopt(const void* decl, ElementBase* e) {
  all_.push_back(e);
  e->key_ = decl;
  if (decl) elements_.insert(decl, e);
  // A cell read and not watched goes at the end of the turn.
  idleCheck(e);
}

void Container::removeElement(ElementBase* e) {
  if (destroying_) return;
  auto it = std::find(all_.begin(), all_.end(), e);
  if (it != all_.end()) all_.erase(it);
  if (e->key_) elements_.remove(e->key_);
  if (e->forget_) std::exchange(e->forget_, {})();
}

void Container::markStale(ElementBase* e) {
  // Also ends the walk where two paths meet: if B and C watch A, and D watches both, a listened D
  // is queued once.
  if (e->stale_ || e->disposed_) return;
  e->stale_ = true;
  if (e->listeners_ > 0) root().pending_flush_.emplace_back(e);
  for (ElementBase* d : e->dependents_) d->container_.markStale(d);
}

void Container::wantDispose(ElementBase* e) {
  if (destroying_ || e->disposed_ || e->lifetime_ != Lifetime::autoDispose) return;
  Container& r = root();
  r.pending_dispose_.emplace_back(e);
  // An empty bracket: with no other work open, endWork disposes at once; otherwise the outermost
  // endWork does it.
  beginWork();
  endWork();
}

void Container::idleCheck(ElementBase* e) {
  if (!e || destroying_ || e->disposed_ || e->lifetime_ != Lifetime::autoDispose || e->subscribers() > 0) return;
  Container& r = root();
  r.idle_.emplace_back(e);
  if (r.idle_posted_) return;
  r.idle_posted_ = true;
  QMetaObject::invokeMethod(
      &r, [&r] { r.collect(); }, Qt::QueuedConnection);
}

void Container::collect() {
  Container& r = root();
  r.idle_posted_ = false;
  std::vector<QPointer<ElementBase>> idle = std::move(r.idle_);
  r.idle_.clear();
  for (auto& e : idle)
    if (e && e->subscribers() == 0) e->container_.wantDispose(e.data());
}

void Container::endWork() {
  Container& r = root();
  // The count drops even during a flush. The flag keeps a nested call from starting a second loop,
  // and the running loop picks up whatever was added.
  if (--r.busy_ > 0 || r.flushing_) return;
  r.flushing_ = true;
  // In arrival order, a batch at a time: what a batch adds comes after it.
  // Taking one from the front of the vector each time made a write seen by
  // many listened cells cost the square of their number.
  std::vector<QPointer<ElementBase>> batch;
  for (;;) {
    if (!r.pending_flush_.empty()) {
      batch.clear();
      batch.swap(r.pending_flush_);
      for (QPointer<ElementBase>& e : batch) {
        if (e && !e->disposed_) e->ensureFresh();
      }
      continue;
    }
    // Disposal waits until no refresh is left, because a recompute may watch a queued cell again;
    // hence the fresh look at subscribers below.
    if (!r.pending_dispose_.empty()) {
      batch.clear();
      batch.swap(r.pending_dispose_);
      for (QPointer<ElementBase>& e : batch) {
        if (e && !e->disposed_ && e->subscribers() == 0) e->dispose();
      }
      continue;
    }
    break;
  }
  r.flushing_ = false;
}

}  // namespace kalvento::cells
