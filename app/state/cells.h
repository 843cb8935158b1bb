#pragma once

// Observable state cells: notifier, derived, stream and future cells and
// families of them, kept by one container on the app's event loop. A write
// tells the cell's listeners at once when the value changed by the value's
// own equality (collections by identity: Shared, Ring); derived cells are
// marked and recomputed when read, or at the end of the write when someone
// listens to them. Auto-dispose cells go when their last listener or
// dependant goes. Nothing here is thread-safe: one event loop, no locks.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <any>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/app_error.h"
#include "state/collections.h"

namespace kalvento::cells {

enum class Lifetime { keepAlive, autoDispose };

// ---- equality, hashing and text of values and arguments -------------------

template <class T>
struct Equality {
  static bool same(const T& a, const T& b) { return a == b; }
};

// By content, for `update`, which stores only a result that differs by value.
template <class T>
bool sameByValue(const T& a, const T& b) {
  if constexpr (requires { a.sameContent(b); })
    return a.sameContent(b);
  else
    return a == b;
}

template <class T>
std::size_t argHash(const T& v) {
  if constexpr (requires { v.identity(); })
    return v.identity();
  else if constexpr (std::is_enum_v<T>)
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v));
  else if constexpr (std::is_same_v<T, QString>)
    return qHash(v);
  else if constexpr (requires { std::hash<T>{}(v); })
    return std::hash<T>{}(v);
  else
    return qHash(v, 0);
}
template <class T>
std::size_t argHash(const std::optional<T>& v) {
  return v ? argHash(*v) * 31 + 1 : 0;
}
template <class A, class B>
std::size_t argHash(const std::pair<A, B>& v) {
  return argHash(v.first) * 1000003u ^ argHash(v.second);
}

template <class T>
QString argText(const T& v) {
  if constexpr (std::is_same_v<T, QString>)
    return v;
  else if constexpr (std::is_same_v<T, bool>)
    return v ? QStringLiteral("true") : QStringLiteral("false");
  else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>)
    return QString::number(v);
  else if constexpr (std::is_enum_v<T>)
    return name(v);  // the enumeration's text form, found beside it
  else if constexpr (requires { v.toText(); })
    return v.toText();
  else if constexpr (requires { v->begin(); }) {  // Shared<list>
    QStringList parts;
    for (const auto& e : *v) parts << argText(e);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
  } else
    return QStringLiteral("?");
}
template <class T>
QString argText(const std::optional<T>& v) {
  return v ? argText(*v) : QStringLiteral("null");
}

// A family member's text: the name and "(arg)"; two positional values give
// "(a, b)"; a record of named values gives its own text after the name.
template <class A>
QString memberText(const QString& family, const A& arg) {
  if constexpr (requires { arg.first; arg.second; })
    return family + QLatin1Char('(') + argText(arg.first) + QStringLiteral(", ") + argText(arg.second) +
           QLatin1Char(')');
  else if constexpr (requires { arg.cellText(); })
    return family + arg.cellText();
  else
    return family + QLatin1Char('(') + argText(arg) + QLatin1Char(')');
}

// ---- asynchronous values of stream and future cells ------------------------

template <class T>
struct AsyncValue {
  enum class Kind { loading, data, error };
  Kind kind = Kind::loading;
  std::optional<T> value;
  QString error;  // the failure's text

  static AsyncValue loading() { return {}; }
  static AsyncValue data(T v) { return {Kind::data, std::move(v), {}}; }
  static AsyncValue failure(QString e) { return {Kind::error, std::nullopt, std::move(e)}; }
  bool isLoading() const { return kind == Kind::loading; }
  bool hasData() const { return kind == Kind::data; }
  bool hasError() const { return kind == Kind::error; }
  bool operator==(const AsyncValue& o) const {
    if (kind != o.kind || error != o.error || value.has_value() != o.value.has_value()) return false;
    return !value || Equality<T>::same(*value, *o.value);
  }
};

class Container;
class ElementBase;

// ---- declarations ----------------------------------------------------------

// What every cell declaration shares: its name and lifetime.
class CellBase {
 public:
  CellBase(QString name, Lifetime lifetime) : name_(std::move(name)), lifetime_(lifetime) {}
  CellBase(const CellBase&) = delete;
  CellBase& operator=(const CellBase&) = delete;
  virtual ~CellBase() = default;
  const QString& name() const { return name_; }
  Lifetime lifetime() const { return lifetime_; }

 private:
  QString name_;
  Lifetime lifetime_;
};

// A seed for one notifier cell (or family member) of a container: its build
// step is replaced by the seed function; the notifier stays the same.
struct Override {
  const void* cell = nullptr;    // the declaration
  std::function<bool(const void*)> matchesArg;  // family members: is this the argument
  std::any seed;                 // std::function<T()>
};

// ---- elements: the instances of cells in a container -----------------------

class ElementBase : public QObject {
  Q_OBJECT

 public:
  ElementBase(Container& container, QString text, Lifetime lifetime);
  ~ElementBase() override;

  const QString& text() const { return text_; }
  Lifetime lifetime() const { return lifetime_; }
  quint64 version() const { return version_; }
  bool disposed() const { return disposed_; }
  Container& container() const { return container_; }
  int subscribers() const { return listeners_ + static_cast<int>(dependents_.size()); }

  // Brings a derived cell's value up to date when something it watches changed.
  void ensureFresh();
  void addListener();
  void removeListener();
  void onDispose(std::function<void()> hook) { on_dispose_.push_back(std::move(hook)); }
  void setForget(std::function<void()> f) { forget_ = std::move(f); }
  void rethrowIfFailed() const {
    if (error_) std::rethrow_exception(error_);
  }

 signals:
  // The value changed by its equality; prev() of the typed element holds the
  // one before while this runs.
  void changed();

 protected:
  friend class Container;
  friend class Ref;
  struct Edge {
    ElementBase* dep;
    quint64 seen;
    std::function<bool()> unchanged;  // selections: the projection is still equal
  };
  // After the value changed: version, listeners, then the dependants are marked.
  void announce();
  virtual void recompute() {}
  virtual void unmount() {}
  void clearDeps(std::vector<Edge>& edges);
  void dispose();

  Container& container_;
  QString text_;
  Lifetime lifetime_;
  quint64 version_ = 0;
  bool stale_ = false;
  bool disposed_ = false;
  int listeners_ = 0;
  std::vector<ElementBase*> dependents_;
  std::vector<Edge> deps_;
  quint64 deps_epoch_ = 0;  // moves on whenever deps_ is rebuilt
  std::vector<std::function<void()>> on_dispose_;
  std::exception_ptr error_;
  std::function<void()> forget_;  // removes a family member from its table
  const void* key_ = nullptr;     // the declaration of a plain cell
};

template <class T>
class Element : public ElementBase {
 public:
  using ElementBase::ElementBase;
  // The current value, fresh; a failed build rethrows.
  const T& value() {
    ensureFresh();
    rethrowIfFailed();
    return current();
  }
  const std::optional<T>& prev() const { return prev_; }

 protected:
  virtual const T& current() const = 0;
  std::optional<T> prev_;
};

// Handed to build steps and derived functions: watches and reads cells.
class Ref {
 public:
  Ref(Container& c, ElementBase* self) : c_(c), self_(self) {}
  Container& container() const { return c_; }
  template <class C>
  auto watch(const C& cell) -> typename C::Value;
  template <class C>
  auto read(const C& cell) -> typename C::Value;
  template <class C>
  auto notifier(const C& cell) -> std::shared_ptr<typename C::NotifierType>;
  void onDispose(std::function<void()> hook) {
    if (self_) self_->onDispose(std::move(hook));
  }
  ElementBase* self() const { return self_; }

 private:
  Container& c_;
  ElementBase* self_;
};

// ---- notifier cells ----------------------------------------------------------

// An element whose value is assigned (notifier, stream and future cells).
template <class T>
class ValueElement : public Element<T> {
 public:
  using Element<T>::Element;
  void announceWith(std::optional<T> old) {
    this->prev_ = std::move(old);
    this->error_ = nullptr;
    // A listener that lets go of this element while told can end it: the
    // work it closes disposes of elements nobody watches any more.
    const QPointer<ElementBase> alive(this);
    this->announce();
    if (alive) this->prev_.reset();
  }
};

class NotifierBase {
 public:
  virtual ~NotifierBase() = default;
  // False once the cell instance is gone; late results are then dropped.
  bool mounted() const { return !element_.isNull() && !element_->disposed(); }
  const QString& cellText() const { return text_; }

 protected:
  void droppedLate(const char* what) const;
  // The container of the instance; valid while mounted.
  Container& container() const { return element_->container(); }
  QPointer<ElementBase> element_;
  QString text_;

 private:
  template <class N>
  friend class NotifierElement;
};

// The owner of a notifier cell's value and the operations that replace it.
// The value lives here, so a notifier that outlives its instance (a task
// resuming late holds it by shared_ptr) reads its last value and drops
// writes, never touching freed state.
template <class T>
class Notifier : public NotifierBase {
 public:
  using Value = T;

  // The first value, unless a seed replaces it; may read cells.
  virtual T build(Ref& ref) = 0;

  const T& state() const {
    if (!mounted()) droppedLate("read");
    if (!value_) throw AppError(QStringLiteral("UNMOUNTED"), QStringLiteral("unmounted: ") + cellText());
    return *value_;
  }
  // Stores the value; tells the listeners only when it differs by the value's
  // equality. Dropped when the instance is gone.
  void setState(T next) {
    if (!mounted()) {
      droppedLate("write");
      return;
    }
    const bool changed = !value_ || !Equality<T>::same(*value_, next);
    std::optional<T> old = std::exchange(value_, std::move(next));
    if (changed) static_cast<ValueElement<T>*>(element_.data())->announceWith(std::move(old));
  }
  // Changes the value where it is, for a change that would otherwise copy a
  // large value whole (one element of a long list moved). change returns
  // whether it changed anything; the listeners are then told without the
  // value before. Dropped when the instance is gone.
  template <class F>
  void changeInPlace(F&& change) {
    if (!mounted()) {
      droppedLate("write");
      return;
    }
    state();  // a value that was never built throws as a read would
    if (std::forward<F>(change)(*value_)) static_cast<ValueElement<T>*>(element_.data())->announceWith(std::nullopt);
  }
  // Applies the change and stores the result only when it differs by value.
  template <class F>
  void update(F&& change) {
    T next = std::forward<F>(change)(state());
    if (value_ && sameByValue(*value_, next)) return;
    setState(std::move(next));
  }

 private:
  template <class N>
  friend class NotifierElement;
  std::optional<T> value_;
};

template <class N>
class NotifierElement final : public ValueElement<typename N::Value> {
 public:
  using T = typename N::Value;
  NotifierElement(Container& c, QString text, Lifetime lt, std::shared_ptr<N> n, const std::function<T()>* seed)
      : ValueElement<T>(c, std::move(text), lt), notifier_(std::move(n)) {
    NotifierBase& base = *notifier_;
    base.element_ = this;
    base.text_ = this->text();
    Notifier<T>& typed = *notifier_;
    try {
      if (seed) {
        typed.value_ = (*seed)();
      } else {
        Ref ref(c, this);
        typed.value_ = typed.build(ref);
      }
    } catch (...) {
      this->error_ = std::current_exception();
    }
    this->version_ = 1;
  }
  const std::shared_ptr<N>& notifier() const { return notifier_; }

 protected:
  const T& current() const override {
    const Notifier<T>& typed = *notifier_;
    return *typed.value_;
  }
  void unmount() override { static_cast<NotifierBase&>(*notifier_).element_ = nullptr; }

 private:
  std::shared_ptr<N> notifier_;
};

template <class N>
class NotifierCell : public CellBase {
 public:
  using NotifierType = N;
  using Value = typename N::Value;
  using Factory = std::function<std::shared_ptr<N>()>;
  NotifierCell(QString name, Lifetime lifetime = Lifetime::keepAlive, Factory factory = {})
      : CellBase(std::move(name), lifetime), factory_(std::move(factory)) {}

  // Seeds the cell of a container with this value in place of its build step.
  Override overrideWith(std::function<Value()> seed) const { return Override{this, {}, std::move(seed)}; }
  Override overrideWithValue(Value v) const {
    return overrideWith([v = std::move(v)] { return v; });
  }

  Element<Value>& obtain(Container& c) const;
  ElementBase* find(const Container& c) const;
  std::shared_ptr<N> notifierIn(Container& c) const;
  QString text() const { return name(); }

 private:
  Factory factory_;
};

// ---- derived cells -------------------------------------------------------------

template <class T>
class DerivedElement final : public Element<T> {
 public:
  using Fn = std::function<T(Ref&)>;
  DerivedElement(Container& c, QString text, Lifetime lt, Fn fn) : Element<T>(c, std::move(text), lt), fn_(std::move(fn)) {
    run();
  }

 protected:
  const T& current() const override { return *value_; }
  void recompute() override { run(); }

 private:
  void run() {
    std::vector<typename ElementBase::Edge> old = std::move(this->deps_);
    this->deps_.clear();
    ++this->deps_epoch_;
    Ref ref(this->container_, this);
    std::optional<T> next;
    std::exception_ptr failure;
    try {
      next.emplace(fn_(ref));
    } catch (...) {
      failure = std::current_exception();
    }
    this->clearDeps(old);
    this->error_ = failure;
    if (failure) {
      this->version_ += 1;
      return;
    }
    if (value_ && Equality<T>::same(*value_, *next)) return;
    this->prev_ = std::exchange(value_, std::move(next));
    const bool first = !this->prev_ && this->version_ == 0;
    if (first) {
      this->version_ = 1;
      this->prev_.reset();
      return;
    }
    const QPointer<ElementBase> alive(this);
    this->announce();
    if (alive) this->prev_.reset();
  }

  Fn fn_;
  std::optional<T> value_;
};

template <class T>
class DerivedCell : public CellBase {
 public:
  using Value = T;
  using Fn = std::function<T(Ref&)>;
  DerivedCell(QString name, Lifetime lifetime, Fn fn) : CellBase(std::move(name), lifetime), fn_(std::move(fn)) {}
  Element<T>& obtain(Container& c) const;
  ElementBase* find(const Container& c) const;
  QString text() const { return name(); }

 private:
  Fn fn_;
};

// ---- stream and future cells ----------------------------------------------------

// Feeds a stream cell; a delivery after the instance is gone, or after it
// started again because something it watches changed, is dropped.
template <class T>
class StreamSink {
 public:
  explicit StreamSink(QPointer<ElementBase> e, std::shared_ptr<const quint64> run = nullptr)
      : e_(std::move(e)), run_(std::move(run)), mine_(run_ ? *run_ : 0) {}
  void data(T v) const { put(AsyncValue<T>::data(std::move(v))); }
  void error(const QString& text) const { put(AsyncValue<T>::failure(text)); }
  bool mounted() const { return e_ && !e_->disposed() && (!run_ || *run_ == mine_); }

 private:
  void put(AsyncValue<T> v) const;
  QPointer<ElementBase> e_;
  std::shared_ptr<const quint64> run_;  // the instance's current run
  quint64 mine_ = 0;
};

template <class T>
class AsyncElement final : public ValueElement<AsyncValue<T>> {
 public:
  using ValueElement<AsyncValue<T>>::ValueElement;
  void put(AsyncValue<T> next) {
    if (Equality<AsyncValue<T>>::same(value_, next)) return;
    std::optional<AsyncValue<T>> old = std::exchange(value_, std::move(next));
    this->announceWith(std::move(old));
  }
  std::shared_ptr<void> keep;  // the watch or task that feeds it
  using Start = std::function<std::shared_ptr<void>(Ref&, StreamSink<T>)>;
  // Starts the feed, and again (loading meanwhile) whenever a cell it
  // watched changed; what the runs before deliver is dropped.
  void begin(Start start) {
    start_ = std::move(start);
    run();
  }

 protected:
  const AsyncValue<T>& current() const override { return value_; }
  void unmount() override { keep.reset(); }
  void recompute() override {
    if (!start_) return;
    put(AsyncValue<T>::loading());
    run();
  }

 private:
  void run();

  AsyncValue<T> value_;
  Start start_;
  std::shared_ptr<quint64> run_ = std::make_shared<quint64>(0);
};

template <class T>
void AsyncElement<T>::run() {
  ++*run_;
  std::vector<typename ElementBase::Edge> old = std::move(this->deps_);
  this->deps_.clear();
  Ref ref(this->container_, this);
  keep.reset();
  try {
    keep = start_(ref, StreamSink<T>(QPointer<ElementBase>(this), run_));
  } catch (const std::exception& ex) {
    put(AsyncValue<T>::failure(QString::fromUtf8(ex.what())));
  }
  this->clearDeps(old);
}

template <class T>
void StreamSink<T>::put(AsyncValue<T> v) const {
  if (!mounted()) return;
  static_cast<AsyncElement<T>*>(e_.data())->put(std::move(v));
}

// A cell whose value is fed by a live source (a watched query): the build
// starts it and returns what keeps it running; disposal stops it.
template <class T>
class StreamCell : public CellBase {
 public:
  using Value = AsyncValue<T>;
  using Build = std::function<std::shared_ptr<void>(Ref&, StreamSink<T>)>;
  StreamCell(QString name, Lifetime lifetime, Build build) : CellBase(std::move(name), lifetime), build_(std::move(build)) {}
  Element<Value>& obtain(Container& c) const;
  ElementBase* find(const Container& c) const;
  QString text() const { return name(); }

 private:
  Build build_;
};

namespace detail {
template <class T>
QCoro::Task<void> runFuture(QCoro::Task<T> task, StreamSink<T> sink) {
  try {
    sink.data(co_await std::move(task));
  } catch (const std::exception& e) {
    sink.error(QString::fromUtf8(e.what()));
  }
}
}  // namespace detail

// A value computed once per instance by an asynchronous task.
template <class T>
class FutureCell : public CellBase {
 public:
  using Value = AsyncValue<T>;
  using Fn = std::function<QCoro::Task<T>(Ref&)>;
  FutureCell(QString name, Lifetime lifetime, Fn fn) : CellBase(std::move(name), lifetime), fn_(std::move(fn)) {}
  Element<Value>& obtain(Container& c) const;
  ElementBase* find(const Container& c) const;
  QString text() const { return name(); }

 private:
  Fn fn_;
};

// ---- families -------------------------------------------------------------------

// A family's members of one container, by argument.
class FamilyTableBase {
 public:
  virtual ~FamilyTableBase() = default;
};
template <class A>
class FamilyTable final : public FamilyTableBase {
 public:
  struct Hash {
    std::size_t operator()(const A& a) const { return argHash(a); }
  };
  struct Eq {
    bool operator()(const A& a, const A& b) const { return Equality<A>::same(a, b); }
  };
  std::unordered_map<A, ElementBase*, Hash, Eq> members;
};

template <class F>
class Member {
 public:
  using Value = typename F::Value;
  using Arg = typename F::Arg;
  using NotifierType = typename F::NotifierType;
  Member(const F& family, Arg arg) : family_(&family), arg_(std::move(arg)) {}
  Element<Value>& obtain(Container& c) const { return family_->obtainMember(c, arg_); }
  ElementBase* find(const Container& c) const { return family_->findMember(c, arg_); }
  std::shared_ptr<NotifierType> notifierIn(Container& c) const { return family_->notifierOf(c, arg_); }
  QString text() const { return memberText(family_->name(), arg_); }
  const Arg& arg() const { return arg_; }
  bool operator==(const Member& o) const { return family_ == o.family_ && Equality<Arg>::same(arg_, o.arg_); }
  std::size_t hash() const { return argHash(arg_); }
  Override overrideWithValue(Value v) const {
    const F* f = family_;
    Arg a = arg_;
    return Override{f, [a](const void* other) { return Equality<Arg>::same(a, *static_cast<const Arg*>(other)); },
                    std::function<Value()>([v = std::move(v)] { return v; })};
  }

 private:
  const F* family_;
  Arg arg_;
};

struct NoNotifier {};

// A family of notifier cells: each argument has its own notifier, made by the
// factory with the argument.
template <class A, class N>
class NotifierFamily : public CellBase {
 public:
  using Arg = A;
  using Value = typename N::Value;
  using NotifierType = N;
  using Factory = std::function<std::shared_ptr<N>(const A&)>;
  NotifierFamily(QString name, Lifetime lifetime, Factory factory) : CellBase(std::move(name), lifetime), factory_(std::move(factory)) {}
  Member<NotifierFamily> operator()(A arg) const { return Member<NotifierFamily>(*this, std::move(arg)); }

  Element<Value>& obtainMember(Container& c, const A& arg) const;
  ElementBase* findMember(const Container& c, const A& arg) const;
  std::shared_ptr<N> notifierOf(Container& c, const A& arg) const {
    return static_cast<NotifierElement<N>&>(obtainMember(c, arg)).notifier();
  }
  QString text() const { return name(); }

 private:
  Factory factory_;
};

namespace detail {
template <class A>
ElementBase* findMember(const Container& c, const CellBase& family, const A& arg);
}  // namespace detail

// What the families of derived, future and stream cells share.
template <class Self, class A, class V, class Fn>
class FamilyOf : public CellBase {
 public:
  using Arg = A;
  using Value = V;
  using NotifierType = NoNotifier;
  FamilyOf(QString name, Lifetime lifetime, Fn fn) : CellBase(std::move(name), lifetime), fn_(std::move(fn)) {}
  Member<Self> operator()(A arg) const { return Member<Self>(static_cast<const Self&>(*this), std::move(arg)); }
  ElementBase* findMember(const Container& c, const A& arg) const { return detail::findMember(c, *this, arg); }
  std::shared_ptr<NoNotifier> notifierOf(Container&, const A&) const { return nullptr; }
  QString text() const { return name(); }

 protected:
  Fn fn_;
};

// A family of derived cells.
template <class A, class T>
class DerivedFamily : public FamilyOf<DerivedFamily<A, T>, A, T, std::function<T(Ref&, const A&)>> {
 public:
  using DerivedFamily::FamilyOf::FamilyOf;
  Element<T>& obtainMember(Container& c, const A& arg) const;
};

// A family of future cells: one task per argument and instance.
template <class A, class T>
class FutureFamily
    : public FamilyOf<FutureFamily<A, T>, A, AsyncValue<T>, std::function<QCoro::Task<T>(Ref&, const A&)>> {
 public:
  using FutureFamily::FamilyOf::FamilyOf;
  Element<AsyncValue<T>>& obtainMember(Container& c, const A& arg) const;
};

// A family of stream cells.
template <class A, class T>
class StreamFamily : public FamilyOf<StreamFamily<A, T>, A, AsyncValue<T>,
                                     std::function<std::shared_ptr<void>(Ref&, const A&, StreamSink<T>)>> {
 public:
  using StreamFamily::FamilyOf::FamilyOf;
  Element<AsyncValue<T>>& obtainMember(Container& c, const A& arg) const;
};

// ---- selections --------------------------------------------------------------------

// A projection of a cell: its dependants and listeners are told only when the
// projected value changes.
template <class C, class F>
struct Selection {
  using Source = C;
  using Value = std::decay_t<std::invoke_result_t<const F&, const typename C::Value&>>;
  // Declarations are referred to, family members held.
  std::conditional_t<std::is_base_of_v<CellBase, C>, const C*, C> src;
  F fn;
  const C& cell() const {
    if constexpr (std::is_base_of_v<CellBase, C>)
      return *src;
    else
      return src;
  }
};
template <class C, class F>
Selection<C, F> select(const C& cell, F fn) {
  if constexpr (std::is_base_of_v<CellBase, C>)
    return Selection<C, F>{&cell, std::move(fn)};
  else
    return Selection<C, F>{cell, std::move(fn)};
}

template <class C>
struct IsSelection : std::false_type {};
template <class C, class F>
struct IsSelection<Selection<C, F>> : std::true_type {};

// ---- subscriptions ----------------------------------------------------------------------

// A live listener on a cell instance; ending it (destruction or reset) may
// dispose an auto-dispose instance.
class Subscription {
 public:
  Subscription() = default;
  Subscription(ElementBase* e, QMetaObject::Connection c);
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();
  bool active() const { return !e_.isNull() && !e_->disposed(); }
  ElementBase* element() const { return e_.data(); }

 private:
  QPointer<ElementBase> e_;
  QMetaObject::Connection c_;
};

// A listener that threw: logged, and the write goes on to the others.
void listenerFailed(const ElementBase* e, const std::exception& failure);

// ---- the container ---------------------------------------------------------------------------

class Container : public QObject {
  Q_OBJECT

 public:
  // A root container, seeded by the overrides (each names a different cell).
  explicit Container(std::vector<Override> overrides = {}, QObject* parent = nullptr);
  // A child scope: the overridden cells live here, every other cell is the parent's.
  Container(Container& parent, std::vector<Override> overrides);
  ~Container() override;

  template <class C>
  auto read(const C& cell) -> typename C::Value {
    if constexpr (IsSelection<C>::value) {
      return cell.fn(read(cell.cell()));
    } else {
      auto& e = cell.obtain(*this);
      typename C::Value v = e.value();
      idleCheck(&e);
      return v;
    }
  }
  template <class C>
  auto notifier(const C& cell) -> std::shared_ptr<typename C::NotifierType> {
    auto n = cell.notifierIn(*this);
    ElementBase* e = cell.find(*this);
    idleCheck(e);
    return n;
  }

  // Calls back with (previous, next) on every change; with fireImmediately
  // once at once with no previous value, and with none after a notifier's
  // change in place.
  template <class C, class Cb>
  Subscription listen(const C& cell, Cb callback, bool fireImmediately = false);

  // The instance exists (tests).
  template <class C>
  bool exists(const C& cell) const {
    return cell.find(*this) != nullptr;
  }
  // Listeners and dependency edges alive in this container (tests).
  int liveSubscriptions() const { return live_subscriptions_; }
  int instances() const { return static_cast<int>(all_.size()); }
  // Disposes the unwatched auto-dispose instances that reads left now
  // rather than at the end of the event-loop turn.
  void collect();
  Container* parentScope() const { return parent_; }

  // The value of a future or stream cell once it is there; throws its error.
  template <class C>
  auto await(const C& cell) -> QCoro::Task<std::decay_t<decltype(*std::declval<typename C::Value>().value)>>;

  // internals used by the declarations
  ElementBase* findPlain(const void* decl) const { return elements_.value(decl); }
  const Override* overrideFor(const void* decl, const void* arg) const;
  void adopt(const void* decl, ElementBase* e);
  template <class A>
  FamilyTable<A>& table(const void* family) {
    auto& t = families_[family];
    if (!t) t = std::make_unique<FamilyTable<A>>();
    return static_cast<FamilyTable<A>&>(*t);
  }
  template <class A>
  const FamilyTable<A>* tableIf(const void* family) const {
    auto it = families_.find(family);
    return it == families_.end() ? nullptr : static_cast<const FamilyTable<A>*>(it->second.get());
  }
  // Where a declaration's instances live: here when it is overridden here or
  // this is the root, else the parent's place.
  Container& placeFor(const void* decl);
  const Container& placeFor(const void* decl) const;

 private:
  friend class ElementBase;
  friend class Subscription;
  friend class Ref;
  Container& root() { return parent_ ? parent_->root() : *this; }
  void idleCheck(ElementBase* e);
  void beginWork() { ++root().busy_; }
  void endWork();
  void markStale(ElementBase* e);
  void wantDispose(ElementBase* e);
  void removeElement(ElementBase* e);

  Container* parent_ = nullptr;
  std::vector<Override> overrides_;
  QHash<const void*, ElementBase*> elements_;
  std::vector<ElementBase*> all_;
  bool flushing_ = false;
  std::unordered_map<const void*, std::unique_ptr<FamilyTableBase>> families_;
  std::vector<QPointer<ElementBase>> pending_flush_;
  std::vector<QPointer<ElementBase>> pending_dispose_;
  std::vector<QPointer<ElementBase>> idle_;
  bool idle_posted_ = false;
  bool destroying_ = false;
  int busy_ = 0;
  int live_subscriptions_ = 0;
};

// ---- template bodies ---------------------------------------------------------------------------

namespace detail {
// Creates or finds the instance of a plain declaration.
template <class E, class Make>
E& obtainPlain(Container& c, const CellBase& decl, Make make) {
  Container& place = c.placeFor(&decl);
  if (ElementBase* e = place.findPlain(&decl)) return static_cast<E&>(*e);
  E* e = make(place, place.overrideFor(&decl, nullptr));
  place.adopt(&decl, e);
  return *e;
}
template <class E, class A, class Make>
E& obtainMember(Container& c, const CellBase& family, const A& arg, Make make) {
  Container& place = c.placeFor(&family);
  auto& t = place.template table<A>(&family);
  if (auto it = t.members.find(arg); it != t.members.end()) return static_cast<E&>(*it->second);
  E* e = make(place, place.overrideFor(&family, &arg));
  t.members.emplace(arg, e);
  place.adopt(nullptr, e);
  auto* table = &t;
  e->setForget([table, arg] { table->members.erase(arg); });
  return *e;
}
template <class A>
ElementBase* findMember(const Container& c, const CellBase& family, const A& arg) {
  const auto* t = c.placeFor(&family).template tableIf<A>(&family);
  if (!t) return nullptr;
  auto it = t->members.find(arg);
  return it == t->members.end() ? nullptr : it->second;
}
template <class T>
const std::function<T()>* seedOf(const Override* o) {
  return o ? std::any_cast<std::function<T()>>(&o->seed) : nullptr;
}
template <class T, class Start>
AsyncElement<T>* makeAsync(Container& place, QString text, Lifetime lt, Start start) {
  auto* e = new AsyncElement<T>(place, std::move(text), lt);
  e->begin(std::move(start));
  return e;
}
template <class T>
std::shared_ptr<void> startFuture(QCoro::Task<T> task, StreamSink<T> sink) {
  auto driver = std::make_shared<QCoro::Task<void>>(runFuture<T>(std::move(task), sink));
  return driver;
}
}  // namespace detail

template <class N>
Element<typename N::Value>& NotifierCell<N>::obtain(Container& c) const {
  return detail::obtainPlain<NotifierElement<N>>(c, *this, [this](Container& place, const Override* o) {
    auto n = factory_ ? factory_() : std::make_shared<N>();
    return new NotifierElement<N>(place, name(), lifetime(), std::move(n), detail::seedOf<Value>(o));
  });
}
template <class N>
ElementBase* NotifierCell<N>::find(const Container& c) const {
  return c.placeFor(this).findPlain(this);
}
template <class N>
std::shared_ptr<N> NotifierCell<N>::notifierIn(Container& c) const {
  return static_cast<NotifierElement<N>&>(obtain(c)).notifier();
}

template <class T>
Element<T>& DerivedCell<T>::obtain(Container& c) const {
  return detail::obtainPlain<DerivedElement<T>>(c, *this, [this](Container& place, const Override*) {
    return new DerivedElement<T>(place, name(), lifetime(), fn_);
  });
}
template <class T>
ElementBase* DerivedCell<T>::find(const Container& c) const {
  return c.placeFor(this).findPlain(this);
}

template <class T>
Element<AsyncValue<T>>& StreamCell<T>::obtain(Container& c) const {
  return detail::obtainPlain<AsyncElement<T>>(c, *this, [this](Container& place, const Override*) {
    return detail::makeAsync<T>(place, name(), lifetime(), build_);
  });
}
template <class T>
ElementBase* StreamCell<T>::find(const Container& c) const {
  return c.placeFor(this).findPlain(this);
}

template <class T>
Element<AsyncValue<T>>& FutureCell<T>::obtain(Container& c) const {
  return detail::obtainPlain<AsyncElement<T>>(c, *this, [this](Container& place, const Override*) {
    auto fn = fn_;
    return detail::makeAsync<T>(place, name(), lifetime(),
                                [fn](Ref& ref, StreamSink<T> sink) { return detail::startFuture<T>(fn(ref), sink); });
  });
}
template <class T>
ElementBase* FutureCell<T>::find(const Container& c) const {
  return c.placeFor(this).findPlain(this);
}

template <class A, class N>
Element<typename N::Value>& NotifierFamily<A, N>::obtainMember(Container& c, const A& arg) const {
  return detail::obtainMember<NotifierElement<N>>(c, *this, arg, [this, &arg](Container& place, const Override* o) {
    return new NotifierElement<N>(place, memberText(name(), arg), lifetime(), factory_(arg), detail::seedOf<Value>(o));
  });
}
template <class A, class N>
ElementBase* NotifierFamily<A, N>::findMember(const Container& c, const A& arg) const {
  return detail::findMember(c, *this, arg);
}
template <class A, class T>
Element<T>& DerivedFamily<A, T>::obtainMember(Container& c, const A& arg) const {
  return detail::obtainMember<DerivedElement<T>>(c, *this, arg, [this, &arg](Container& place, const Override*) {
    auto fn = this->fn_;
    return new DerivedElement<T>(place, memberText(this->name(), arg), this->lifetime(), [fn, arg](Ref& r) { return fn(r, arg); });
  });
}
template <class A, class T>
Element<AsyncValue<T>>& FutureFamily<A, T>::obtainMember(Container& c, const A& arg) const {
  return detail::obtainMember<AsyncElement<T>>(c, *this, arg, [this, &arg](Container& place, const Override*) {
    auto fn = this->fn_;
    return detail::makeAsync<T>(place, memberText(this->name(), arg), this->lifetime(), [fn, arg](Ref& ref, StreamSink<T> sink) {
      return detail::startFuture<T>(fn(ref, arg), sink);
    });
  });
}
template <class A, class T>
Element<AsyncValue<T>>& StreamFamily<A, T>::obtainMember(Container& c, const A& arg) const {
  return detail::obtainMember<AsyncElement<T>>(c, *this, arg, [this, &arg](Container& place, const Override*) {
    auto build = this->fn_;
    return detail::makeAsync<T>(place, memberText(this->name(), arg), this->lifetime(),
                                [build, arg](Ref& ref, StreamSink<T> sink) { return build(ref, arg, sink); });
  });
}

template <class C>
auto Ref::watch(const C& cell) -> typename C::Value {
  if constexpr (IsSelection<C>::value) {
    using S = typename C::Source;
    auto& e = cell.cell().obtain(c_);
    const auto& full = e.value();
    using P = typename C::Value;
    auto cache = std::make_shared<P>(cell.fn(full));
    if (self_) {
      auto* ep = &e;
      auto fn = cell.fn;
      self_->deps_.push_back({ep, ep->version(), [ep, fn, cache] {
                                try {
                                  return Equality<P>::same(*cache, fn(ep->value()));
                                } catch (...) {
                                  return false;
                                }
                              }});
      e.dependents_.push_back(self_);
      ++e.container().live_subscriptions_;
    }
    (void)sizeof(S*);
    return *cache;
  } else {
    auto& e = cell.obtain(c_);
    typename C::Value v = e.value();
    if (self_) {
      self_->deps_.push_back({&e, e.version(), {}});
      e.dependents_.push_back(self_);
      ++e.container().live_subscriptions_;
    }
    return v;
  }
}
template <class C>
auto Ref::read(const C& cell) -> typename C::Value {
  return c_.read(cell);
}
template <class C>
auto Ref::notifier(const C& cell) -> std::shared_ptr<typename C::NotifierType> {
  return c_.notifier(cell);
}

template <class C, class Cb>
Subscription Container::listen(const C& cell, Cb callback, bool fireImmediately) {
  if constexpr (IsSelection<C>::value) {
    using P = typename C::Value;
    auto& e = cell.cell().obtain(*this);
    auto* ep = &e;
    auto last = std::make_shared<P>(cell.fn(e.value()));
    auto fn = cell.fn;
    auto conn = QObject::connect(ep, &ElementBase::changed, ep, [ep, fn, last, callback]() mutable {
      try {
        P next = fn(ep->value());
        if (Equality<P>::same(*last, next)) return;
        std::optional<P> prev = std::exchange(*last, next);
        callback(prev, next);
      } catch (const std::exception& e) {
        listenerFailed(ep, e);
      }
    });
    Subscription s(ep, conn);
    if (fireImmediately) callback(std::optional<P>(), *last);
    return s;
  } else {
    using V = typename C::Value;
    auto& e = cell.obtain(*this);
    auto* ep = &e;
    auto conn = QObject::connect(ep, &ElementBase::changed, ep, [ep, callback]() mutable {
      try {
        callback(ep->prev(), ep->value());
      } catch (const std::exception& e) {
        listenerFailed(ep, e);
      }
    });
    Subscription s(ep, conn);
    if (fireImmediately) callback(std::optional<V>(), e.value());
    return s;
  }
}

template <class C>
auto Container::await(const C& cell) -> QCoro::Task<std::decay_t<decltype(*std::declval<typename C::Value>().value)>> {
  using T = std::decay_t<decltype(*std::declval<typename C::Value>().value)>;
  auto state = std::make_shared<std::pair<std::optional<typename C::Value>, std::coroutine_handle<>>>();
  Subscription keep = listen(cell, [state](const auto&, const typename C::Value& next) {
    if (next.isLoading()) return;
    state->first = next;
    if (auto h = std::exchange(state->second, nullptr)) h.resume();
  });
  {
    typename C::Value now = read(cell);
    if (!now.isLoading()) state->first = now;
  }
  struct Wait {
    std::shared_ptr<std::pair<std::optional<typename C::Value>, std::coroutine_handle<>>> s;
    bool await_ready() const noexcept { return s->first.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { s->second = h; }
    void await_resume() const noexcept {}
  };
  // Named: g++ 12 destroys a braced temporary in a co_await twice.
  Wait wait{state};
  co_await wait;
  typename C::Value got = *state->first;
  if (got.hasError()) throw AppError(QStringLiteral("CELL_ERROR"), got.error);
  co_return T(*got.value);
}

}  // namespace kalvento::cells
