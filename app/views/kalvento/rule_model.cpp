/*
 * Checks and builds the rules of the rule dialog, and grades and colours the target of a rule row.
 * The free functions work on typed values; KalventoRuleModel wraps them for QML, turning keywords
 * into RuleAction values and results into maps and strings. The dialog's path is check(), whose
 * map is empty when both fields pass, then finish(), which validates nothing. A row's path is
 * validity(), whose string targetColor() takes. The model holds no state of its own.
 */
#include "views/kalvento/rule_model.h"

#include <cmath>

#include "common/dynamic_color.h"
#include "common/snowflake.h"
#include "state/global_state.h"
#include "l10n/localizations.h"

namespace kalvento {

namespace {
// Without localisations the English words stand in, so the checks also work where no translations
// are loaded.
QString fieldWord(const std::optional<AppLocalizations>& l, bool content) {
  if (l) return content ? l->content() : l->ruleTarget();
  return content ? QStringLiteral("Content") : QStringLiteral("Rule target");
}
QString emptyText(const std::optional<AppLocalizations>& l, bool content) {
  const QString word = fieldWord(l, content);
  return l ? l->emptyTip(word) : word + QStringLiteral(" cannot be empty");
}
bool logical(RuleAction a) { return a == RuleAction::AND || a == RuleAction::OR || a == RuleAction::NOT; }
bool hasBreak(const QString& s) { return s.contains(QLatin1Char('\n')) || s.contains(QLatin1Char('\r')); }
const QString kNoBreak = QStringLiteral("不能包含换行");
const QString kNoComma = QStringLiteral("不能包含逗号");
}  // namespace

RuleFieldErrors checkRuleFields(RuleAction action, const QString& content, const QString& target,
                                const std::optional<AppLocalizations>& l10n) {
  RuleFieldErrors e;
  // Trimming comes first, so a line break at either end is dropped rather than reported; only one
  // inside the text is an error.
  const QString c = content.trimmed(), t = target.trimmed();
  // The first failing test wins, so a field gets at most one message. Content and target are
  // judged separately and can both fail.
  if (c.isEmpty()) e.content = emptyText(l10n, true);
  else if (c.size() > kMaxRuleContent) e.content = fieldWord(l10n, true) + QStringLiteral(" > 1024");
  else if (hasBreak(c)) e.content = kNoBreak;
  else if (!logical(action) && c.contains(QLatin1Char(','))) e.content = kNoComma;
  if (t.isEmpty()) e.target = emptyText(l10n, false);
  else if (hasBreak(t)) e.target = kNoBreak;
  else if (t.contains(QLatin1Char(','))) e.target = kNoComma;
  return e;
}

// Trims as checkRuleFields does, so the stored text is the text that was checked.
Rule finishRule(std::optional<qint64> editedId, RuleAction action, const QString& content, const QString& target,
                bool noResolve, bool src) {
  Rule r;
  r.id = Snowflake::buildId(editedId);
  r.ruleAction = action;
  r.content = content.trimmed();
  r.ruleTarget = target.trimmed();
  r.noResolve = noResolve;
  r.src = src;
  return r;
}

RuleValidity checkRuleValidity(const Rule& rule, bool matchTargetAllowed,
                               const std::function<bool(const Rule&)>& invalidCheck) {
  // The built-in names count only outside SUB_RULE: a sub-rule with the target DIRECT still goes
  // to invalidCheck. So does MATCH when it is not allowed.
  if (rule.ruleAction != RuleAction::SUB_RULE) {
    const QString t = rule.ruleTarget.value_or(QString()).toUpper();
    if (t == QLatin1String("DIRECT")) return RuleValidity::direct;
    if (t == QLatin1String("REJECT")) return RuleValidity::reject;
    if (t == QLatin1String("MATCH") && matchTargetAllowed) return RuleValidity::match;
  }
  // Without a check nothing else can be shown to be usable.
  if (!invalidCheck || invalidCheck(rule)) return RuleValidity::invalid;
  return RuleValidity::valid;
}

QStringList KalventoRuleModel::actions() const {
  QStringList out;
  for (RuleAction a : addedRuleActions()) out.append(keyword(name(a)));
  return out;
}

// Enum names use underscores and keywords hyphens: IP_CIDR6 becomes IP-CIDR6, and actionName()
// reverses it.
QString KalventoRuleModel::keyword(const QString& actionName) {
  return QString(actionName).replace(QLatin1Char('_'), QLatin1Char('-'));
}

QString KalventoRuleModel::actionName(const QString& kw) { return QString(kw).replace(QLatin1Char('-'), QLatin1Char('_')); }

bool KalventoRuleModel::hasFlags(const QString& kw) {
  const auto a = enumByName<RuleAction>(actionName(kw).toStdString());
  // An unknown keyword has no flags, whereas check() and finish() treat one as DOMAIN.
  return a && hasParams(*a);
}

QVariantMap KalventoRuleModel::check(const QString& kw, const QString& content, const QString& target) const {
  const auto a = enumByName<RuleAction>(actionName(kw).toStdString()).value_or(RuleAction::DOMAIN);
  const RuleFieldErrors e = checkRuleFields(a, content, target, AppLocalizations::maybeOf(this));
  QVariantMap out;
  if (e.content) out.insert(QStringLiteral("content"), *e.content);
  if (e.target) out.insert(QStringLiteral("target"), *e.target);
  return out;
}

QVariantMap KalventoRuleModel::finish(qint64 editedId, const QString& kw, const QString& content,
                                      const QString& target, bool noResolve, bool src) const {
  const auto a = enumByName<RuleAction>(actionName(kw).toStdString()).value_or(RuleAction::DOMAIN);
  const Rule r = finishRule(editedId ? std::optional<qint64>(editedId) : std::nullopt, a, content, target, noResolve, src);
  // The id travels as a string because a JavaScript number is exact only up to 2^53.
  return {{QStringLiteral("id"), QString::number(r.id)},
          {QStringLiteral("ruleAction"), name(r.ruleAction)},
          {QStringLiteral("content"), r.content.value_or(QString())},
          {QStringLiteral("ruleTarget"), r.ruleTarget.value_or(QString())},
          {QStringLiteral("noResolve"), r.noResolve},
          {QStringLiteral("src"), r.src}};
}

QString KalventoRuleModel::validity(const QVariantMap& m, bool matchTargetAllowed, int invalidCheck) {
  Rule r;
  r.ruleAction = enumByName<RuleAction>(m.value(QStringLiteral("ruleAction")).toString().toStdString())
                     .value_or(RuleAction::DOMAIN);
  if (m.contains(QStringLiteral("ruleTarget"))) r.ruleTarget = m.value(QStringLiteral("ruleTarget")).toString();
  std::function<bool(const Rule&)> check;
  if (invalidCheck) check = [invalidCheck](const Rule&) { return invalidCheck == 2; };
  // Indexed by the enum's value, so the order must match RuleValidity: valid is 3 and gives
  // "valid".
  static const char* kNames[] = {"direct", "reject", "match", "valid", "invalid"};
  return QString::fromLatin1(kNames[static_cast<int>(checkRuleValidity(r, matchTargetAllowed, check))]);
}

quint32 harmonizeColor(quint32 design, quint32 source) {
  const color::Hct from = color::Hct::fromInt(design), to = color::Hct::fromInt(source);
  // The shorter way round the circle: hues 350 and 10 differ by 340, and 180 - |340 - 180| gives
  // 20.
  const double difference = 180.0 - std::abs(std::abs(from.hue() - to.hue()) - 180.0);
  const double rotation = std::min(difference * 0.5, 15.0);
  // Picks the direction of that shorter way: from 350 to 10 is (10 - 350 + 360) mod 360 = 20, so
  // the hue rises.
  const double towards = std::fmod(to.hue() - from.hue() + 360.0, 360.0) <= 180.0 ? 1.0 : -1.0;
  // 360 is added because fmod keeps the sign: 5 turned by -10 would be -5, not 355. In the example
  // above, 350 + 10 wraps to 0.
  const double hue = std::fmod(from.hue() + rotation * towards + 360.0, 360.0);
  return color::Hct::from(hue, from.chroma(), from.tone()).toInt();
}

QColor KalventoRuleModel::targetColor(const QString& validity, const QColor& primary, const QColor& tertiary,
                                      const QColor& secondary, const QColor& error) {
  if (validity == u"direct") return QColor::fromRgba(harmonizeColor(kRuleDirectGreen, primary.rgba()));
  if (validity == u"reject") return QColor::fromRgba(harmonizeColor(kRuleRejectOrange, primary.rgba()));
  if (validity == u"invalid") return error;
  // "match", "valid" and any unknown text end here; an invalid QColor means there is no tertiary.
  return tertiary.isValid() ? tertiary : secondary;
}

void KalventoRuleModel::showMessage(const QString& text) {
  const AppLocalizations t = currentAppLocalizations();
  // A QCoro task runs on after its Task object is gone, so the answer is dropped without waiting
  // for the dialog.
  QCoro::Task<std::optional<bool>> shown = globalState().showMessage(text, t.tip());
  (void)shown;
}

}  // namespace kalvento
