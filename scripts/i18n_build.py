#!/usr/bin/env python3
"""Merges the per-module message files (core/base/i18n/<module>.json) into the catalogue's
built-in tables: one constant table of rows per language, compiled into the program, so that a
start reads its language's texts without parsing anything.

A module file is {"1": {key: entry}, "2": {...}, "3": {...}}; an entry holds one value per
language code ("en", "zh-TW", "ja", "ko", "es", "fr", "de"): a text, or {"one", "other"}
plural forms. Every entry must carry all seven languages with the placeholders of its key, a
key with a count {n} has plural forms in the languages that have them, and every text must pass
the rules of RULES.md beside the module files; the build names each text that breaks one, with
its key, language and rule, and writes nothing.
"""
import json
import re
import sys
from pathlib import Path

LANGS = ["en", "zh-TW", "ja", "ko", "es", "fr", "de"]  # catalogue slots 1..7
DOCS = ["1", "2", "3"]
PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


# The rules of the table that are no pattern: the build checks them itself.
MISSING = "placeholder-missing"
PLURAL = "count-plural"
# The languages whose count of 1 reads differently from other counts ("1 file", "2 files").
PLURAL_LANGS = {"en", "es", "fr", "de"}
COMMAND_LINE = re.compile(r"(?<![\w-])--[a-z]")


# The bits of a row's plural forms, as core/base/i18n/internal.hpp reads them.
ONE, OTHER = 1, 2


def literal(text):
    """A C++ string literal of `text`: UTF-8 as written, quotes, backslashes and control
    characters escaped (octal, which never runs into the next character)."""
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\{ord(ch):03o}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def fail(msg):
    print(f"i18n: {msg}", file=sys.stderr)
    sys.exit(1)


def placeholders(text):
    return set(PLACEHOLDER.findall(text))


def read_rules(path):
    """The rule table: (name, language or "*", compiled pattern or None for MISSING)."""
    rules = []
    for line in path.read_text(encoding="utf-8").splitlines():
        cells = [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        if len(cells) != 4 or cells[0] in ("rule", "") or set(cells[0]) <= {"-"}:
            continue
        name, lang, refuses, _why = cells
        if lang != "*" and lang not in LANGS:
            fail(f"{path.name}: rule {name}: unknown language {lang!r}")
        if name in (MISSING, PLURAL):
            rules.append((name, lang, None))
            continue
        if not (refuses.startswith("`") and refuses.endswith("`")):
            fail(f"{path.name}: rule {name}: the pattern goes in backticks")
        try:
            rules.append((name, lang, re.compile(refuses[1:-1])))
        except re.error as e:
            fail(f"{path.name}: rule {name}: {e}")
    return rules


def check_value(where, key, lang, value, rules):
    """The problems of one language's value of an entry, as messages (none when it is sound)."""
    want = placeholders(key.split("§")[0])
    problems = []
    if isinstance(value, str) and "n" in want and lang in PLURAL_LANGS and any(r[0] == PLURAL for r in rules):
        # The count may be 1: "1 files" or "Hay 1 calidades" reads as a mistake of the program.
        problems.append(f"{where}: {key!r} [{lang}]: breaks rule {PLURAL}: {value!r} needs plural forms (one, other)")
    texts = {"": value} if isinstance(value, str) else None
    if isinstance(value, dict):
        if set(value) - {"one", "other"} or "other" not in value:
            return [f"{where}: {key!r} [{lang}]: plural forms must be 'one' and 'other'"]
        texts = value
    if texts is None or not all(isinstance(t, str) for t in texts.values()):
        return [f"{where}: {key!r} [{lang}]: a text or plural forms"]
    for form, t in texts.items():
        if placeholders(t) - want:
            problems.append(f"{where}: {key!r} [{lang}]: unknown placeholder in {t!r}")
        # A text that shows a command line keeps its syntax as the shell and the program read
        # it ('Name: value', --header), so only its placeholders are checked.
        command_line = COMMAND_LINE.search(t) is not None
        for name, rule_lang, pattern in rules:
            if rule_lang not in ("*", lang) or (command_line and pattern is not None) or name == PLURAL:
                continue
            if pattern is None:
                # A count of one may be written out ("a minute ago"), so "one" may drop {n}.
                lacks = want - placeholders(t) - ({"n"} if form == "one" else set())
                broken = bool(lacks)
            else:
                broken = pattern.search(t) is not None
            if broken:
                problems.append(f"{where}: {key!r} [{lang}]: breaks rule {name}: {t!r}")
    return problems


def main():
    src, out = Path(sys.argv[1]), Path(sys.argv[2])
    docs = {lang: {d: {} for d in DOCS} for lang in LANGS}
    seen = {}
    rules = read_rules(src / "RULES.md")
    problems = []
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
                    problems += check_value(path.name, key, lang, entry[lang], rules)
                if key in seen:
                    fail(f"{path.name}: {key!r} is already defined in {seen[key][2]}; define each key once")
                seen[key] = (doc, entry, path.name)
                for lang in LANGS:
                    docs[lang][doc][key] = entry[lang]
    if problems:
        fail("\n".join(problems) + f"\n{len(problems)} texts break the catalogue's rules (core/base/i18n/RULES.md)")

    # Every text once in one character array, and rows of places in it: constant data with no
    # pointer the loader would have to relocate on each start.
    blob, places, tables = [], {}, []
    end = 0

    def place(text):
        nonlocal end
        if text not in places:
            places[text] = (end, len(text.encode("utf-8")))
            end += places[text][1]
            blob.append(text)
        at, size = places[text]
        return f"{{{at}, {size}}}"

    for lang in LANGS:
        rows = []
        for d in DOCS:
            for key, value in docs[lang][d].items():
                if isinstance(value, str):
                    rows.append(f"    {{{place(key)}, {place(value)}, {{}}, {{}}, 0}},")
                else:
                    forms = (ONE if "one" in value else 0) | (OTHER if "other" in value else 0)
                    rows.append(f"    {{{place(key)}, {{}}, {place(value.get('one', ''))}, "
                                f"{place(value.get('other', ''))}, {forms}}},")
        tables.append(rows)
    lines = [
        "// Generated from core/base/i18n/*.json by scripts/i18n_build.py; do not edit.",
        '#include "core/base/i18n/internal.hpp"',
        "namespace i18n::detail {",
        "extern const char TEXTS[] =",
    ]
    lines += [f"    {literal(t)}" for t in blob] or ['    ""']
    lines[-1] += ";"
    lines.append("namespace {")
    for slot, rows in enumerate(tables, start=1):
        lines.append(f"constexpr Row ROWS_{slot}[] = {{")
        lines += rows
        lines.append("};")
    lines += [
        "}  // namespace",
        "const std::span<const Row> ROWS[Lang::COUNT] = {",
        "    {}, " + ", ".join(f"ROWS_{slot}" for slot in range(1, len(LANGS) + 1)) + "};",
        "}  // namespace i18n::detail",
        "",
    ]
    body = "\n".join(lines)
    if not out.exists() or out.read_text(encoding="utf-8") != body:
        out.write_text(body, encoding="utf-8")


if __name__ == "__main__":
    main()
