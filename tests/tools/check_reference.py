#!/usr/bin/python3
"""Holds docs/directives.md and docs/variables.md to the program's own tables.

hlv_reference prints every directive (module, name, contexts, arguments)
and every variable (name, exact or prefix) the program has; this reads the
tables of the two documents and prints each difference on a line of its own:

    missing  <what>   in the code, not in the reference
    extra    <where>  in the reference, not in the code
    differs  <where>  contexts or arguments are not the code's
    marked   <where>  under a pending mark, yet in the code: drop the mark

It exits 1 when there is any.  Rows after a "<!-- pending -->" line, up to
the next heading, describe a module this build does not have yet: those
missing from the code are counted apart ("pending") and fail nothing.

    --self-test  makes each kind of drift in a copy of docs/ and fails
                 unless the check reports it
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections import Counter

MODULE = re.compile(r"^##\s.*`(hlv_\w+_module)`")
HEADING = re.compile(r"^#{1,6}\s")
PENDING = "<!-- pending -->"
DIRECTIVE_ROW = re.compile(r"^\|\s*`([a-z0-9_]+)`\s*\|([^|]*)\|([^|]*)\|")
VARIABLE_ROW = re.compile(r"^\|\s*`\$([a-z0-9_]+)`(\*[a-z_]+\*)?\s*\|")


def norm(text):
    return " ".join(text.replace(",", ", ").split())


def read_code(tool):
    out = subprocess.run([tool], check=True, capture_output=True, text=True).stdout
    directives, variables = {}, {}
    for line in out.splitlines():
        f = line.split("\t")
        if f[0] == "directive":
            directives[(f[1], f[2])] = (norm(f[3]), norm(f[4]))
        elif f[0] == "variable":
            variables[f[1]] = f[2]
    return directives, variables


def read_doc(path, row, module_needed):
    """(key, value, line, pending) for every row of the document's tables."""
    rows = []
    module, pending = None, False
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            where = "docs/%s:%d" % (os.path.basename(path), n)
            m = MODULE.match(line)
            if m:
                module = m.group(1)
            if HEADING.match(line):
                pending = False
                continue
            if line.strip() == PENDING:
                pending = True
                continue
            m = row.match(line)
            if not m:
                continue
            if module_needed and module is None:
                rows.append((None, None, where, pending))
                continue
            rows.append((m, module, where, pending))
    return rows


def describe(value):
    if isinstance(value, tuple):
        return "contexts \"%s\", arguments \"%s\"" % value
    return "a prefix family" if value == "prefix" else "a single name"


def row(key, value):
    """The start of the table row the reference lacks, to fill in."""
    if isinstance(key, tuple):
        return "| `%s` | %s | %s | | |" % (key[1], value[0], value[1])
    return "| `$%s`%s | |" % (key, "*name*" if value == "prefix" else "")


def compare(code, doc_rows, label, show, say):
    """Prints the differences; returns their count and the pending count."""
    faults, waiting = 0, Counter()
    seen = {}
    for key, value, where, pending in doc_rows:
        if key is None:
            say("extra    %s  a row outside any module section" % where)
            faults += 1
            continue
        if key in seen:
            say("extra    %s  %s listed again (first at %s)" % (where, show(key), seen[key]))
            faults += 1
            continue
        seen[key] = where
        if key not in code:
            if pending:
                waiting[key[0] if isinstance(key, tuple) else "variables"] += 1
            else:
                say("extra    %s  %s is not in the code" % (where, show(key)))
                faults += 1
            continue
        if value != code[key]:
            say("differs  %s  %s: the reference has %s; the code has %s"
                  % (where, show(key), describe(value), describe(code[key])))
            faults += 1
        elif pending:
            say("marked   %s  %s is in the code now: drop the pending mark" % (where, show(key)))
            faults += 1
    for key in code:
        if key not in seen:
            say("missing  %s  %s has no row: %s" % (label, show(key), row(key, code[key])))
            faults += 1
    return faults, waiting


def check(directives, variables, docs, say):
    """Prints the differences between the code and docs/; returns their count."""
    drows = []
    for m, module, where, pending in read_doc(docs + "/directives.md", DIRECTIVE_ROW, True):
        if m is None:
            drows.append((None, None, where, pending))
            continue
        drows.append(((module, m.group(1)), (norm(m.group(2)), norm(m.group(3))), where, pending))

    vrows = []
    for m, _, where, pending in read_doc(docs + "/variables.md", VARIABLE_ROW, False):
        vrows.append((m.group(1), "prefix" if m.group(2) else "exact", where, pending))

    df, dwait = compare(directives, drows, "docs/directives.md",
                        lambda k: "%s `%s`" % (k[0], k[1]), say)
    vf, vwait = compare(variables, vrows, "docs/variables.md", lambda k: "`$%s`" % k, say)

    say("reference: %d directives and %d variables in the code; %d differences"
        % (len(directives), len(variables), df + vf))
    for name, count in sorted((dwait + vwait).items()):
        say("pending  %s: %d rows not in the code yet" % (name, count))

    return df + vf


# each edit of the documents, and the first word of the line it must cause
DRIFTS = [
    ("directives.md", "| `daemon` | main | flag |", "", "missing"),
    ("directives.md", "| `daemon` | main | flag |", "| `daemon` | main | 1 |", "differs"),
    ("directives.md", "| `alias` | location |", "| `alias` | location, location-if |", "differs"),
    ("directives.md", "| `daemon` | main | flag |",
     "| `daemon` | main | flag | x | y |\n| `daemonize` | main | flag |", "extra"),
    ("directives.md", "## HTTP core (`hlv_http_core_module`)\n",
     "## HTTP core (`hlv_http_core_module`)\n\n<!-- pending -->\n", "marked"),
    ("variables.md", "| `$pid` |", "| `$pids` |", "missing"),
    ("variables.md", "| `$arg_`*name* |", "| `$arg_` |", "differs"),
]


def self_test(directives, variables, docs):
    """Each drift of DRIFTS, made in a copy of docs/, must fail the check."""
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, old, new, word in DRIFTS:
            for f in ("directives.md", "variables.md"):
                shutil.copy(os.path.join(docs, f), tmp)
            path = os.path.join(tmp, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if old not in text:
                print("self-test: %r is not in %s" % (old, name))
                failed += 1
                continue
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace(old, new, 1))
            lines = []
            faults = check(directives, variables, tmp, lines.append)
            if faults == 0 or not any(l.startswith(word + " ") for l in lines):
                print("self-test: %s edited to %r gives no %r line:" % (name, new, word))
                print("\n".join("    " + l for l in lines))
                failed += 1
    print("self-test: %d drifts, %d not caught" % (len(DRIFTS), failed))
    return failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--docs", required=True)
    ap.add_argument("--self-test", action="store_true",
                    help="check that edits of a copy of the documents are caught")
    args = ap.parse_args()

    directives, variables = read_code(args.tool)

    if args.self_test:
        return 1 if self_test(directives, variables, args.docs) else 0

    return 1 if check(directives, variables, args.docs, print) else 0


if __name__ == "__main__":
    sys.exit(main())
