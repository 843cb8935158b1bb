#pragma once

// The lookup under AppLocalizations: locale names, the table registry with
// its one-entry cache, fixed, argument, plural and bare-key lookups, and the
// plural rules of the four languages. Everything runs on the interface
// thread; nothing here locks.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "app_localizations.h"

namespace kalvento::l10n {

// --- locale names ---

// "zh-cn" -> "zh_CN"; "C" -> "en_ISO"; names of at most 4 characters and
// names with a script part ("zh_Hans_CN") keep their shape.
QString canonicalizedLocale(const QString& name);
// The language part, lower-cased: "en_US" -> "en"; "invalid" -> "in".
QString shortLocale(const QString& name);
// The name itself when available, else the first available of its canonical
// form, its short form, the three with old language codes swapped
// (iw/he, fil/tl, id/in, no/nb) and "fallback"; else none.
std::optional<QString> verifiedLocale(const QString& name, const std::function<bool(const QString&)>& available);

// --- plural rules ---

enum class PluralCategory : quint8 { one, few, many, other };
// The CLDR category of a count: English one/other, Russian one/few/many
// (other for fractions), Japanese and Chinese other; any other language
// counts as English, the language of the default texts.
PluralCategory pluralCategory(QStringView language, double count);
// The form the English defaults take for a count in the current locale: 1 is
// always one.
PluralCategory defaultPluralCategory(double count);

// --- tables ---

// One piece of a pattern: literal text, or the argument at an index.
struct Piece {
  QString text;
  int argument = -1;
  static Piece arg(int i) { return {QString(), i}; }
  static Piece lit(QString t) { return {std::move(t), -1}; }
};
using Pattern = std::vector<Piece>;
// "{1} must be a url" as pieces; {n} is the argument n (from 1).
Pattern parsePattern(QStringView text);

// The value of a key in one table: a fixed text or a formatting operation
// over the arguments; plural ones pick a form by the count first.
class Message {
 public:
  enum class Kind : quint8 { absent, fixed, format, plural };
  static Message fixed(QString text);
  static Message format(Pattern pattern);
  static Message plural(std::span<const std::pair<PluralCategory, Pattern>> forms);

  Kind kind() const { return kind_; }
  // The text of a fixed message; none for the others.
  const QString* fixedText() const { return kind_ == Kind::fixed ? &text_ : nullptr; }
  QString apply(std::span<const QString> args) const;
  QString applyPlural(QStringView language, double count, std::span<const QString> args) const;

 private:
  Kind kind_ = Kind::absent;
  QString text_;
  Pattern pattern_;
  // one, few, many, other; other always present.
  std::array<std::optional<Pattern>, 4> forms_;
};

// A message as the generated tables hold it: its kind and its forms one,
// few, many and other (fixed texts and patterns have only other).
struct RawMessage {
  Message::Kind kind;
  const char16_t* forms[4];
};

// One language table: its name and a value per message id.
class MessageLookup {
 public:
  MessageLookup(QString localeName, std::span<const RawMessage> messages);
  // byKey_ points into messages_: a table stays where it was built.
  MessageLookup(const MessageLookup&) = delete;
  MessageLookup& operator=(const MessageLookup&) = delete;
  const QString& localeName() const { return name_; }
  const Message* find(MessageId id) const;
  const Message* find(const QString& key) const;
  // Each message's text with no arguments given (a plural's other form).
  QStringList texts() const;

 private:
  QString name_;
  std::vector<Message> messages_;
  // The same values by key, for lookups by name.
  QHash<QString, const Message*> byKey_;
};

// The table named exactly "en", "ja", "ru" or "zh_CN" (generated).
const MessageLookup* findMessages(QStringView language);
inline const QStringList& tableNames() {
  static const QStringList names{QStringLiteral("en"), QStringLiteral("ja"), QStringLiteral("ru"),
                                 QStringLiteral("zh_CN")};
  return names;
}

// --- registry and lookups ---

// Registers the table for a locale name, under the name the table search
// verified it to and its canonical form; false, and nothing registered, when
// no table serves it. The first success creates the registry.
bool initializeMessages(const QString& localeName);
// The process's current locale name; "en_US" once read while unset.
QString currentLocaleName();
void setCurrentLocaleName(const QString& name);
// Whether the registry exists yet.
bool hasRegistry();
// The names registered so far.
QStringList registeredNames();

// The text of a fixed or argument message in the current table; none when
// there is no registry, no table for the current locale or no entry.
std::optional<QString> lookup(MessageId id, std::span<const QString> args = {});
// The same for a fixed message, without a copy.
const QString* lookupFixed(MessageId id);
// The same for a plural message: the table applies its language's forms.
std::optional<QString> lookupPlural(MessageId id, double count, std::span<const QString> args);
// A name used as its own key: the text of the current table, else the name.
QString lookupKey(const QString& name);
// The text of a key with its arguments: the current table's, else the
// English one; none for a key no table holds.
std::optional<QString> keyText(const QString& key, const QStringList& args = {});

// The accessors' bodies: the text of the current table, else the English
// default they carry.
QString fixedText(MessageId id, const char16_t* english);
QString formatText(MessageId id, const char16_t* english, std::initializer_list<QString> args);
QString pluralText(MessageId id, qint64 count, const char16_t* englishOne, const char16_t* englishOther,
                   std::initializer_list<QString> args);

// Back to the state at start: no registry, no current locale. For tests.
void resetForTesting();

}  // namespace kalvento::l10n
