#!/usr/bin/env python3
"""The generator refuses a catalogue with a missing text, arguments that differ
between languages, a duplicate key or a key read but not defined; it accepts
the app's own catalogue."""

import io
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "gen_localizations.py")

GOOD = """
bare: [store]
messages:
  store: {kind: fixed, sentence: true, ja: "ストア", ru: "Магазин", zh_CN: "商店"}
  portTip: {kind: arguments, args: [text], en: "{1} must be a port", ja: "{1} ポート", ru: "{1} порт", zh_CN: "{1} 端口"}
  minutesAgo: {kind: plural, args: [number], en: {one: "1 minute ago", other: "{1} minutes ago"}, ja: "{1}分前", ru: {one: "{1} минута", few: "{1} минуты", many: "{1} минут", other: "{1} минуты"}, zh_CN: "{1} 分钟前"}
"""


def run(catalogue, qml=None):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "messages.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(catalogue)
        scan = os.path.join(d, "qml")
        os.mkdir(scan)
        if qml:
            with open(os.path.join(scan, "Page.qml"), "w", encoding="utf-8") as f:
                f.write(qml)
        r = subprocess.run([sys.executable, GEN, path, "--out", os.path.join(d, "out"), "--scan", scan],
                           capture_output=True, text=True)
        made = sorted(os.listdir(os.path.join(d, "out"))) if os.path.isdir(os.path.join(d, "out")) else []
        return r.returncode, r.stderr, made


class Generator(unittest.TestCase):
    def test_accepts_a_good_catalogue_and_writes_every_file(self):
        code, err, made = run(GOOD, "Text { text: L10n.store + L10n.portTip(L10n.label('x')) }")
        self.assertEqual(code, 0, err)
        self.assertEqual(made, ["app_localizations.cpp", "app_localizations.h", "l10n_qml.cpp", "l10n_qml.h",
                                "messages_all.cpp"])

    def test_refuses(self):
        cases = {
            "missing text": (GOOD.replace(', zh_CN: "{1} 端口"', ""), None, "portTip: no text for zh_CN"),
            "fewer arguments": (GOOD.replace('ru: "{1} порт"', 'ru: "порт"'), None,
                                "portTip (ru): takes 1 argument(s) but its text uses none"),
            "more arguments": (GOOD.replace('ja: "{1} ポート"', 'ja: "{1} {2} ポート"'), None,
                               "portTip (ja): takes 1 argument(s) but its text uses {1}, {2}"),
            "plural form missing its count": (GOOD.replace('other: "{1} минуты"}', 'other: "минуты"}'), None, None),
            "duplicate key": (GOOD + '  store: {kind: fixed, en: "a", ja: "a", ru: "a", zh_CN: "a"}\n', None,
                              "key 'store' is defined twice"),
            "read in QML, not defined": (GOOD, "Text { text: L10n.nosuchKey }", "reads L10n.nosuchKey"),
            "bare name not defined": (GOOD.replace("bare: [store]", "bare: [store, logs]"), None,
                                      "logs: read by bare key but not defined"),
            "unknown kind": (GOOD.replace("kind: fixed", "kind: fixd"), None, "kind must be one of"),
            "stray brace": (GOOD.replace('"{1} 端口"', '"{1} 端口}"'), None, "a brace that is not an argument"),
        }
        for name, (catalogue, qml, message) in cases.items():
            with self.subTest(name):
                code, err, made = run(catalogue, qml)
                self.assertEqual(code, 1, name)
                self.assertEqual(made, [], name)
                if message:
                    self.assertIn(message, err)

    def test_the_app_catalogue(self):
        with open(os.path.join(HERE, "messages.yaml"), encoding="utf-8") as f:
            code, err, _ = run(f.read())
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
