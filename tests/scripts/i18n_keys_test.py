#!/usr/bin/env python3
"""Shows that scripts/i18n_keys.py finds a key however it reaches a lookup: written in the
call, in a branch of a condition, through a variable, a member or a parameter; and that it takes
neither a literal handed to another function nor text in a comment for a key."""
import json
import os
import subprocess
import sys
import tempfile

SCAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "i18n_keys.py")


def scan(source):
    root = tempfile.mkdtemp()
    os.makedirs(os.path.join(root, "core"))
    with open(os.path.join(root, "core", "a.cpp"), "w", encoding="utf-8") as f:
        f.write(source)
    done = subprocess.run([sys.executable, SCAN, root], capture_output=True, text=True, check=True)
    found = json.loads(done.stdout)
    return sorted(key for _, key in found["used"]), found["faults"]


CASES = [
    ("written in the call", 'auto a = i18n::text("甲");\nauto b = i18n::fill("乙 {n}", {{"n", 1}});', ["乙 {n}", "甲"]),
    ("marked in a table", 'const std::string_view T[] = {i18n::key("YouTube"), i18n::key("丙")};', ["YouTube", "丙"]),
    ("joined literals and escapes", 'i18n::text("甲" "乙\\n丙\\"");', ['甲乙\n丙"']),
    ("both branches of a condition", 'i18n::text(ok ? "甲" : (late ? "乙" : "丙"));', ["丙", "乙", "甲"]),
    ("a marked key in a condition", 'auto k = ok ? i18n::key("甲") : i18n::key("乙");', ["乙", "甲"]),
    ("through a variable", 'std::string_view key = ok ? "甲" : "乙";\nkey = "丙";\ni18n::fill(key, {});',
     ["丙", "乙", "甲"]),
    ("through a constant with braces", 'constexpr std::string_view GONE{"甲"};\nauto t = i18n::text(GONE);', ["甲"]),
    ("through a member", 'Case c{.message = "甲"};\ni18n::text(c.message);\ni18n::dynamic(*row.message);', ["甲", "甲"]),
    ("through a parameter",
     'void fail(int code, std::string_view why) { throw E(i18n::text(why)); }\n'
     'void g() { fail(1, "甲"); fail(2, ok ? "乙" : "丙"); }', ["丙", "乙", "甲"]),
    ("a literal of another call", 'i18n::dynamic(text_of(member(item, "来源")));\ni18n::text(pick("甲"));', []),
    ("a variable holding no key", 'auto name = "yt-dlp";\ni18n::dynamic(name);\nif (auto n = look("抖音")) {}\ni18n::dynamic(*n);',
     []),
    ("a comment and a raw string", '// i18n::text("甲")\n/* i18n::text("乙") */\nauto r = R"(i18n::text("丙"))";', []),
    ("bare names brought in with using", 'using i18n::text;\nauto a = text(ok ? "甲" : "乙");\nstd::string text("丙");',
     ["乙", "甲"]),
]


def main():
    failed = 0
    for name, source, want in CASES:
        got, faults = scan(source)
        if got != sorted(want) or faults:
            print(f"{name}: found {got}, faults {faults}; want {sorted(want)}")
            failed += 1
    _, faults = scan('Failure f;\nf.site = "YouTube";\nf.site = std::string(i18n::key("腾讯元宝"));')
    if len(faults) != 1 or "YouTube" not in faults[0]:
        print(f"a bare site name: faults {faults}")
        failed += 1
    # A table whose field reaches i18n::dynamic: an unmarked literal there is named, by place
    # or by designator, and a marked one or a field that is never shown
    # are not.
    record = ('struct Tool { std::string_view name; std::string_view title; json (*schema)(); bool ro = false; };\n'
              'struct Other { std::string_view name; std::string_view label; };\n'
              'std::string show(const Tool& row) { return i18n::dynamic(row.title); }\n')
    tables = [
        ("by place", 'const std::array<Tool, 2> T{{ {"a", i18n::key("甲"), nullptr}, {"b", "乙", nullptr} }};', ["乙"]),
        ("by designator", 'const Tool T[] = { {.name = "a", .title = "丙"}, {.name = "标题", .title = i18n::key("丁")} };',
         ["丙"]),
        ("a table of one row", 'const Tool T[] = { {"a", "己", nullptr} };', ["己"]),
        ("a field that is never shown", 'const Other T[] = { {"a", "戊"} };', []),
    ]
    for name, source, want in tables:
        _, faults = scan(record + source)
        named = sorted(f.rsplit(": ", 1)[-1] for f in faults if "Tool::title" in f)
        if named != want or len(faults) != len(want):
            print(f"a shown field filled {name}: faults {faults}; want {want}")
            failed += 1
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
