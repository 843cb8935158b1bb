#!/usr/bin/env python3
"""Labels, chips, options and tooltips may show profile or service text, so
every text item of the components is plain text.

  plain_text_test.py WIDGETS_DIR

Fails on any rich-text format in a QML file under WIDGETS_DIR, and on a Text
or Label item that does not set textFormat: Text.PlainText (their default,
AutoText, renders markup).
"""

import os
import re
import sys

RICH = re.compile(r"\b(AutoText|StyledText|RichText|MarkdownText)\b")
ITEM = re.compile(r"(?<![\w.])(Text|Label|T\.Label)\s*\{")


def block(text, start):
    """The text of the braces opening at start, without nested blocks."""
    depth, i, own = 0, start, []
    while i < len(text):
        c = text[i]
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return "".join(own)
        elif depth == 1:
            own.append(c)
        i += 1
    return "".join(own)


def problems(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Comments say what they like.
    code = re.sub(r"//[^\n]*", "", text)
    out = []
    for m in RICH.finditer(code):
        out.append(f"{path}:{code.count(chr(10), 0, m.start()) + 1}: {m.group(1)}")
    for m in ITEM.finditer(code):
        body = block(code, m.end() - 1)
        if not re.search(r"textFormat\s*:\s*Text\.PlainText", body):
            out.append(f"{path}:{code.count(chr(10), 0, m.start()) + 1}: {m.group(1)} without textFormat: Text.PlainText")
    return out


def main():
    root = sys.argv[1]
    found = []
    files = 0
    for dirpath, _, names in os.walk(root):
        for n in sorted(names):
            if n.endswith(".qml"):
                files += 1
                found += problems(os.path.join(dirpath, n))
    if files == 0:
        print(f"no QML files under {root}")
        return 1
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
