#!/usr/bin/env python3
"""Checks that every declaration of the public headers that the libraries define carries
TELWIRE_API, the mark that exports it from a shared library; with --fix, adds the missing
marks (then run clang-format-14 on the headers).

  ExportMarks.py [--fix] HEADER...

The rule, at namespace scope: TELWIRE_API first in each declaration of a function that is not
inline, constexpr or a template, and in each inline variable that is not constexpr (after any
[[attribute]]); and between `class` or `struct` and the name of each class defined there.
Enumerations, aliases, templates, constexpr values and inline functions take none: they are
compiled into the program that uses them.
"""
import re
import sys

NO_MARK = ("using ", "typedef ", "enum ", "template", "static_assert", "namespace ", "friend ",
           "constexpr ", "inline constexpr", "extern \"C\"")


def skip_quoted(text, i):
    quote, i = text[i], i + 1
    while text[i] != quote:
        i += 2 if text[i] == "\\" else 1
    return i + 1


def skip_comment(text, i):
    if text.startswith("//", i) or (text[i] == "#" and (i == 0 or text[i - 1] == "\n")):
        return text.index("\n", i)
    if text.startswith("/*", i):
        return text.index("*/", i) + 2
    return None


def skip_body(text, i):
    """From just after a "{" to just after its "}"."""
    depth = 1
    while depth:
        after = skip_comment(text, i)
        if after is not None:
            i = after
        elif text[i] in "\"'":
            i = skip_quoted(text, i)
        else:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
    return i


def declarations(text):
    """(offset, text) of each declaration at namespace scope, up to its ";" or "{"."""
    found, start, parens, i = [], None, 0, 0
    while i < len(text):
        after = skip_comment(text, i)
        if after is not None:
            i = after
            continue
        c = text[i]
        if c in "\"'":
            i = skip_quoted(text, i)
            continue
        if start is None and not c.isspace() and c not in "};":
            start = i
        if c == "(":
            parens += 1
        elif c == ")":
            parens -= 1
        elif c == "{" and parens == 0:
            head = text[start:i]
            if re.match(r"namespace\b", head):  # its body is namespace scope too
                start = None
                i += 1
                continue
            found.append((start, head))
            i = skip_body(text, i + 1)
            while i < len(text) and text[i].isspace():
                i += 1
            if i < len(text) and text[i] == ";":  # a class's closing ";"
                i += 1
            start = None
            continue
        elif c == ";" and parens == 0:
            if start is not None:
                found.append((start, text[start:i]))
            start = None
        elif c == "}" and parens == 0:
            start = None
        i += 1
    return found


def missing_marks(text):
    """(offset, insertion) of each mark the rule asks for and the text lacks."""
    marks = []
    for start, head in declarations(text):
        attributes = re.match(r"(\[\[[^\]]*\]\]\s*)*", head).end()
        body = head[attributes:]
        if "TELWIRE_API" in head or body.startswith(NO_MARK):
            continue
        kind = re.match(r"(class|struct)\s+\w+", body)
        if kind:
            if text[start + len(head)] == "{" or ":" in body:  # defined here, not declared ahead
                marks.append((start + attributes + len(kind.group(1)), " TELWIRE_API"))
        elif body.startswith("inline "):
            if "(" not in body.split("=")[0]:  # an inline variable, not an inline function
                marks.append((start + attributes, "TELWIRE_API "))
        elif "(" in body or body.startswith("extern "):
            marks.append((start + attributes, "TELWIRE_API "))
    return marks


def main(arguments):
    fix = arguments[:1] == ["--fix"]
    headers = arguments[1:] if fix else arguments
    lacking = 0
    for header in headers:
        with open(header) as file:
            text = file.read()
        marks = missing_marks(text)
        for offset, _ in marks:
            line = text.count("\n", 0, offset) + 1
            print("%s:%d: no TELWIRE_API: %s" % (header, line, text[offset:].split("\n")[0].strip()))
        lacking += len(marks)
        if fix and marks:
            for offset, mark in sorted(marks, reverse=True):
                text = text[:offset] + mark + text[offset:]
            with open(header, "w") as file:
                file.write(text)
    return 1 if lacking and not fix else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
