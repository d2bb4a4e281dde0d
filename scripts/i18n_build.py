#!/usr/bin/env python3
"""Merges the per-module message files (core/base/i18n/<module>.json) into the catalogue's
built-in documents: three JSON documents per language, embedded as a C++ source.

A module file is {"1": {key: entry}, "2": {...}, "3": {...}}; an entry holds one value per
language code ("en", "zh-TW", "ja", "ko", "es", "fr", "de"): a text, or {"one", "other"}
plural forms. Every entry must carry all seven languages with the placeholders of its key.
"""
import json
import re
import sys
from pathlib import Path

LANGS = ["en", "zh-TW", "ja", "ko", "es", "fr", "de"]  # catalogue slots 1..7
DOCS = ["1", "2", "3"]
PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


def fail(msg):
    print(f"i18n: {msg}", file=sys.stderr)
    sys.exit(1)


def placeholders(text):
    return set(PLACEHOLDER.findall(text))


def check_value(where, key, lang, value):
    want = placeholders(key.split("§")[0])
    texts = [value] if isinstance(value, str) else None
    if isinstance(value, dict):
        if set(value) - {"one", "other"} or "other" not in value:
            fail(f"{where}: {key!r} [{lang}]: plural forms must be 'one' and 'other'")
        texts = list(value.values())
    if texts is None or not all(isinstance(t, str) for t in texts):
        fail(f"{where}: {key!r} [{lang}]: a text or plural forms")
    for t in texts:
        if placeholders(t) - want:
            fail(f"{where}: {key!r} [{lang}]: unknown placeholder in {t!r}")


def main():
    src, out = Path(sys.argv[1]), Path(sys.argv[2])
    docs = {lang: {d: {} for d in DOCS} for lang in LANGS}
    seen = {}
    for path in sorted(src.glob("*.json")):
        try:
            data = json.loads(path.read_text(encoding="utf-8"))
        except ValueError as e:
            fail(f"{path.name}: {e}")
        for doc, entries in data.items():
            if doc not in DOCS:
                fail(f"{path.name}: unknown document {doc!r}")
            for key, entry in entries.items():
                if set(entry) != set(LANGS):
                    fail(f"{path.name}: {key!r} needs exactly {LANGS}, has {sorted(entry)}")
                for lang in LANGS:
                    check_value(path.name, key, lang, entry[lang])
                if key in seen:
                    fail(f"{path.name}: {key!r} is already defined in {seen[key][2]}; define each key once")
                seen[key] = (doc, entry, path.name)
                for lang in LANGS:
                    docs[lang][doc][key] = entry[lang]

    lines = [
        "// Generated from core/base/i18n/*.json by scripts/i18n_build.py; do not edit.",
        '#include "core/base/i18n.hpp"',
        "namespace i18n::detail {",
        "const std::string_view DOCUMENTS[Lang::COUNT][3] = {",
        "    {{}, {}, {}},",
    ]
    for lang in LANGS:
        parts = []
        for d in DOCS:
            text = json.dumps(docs[lang][d], ensure_ascii=False, indent=2)
            if ")KLIPSO_I18N\"" in text:
                fail("a text holds the raw-string delimiter")
            parts.append('R"KLIPSO_I18N(' + text + ')KLIPSO_I18N"')
        lines.append("    {" + ",\n     ".join(parts) + "},")
    lines += ["};", "}  // namespace i18n::detail", ""]
    body = "\n".join(lines)
    if not out.exists() or out.read_text(encoding="utf-8") != body:
        out.write_text(body, encoding="utf-8")


if __name__ == "__main__":
    main()
