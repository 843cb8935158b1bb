/*
 * Pins down the localization layer from locale names through resolution and loading to the texts
 * in QML and the tray. Name handling and matching are checked in plain tests; a test that loads a
 * locale uses the Localizations fixture, because a load changes state shared by the whole process.
 * An AppLocalizations value is tied to no locale, so tests take one and see its texts change with
 * later loads. Where a table is missing the accessors fall back to English, so lookup and the
 * registry functions tell a found text from a default.
 */
#include "l10n/localizations.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "common/formatting.h"
#include "common/tray_model.h"
#include "l10n/intl.h"

namespace kalvento {

// GoogleTest finds this through argument-dependent lookup, so it must stand in the namespace of
// LocaleParts and not in the unnamed one below. An absent part prints as a dash: zh with only the
// country CN reads zh_-_CN.
void PrintTo(const LocaleParts& l, std::ostream* os) {
  *os << l.language.toStdString() << "_" << l.script.value_or("-").toStdString() << "_"
      << l.country.value_or("-").toStdString();
}

namespace {

using l10n::canonicalizedLocale;
using l10n::shortLocale;

LocaleParts locale(const char* language, std::optional<QString> script = std::nullopt,
                   std::optional<QString> country = std::nullopt) {
  return {QString::fromLatin1(language), std::move(script), std::move(country)};
}
LocaleParts zhCN() { return locale("zh", std::nullopt, QStringLiteral("CN")); }

// The registry, the current locale and the cache are process-wide: each
// test starts from the state of a fresh process.
class Localizations : public ::testing::Test {
 protected:
  // Reset on both sides: before, so that the test ignores what ran earlier, and after, so that a
  // plain TEST running next does not inherit its locale.
  void SetUp() override { l10n::resetForTesting(); }
  void TearDown() override { l10n::resetForTesting(); }
};

TEST(LocaleNames, CanonicalAndShortForms) {
  struct Case {
    const char* name;
    const char* canonical;
    const char* shortForm;
  };
  // The canonical form turns a hyphen into an underscore and raises the region, but leaves the
  // case of the language: EN-us gives EN_US. The short form lowers it to en. Without a region, Deu
  // becomes deu while the longer english stays whole, and invalid shortens to in.
  const Case cases[] = {
      {"C", "en_ISO", "C"},          {"en", "en", "en"},
      {"en_US", "en_US", "en"},      {"zh-cn", "zh_CN", "zh"},
      {"zh_Hans_CN", "zh_Hans_CN", "zh"}, {"fil-ph", "fil_PH", "fil"},
      {"EN-us", "EN_US", "en"},      {"invalid", "invalid", "in"},
      {"x", "x", "x"},               {"english", "english", "english"},
      {"Deu", "Deu", "deu"},         {"zh_Hant", "zh_Hant", "zh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalizedLocale(QString::fromLatin1(c.name)), QString::fromLatin1(c.canonical)) << c.name;
    EXPECT_EQ(shortLocale(QString::fromLatin1(c.name)), QString::fromLatin1(c.shortForm)) << c.name;
  }
}

TEST(LocaleNames, VerificationTriesTheFormsInOrderThenTheSwapsAndFallback) {
  const auto in = [](std::set<QString> names) {
    return [names](const QString& n) { return names.count(n) > 0; };
  };
  EXPECT_EQ(l10n::verifiedLocale("en_US", in({"en_US", "en"})), "en_US");
  EXPECT_EQ(l10n::verifiedLocale("zh-cn", in({"zh_CN", "zh"})), "zh_CN");
  EXPECT_EQ(l10n::verifiedLocale("ru_RU", in({"ru"})), "ru");
  EXPECT_EQ(l10n::verifiedLocale("iw", in({"he"})), "he");
  EXPECT_EQ(l10n::verifiedLocale("he_IL", in({"iw"})), "iw");  // the short form swapped
  EXPECT_EQ(l10n::verifiedLocale("nb", in({"no"})), "no");
  EXPECT_EQ(l10n::verifiedLocale("tl", in({"fil"})), "fil");
  EXPECT_EQ(l10n::verifiedLocale("de_DE", in({"en", "fallback"})), "fallback");
  // An existing en is no implicit fallback; only the name fallback is. The next line shows the
  // same for Chinese: zh_TW shortens to zh, which is not in the set, and zh_CN is not considered,
  // so a locale has to be resolved before it is loaded.
  EXPECT_EQ(l10n::verifiedLocale("de_DE", in({"en"})), std::nullopt);
  EXPECT_EQ(l10n::verifiedLocale("zh_TW", in({"en", "ja", "ru", "zh_CN"})), std::nullopt);
}

TEST_F(Localizations, BeforeAnyLoadEveryTextIsTheEnglishDefault) {
  // Reading the accessor before the first load is no error: English.
  const AppLocalizations l = currentAppLocalizations();
  EXPECT_EQ(l.add(), "Add");
  EXPECT_EQ(l.proxies(), "Nodes");
  EXPECT_EQ(l.portTip("Mixed Port"), "Mixed Port must be between 1024 and 49151");
  EXPECT_EQ(l.minutesAgo(1), "1 minute ago");
  EXPECT_FALSE(l10n::hasRegistry());
  EXPECT_EQ(l10n::currentLocaleName(), "en_US");
}

TEST_F(Localizations, SystemEnUsRegistersEnglishUnderItsShortForm) {
  const AppLocalizations l = AppLocalizations::load(locale("en", {}, QStringLiteral("US")));
  EXPECT_EQ(l10n::currentLocaleName(), "en_US");
  EXPECT_EQ(l10n::registeredNames(), QStringList{"en"});
  // The text comes from the English table, found through "en".
  EXPECT_EQ(l10n::lookup(l10n::MessageId::selectAll), "Select all");
  EXPECT_EQ(l.dashboard(), "Home");
  EXPECT_EQ(l.doYouWantToPass(), "Do you want to pass");
}

TEST_F(Localizations, ChineseOfAnyRegionRegistersNothingUntilResolvedToSimplifiedChinese) {
  for (const LocaleParts& system : {locale("zh", {}, QStringLiteral("TW")),
                                    locale("zh", QStringLiteral("Hant"), QStringLiteral("TW")),
                                    locale("zh", {}, QStringLiteral("HK"))}) {
    // Each pass ends with the Chinese table registered, so without this the hasRegistry check
    // would fail from the second locale on.
    l10n::resetForTesting();
    // Loaded unresolved: neither the full name, such as zh_TW, nor the short zh names a table, so
    // nothing is registered and English shows.
    const AppLocalizations l = AppLocalizations::load(system);
    EXPECT_FALSE(l10n::hasRegistry());
    EXPECT_EQ(l.settings(), "Settings");
    const LocaleParts resolved = resolveLocale({system});
    EXPECT_EQ(resolved, zhCN());
    const AppLocalizationDelegate delegate;
    ASSERT_TRUE(delegate.isSupported(system));
    delegate.load(resolved);
    EXPECT_EQ(l.settings(), "设置");
    EXPECT_EQ(l10n::currentLocaleName(), "zh_CN");
  }
}

TEST_F(Localizations, GermanStaysEnglishAndIsNotSupported) {
  const LocaleParts de = locale("de", {}, QStringLiteral("DE"));
  const AppLocalizations l = AppLocalizations::load(de);
  EXPECT_FALSE(l10n::hasRegistry());
  EXPECT_FALSE(AppLocalizationDelegate().isSupported(de));
  EXPECT_EQ(resolveLocale({de}), locale("en"));
  EXPECT_EQ(l.cancel(), "Cancel");
  // German's own plural rule never turns the English "other" into "one".
  EXPECT_EQ(l.minutesAgo(0), "0 minutes ago");
}

TEST_F(Localizations, StoredSettings) {
  AppLocalizations::load(startupLocale("ja"));
  EXPECT_EQ(currentAppLocalizations().cancel(), "キャンセル");
  EXPECT_EQ(resolveLocale({*Utils::getLocaleForString(QString("ja"))}), locale("ja"));

  l10n::resetForTesting();
  const LocaleParts hans = startupLocale("zh_Hans_CN");
  EXPECT_EQ(hans, locale("zh", QStringLiteral("Hans"), QStringLiteral("CN")));
  AppLocalizations::load(hans);
  // The stored setting loads under its full name, but neither zh_Hans_CN nor zh has a table. The
  // text stays English until resolveLocale turns the setting into a supported locale, so a load
  // that skips that step shows no Chinese.
  EXPECT_EQ(l10n::currentLocaleName(), "zh_Hans_CN");
  EXPECT_EQ(currentAppLocalizations().cancel(), "Cancel");
  AppLocalizations::load(resolveLocale({hans}));
  EXPECT_EQ(currentAppLocalizations().cancel(), "取消");
}

TEST(LocaleResolution, OrderOfMatches) {
  // The list order counts: pt_BR stands before pt_PT, so it is what a Portuguese locale with an
  // unlisted country gets, as pt_AO does below.
  const QList<LocaleParts> supported{locale("en"), locale("zh", QStringLiteral("Hant")),
                                     locale("zh", {}, QStringLiteral("CN")), locale("pt", {}, QStringLiteral("BR")),
                                     locale("pt", {}, QStringLiteral("PT"))};
  // Exact, then language and script, then language and country, then language.
  EXPECT_EQ(resolveLocale({locale("zh", {}, QStringLiteral("CN"))}, supported), supported[2]);
  EXPECT_EQ(resolveLocale({locale("zh", QStringLiteral("Hant"), QStringLiteral("HK"))}, supported), supported[1]);
  EXPECT_EQ(resolveLocale({locale("pt", {}, QStringLiteral("PT"))}, supported), supported[4]);
  EXPECT_EQ(resolveLocale({locale("pt", {}, QStringLiteral("AO"))}, supported), supported[3]);
  // The first preferred locale that matches at all wins.
  EXPECT_EQ(resolveLocale({locale("de"), locale("pt", {}, QStringLiteral("PT"))}, supported), supported[4]);
  // With no preference at all the first supported entry is the answer. Called without a list, as
  // in the next lines, the function uses the application's own locales, where French finds no
  // match and gets en, and ru_UA gets ru by its language.
  EXPECT_EQ(resolveLocale({}, supported), supported[0]);
  EXPECT_EQ(resolveLocale({locale("fr", {}, QStringLiteral("FR"))}), locale("en"));
  EXPECT_EQ(resolveLocale({locale("ru", {}, QStringLiteral("UA"))}), locale("ru"));
}

TEST(LocaleResolution, SystemTagsAndSettings) {
  EXPECT_EQ(parseLocaleTag("zh-Hant-TW"), locale("zh", QStringLiteral("Hant"), QStringLiteral("TW")));
  EXPECT_EQ(parseLocaleTag("en_US"), locale("en", {}, QStringLiteral("US")));
  EXPECT_EQ(parseLocaleTag("ja"), locale("ja"));
  EXPECT_EQ(parseLocaleTag(""), std::nullopt);
  EXPECT_EQ(startupLocale("ru_RU"), locale("ru", {}, QStringLiteral("RU")));
  // A setting of another shape counts as none: the system's locale is taken.
  EXPECT_EQ(startupLocale("a_b_c_d"), startupLocale(QString()));
  // The system's locale depends on the machine, so the test can only ask that there is one; the
  // line above compares two calls for the same reason.
  EXPECT_FALSE(startupLocale(QString()).language.isEmpty());
}

TEST_F(Localizations, LoadNamesAndTheCache) {
  // An empty country leaves the script out too; absent parts are left out.
  AppLocalizations::load(locale("ru", QStringLiteral("Cyrl"), QString()));
  EXPECT_EQ(l10n::currentLocaleName(), "ru");
  AppLocalizations::load(locale("ja", {}, QStringLiteral("jp")));
  EXPECT_EQ(l10n::currentLocaleName(), "ja_JP");
  EXPECT_EQ(currentAppLocalizations().save(), "保存");
  // A locale without a table after one with: English again, registry kept.
  AppLocalizations::load(locale("fr"));
  EXPECT_EQ(currentAppLocalizations().save(), "Save");
  EXPECT_EQ(l10n::registeredNames(), (QStringList{"ja", "ru"}));
  // A name asked for before its table existed finds it once registered.
  l10n::setCurrentLocaleName("en_GB");
  // Setting the name alone registers nothing, so tip falls back to English and lookup finds no
  // text. That miss must not be remembered: once initializeMessages has registered English for
  // en_GB, the same lookup has to succeed.
  EXPECT_EQ(currentAppLocalizations().tip(), "tip");
  EXPECT_EQ(l10n::lookup(l10n::MessageId::tip), std::nullopt);
  EXPECT_TRUE(l10n::initializeMessages("en_GB"));
  EXPECT_EQ(l10n::lookup(l10n::MessageId::tip), "tip");
  EXPECT_FALSE(l10n::initializeMessages("de_DE"));
}

TEST_F(Localizations, RussianAndEnglishPlurals) {
  AppLocalizations::load(locale("ru"));
  const AppLocalizations l = currentAppLocalizations();
  // Russian goes by the last digits: 1 takes the first form, 2 to 4 the second, the rest the
  // third. Numbers ending in 11 to 14 are the exception and take the third, so 21 and 101 belong
  // here but 11 and 111 in the last loop.
  for (qint64 n : {1, 21, 101}) EXPECT_EQ(l.minutesAgo(n), QString::number(n) + " минута назад") << n;
  for (qint64 n : {2, 3, 4, 22}) EXPECT_EQ(l.minutesAgo(n), QString::number(n) + " минуты назад") << n;
  for (qint64 n : {5, 11, 12, 13, 14, 25, 0, 111}) EXPECT_EQ(l.minutesAgo(n), QString::number(n) + " минут назад") << n;
  EXPECT_EQ(l.yearsAgo(5), "5 лет назад");
  EXPECT_EQ(l.daysAgo(3), "3 дня назад");
  // A fraction falls outside those three forms and takes other, while 3.0 is a whole number and
  // still counts as few.
  EXPECT_EQ(l10n::pluralCategory(u"ru", 1.5), l10n::PluralCategory::other);
  EXPECT_EQ(l10n::pluralCategory(u"ru", 3.0), l10n::PluralCategory::few);

  // l was taken under ru and must follow the switch in its plural rule as well as its text: by the
  // Russian rule 21 would count like 1, in English it is a plural.
  AppLocalizations::load(locale("en", {}, QStringLiteral("US")));
  EXPECT_EQ(l.minutesAgo(1), "1 minute ago");
  EXPECT_EQ(l.minutesAgo(0), "0 minutes ago");
  EXPECT_EQ(l.hoursAgo(21), "21 hours ago");

  AppLocalizations::load(locale("ja"));
  EXPECT_EQ(l.minutesAgo(1), "1分前");
  EXPECT_EQ(l.monthsAgo(2), "2ヶ月前");
  AppLocalizations::load(zhCN());
  EXPECT_EQ(l.hoursAgo(1), "1 小时前");
}

TEST_F(Localizations, ArgumentMessagesInFourLanguages) {
  struct Case {
    LocaleParts locale;
    // A lambda without captures converts to this pointer. It runs only after the case's locale is
    // loaded, so an argument such as l.connection() is read in that language too.
    QString (*text)(const AppLocalizations&);
    const char* want;
  };
  const auto ja = locale("ja"), ru = locale("ru"), en = locale("en");
  // Arguments go in unchanged: an empty label leaves urlTip with a leading space, a Russian noun
  // is not inflected after details, and numbers get no grouping, so a million hours reads 1000000.
  const Case cases[] = {
      {en, [](const AppLocalizations& l) { return l.portTip("Mixed Port"); }, "Mixed Port must be between 1024 and 49151"},
      {ja, [](const AppLocalizations& l) { return l.portTip("混合ポート"); }, "混合ポート は 1024 から 49151 の間でなければなりません"},
      {ru, [](const AppLocalizations& l) { return l.portTip("Порт"); }, "Порт должен быть числом от 1024 до 49151"},
      {zhCN(), [](const AppLocalizations& l) { return l.portTip("端口"); }, "端口 必须在 1024 到 49151 之间"},
      {en, [](const AppLocalizations& l) { return l.urlTip(""); }, " must be a url"},
      {ja, [](const AppLocalizations& l) { return l.planResetCycle(30, "100 GB"); }, "30 日ごとに 100 GB にリセット"},
      {en, [](const AppLocalizations& l) { return l.planResetCycle(30, "100 GB"); }, "Every 30 days, reset to 100 GB"},
      {ru, [](const AppLocalizations& l) { return l.details(l.connection()); }, "Детали Соединение"},
      {en, [](const AppLocalizations& l) { return l.details(l.request()); }, "Request details"},
      {zhCN(), [](const AppLocalizations& l) { return l.kalventoOrdersPage(12); }, "第 12 页"},
      {ja, [](const AppLocalizations& l) { return l.deleteTip(l.profile()); }, "現在のプロファイルを削除してもよろしいですか？"},
      {ru, [](const AppLocalizations& l) { return l.nullTip(l.logs()); }, "Логи пока отсутствуют"},
      {zhCN(), [](const AppLocalizations& l) { return l.existsTip(l.name()); }, "名称当前已存在"},
      {en, [](const AppLocalizations& l) { return l.geoUpdating("GEOIP"); }, "Updating GEOIP..."},
      {ru, [](const AppLocalizations& l) { return l.invitationFirstRate("12.5"); },
       "Вознаграждение: 12.5% от первого пополнения приглашённого пользователя."},
      {en, [](const AppLocalizations& l) { return l.secondsCount(-3); }, "-3 seconds"},
      {ja, [](const AppLocalizations& l) { return l.hoursCount(1000000); }, "1000000 時間"},
  };
  for (const Case& c : cases) {
    AppLocalizations::load(c.locale);
    EXPECT_EQ(c.text(currentAppLocalizations()), QString::fromUtf8(c.want)) << c.want;
  }
  // An argument is placed as it is, never read as a pattern of its own.
  AppLocalizations::load(en);
  EXPECT_EQ(currentAppLocalizations().planResetCycle(7, "{1} %1 %2"), "Every 7 days, reset to {1} %1 %2");
}

TEST_F(Localizations, EveryKeyHasATextInEveryTable) {
  for (const char* name : {"en", "ja", "ru", "zh_CN"}) {
    // The tables are read directly, with no locale loaded, because the accessors would hide a
    // missing entry behind the English default.
    const l10n::MessageLookup* table = l10n::findMessages(QString::fromLatin1(name));
    ASSERT_NE(table, nullptr) << name;
    for (int i = 0; i < l10n::kMessageCount; ++i) {
      const l10n::Message* m = table->find(static_cast<l10n::MessageId>(i));
      ASSERT_NE(m, nullptr) << name << " " << QString::fromUtf16(l10n::kMessageKeys[i]).toStdString();
      // No arguments are passed, so messages that take some must cope with the empty list and
      // still give a text.
      EXPECT_FALSE(m->apply({}).isEmpty()) << name << " " << QString::fromUtf16(l10n::kMessageKeys[i]).toStdString();
    }
  }
  // Adding or removing a message means changing this number along with the tables.
  EXPECT_EQ(l10n::kMessageCount, 413);
}

TEST_F(Localizations, LabelsByTheirOwnNames) {
  AppLocalizations::load(locale("en"));
  EXPECT_EQ(labelText(PageLabel::proxies), "Nodes");
  EXPECT_EQ(labelText(PageLabel::dashboard), "Home");
  EXPECT_EQ(labelText(Mode::rule), "Rule");
  EXPECT_EQ(labelText("noSuchPage"), "noSuchPage");
  EXPECT_EQ(labelText(""), "");
  AppLocalizations::load(locale("ru"));
  EXPECT_EQ(labelText(Mode::direct), "Прямой");
  EXPECT_EQ(labelText(PageLabel::store), "Магазин");
  // Every label and mode has its own text in each table.
  for (const LocaleParts& l : supportedLocales()) {
    AppLocalizations::load(l);
    // Since labelText returns an unknown name as it is, a result equal to the name would mean that
    // the table has no text for it.
    for (PageLabel p : enumValues<PageLabel>()) EXPECT_NE(labelText(p), name(p)) << name(p).toStdString();
    for (Mode m : enumValues<Mode>()) EXPECT_NE(labelText(m), name(m)) << name(m).toStdString();
  }
}

TEST_F(Localizations, RuleKindDescriptions) {
  std::set<QString> texts;
  for (RuleAction a : enumValues<RuleAction>()) texts.insert(getDesc(a));
  EXPECT_EQ(texts.size(), 33u);
  EXPECT_NE(getDesc(RuleAction::IP_CIDR), getDesc(RuleAction::IP_CIDR6));
  AppLocalizations::load(locale("ja"));
  EXPECT_EQ(getDesc(RuleAction::GEOSITE), "Geosite 内のドメインをマッチング");
  EXPECT_EQ(getDesc(static_cast<RuleAction>(99)), "すべてのリクエストにマッチ（条件なし）");
}

TEST_F(Localizations, TextsThatWereLeftUntranslatedOrNamedAMissingService) {
  AppLocalizations::load(locale("ja"));
  const AppLocalizations l;
  EXPECT_EQ(l.createProfile(), "プロファイルを作成");
  EXPECT_EQ(l.safeExitFailedTip(), "現在は終了できません。もう一度お試しください。");
  AppLocalizations::load(locale("ru"));
  EXPECT_EQ(l.createProfile(), "Создать профиль");
  for (const LocaleParts& loc : supportedLocales()) {
    AppLocalizations::load(loc);
    EXPECT_FALSE(l.systemProxyDesc().contains("VpnService"));
    EXPECT_FALSE(l.vpnEnableDesc().contains("VpnService"));
    EXPECT_TRUE(l.vpnEnableDesc().contains("TUN"));
    EXPECT_TRUE(l.clientCloseTitle().contains("Tellurio"));
  }
}

TEST_F(Localizations, RelativeTimeOnAGivenClock) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
  const auto ago = [&](qint64 secs) { return DateTimeExtension::getLastUpdateTimeDesc(now.addSecs(-secs), now).text(); };
  constexpr qint64 day = 86400;
  // The borders are 365 days for a year, 30 for a month and 60 seconds for a minute. 364 days are
  // still months, 364 / 30 = 12 with the rest dropped, so twelve months and one year lie a day
  // apart.
  EXPECT_EQ(ago(365 * day), "1 year ago");
  EXPECT_EQ(ago(364 * day), "12 months ago");
  EXPECT_EQ(ago(30 * day), "1 month ago");
  EXPECT_EQ(ago(29 * day), "29 days ago");
  EXPECT_EQ(ago(59), "Just now");
  EXPECT_EQ(ago(60), "1 minute ago");
  AppLocalizations::load(locale("ru"));
  EXPECT_EQ(ago(365 * day), "1 год назад");
  EXPECT_EQ(ago(364 * day), "12 месяцев назад");
  EXPECT_EQ(ago(59), "Только что");
  AppLocalizations::load(zhCN());
  EXPECT_EQ(ago(29 * day), "29 天前");
}

TEST_F(Localizations, TrayMenuFollowsTheLocale) {
  AppLocalizations::load(locale("en", {}, QStringLiteral("US")));
  TrayState s;
  s.isStart = true;
  // Builds the menu anew at each call, so the labels are those of the locale current at that
  // moment.
  const auto labels = [&] {
    QStringList out;
    for (const TrayMenuItem& i : Tray::update(Traffic{}, s).menu) out.append(i.label);
    return out;
  };
  const QStringList english = labels();
  EXPECT_TRUE(english.contains("Show"));
  EXPECT_TRUE(english.contains("Global"));
  AppLocalizations::load(locale("ru"));
  const QStringList russian = labels();
  EXPECT_TRUE(russian.contains("Показать"));
  EXPECT_TRUE(russian.contains("Глобальный"));
  EXPECT_TRUE(russian.contains("Выход"));
  EXPECT_FALSE(russian.contains("Show"));
  EXPECT_EQ(Tray::update(Traffic{}, s).tooltip, "Tellurio · Подключено");
}

TEST_F(Localizations, OfFindsTheDelegateDeclaredAtTheRoot) {
  QQmlEngine bare;
  QQmlComponent c(&bare);
  c.setData("import QtQuick\nQtObject {}", QUrl());
  std::unique_ptr<QObject> item(c.create());
  ASSERT_TRUE(item);
  // This engine has no delegate installed: maybeOf answers with nothing where of throws, and a
  // null object also gives nothing.
  EXPECT_FALSE(AppLocalizations::maybeOf(item.get()));
  EXPECT_THROW(AppLocalizations::of(item.get()), std::logic_error);
  EXPECT_FALSE(AppLocalizations::maybeOf(nullptr));

  QQmlEngine root;
  // Done before the component is compiled, since its source imports Kalvento.L10n and reads the
  // L10n singleton.
  AppLocalizationDelegate::install(&root);
  QQmlComponent d(&root);
  d.setData("import QtQuick\nimport Kalvento.L10n\nQtObject { property string t: L10n.add }", QUrl());
  std::unique_ptr<QObject> declared(d.create());
  ASSERT_TRUE(declared) << d.errorString().toStdString();
  ASSERT_TRUE(AppLocalizations::maybeOf(declared.get()));
  EXPECT_EQ(AppLocalizations::of(declared.get()).add(), "Add");
  EXPECT_EQ(declared->property("t").toString(), "Add");
}

}  // namespace
}  // namespace kalvento
