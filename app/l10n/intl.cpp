/*
 * Finds the text for a message in the table of the current locale and fills in its arguments.
 * Registration picks a generated table for a locale name and stores a pointer to it; setting the
 * current name then decides which registered table the lookups use. The registry, the current name
 * and the resolved table are process-wide state, so a change to either of the first two must also
 * clear the third. Where a lookup finds nothing, the accessor functions format the English default
 * passed by the caller.
 */
#include "l10n/intl.h"

#include <cmath>

namespace kalvento::l10n {

namespace {

// The separator of a locale name: "-" or "_" at position 2, else at 3.
qsizetype separatorAt(const QString& name) {
  // The size test comes first so that short names are not read past their end. "zh_CN" splits at 2
  // and "fil-PH" at 3.
  for (qsizetype i : {2, 3}) {
    if (name.size() > i && (name[i] == u'-' || name[i] == u'_')) return i;
  }
  return -1;
}

// The old and new codes of languages that were renamed.
QString swappedCodes(const QString& name) {
  // Each pair is entered in both directions, so one lookup swaps either way. Only whole names
  // match: "iw" becomes "he", but "iw_IL" comes back unchanged.
  static const QHash<QString, QString> pairs{
      {QStringLiteral("iw"), QStringLiteral("he")},  {QStringLiteral("he"), QStringLiteral("iw")},
      {QStringLiteral("fil"), QStringLiteral("tl")}, {QStringLiteral("tl"), QStringLiteral("fil")},
      {QStringLiteral("id"), QStringLiteral("in")},  {QStringLiteral("in"), QStringLiteral("id")},
      {QStringLiteral("no"), QStringLiteral("nb")},  {QStringLiteral("nb"), QStringLiteral("no")},
  };
  return pairs.value(name, name);
}

// Tables are held by plain pointer and nothing here deletes them. One table may stand under
// several names.
struct Registry {
  QHash<QString, const MessageLookup*> tables;
  // The locale name last asked for and the table found for it, possibly none.
  std::optional<QString> cachedName;
  // Null together with a set cachedName is a remembered miss, which saves repeating the search for
  // a locale without a table.
  const MessageLookup* cachedTable = nullptr;
};

struct State {
  std::optional<Registry> registry;
  std::optional<QString> currentLocale;
};

// A function-local static is built on first use, so callers do not depend on the order in which
// globals are initialized.
State& state() {
  static State s;
  return s;
}

// Reading stores the default, so the returned reference always points at a value held in the
// state.
const QString& currentName(State& s) {
  if (!s.currentLocale) s.currentLocale = QStringLiteral("en_US");
  return *s.currentLocale;
}

// The answer of the one-entry cache for the current name, kept until the
// name or the registry changes, so that a lookup is one test and an index.
bool gTableKnown = false;
// Null is a valid answer once gTableKnown is true: it means the current locale has no table.
const MessageLookup* gTable = nullptr;

// Must run after each change to the current name or to the registered tables; otherwise lookups
// keep answering from the previous table.
void forgetCurrentTable() {
  gTableKnown = false;
  gTable = nullptr;
}

// The table of the current locale name; verification runs only when the
// name differs from the one last asked for.
const MessageLookup* resolveCurrentTable() {
  State& s = state();
  if (!s.registry) return nullptr;
  Registry& r = *s.registry;
  const QString& name = currentName(s);
  if (!r.cachedName || *r.cachedName != name) {
    // With "ru" registered and "ru_RU" current, the search reaches the short form and finds "ru".
    // If no candidate is registered, the name itself is looked up, which misses and gives null.
    const QString verified =
        verifiedLocale(name, [&r](const QString& n) { return r.tables.contains(n); }).value_or(name);
    r.cachedName = name;
    r.cachedTable = r.tables.value(verified, nullptr);
  }
  return r.cachedTable;
}

inline const MessageLookup* currentTable() {
  if (!gTableKnown) {
    gTable = resolveCurrentTable();
    gTableKnown = true;
  }
  return gTable;
}

// Works in two passes: the first adds up the final length so that the second appends without
// reallocating. An argument index beyond the given arguments adds nothing, so "{1} must be a url"
// without arguments becomes " must be a url".
QString applyPattern(const Pattern& pattern, std::span<const QString> args) {
  QString out;
  qsizetype size = 0;
  for (const Piece& p : pattern) {
    size += p.argument < 0 ? p.text.size()
            : static_cast<std::size_t>(p.argument) < args.size() ? args[p.argument].size()
                                                                 : 0;
  }
  out.reserve(size);
  for (const Piece& p : pattern) {
    if (p.argument < 0)
      out += p.text;
    else if (static_cast<std::size_t>(p.argument) < args.size())
      out += args[p.argument];
  }
  return out;
}

}  // namespace

QString canonicalizedLocale(const QString& name) {
  if (name == u"C") return QStringLiteral("en_ISO");
  if (name.size() <= 4) return name;
  const qsizetype at = separatorAt(name);
  if (at < 0) return name;
  QString region = name.mid(at + 1);
  // Parts of four or more characters keep their case, which protects scripts: "zh-cn" gives
  // "zh_CN", while "zh-Hans" gives "zh_Hans".
  if (region.size() < 4) region = region.toUpper();
  return name.left(at) + u'_' + region;
}

QString shortLocale(const QString& name) {
  if (name == u"invalid") return QStringLiteral("in");
  if (name.size() < 2) return name;
  const qsizetype at = separatorAt(name);
  // Without a separator, up to three characters count as a language code and are lower-cased; a
  // longer word such as "fallback" is returned as it is.
  if (at < 0) return name.size() > 3 ? name : name.toLower();
  return name.left(at).toLower();
}

std::optional<QString> verifiedLocale(const QString& name, const std::function<bool(const QString&)>& available) {
  if (available(name)) return name;
  const QString canonical = canonicalizedLocale(name);
  const QString shortName = shortLocale(name);
  // The order is the priority. For "iw_IL" with only "he" available, the canonical and short forms
  // fail, the swap of the full name changes nothing, and the swap of the short form "iw" finds
  // "he".
  for (const QString& candidate : {canonical, shortName, swappedCodes(name), swappedCodes(shortName),
                                   swappedCodes(canonical), QStringLiteral("fallback")}) {
    if (available(candidate)) return candidate;
  }
  return std::nullopt;
}

PluralCategory pluralCategory(QStringView language, double count) {
  const double n = std::fabs(count);
  // Infinity and NaN do not count as whole, so they end up in other.
  const bool whole = std::isfinite(n) && n == std::floor(n);
  if (language == u"ja" || language == u"zh") return PluralCategory::other;
  if (language == u"ru") {
    if (!whole) return PluralCategory::other;
    const double mod10 = std::fmod(n, 10), mod100 = std::fmod(n, 100);
    // The last two digits override the last one: 21 is one and 22 is few, but 11 and 12 are many,
    // as is 0.
    if (mod10 == 1 && mod100 != 11) return PluralCategory::one;
    if (mod10 >= 2 && mod10 <= 4 && !(mod100 >= 12 && mod100 <= 14)) return PluralCategory::few;
    return PluralCategory::many;
  }
  return whole && n == 1 ? PluralCategory::one : PluralCategory::other;
}

PluralCategory defaultPluralCategory(double count) {
  // Tested before the language rule because Japanese and Chinese would otherwise put 1 in other.
  if (count == 1) return PluralCategory::one;
  return pluralCategory(shortLocale(currentName(state())), count);
}

Message Message::fixed(QString text) {
  Message m;
  m.kind_ = Kind::fixed;
  m.text_ = std::move(text);
  return m;
}

Message Message::format(Pattern pattern) {
  Message m;
  m.kind_ = Kind::format;
  m.pattern_ = std::move(pattern);
  return m;
}

// The category's enum value is the index into forms_, and a repeated category overwrites the
// earlier one. The other form must be among those given, because apply dereferences it without a
// test.
Message Message::plural(std::span<const std::pair<PluralCategory, Pattern>> forms) {
  Message m;
  m.kind_ = Kind::plural;
  for (const auto& [category, pattern] : forms) m.forms_[static_cast<std::size_t>(category)] = pattern;
  return m;
}

QString Message::apply(std::span<const QString> args) const {
  switch (kind_) {
    case Kind::fixed: return text_;
    case Kind::format: return applyPattern(pattern_, args);
    // No count is known here, so a plural message uses its other form.
    case Kind::plural: return applyPattern(*forms_[static_cast<std::size_t>(PluralCategory::other)], args);
    case Kind::absent: break;
  }
  return QString();
}

QString Message::applyPlural(QStringView language, double count, std::span<const QString> args) const {
  if (kind_ != Kind::plural) return apply(args);
  // An exact 1 asks for the one form in every language, even where the language rule has a single
  // category. If the table lacks the chosen form, other takes its place.
  const PluralCategory c = count == 1 ? PluralCategory::one : pluralCategory(language, count);
  const auto& form = forms_[static_cast<std::size_t>(c)];
  return applyPattern(form ? *form : *forms_[static_cast<std::size_t>(PluralCategory::other)], args);
}

// Scans once, with literal marking the start of text not yet emitted. For "a{1}b" the pieces are
// "a", argument 0 and "b". Braces that do not enclose just digits, such as "{x}" or an unclosed
// "{1", stay in the literal text.
Pattern parsePattern(QStringView text) {
  Pattern out;
  qsizetype literal = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != u'{') continue;
    qsizetype j = i + 1;
    while (j < text.size() && text[j].isDigit()) ++j;
    if (j == i + 1 || j >= text.size() || text[j] != u'}') continue;
    if (i > literal) out.push_back(Piece::lit(text.mid(literal, i - literal).toString()));
    // Placeholders count from 1 and argument indexes from 0.
    out.push_back(Piece::arg(text.mid(i + 1, j - i - 1).toInt() - 1));
    literal = j + 1;
    // Resumes at the closing brace, which the loop increment then steps over.
    i = j;
  }
  if (literal < text.size()) out.push_back(Piece::lit(text.mid(literal).toString()));
  return out;
}

namespace {
QStringView view(const char16_t* text) { return text ? QStringView(text) : QStringView(); }

Message fromRaw(const RawMessage& raw) {
  const QStringView other = view(raw.forms[3]);
  switch (raw.kind) {
    case Message::Kind::fixed: return Message::fixed(other.toString());
    case Message::Kind::format: return Message::format(parsePattern(other));
    case Message::Kind::plural: {
      std::vector<std::pair<PluralCategory, Pattern>> forms;
      // The slot number doubles as the PluralCategory value, so the order of RawMessage::forms
      // must match the enum. Empty slots are left out, and applyPlural later replaces them with
      // other.
      for (int f = 0; f < 4; ++f) {
        if (raw.forms[f]) forms.emplace_back(static_cast<PluralCategory>(f), parsePattern(view(raw.forms[f])));
      }
      return Message::plural(forms);
    }
    case Message::Kind::absent: break;
  }
  return Message();
}

// An English default lives as long as the program: no copy of it is made.
QString literal(const char16_t* text) {
  const QStringView v = view(text);
  return QString::fromRawData(v.data(), v.size());
}
}  // namespace

MessageLookup::MessageLookup(QString localeName, std::span<const RawMessage> raw) : name_(std::move(localeName)) {
  messages_.reserve(kMessageCount);
  for (const RawMessage& r : raw) messages_.push_back(fromRaw(r));
  // Pads a short table with absent messages, so each index below kMessageCount is valid. This is
  // the last resize: the pointers stored in byKey_ below would dangle if the vector reallocated
  // afterwards.
  messages_.resize(kMessageCount);
  byKey_.reserve(kMessageCount);
  for (int i = 0; i < kMessageCount; ++i) {
    if (messages_[i].kind() != Message::Kind::absent) byKey_.insert(QString::fromUtf16(kMessageKeys[i]), &messages_[i]);
  }
}

QStringList MessageLookup::texts() const {
  QStringList out;
  for (const Message& m : messages_)
    if (m.kind() != Message::Kind::absent) out.append(m.apply({}));
  return out;
}

const Message* MessageLookup::find(MessageId id) const {
  const auto i = static_cast<std::size_t>(id);
  // An absent entry is reported like an id out of range, so callers have a single null case to
  // handle.
  if (i >= messages_.size() || messages_[i].kind() == Message::Kind::absent) return nullptr;
  return &messages_[i];
}

const Message* MessageLookup::find(const QString& key) const { return byKey_.value(key, nullptr); }

bool initializeMessages(const QString& localeName) {
  const auto isTable = [](const QString& n) { return tableNames().contains(n); };
  const std::optional<QString> verified = verifiedLocale(localeName, isTable);
  if (!verified) return false;
  State& s = state();
  if (!s.registry) s.registry.emplace();
  Registry& r = *s.registry;
  // A name already registered changes nothing, so the cached answers stay valid and repeated loads
  // are cheap.
  if (!r.tables.contains(*verified)) {
    const QString canonical = canonicalizedLocale(*verified);
    const std::optional<QString> language = verifiedLocale(canonical, isTable);
    if (const MessageLookup* table = language ? findMessages(*language) : nullptr) {
      r.tables.insert(*verified, table);
      r.tables.insert(canonical, table);
      // Any name asked for before may now find a table: forget the last answer.
      r.cachedName.reset();
      r.cachedTable = nullptr;
      forgetCurrentTable();
    }
  }
  return true;
}

QString currentLocaleName() { return currentName(state()); }

void setCurrentLocaleName(const QString& name) {
  state().currentLocale = name;
  // The registry's own cache needs no reset, since it compares its stored name with the current
  // one.
  forgetCurrentTable();
}

bool hasRegistry() { return state().registry.has_value(); }

QStringList registeredNames() {
  QStringList out;
  if (state().registry) out = state().registry->tables.keys();
  // QHash returns its keys in no fixed order; sorting makes the result repeatable.
  out.sort();
  return out;
}

std::optional<QString> lookup(MessageId id, std::span<const QString> args) {
  const MessageLookup* table = currentTable();
  if (!table) return std::nullopt;
  const Message* m = table->find(id);
  if (!m) return std::nullopt;
  return m->apply(args);
}

// The pointer leads into the table's own message, so it must not be freed. It is null for format
// and plural messages too.
const QString* lookupFixed(MessageId id) {
  const MessageLookup* table = currentTable();
  const Message* m = table ? table->find(id) : nullptr;
  return m ? m->fixedText() : nullptr;
}

std::optional<QString> lookupPlural(MessageId id, double count, std::span<const QString> args) {
  const MessageLookup* table = currentTable();
  if (!table) return std::nullopt;
  const Message* m = table->find(id);
  if (!m) return std::nullopt;
  // The plural rule follows the table's language rather than the current locale name, because the
  // forms were written for that language.
  return m->applyPlural(shortLocale(table->localeName()), count, args);
}

QStringList currentTexts() {
  const MessageLookup* table = currentTable();
  return table ? table->texts() : QStringList();
}

QString lookupKey(const QString& name) {
  if (name.isEmpty()) return name;
  const MessageLookup* table = currentTable();
  const Message* m = table ? table->find(name) : nullptr;
  // Fixed texts take the short path; other kinds are formatted without arguments, so their
  // placeholders vanish.
  if (const QString* text = m ? m->fixedText() : nullptr) return *text;
  return m ? m->apply({}) : name;
}

std::optional<QString> keyText(const QString& key, const QStringList& args) {
  const MessageLookup* table = currentTable();
  const Message* m = table ? table->find(key) : nullptr;
  if (!m) {
    // The English table is fetched directly, so this fallback works even when nothing has been
    // registered.
    const MessageLookup* english = findMessages(u"en");
    m = english ? english->find(key) : nullptr;
  }
  if (!m) return std::nullopt;
  const std::vector<QString> values(args.begin(), args.end());
  return m->apply(values);
}

QString fixedText(MessageId id, const char16_t* english) {
  if (const QString* t = lookupFixed(id)) return *t;
  return literal(english);
}

QString formatText(MessageId id, const char16_t* english, std::initializer_list<QString> args) {
  const std::span<const QString> a(args.begin(), args.size());
  if (auto t = lookup(id, a)) return *std::move(t);
  // The default is parsed again on each such call, whereas table patterns are parsed once when the
  // table is built.
  return applyPattern(parsePattern(view(english)), a);
}

QString pluralText(MessageId id, qint64 count, const char16_t* englishOne, const char16_t* englishOther,
                   std::initializer_list<QString> args) {
  const std::span<const QString> a(args.begin(), args.size());
  if (auto t = lookupPlural(id, static_cast<double>(count), a)) return *std::move(t);
  // A null englishOne means the message has no separate singular, so the other text serves every
  // count.
  const bool one = englishOne && defaultPluralCategory(static_cast<double>(count)) == PluralCategory::one;
  return applyPattern(parsePattern(view(one ? englishOne : englishOther)), a);
}

void resetForTesting() {
  // The resolved table lives outside State, so it has to be cleared separately.
  state() = State{};
  forgetCurrentTable();
}

}  // namespace kalvento::l10n
