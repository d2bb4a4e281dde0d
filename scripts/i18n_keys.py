#!/usr/bin/env python3
"""Lists the message-catalogue keys that the program code uses, for the catalogue check.

A key is used where it stands as a string literal in the text argument of `i18n::text`,
`i18n::fill`, `i18n::key` or `i18n::dynamic` (or of the bare names, in a file that brings
them in with `using`): written directly, in either branch of a conditional (`cond ? "A" :
"B"`), or in parentheses. Every literal there counts; a literal handed to another function
inside the argument (`text_of(member(item, "source"))`) does not.

Where the argument is a name instead (`i18n::fill(key, ...)`), the key reaches the call
through a variable, a constant or a parameter, and the scan follows the name within its file:
what is assigned to it (`key = cond ? "A" : "B";`, `.message = "..."`, `NAME{"..."}`) and,
when it is a parameter, what the callers of its function in the same file hand over at its
place. Literals found that way count when they have the shape of a key: the catalogue's keys
are Simplified Chinese, so a literal with a Han character in it is one; the few keys without
one (site names) are marked with `i18n::key` where they are written.

Also reports a site name set as a bare literal (`.site = "..."`): front ends show the site
through `i18n::dynamic`, so the literal must be marked as a key. In the same way, a field that
reaches `i18n::dynamic` (`i18n::dynamic(row.title)`) holds keys wherever it is filled: a Han
literal written unmarked at that field's place in a table of its record (`{"name", "标题",
...}` or `.title = "标题"`) is reported, because it would be shown untranslated in every
language.

Prints one JSON object: {"used": [[file, key], ...], "faults": [text, ...]}.

Usage: i18n_keys.py ROOT   (ROOT: the source folder)
"""
import json
import os
import re
import sys

FOLDERS = ["core", "remote", "cli", "desktop"]
NAMES = {"text", "fill", "key", "dynamic"}
HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff]")
# What may stand before a parenthesis that only groups: an operator or the argument's start.
GROUPING_AFTER = {"(", ",", "?", ":", "=", "!", "&&", "||", "return"}

TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?P<rawbody>.*?)\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?P<body>(?:[^"\\\n]|\\.)*)")
  | (?P<chr>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|&&|\|\||==|!=|<=|>=|\+=|-=|<<|>>|.)
    """,
    re.S | re.X,
)

ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'", "0": "\0"}


def unescape(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            out.append(ESCAPES.get(body[i + 1], "\\" + body[i + 1]))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def tokens(text):
    """Kinds and values of the file's tokens, comments dropped and adjacent literals joined."""
    out = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("space", "comment"):
            continue
        if kind in ("raw", "str"):
            value = m.group("rawbody") if kind == "raw" else unescape(m.group("body"))
            if out and out[-1][0] == "str":
                out[-1] = ("str", out[-1][1] + value)
            else:
                out.append(("str", value))
            continue
        if kind == "delim" or kind == "rawbody" or kind == "body":
            continue
        out.append((kind if kind != "chr" else "num", m.group(kind)))
    return out


def closing(toks, i):
    """The index of the bracket that closes the one at `i`."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for j in range(i, len(toks)):
        kind, value = toks[j]
        if kind != "punct":
            continue
        if value in pairs:
            stack.append(pairs[value])
        elif stack and value == stack[-1]:
            stack.pop()
            if not stack:
                return j
    return len(toks)


def argument_ends(toks, start, stops):
    """The index where the expression from `start` ends: at a token of `stops` outside brackets."""
    depth = 0
    for j in range(start, len(toks)):
        kind, value = toks[j]
        if kind != "punct":
            continue
        if value in ("(", "[", "{"):
            depth += 1
        elif value in (")", "]", "}"):
            if depth == 0:
                return j
            depth -= 1
        elif depth == 0 and value in stops:
            return j
    return len(toks)


def arguments(toks, open_at):
    """(start, end) of each argument of the call whose parenthesis opens at `open_at`."""
    end = closing(toks, open_at)
    spans, start = [], open_at + 1
    while start < end:
        stop = argument_ends(toks, start, {","})
        spans.append((start, min(stop, end)))
        start = stop + 1
    return spans


def literals(toks, start, end):
    """The literals of an expression that are its value: not inside another call's arguments,
    a brace list or a subscript."""
    found, stack = [], []
    for j in range(start, end):
        kind, value = toks[j]
        if kind == "str":
            if all(stack):
                found.append(value)
        elif kind == "punct" and value == "(":
            before = toks[j - 1] if j > start else ("punct", "(")
            stack.append(before[0] == "punct" and before[1] in GROUPING_AFTER or before == ("ident", "return"))
        elif kind == "punct" and value in ("[", "{"):
            stack.append(False)
        elif kind == "punct" and value in (")", "]", "}") and stack:
            stack.pop()
    return found


def traced_name(toks, start, end):
    """The name an argument reads its value through (`key`, `*site`, `row.title`, `HINTS[i]`),
    or None when it computes the value some other way."""
    name, j = None, start
    while j < end:
        kind, value = toks[j]
        if kind == "ident":
            name = value
        elif kind == "punct" and value == "[":
            j = closing(toks, j)
        elif kind == "punct" and value in ("*", ".", "->", "::", "&"):
            pass
        else:
            return None
        j += 1
    return name


def assigned(toks, name):
    """Literals with a key's shape that the file assigns to `name` or initialises it with."""
    found = []
    for j, (kind, value) in enumerate(toks):
        if kind != "ident" or value != name or j + 1 >= len(toks):
            continue
        nxt = toks[j + 1]
        if nxt == ("punct", "="):
            stop = argument_ends(toks, j + 2, {";", ","})
            found += literals(toks, j + 2, stop)
        elif nxt == ("punct", "{"):
            found += [v for v in literals(toks, j + 2, closing(toks, j + 1)) if v]
    return [v for v in found if HAN.search(v)]


def passed(toks, name):
    """Literals with a key's shape that callers in the file hand to a parameter called `name`."""
    found = []
    for j, (kind, value) in enumerate(toks):
        if kind != "ident" or value != name or j + 1 >= len(toks):
            continue
        if toks[j + 1] not in (("punct", ","), ("punct", ")"), ("punct", "=")):
            continue
        # The parameter list this name closes a declaration in, and the function it belongs to.
        depth, k = 0, j
        while k > 0:
            k -= 1
            kind_k, value_k = toks[k]
            if kind_k == "punct" and value_k == ")":
                depth += 1
            elif kind_k == "punct" and value_k == "(":
                if depth == 0:
                    break
                depth -= 1
        if k == 0 or toks[k - 1][0] != "ident" or toks[k - 1][1] in KEYWORDS:
            continue
        after = closing(toks, k) + 1
        if after >= len(toks) or toks[after] not in DECLARATION_ENDS:
            continue
        # A parameter's name follows its type: a name, or `&`, `*` or `>` that end one.
        before = j - 1
        while toks[before] in (("punct", "&"), ("punct", "&&"), ("punct", "*")):
            before -= 1
        if toks[before][0] != "ident" and toks[before] != ("punct", ">"):
            continue
        function = toks[k - 1][1]
        spans = arguments(toks, k)
        place = next((n for n, (s, e) in enumerate(spans) if s <= j < e), None)
        if place is None:
            continue
        for c, (kind_c, value_c) in enumerate(toks):
            if kind_c != "ident" or value_c != function or c == k - 1:
                continue
            if c + 1 < len(toks) and toks[c + 1] == ("punct", "("):
                call_args = arguments(toks, c + 1)
                if place < len(call_args):
                    found += literals(toks, *call_args[place])
    return [v for v in found if HAN.search(v)]


# Words that open a parenthesis without declaring a function, and what follows a function's
# parameter list where it is declared.
KEYWORDS = {"if", "for", "while", "switch", "return", "catch", "sizeof", "decltype", "alignof",
            "noexcept", "static_assert", "requires", "co_return", "co_await", "throw", "new", "delete"}
DECLARATION_ENDS = {("punct", "{"), ("punct", ";"), ("punct", ":"), ("punct", "->"), ("ident", "const"),
                    ("ident", "noexcept"), ("ident", "override"), ("ident", "final")}

USING = re.compile(r"using\s+(?:namespace\s+i18n|i18n::(text|fill|key|dynamic))\s*;")


def scan(path, text, used, faults):
    toks = tokens(text)
    bare = set()
    for m in USING.finditer(text):
        bare |= {m.group(1)} if m.group(1) else NAMES
    for j, (kind, value) in enumerate(toks):
        if kind != "ident" or value not in NAMES or j + 1 >= len(toks) or toks[j + 1] != ("punct", "("):
            continue
        qualified = j >= 2 and toks[j - 1] == ("punct", "::") and toks[j - 2] == ("ident", "i18n")
        if not qualified:
            if value not in bare or j == 0:
                continue
            before = toks[j - 1]
            if before[0] == "ident" or before[1] in ("::", ".", "->", ">", "~"):
                continue
        spans = arguments(toks, j + 1)
        if not spans:
            continue
        start, end = spans[0]
        keys = literals(toks, start, end)
        if not keys:
            name = traced_name(toks, start, end)
            if name:
                keys = assigned(toks, name) + passed(toks, name)
        for key in keys:
            used.append([path, key])
    for j in range(len(toks) - 3):
        if toks[j] == ("punct", ".") and toks[j + 1] == ("ident", "site") and toks[j + 2] == ("punct", "="):
            if toks[j + 3][0] == "str":
                faults.append(f"{path}: a site name set without i18n::key: {toks[j + 3][1]}")


def dynamic_fields(toks):
    """The fields that `i18n::dynamic` reads in this file (`row.title`, `found->title`)."""
    found = set()
    for j, (kind, value) in enumerate(toks):
        if value != "dynamic" or j < 2 or toks[j - 1] != ("punct", "::") or toks[j - 2] != ("ident", "i18n"):
            continue
        if j + 1 >= len(toks) or toks[j + 1] != ("punct", "("):
            continue
        spans = arguments(toks, j + 1)
        if not spans:
            continue
        start, end = spans[0]
        if end - start >= 3 and toks[end - 1][0] == "ident" and toks[end - 2] in (("punct", "."), ("punct", "->")):
            found.add(toks[end - 1][1])
    return found


def records(toks):
    """{record name: [its data members in order]} for the structs and classes of the file."""
    out = {}
    for j in range(len(toks) - 2):
        if toks[j] not in (("ident", "struct"), ("ident", "class")) or toks[j + 1][0] != "ident":
            continue
        k = j + 2
        while k < len(toks) and toks[k] not in (("punct", "{"), ("punct", ";")):
            k += 1
        if k >= len(toks) or toks[k] != ("punct", "{"):
            continue
        end = closing(toks, k)
        fields, depth, paren = [], 0, 0
        for m in range(k + 1, end):
            kind, value = toks[m]
            if kind == "punct" and value in ("{", "["):
                depth += 1
            elif kind == "punct" and value in ("}", "]"):
                depth -= 1
            elif kind == "punct" and value == "(":
                paren += 1
            elif kind == "punct" and value == ")":
                paren -= 1
            elif kind == "ident" and depth == 0 and m + 1 < end:
                nxt, before = toks[m + 1], toks[m - 1]
                if paren == 0 and nxt in (("punct", ";"), ("punct", "="), ("punct", "{"), ("punct", ",")) \
                        and (before[0] == "ident" or before in (("punct", ">"), ("punct", "*"), ("punct", "&"))) \
                        and before[1] not in ("return", "using", "struct", "class", "enum", "namespace"):
                    fields.append(value)
                elif paren == 1 and before == ("punct", "*") and nxt == ("punct", ")"):
                    fields.append(value)  # a function pointer: `T (*name)(...)`
        out.setdefault(toks[j + 1][1], fields)
    return out


def items(toks, open_at):
    """(start, end) of each item of the brace list that opens at `open_at`."""
    return [(s, e) for s, e in arguments(toks, open_at) if s < e]


def marked(toks, at):
    """Whether the literal at `at` is the argument of `i18n::key(...)`."""
    return at >= 4 and toks[at - 1] == ("punct", "(") and toks[at - 2] == ("ident", "key") and \
        toks[at - 3] == ("punct", "::") and toks[at - 4] == ("ident", "i18n")


def table_faults(path, toks, shown):
    """Han literals written unmarked at a shown field's place in a table of its record. `shown`
    maps a record name to the places (index, field) of its fields that reach i18n::dynamic."""
    faults = []
    for j, (kind, value) in enumerate(toks):
        if kind != "ident" or value not in shown or j + 1 >= len(toks):
            continue
        # The table's name and its opening brace: `T NAME[] = {`, `std::array<T, N> NAME{{`.
        k = j + 1
        while k < len(toks) and toks[k] not in (("punct", "{"), ("punct", ";"), ("punct", "(")):
            k += 1
        if k >= len(toks) or toks[k] != ("punct", "{") or toks[k - 1][0] == "punct" and toks[k - 1][1] not in ("=", "]"):
            continue
        group = k
        inner = items(toks, group)
        # `{{ row, row }}`: the outer braces only hold the array's one member.
        while len(inner) == 1 and toks[inner[0][0]] == ("punct", "{") and \
                closing(toks, inner[0][0]) == inner[0][1] - 1 and \
                all(toks[s] == ("punct", "{") for s, _ in items(toks, inner[0][0])):
            group = inner[0][0]
            inner = items(toks, group)
        rows = [s for s, e in inner if toks[s] == ("punct", "{")]
        for row in rows:
            for place, (s, e) in enumerate(items(toks, row)):
                for index, field in shown[value]:
                    designated = toks[s] == ("punct", ".") and toks[s + 1] == ("ident", field)
                    if designated or (place == index and toks[s] != ("punct", ".")):
                        for at in range(s, e):
                            if toks[at][0] == "str" and HAN.search(toks[at][1]) and not marked(toks, at):
                                faults.append(f"{path}: {value}::{field} is shown through i18n::dynamic, "
                                              f"but a table fills it with an unmarked literal: {toks[at][1]}")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    used, faults = [], []
    files = {}
    for folder in FOLDERS:
        for directory, _, names in sorted(os.walk(os.path.join(root, folder))):
            for name in sorted(names):
                if not name.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                scan(os.path.relpath(path, root), text, used, faults)
                files[os.path.relpath(path, root)] = tokens(text)
    # Fields shown through i18n::dynamic anywhere, and the records that declare them.
    fields = set()
    declared = {}
    for toks in files.values():
        fields |= dynamic_fields(toks)
        for record, members in records(toks).items():
            declared.setdefault(record, []).append(members)
    # Records of one name in two namespaces are both taken: a place too many costs nothing.
    shown = {record: sorted({(i, f) for members in lists for i, f in enumerate(members) if f in fields})
             for record, lists in declared.items()}
    shown = {record: places for record, places in shown.items() if places}
    for path, toks in files.items():
        faults += table_faults(path, toks, shown)
    json.dump({"used": used, "faults": faults}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
