#!/usr/bin/env python3
"""Turns the message catalogue (messages.yaml) into C++ and QML accessors.

Writes, into the output directory:
  app_localizations.h    MessageId and AppLocalizations, one accessor per key
  app_localizations.cpp  the accessors, with their English texts inline
  messages_all.cpp       the four MessageLookup tables
  l10n_qml.h             the QML singleton L10n, one property per key
  l10n_qml.cpp           its dispatch of argument messages

Fails, naming the key, on a missing text, a language whose arguments differ
from the key's `args`, a duplicate key, or a key that a QML file under one of
the --scan directories reads (L10n.<key>) but the catalogue lacks.
"""

import argparse
import json
import os
import re
import sys

import yaml

LANGUAGES = ["en", "ja", "ru", "zh_CN"]
KINDS = {"fixed", "arguments", "plural"}
ARG_KINDS = {"number", "text"}
PLURAL_FORMS = ["one", "few", "many", "other"]  # no language here uses zero or two

# Names the QML singleton has besides the messages.
QML_RESERVED = {"locale", "currentLocale", "label", "call", "changed", "localeChanged",
                "objectName", "objectNameChanged", "destroyed", "deleteLater", "parent",
                "toString"}

CXX_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq signals slots emit
""".split())

PLACEHOLDER = re.compile(r"\{(\d+)\}")
KEY = re.compile(r"^[a-z][A-Za-z0-9]*$")


class CatalogueError(Exception):
    pass


class UniqueKeyLoader(yaml.SafeLoader):
    """A loader that refuses a key given twice in one mapping (PyYAML keeps the last)."""


def _mapping(loader, node, deep=False):
    seen = set()
    for key_node, _ in node.value:
        key = loader.construct_object(key_node, deep=deep)
        if key in seen:
            raise CatalogueError(f"line {key_node.start_mark.line + 1}: key '{key}' is defined twice")
        seen.add(key)
    return loader.construct_mapping(node, deep=deep)


UniqueKeyLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, _mapping)


def sentence(key):
    words = re.split(r"(?=[A-Z])", key)
    text = " ".join(w.lower() for w in words if w)
    return text[:1].upper() + text[1:]


def pieces(text, key, lang):
    """A text as literal pieces and argument indices (0-based)."""
    out = []
    pos = 0
    for m in PLACEHOLDER.finditer(text):
        if m.start() > pos:
            out.append(text[pos:m.start()])
        out.append(int(m.group(1)) - 1)
        pos = m.end()
    if pos < len(text):
        out.append(text[pos:])
    for p in out:
        if isinstance(p, str) and ("{" in p or "}" in p):
            raise CatalogueError(f"{key} ({lang}): a brace that is not an argument: {text!r}")
    return out


class Message:
    def __init__(self, key, entry):
        self.key = key
        if not KEY.match(key):
            raise CatalogueError(f"{key}: a key is camel case of ASCII letters and digits")
        if key in QML_RESERVED:
            raise CatalogueError(f"{key}: the name is taken by the QML singleton")
        if not isinstance(entry, dict):
            raise CatalogueError(f"{key}: expected a mapping")
        self.kind = entry.get("kind")
        if self.kind not in KINDS:
            raise CatalogueError(f"{key}: kind must be one of {sorted(KINDS)}")
        self.args = entry.get("args", [])
        if not isinstance(self.args, list) or any(a not in ARG_KINDS for a in self.args):
            raise CatalogueError(f"{key}: args must be a list of number or text")
        if self.kind == "fixed" and self.args:
            raise CatalogueError(f"{key}: a fixed text takes no arguments")
        if self.kind != "fixed" and not self.args:
            raise CatalogueError(f"{key}: a {self.kind} message takes arguments")
        if self.kind == "plural" and self.args[0] != "number":
            raise CatalogueError(f"{key}: a plural message counts its first argument, a number")
        unknown = set(entry) - {"kind", "args", "sentence"} - set(LANGUAGES)
        if unknown:
            raise CatalogueError(f"{key}: unknown fields {sorted(unknown)}")
        self.texts = {}
        if entry.get("sentence"):
            if "en" in entry:
                raise CatalogueError(f"{key}: a sentence-case key takes its English from its name")
            if self.kind != "fixed":
                raise CatalogueError(f"{key}: only fixed texts are in sentence case")
            self.texts["en"] = self._forms(sentence(key), "en")
        for lang in LANGUAGES:
            if lang == "en" and "en" in self.texts:
                continue
            value = entry.get(lang)
            if value is None or value == "" or value == {}:
                raise CatalogueError(f"{key}: no text for {lang}")
            self.texts[lang] = self._forms(value, lang)

    def _forms(self, value, lang):
        """{form: pieces}; a plain text is the single form 'other'."""
        if isinstance(value, str):
            forms = {"other": value}
        elif isinstance(value, dict):
            if self.kind != "plural":
                raise CatalogueError(f"{self.key} ({lang}): plural forms in a {self.kind} message")
            forms = value
            bad = set(forms) - set(PLURAL_FORMS)
            if bad or "other" not in forms:
                raise CatalogueError(f"{self.key} ({lang}): forms are {PLURAL_FORMS}, other required")
        else:
            raise CatalogueError(f"{self.key} ({lang}): a text or plural forms expected")
        out = {}
        every = set(range(len(self.args)))
        for form, text in forms.items():
            if not isinstance(text, str) or text == "":
                raise CatalogueError(f"{self.key} ({lang}): form {form} has no text")
            out[form] = pieces(text, self.key, lang)
            used = {p for p in out[form] if isinstance(p, int)}
            # Only a form for one count may write that count out ("1 minute ago").
            if used == every or (form == "one" and used == every - {0}):
                continue
            got = ", ".join(f"{{{i + 1}}}" for i in sorted(used)) or "none"
            where = f" in its {form} form" if len(forms) > 1 else ""
            raise CatalogueError(f"{self.key} ({lang}): takes {len(self.args)} argument(s) but its text{where} uses {got}")
        return out

    @property
    def ident(self):
        return self.key + "_" if self.key in CXX_KEYWORDS else self.key


def load(path):
    with open(path, encoding="utf-8") as f:
        doc = yaml.load(f, Loader=UniqueKeyLoader)
    if not isinstance(doc, dict) or not isinstance(doc.get("messages"), dict):
        raise CatalogueError("the catalogue needs a 'messages' mapping")
    messages = [Message(k, v) for k, v in doc["messages"].items()]
    keys = {m.key for m in messages}
    for name in doc.get("bare", []):
        if name not in keys:
            raise CatalogueError(f"{name}: read by bare key but not defined")
    return messages, doc.get("bare", [])


def scan_reads(dirs):
    """(file, key) for every L10n.<name> in the QML and JS files under dirs."""
    reads = []
    pattern = re.compile(r"\bL10n\.([A-Za-z_][A-Za-z0-9_]*)")
    for d in dirs:
        for root, _, files in os.walk(d):
            for name in sorted(files):
                if not name.endswith((".qml", ".js")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    for m in pattern.finditer(f.read()):
                        reads.append((path, m.group(1)))
    return reads


def cstr(text):
    """A C++ UTF-16 literal: u"..."."""
    return "u" + json.dumps(text, ensure_ascii=False)


def qstr(text):
    return f"QStringLiteral({json.dumps(text, ensure_ascii=False)})" if text else "QString()"


def params(m):
    out = []
    for i, a in enumerate(m.args):
        out.append(f"qint64 a{i + 1}" if a == "number" else f"const QString& a{i + 1}")
    return ", ".join(out)


def arg_texts(m):
    return ", ".join(f"QString::number(a{i + 1})" if a == "number" else f"a{i + 1}" for i, a in enumerate(m.args))


def gen_header(messages):
    ids = ",\n".join(f"  {m.ident}" for m in messages)
    decls = []
    for m in messages:
        decls.append(f"  QString {m.ident}({params(m)}) const;")
    return f"""// Generated by gen_localizations.py from messages.yaml; do not edit.
#pragma once

#include <QString>
#include <optional>

class QObject;

namespace kalvento {{

struct LocaleParts;

namespace l10n {{
// One id per message key, in catalogue order.
enum class MessageId : quint16 {{
{ids},
  count
}};
inline constexpr int kMessageCount = {len(messages)};
// The key of each id.
extern const char16_t* const kMessageKeys[kMessageCount];
}}  // namespace l10n

// The messages of the current locale: one accessor per key. Instances carry
// nothing; every one gives the texts of the locale the latest load chose.
class AppLocalizations {{
 public:
  // Makes the locale current for every lookup in the process and gives the
  // accessor. A locale without a table still loads: its texts are English.
  static AppLocalizations load(const LocaleParts& locale);
  // The accessor the interface tree provides at place; of throws when none.
  static AppLocalizations of(const QObject* place);
  static std::optional<AppLocalizations> maybeOf(const QObject* place);

{chr(10).join(decls)}
}};

// The accessor for code outside the interface tree.
AppLocalizations currentAppLocalizations();

}}  // namespace kalvento
"""


def text_of(ps):
    """Pieces back to the catalogue's own form, "{1} must be a url"."""
    return "".join(f"{{{p + 1}}}" if isinstance(p, int) else p for p in ps)


def gen_accessors(messages):
    out = []
    for m in messages:
        en = m.texts["en"]
        mid = f"l10n::MessageId::{m.ident}"
        head = f"QString AppLocalizations::{m.ident}({params(m)}) const {{"
        if m.kind == "fixed":
            call = f"l10n::fixedText({mid}, {cstr(text_of(en['other']))})"
        elif m.kind == "arguments":
            call = f"l10n::formatText({mid}, {cstr(text_of(en['other']))}, {{{arg_texts(m)}}})"
        else:
            one = cstr(text_of(en["one"])) if "one" in en else "nullptr"
            call = f"l10n::pluralText({mid}, a1, {one}, {cstr(text_of(en['other']))}, {{{arg_texts(m)}}})"
        out.append(f"{head}\n  return {call};\n}}")
    keys = ",\n".join(f"    {cstr(m.key)}" for m in messages)
    return f"""// Generated by gen_localizations.py from messages.yaml; do not edit.
#include "app_localizations.h"

#include "l10n/intl.h"

namespace kalvento {{

const char16_t* const l10n::kMessageKeys[l10n::kMessageCount] = {{
{keys}}};

{chr(10).join(chr(10) + a for a in out)}

}}  // namespace kalvento
"""


def gen_tables(messages):
    tables = []
    for lang in LANGUAGES:
        rows = []
        for m in messages:
            forms = m.texts[lang]
            kind = {"fixed": "fixed", "arguments": "format", "plural": "plural"}[m.kind]
            cells = ", ".join(cstr(text_of(forms[f])) if f in forms else "nullptr" for f in PLURAL_FORMS)
            rows.append(f"    {{Message::Kind::{kind}, {{{cells}}}}},")
        fname = "".join(p.capitalize() for p in lang.split("_"))
        tables.append(f"""constexpr RawMessage k{fname}[kMessageCount] = {{
{chr(10).join(rows)}
}};""")
    cases = "\n".join(
        f"  if (language == {cstr(lang)}) {{\n"
        f"    static const MessageLookup table({qstr(lang)}, k{''.join(p.capitalize() for p in lang.split('_'))});\n"
        f"    return &table;\n  }}" for lang in LANGUAGES)
    return f"""// Generated by gen_localizations.py from messages.yaml; do not edit.
#include "app_localizations.h"
#include "l10n/intl.h"

namespace kalvento::l10n {{

namespace {{
// Forms one, few, many and other; a message of one form has only other.
{(chr(10) + chr(10)).join(tables)}
}}  // namespace

// Each table is built at its first use and kept.
const MessageLookup* findMessages(QStringView language) {{
{cases}
  return nullptr;
}}

}}  // namespace kalvento::l10n
"""


def gen_qml_header(messages):
    props = []
    getters = []
    for m in messages:
        if m.kind == "fixed":
            props.append(f"  Q_PROPERTY(QString {m.key} READ {m.ident} NOTIFY changed)")
            getters.append(f"  QString {m.ident}() const {{ return AppLocalizations().{m.ident}(); }}")
        else:
            props.append(f"  Q_PROPERTY(QJSValue {m.key} READ {m.ident} NOTIFY changed)")
            getters.append(f"  QJSValue {m.ident}() const {{ return function(int(l10n::MessageId::{m.ident})); }}")
    return f"""// Generated by gen_localizations.py from messages.yaml; do not edit.
#pragma once

#include "app_localizations.h"
#include "l10n/localizations_qml.h"

namespace kalvento {{

// The messages as QML reads them: a fixed text is a property, a message with
// arguments a property holding a function (L10n.portTip(label)). Every
// property shares one change signal, so a load re-evaluates each binding.
class L10n : public QmlLocalizations {{
  Q_OBJECT
{chr(10).join(props)}

 public:
  using QmlLocalizations::QmlLocalizations;
{chr(10).join(getters)}
  QString call(int id, const QVariantList& args) const override;
}};

}}  // namespace kalvento
"""


def gen_qml_source(messages):
    cases = []
    for m in messages:
        if m.kind == "fixed":
            continue
        conv = ", ".join(f"numberArg(args, {i})" if a == "number" else f"textArg(args, {i})"
                         for i, a in enumerate(m.args))
        cases.append(f"    case l10n::MessageId::{m.ident}: return l.{m.ident}({conv});")
    return f"""// Generated by gen_localizations.py from messages.yaml; do not edit.
#include "l10n_qml.h"

namespace kalvento {{

QString L10n::call(int id, const QVariantList& args) const {{
  const AppLocalizations l;
  switch (static_cast<l10n::MessageId>(id)) {{
{chr(10).join(cases)}
    default: return QmlLocalizations::call(id, args);
  }}
}}

}}  // namespace kalvento
"""


def write(path, text):
    """Writes only a changed file, so an unchanged catalogue rebuilds nothing."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("catalogue")
    ap.add_argument("--out", required=True)
    ap.add_argument("--scan", action="append", default=[], help="a directory of QML files that read L10n")
    a = ap.parse_args(argv)
    try:
        messages, _ = load(a.catalogue)
        keys = {m.key for m in messages}
        for path, name in scan_reads(a.scan):
            if name not in keys and name not in QML_RESERVED:
                raise CatalogueError(f"{path}: reads L10n.{name}, which the catalogue does not define")
    except (CatalogueError, yaml.YAMLError) as e:
        print(f"{a.catalogue}: {e}", file=sys.stderr)
        return 1
    os.makedirs(a.out, exist_ok=True)
    write(os.path.join(a.out, "app_localizations.h"), gen_header(messages))
    write(os.path.join(a.out, "app_localizations.cpp"), gen_accessors(messages))
    write(os.path.join(a.out, "messages_all.cpp"), gen_tables(messages))
    write(os.path.join(a.out, "l10n_qml.h"), gen_qml_header(messages))
    write(os.path.join(a.out, "l10n_qml.cpp"), gen_qml_source(messages))
    return 0


if __name__ == "__main__":
    sys.exit(main())
