/*
 * Turns a locale setting into a loaded message table and gives QML callable message functions. The
 * setter resolves and loads; the event that a load raises comes back as the signal that makes
 * bindings read again. Function objects are built on first use by one JS factory and kept by id,
 * so they need an engine around this object.
 */
#include "l10n/localizations_qml.h"

#include <QJSEngine>
#include <cmath>

#include "l10n/intl.h"
#include "l10n/localizations.h"

namespace kalvento {

QmlLocalizations::QmlLocalizations(QObject* parent) : QObject(parent) {
  connect(&LocaleEvents::instance(), &LocaleEvents::loaded, this, &QmlLocalizations::changed);
}

void QmlLocalizations::setLocale(const QString& locale) {
  const bool differs = locale != locale_;
  locale_ = locale;
  const auto set = Utils::getLocaleForString(locale.isEmpty() ? std::nullopt : std::optional(locale));
  const LocaleParts resolved = resolveLocale(set ? QList<LocaleParts>{*set} : systemLocales());
  const AppLocalizationDelegate delegate;
  // Only a change of the resolved locale loads again.
  if (resolved != loaded_ && delegate.isSupported(resolved)) {
    // Recorded before the load, so that a binding which reacts to it by setting the same locale
    // finds nothing left to load.
    loaded_ = resolved;
    delegate.load(resolved);
  }
  if (differs) emit localeChanged();
}

QString QmlLocalizations::currentLocale() const { return l10n::currentLocaleName(); }

QString QmlLocalizations::call(int id, const QVariantList& args) const {
  return id == -1 ? l10n::lookupKey(textArg(args, 0)) : QString();
}

QJSValue QmlLocalizations::function(int id) const {
  if (auto it = functions_.constFind(id); it != functions_.constEnd()) return *it;
  QJSEngine* engine = qjsEngine(this);
  if (!engine) return QJSValue();
  if (maker_.isUndefined()) {
    maker_ = engine->evaluate(QStringLiteral(
        "(function (o, id) { return function () { return o.call(id, Array.prototype.slice.call(arguments)); }; })"));
  }
  // Fixes o to this object and id to the number: a QML call with ("a", 2) arrives as call(id,
  // ["a", 2]).
  QJSValue f = maker_.call({engine->newQObject(const_cast<QmlLocalizations*>(this)), id});
  functions_.insert(id, f);
  return f;
}

QString QmlLocalizations::textArg(const QVariantList& args, int i) {
  return i < args.size() ? args[i].toString() : QString();
}

qint64 QmlLocalizations::numberArg(const QVariantList& args, int i) {
  if (i >= args.size()) return 0;
  const double d = args[i].toDouble();
  return std::isfinite(d) ? static_cast<qint64>(d) : 0;
}

}  // namespace kalvento
