#pragma once

// Loading a locale, the link to the interface (the supported locales, their
// resolution and AppLocalizationDelegate) and the texts the rest of the app
// reads through the catalogue.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "app_localizations.h"
#include "common/utils.h"
#include "models/enums.h"

class QQmlEngine;

namespace kalvento {

namespace l10n {
QString lookupKey(const QString& name);
// Every text of the current locale's catalogue, with no arguments given.
QStringList currentTexts();
}

// Tells QML and other observers that a load has changed the current locale.
class LocaleEvents : public QObject {
  Q_OBJECT
 public:
  static LocaleEvents& instance();
 signals:
  void loaded();
};

// The object the interface asks whether it supports a locale and to load it.
class AppLocalizationDelegate {
 public:
  // True for a locale whose language is that of a supported locale: en, ja,
  // ru, zh; script and country are not compared.
  bool isSupported(const LocaleParts& locale) const;
  AppLocalizations load(const LocaleParts& locale) const { return AppLocalizations::load(locale); }
  bool shouldReload(const AppLocalizationDelegate&) const { return false; }

  // Declares the delegate at the root of an engine's interface tree: from
  // then on AppLocalizations::of finds it there, and QML imports
  // Kalvento.L10n for the L10n singleton.
  static void install(QQmlEngine* engine);
};

// en, ja, ru and zh_CN, in this order.
const QList<LocaleParts>& supportedLocales();
// The supported locale for a list of preferred ones: for each in turn an
// exact match, then language and script, then language and country, then
// language alone; English when none matches.
LocaleParts resolveLocale(const QList<LocaleParts>& preferred,
                          const QList<LocaleParts>& supported = supportedLocales());
// A language tag as the system gives it ("zh-Hant-TW", "en_US"); none for an
// empty tag.
std::optional<LocaleParts> parseLocaleTag(const QString& tag);
// The system's preferred locales, most preferred first.
QList<LocaleParts> systemLocales();
// The locale the start-up loads: the setting's, else the system's first.
LocaleParts startupLocale(const QString& setting);

// A name that is its own key (a page label, an outbound mode): its text in
// the current table, else the name itself.
inline QString labelText(const QString& name) { return l10n::lookupKey(name); }
QString labelText(PageLabel label);
QString labelText(Mode mode);

}  // namespace kalvento
