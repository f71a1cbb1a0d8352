#!/usr/bin/env python3
"""Checks the C edge of the library: every function defined with C linkage
(extern "C", alone or as a block) in the given C++ files goes through the
edge guard of src/common/edge.h, so that no exception leaves the library.

A body passes when its first statement is `return velk::Edge(...)`,
`velk::EdgeVoid(...)` or an upload function's `velk::upload::Guarded(...)`
(each also unqualified). Otherwise the comment right above the definition
says why the function needs no guard:

    // edge: cannot throw   (it calls nothing that allocates or throws)
    // edge: internal       (not exported: it is only called under the
                             guard of an exported function)

With --exports DIR, also refuses a call of an exported function (one that
a header of DIR declares with VELKCGI_EXPORT) anywhere but in the C edge
of its own definition: the library's families call each other through
their internal interfaces, never through the exports.

Usage: check_edge.py [--exports DIR] FILE...   (exit 1 and one line per
fault when there is any; 0 otherwise)
"""
import os
import re
import sys

MARKS = ("edge: cannot throw", "edge: internal")
GUARD = re.compile(r"^(return\s+)?(velk::)?(upload::)?(Edge|EdgeVoid|Guarded)\s*[(<]")


def blank_out(text):
    """Comments, string and character literals replaced by blanks (newlines
    kept), so that braces and keywords are only seen in code."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            # keep the quotes of "C" so that extern "C" stays visible
            if text[i:j] == '"C"':
                out.append('"C"')
            else:
                out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(code, open_at):
    """Index of the brace that closes the one at open_at."""
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == "{":
            depth += 1
        elif code[k] == "}":
            depth -= 1
            if depth == 0:
                return k
    return len(code) - 1


# A function definition: a name, its parameter list, and an opening brace
# (possibly after qualifiers such as noexcept).
DEFINITION = re.compile(r"([A-Za-z_]\w*)\s*\(([^()]|\([^()]*\))*\)\s*(noexcept\s*)?\{")


def definitions(code, start, end):
    """(name, name position, body start, body end) of each function defined in
    code[start:end] at brace depth 0 of that range."""
    found = []
    k = start
    while k < end:
        m = DEFINITION.search(code, k, end)
        if m is None:
            break
        # only at depth 0 of the range: count braces between start and here
        depth = code.count("{", start, m.start()) - code.count("}", start, m.start())
        brace = m.end() - 1
        close = matching(code, brace)
        if depth == 0 and m.group(1) not in ("if", "for", "while", "switch", "catch"):
            found.append((m.group(1), m.start(1), brace + 1, close))
        k = close + 1
    return found


def c_functions(code):
    """Every function defined with C linkage, as definitions() gives them."""
    result = []
    for m in re.finditer(r'extern\s+"C"\s*', code):
        after = m.end()
        if code.startswith("{", after):
            close = matching(code, after)
            result.extend(definitions(code, after + 1, close))
            continue
        # extern "C" on one declaration: a definition when a body follows
        # before the next semicolon.
        semi = code.find(";", after)
        brace = code.find("{", after)
        if brace >= 0 and (semi < 0 or brace < semi):
            result.extend(definitions(code, after, matching(code, brace) + 1))
    return result


def check(path):
    text = open(path, encoding="utf-8").read()
    code = blank_out(text)
    lines = text.split("\n")
    failures = []
    for name, at, body_start, body_end in c_functions(code):
        body = code[body_start:body_end].strip()
        if GUARD.match(body):
            continue
        line_no = code.count("\n", 0, at)  # 0-based line of the name
        # The comment lines right above the definition (its return type may
        # stand on a line of its own).
        k = line_no - 1
        if k >= 0 and not lines[k].strip().startswith("//") and lines[k].strip() and \
                not lines[k].rstrip().endswith((";", "{", "}")):
            k -= 1
        comment = []
        while k >= 0 and lines[k].strip().startswith("//"):
            comment.append(lines[k])
            k -= 1
        if any(mark in line for line in comment for mark in MARKS):
            continue
        failures.append(f"{path}:{line_no + 1}: {name} does not go through the edge "
                        f"(velk::Edge / velk::EdgeVoid, or say why not: // {MARKS[0]}, "
                        f"// {MARKS[1]})")
    return failures


def exported_names(directory):
    names = set()
    for entry in sorted(os.listdir(directory)):
        if entry.endswith(".h"):
            text = blank_out(open(os.path.join(directory, entry), encoding="utf-8").read())
            names.update(re.findall(r"VELKCGI_EXPORT[^;(]*?\b(\w+)\s*\(", text))
    return names


# A name right after a return type (and qualifiers): the function's definition
# or declaration, not a call.
DECLARED = re.compile(r'(^|[;{}])\s*(extern\s+"C"\s*)?((const|struct|unsigned|static)\s+)*'
                      r'\w+[\s*]+$')


KEYWORDS = {"return", "else", "case", "do", "throw", "co_return", "sizeof"}


def export_calls(path, names):
    code = blank_out(open(path, encoding="utf-8").read())
    failures = []
    for m in re.finditer(r"\b(\w+)\s*\(", code):
        if m.group(1) not in names:
            continue
        before = code[max(0, m.start() - 200):m.start()]
        word = re.search(r"(\w+)[\s*]*$", before)
        if DECLARED.search(before) and (word is None or word.group(1) not in KEYWORDS):
            continue
        line_no = code.count("\n", 0, m.start()) + 1
        failures.append(f"{path}:{line_no}: calls the export {m.group(1)} (call its family's "
                        f"internal interface)")
    return failures


def main(argv):
    args = argv[1:]
    names = set()
    if len(args) >= 2 and args[0] == "--exports":
        names = exported_names(args[1])
        args = args[2:]
    failures = []
    for path in args:
        failures.extend(check(path))
        if names:
            failures.extend(export_calls(path, names))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
