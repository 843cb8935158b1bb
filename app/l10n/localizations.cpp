/*
 * Connects the message tables to the interface: it chooses a locale, loads it and tells observers.
 * At start-up a setting or the system's language list yields a locale, resolveLocale can match
 * preferences to the supported ones, and load makes the result current for the whole process.
 * AppLocalizations objects hold no data, so an existing one reads the new texts after a load.
 * Installing the delegate marks an engine, and of and maybeOf check that mark.
 */
#include "l10n/localizations.h"

#include <QLocale>
#include <QQmlEngine>
#include <stdexcept>

#include "l10n/intl.h"
#include "l10n_qml.h"

namespace kalvento {

namespace {
// Set on an engine whose root declared the delegate.
constexpr char kLocalizationsInstalled[] = "kalventoLocalizations";

// Treats a missing code and an empty one as equal.
bool sameCode(const std::optional<QString>& a, const std::optional<QString>& b) {
  return a.value_or(QString()) == b.value_or(QString());
}
}  // namespace

LocaleEvents& LocaleEvents::instance() {
  static LocaleEvents events;
  return events;
}

AppLocalizations AppLocalizations::load(const LocaleParts& locale) {
  QString name;
  // A country that is present but empty reduces the name to the language and drops the script as
  // well. An absent country is merely skipped, so zh with Hans gives "zh_Hans".
  if (locale.country && locale.country->isEmpty()) {
    name = locale.language;
  } else {
    QStringList parts{locale.language};
    if (locale.script) parts.append(*locale.script);
    if (locale.country) parts.append(*locale.country);
    name = parts.join(u'_');
  }
  const QString canonical = l10n::canonicalizedLocale(name);
  l10n::initializeMessages(canonical);
  l10n::setCurrentLocaleName(canonical);
  // Emitted last, so that observers reading texts in their handlers already get the new locale. A
  // name that no table serves still becomes current.
  emit LocaleEvents::instance().loaded();
  return AppLocalizations();
}

std::optional<AppLocalizations> AppLocalizations::maybeOf(const QObject* place) {
  const QQmlEngine* engine = place ? qmlEngine(place) : nullptr;
  // The place may be the engine itself rather than an object inside one. A null place fails both
  // attempts and gives none.
  if (!engine) engine = qobject_cast<const QQmlEngine*>(place);
  if (engine && engine->property(kLocalizationsInstalled).toBool()) return AppLocalizations();
  return std::nullopt;
}

AppLocalizations AppLocalizations::of(const QObject* place) {
  if (auto l = maybeOf(place)) return *l;
  throw std::logic_error("AppLocalizations::of: no AppLocalizationDelegate above this item");
}

// Instances carry no state, so the one read first is every later locale's
// too; before the first load it gives the English defaults.
AppLocalizations currentAppLocalizations() { return AppLocalizations(); }

bool AppLocalizationDelegate::isSupported(const LocaleParts& locale) const {
  for (const LocaleParts& s : supportedLocales()) {
    if (s.language == locale.language) return true;
  }
  return false;
}

void AppLocalizationDelegate::install(QQmlEngine* engine) {
  // The QML type is registered once per process through the static, while the property below is
  // set on each engine.
  static const int registered = qmlRegisterSingletonType<L10n>(
      "Kalvento.L10n", 1, 0, "L10n", [](QQmlEngine* e, QJSEngine*) -> QObject* { return new L10n(e); });
  (void)registered;
  engine->setProperty(kLocalizationsInstalled, true);
}

const QList<LocaleParts>& supportedLocales() {
  static const QList<LocaleParts> locales{
      {QStringLiteral("en"), std::nullopt, std::nullopt},
      {QStringLiteral("ja"), std::nullopt, std::nullopt},
      {QStringLiteral("ru"), std::nullopt, std::nullopt},
      {QStringLiteral("zh"), std::nullopt, QStringLiteral("CN")},
  };
  return locales;
}

LocaleParts resolveLocale(const QList<LocaleParts>& preferred, const QList<LocaleParts>& supported) {
  const auto find = [&](auto match) -> const LocaleParts* {
    for (const LocaleParts& s : supported) {
      if (match(s)) return &s;
    }
    return nullptr;
  };
  // A preferred locale goes through all four levels before the next is considered: with zh_TW
  // ahead of en, the language match picks zh_CN although en would match exactly.
  for (const LocaleParts& p : preferred) {
    const auto exact = [&](const LocaleParts& s) {
      return s.language == p.language && sameCode(s.script, p.script) && sameCode(s.country, p.country);
    };
    const auto script = [&](const LocaleParts& s) {
      // The presence test matters because two absent scripts compare equal and would turn this
      // into a plain language match. The country test below works the same way.
      return p.script && s.language == p.language && s.script == p.script;
    };
    const auto country = [&](const LocaleParts& s) {
      return p.country && s.language == p.language && s.country == p.country;
    };
    const auto language = [&](const LocaleParts& s) { return s.language == p.language; };
    if (const LocaleParts* s = find(exact)) return *s;
    if (const LocaleParts* s = find(script)) return *s;
    if (const LocaleParts* s = find(country)) return *s;
    if (const LocaleParts* s = find(language)) return *s;
  }
  return supported.isEmpty() ? LocaleParts{QStringLiteral("en"), std::nullopt, std::nullopt} : supported.first();
}

std::optional<LocaleParts> parseLocaleTag(const QString& tag) {
  QString t = tag;
  t.replace(u'-', u'_');
  const QStringList parts = t.split(u'_', Qt::SkipEmptyParts);
  if (parts.isEmpty()) return std::nullopt;
  LocaleParts out{parts[0], std::nullopt, std::nullopt};
  for (qsizetype i = 1; i < parts.size() && i < 3; ++i) {
    // A four-character part counts as a script only directly after the language: "zh-Hant-TW"
    // gives script Hant and country TW, "en_US" just a country. Parts after the third are ignored.
    if (parts[i].size() == 4 && i == 1)
      out.script = parts[i];
    else
      out.country = parts[i];
  }
  return out;
}

QList<LocaleParts> systemLocales() {
  QList<LocaleParts> out;
  for (const QString& tag : QLocale::system().uiLanguages()) {
    if (auto l = parseLocaleTag(tag)) out.append(*l);
  }
  return out;
}

LocaleParts startupLocale(const QString& setting) {
  // An empty setting is passed on as no setting. If no locale comes back, the system's first is
  // used, or en with US when the system lists none.
  if (auto l = Utils::getLocaleForString(setting.isEmpty() ? std::nullopt : std::optional(setting))) return *l;
  const QList<LocaleParts> system = systemLocales();
  return system.isEmpty() ? LocaleParts{QStringLiteral("en"), std::nullopt, QStringLiteral("US")} : system.first();
}

QString labelText(PageLabel label) { return l10n::lookupKey(name(label)); }
QString labelText(Mode mode) { return l10n::lookupKey(name(mode)); }

}  // namespace kalvento
