#pragma once

#include <QColor>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>

#include "l10n/localizations.h"
#include "models/models.h"

namespace kalvento {

inline constexpr int kMaxRuleContent = 1024;

// The field messages of a rule being written: content and target are
// taken trimmed; a newline is never part of either, nor a comma, except in
// the content of a logical rule (AND, OR, NOT), whose payload lists rules.
struct RuleFieldErrors {
  std::optional<QString> content, target;
};
RuleFieldErrors checkRuleFields(RuleAction action, const QString& content, const QString& target,
                                const std::optional<AppLocalizations>& l10n);

// The rule the dialog returns: the edited rule's id, or a new one.
Rule finishRule(std::optional<qint64> editedId, RuleAction action, const QString& content, const QString& target,
                bool noResolve, bool src);

// How a rule row colours its target.
enum class RuleValidity { direct, reject, match, valid, invalid };
RuleValidity checkRuleValidity(const Rule& rule, bool matchTargetAllowed,
                               const std::function<bool(const Rule&)>& invalidCheck);

// A colour turned towards another's hue, as Material's harmonisation does:
// by half the hue difference, at most 15 degrees; chroma and tone kept.
quint32 harmonizeColor(quint32 design, quint32 source);
inline constexpr quint32 kRuleDirectGreen = 0xFF4CAF50u, kRuleRejectOrange = 0xFFFF9800u;

// The rule dialog and row for QML: rules travel as maps of the record's fields.
class KalventoRuleModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QStringList actions READ actions CONSTANT)
 public:
  using QObject::QObject;
  QStringList actions() const;  // the keywords the dialog offers, DOMAIN first
  Q_INVOKABLE static QString keyword(const QString& actionName);
  Q_INVOKABLE static QString actionName(const QString& keyword);
  Q_INVOKABLE static bool hasFlags(const QString& keyword);
  Q_INVOKABLE QVariantMap check(const QString& keyword, const QString& content, const QString& target) const;
  // editedId 0: a new rule.
  Q_INVOKABLE QVariantMap finish(qint64 editedId, const QString& keyword, const QString& content,
                                 const QString& target, bool noResolve, bool src) const;
  // "direct", "reject", "match", "valid" or "invalid"; invalidCheck: 0 none, 1 answers false, 2 answers true.
  Q_INVOKABLE static QString validity(const QVariantMap& rule, bool matchTargetAllowed, int invalidCheck);
  // The target's colour for a validity: green and orange harmonised with the
  // primary colour for DIRECT and REJECT, error for invalid, else tertiary
  // (secondary when there is none).
  Q_INVOKABLE static QColor targetColor(const QString& validity, const QColor& primary, const QColor& tertiary,
                                        const QColor& secondary, const QColor& error);
  // The app's message dialog, titled "tip".
  Q_INVOKABLE static void showMessage(const QString& text);
};

}  // namespace kalvento
