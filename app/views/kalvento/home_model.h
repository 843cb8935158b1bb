#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "models/state.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

// The rail's entries: of the navigation entries, those of the five primary
// pages, in the primary order.
QList<NavigationItem> kalventoPrimaryNavigationItems(const QList<NavigationItem>& items);
// The rail entry to highlight: the current page when it is primary, else
// settings; 0 when that page has no entry.
int kalventoPrimaryNavigationIndex(PageLabel current, const QList<NavigationItem>& items);

// The home screen's navigation: the current items for the window width,
// the rail's entries and highlight, the page shown, the rail's width.
class KalventoHomeModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Each {label, icon, keep, text}.
  Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)
  Q_PROPERTY(int itemCount READ itemCount NOTIFY itemsChanged)
  Q_PROPERTY(QVariantList railItems READ railItems NOTIFY itemsChanged)
  Q_PROPERTY(QString currentLabel READ currentLabel NOTIFY changed)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
  Q_PROPERTY(int railIndex READ railIndex NOTIFY changed)
  Q_PROPERTY(bool mobile READ mobile NOTIFY changed)
  Q_PROPERTY(bool animateToPage READ animateToPage NOTIFY changed)

 public:
  explicit KalventoHomeModel(QObject* parent = nullptr);

  QVariantList items() const;
  int itemCount() const { return static_cast<int>(state().navigationItems.size()); }
  QVariantList railItems() const;
  QString currentLabel() const;
  int currentIndex() const { return static_cast<int>(state().currentIndex); }
  int railIndex() const;
  bool mobile() const;
  bool animateToPage() const;
  // The first item with a label, -1 when there is none.
  Q_INVOKABLE int indexOfLabel(const QString& label) const;

  Q_INVOKABLE void setPage(const QString& label);
  Q_INVOKABLE void setViewSize(double width, double height);
  // The width the pages got; the rail's is the rest of the view.
  Q_INVOKABLE void setPagesWidth(double width);

 signals:
  void changed();
  void itemsChanged();

 private:
  const NavigationState& state() const { return state_; }
  KalventoServiceContext context_;
  // What the last tell carried: a getter that read the cell could refresh it
  // and tell this model again from inside a QML binding that is reading it.
  NavigationState state_;
  cells::Subscription watch_, settings_watch_;
};

}  // namespace kalvento
