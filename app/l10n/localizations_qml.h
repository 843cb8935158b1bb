#pragma once

#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "common/utils.h"

namespace kalvento {

// What the L10n singleton has besides its messages: the interface locale and
// the one change signal. `locale` is the setting's locale text ("" for none,
// then the system's preferred locales count); setting it resolves it against
// the supported locales and loads the result. Every load anywhere in the
// process signals `changed`, and each binding that reads a message
// re-evaluates in place.
class QmlLocalizations : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY localeChanged)
  Q_PROPERTY(QString currentLocale READ currentLocale NOTIFY changed)
  Q_PROPERTY(QJSValue label READ label NOTIFY changed)

 public:
  explicit QmlLocalizations(QObject* parent = nullptr);

  QString locale() const { return locale_; }
  void setLocale(const QString& locale);
  QString currentLocale() const;
  // label(name): a page label or outbound mode by its own name.
  QJSValue label() const { return function(-1); }

  // The message with id over arguments from QML; -1 is the bare-key lookup.
  Q_INVOKABLE virtual QString call(int id, const QVariantList& args) const;

 signals:
  void changed();
  void localeChanged();

 protected:
  // A JS function that calls `call` with its id, made once per engine.
  QJSValue function(int id) const;
  static QString textArg(const QVariantList& args, int i);
  static qint64 numberArg(const QVariantList& args, int i);

 private:
  QString locale_;
  std::optional<LocaleParts> loaded_;
  mutable QJSValue maker_;
  mutable QHash<int, QJSValue> functions_;
};

}  // namespace kalvento
