#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <type_traits>

#include "state/cells.h"

namespace kalvento::cells {

// A cell value as QML sees it: texts, numbers and flags as themselves, an
// enumeration by its name, an absent value as undefined, anything else as a
// QVariant of its own type.
struct ToVariant {
  template <class T>
  QVariant operator()(const T& v) const {
    if constexpr (std::is_enum_v<T>)
      return QVariant(name(v));
    else if constexpr (std::is_same_v<T, QString> || std::is_arithmetic_v<T>)
      return QVariant::fromValue(v);
    else
      return QVariant::fromValue(v);
  }
  template <class T>
  QVariant operator()(const std::optional<T>& v) const {
    return v ? (*this)(*v) : QVariant();
  }
};

// One use of a cell by QML: `value` and its change signal, over one
// subscription of its own; destroying the adapter ends it, which disposes an
// auto-dispose cell nobody else watches. View-models hold these; the cells
// stay C++.
class CellAdapter : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)

 public:
  template <class C, class Conv = ToVariant>
  static CellAdapter* make(Container& container, const C& cell, QObject* parent = nullptr, Conv conv = {}) {
    auto* a = new CellAdapter(parent);
    a->sub_ = container.listen(cell, [a](const auto&, const auto&) { a->changedNow(); });
    if constexpr (IsSelection<C>::value) {
      a->read_ = [&container, cell, conv] { return QVariant(conv(container.read(cell))); };
    } else {
      auto* e = static_cast<Element<typename C::Value>*>(a->sub_.element());
      a->read_ = [e, conv] { return QVariant(conv(e->value())); };
    }
    return a;
  }

  QVariant value() const;
  bool active() const { return sub_.active(); }

 signals:
  void valueChanged();

 private:
  explicit CellAdapter(QObject* parent) : QObject(parent) {}
  void changedNow() {
    fresh_ = false;
    emit valueChanged();
  }

  Subscription sub_;
  std::function<QVariant()> read_;
  mutable QVariant cache_;
  mutable bool fresh_ = false;
};

}  // namespace kalvento::cells
