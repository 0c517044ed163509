#!/usr/bin/python3
"""Writes the manual page's tables of options, variables, outputs, displays
and keys, and the README's table of keys, from the rows the program's --help
is printed from, or with --check says where they differ (status 1).

Run: tools/doc_tables.py [--check] ROWS_PROGRAM   (build/pc98play-rows)
Each generated part stands between a "generated: NAME" marker line and an
"end of generated" line: <!-- ... --> in the README, .\\" ... in the page.
"""

import difflib
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
MANUAL = os.path.join(ROOT, "doc", "pc98play.1")


def read_rows(program):
    text = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    rows = {"option": [], "output": [], "display": [], "key": []}
    for line in text.splitlines():
        kind, *fields = line.split("\t")
        rows[kind].append(fields)
    return rows


# --- README (Markdown)


def md(text):
    return text.replace("|", "\\|")


def readme_parts(rows):
    # The README is a newcomer's page: of the tables it holds the keys; the
    # manual page holds them all.
    keys = ["| Key | Action |", "|---|---|"]
    for key, action in rows["key"]:
        keys.append(f"| {md(key)} | {md(action)} |")
    return {"keys": keys}


# --- manual page (roff)


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def manual_parts(rows):
    options = []
    environment = []
    for short, long, variable, value, values, default, description in rows["option"]:
        tag = (f"\\fB\\-{short}\\fR, " if short else "") + f"\\fB\\-\\-{long}\\fR"
        if value:
            tag += f"=\\fI{value.lower()}\\fR"
        options += [".TP", tag, roff(description[:1].upper() + description[1:]) + "."]
        if variable:
            options += [
                roff(f"Values: {values}."),
                roff(f"Default: {default}."),
                f"The same as \\fB{roff(variable)}\\fR; the option wins.",
            ]
            environment += [".TP", f".BI {variable}= {value.lower()}", f"The same as \\fB\\-\\-{long}\\fR."]
        if long == "output":
            options.append(".RS")
            for name, argument, summary in rows["output"]:
                options += [".TP", f".BI {roff(name)}: {argument.lower()}" if argument else f".B {roff(name)}"]
                options.append(roff(summary[:1].upper() + summary[1:]) + ".")
            options.append(".RE")
        if long == "display":
            options.append(".RS")
            for name, summary in rows["display"]:
                options += [".TP", f".B {roff(name)}", roff(summary[:1].upper() + summary[1:]) + "."]
            options.append(".RE")
    keys = []
    for key, action in rows["key"]:
        keys += [".TP", f"\\fB{roff(key)}\\fR", roff(action[:1].upper() + action[1:]) + "."]
    return {"options": options, "environment": environment, "keys": keys}


# --- the files


def replace_parts(text, parts, begin, end):
    for name, lines in parts.items():
        pattern = re.compile(
            "(^" + re.escape(begin.format(name)) + "\n)(.*?)(^" + re.escape(end) + "$)",
            re.M | re.S,
        )
        if not pattern.search(text):
            raise SystemExit(f"doc_tables: no part '{name}' ({begin.format(name)})")
        text = pattern.sub(lambda m: m.group(1) + "\n".join(lines) + "\n" + m.group(3), text, count=1)
    return text


def main():
    args = sys.argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    if len(args) != 1:
        raise SystemExit(__doc__)
    rows = read_rows(args[0])
    status = 0
    for path, parts, begin, end in (
        (README, readme_parts(rows), "<!-- generated: {} -->", "<!-- end of generated -->"),
        (MANUAL, manual_parts(rows), '.\\" generated: {}', '.\\" end of generated'),
    ):
        with open(path, encoding="utf-8") as f:
            old = f.read()
        new = replace_parts(old, parts, begin, end)
        if new == old:
            continue
        if check:
            rel = os.path.relpath(path, ROOT)
            sys.stdout.writelines(
                difflib.unified_diff(old.splitlines(True), new.splitlines(True), rel, rel + " (from the rows)")
            )
            status = 1
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new)
    if check and status:
        print("doc_tables: the tables differ from the rows; run tools/doc_tables.py " + args[0], file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
